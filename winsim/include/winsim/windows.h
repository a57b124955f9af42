// The Windows functions of the simulated machine, as one header.
#pragma once

#include "winsim/base.h"
#include "winsim/winerror.h"
#include "winsim/errors.h"
#include "winsim/handles.h"
#include "winsim/files.h"
#include "winsim/process.h"
#include "winsim/sync.h"
#include "winsim/timefn.h"
#include "winsim/registry.h"
#include "winsim/sysinfo.h"
#include "winsim/libloader.h"
#include "winsim/codepage.h"
#include "winsim/com.h"
#include "winsim/wmi.h"
