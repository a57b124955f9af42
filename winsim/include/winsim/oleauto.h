// The thread's error information, which a failed COM call leaves for its caller.
#pragma once

#include "winsim/com.h"
#include "winsim/typeinfo.h"

// SetErrorInfo replaces it (NULL clears it); GetErrorInfo hands it over and clears it (S_FALSE
// and NULL when there is none). _com_issue_errorex takes it along into the _com_error it throws.
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);
