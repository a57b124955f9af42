// WMI in ROOT\CIMV2: the locator, its services, WQL queries and their objects. The classes are
// answered from the machine: Win32_BaseBoard and Win32_ComputerSystemProduct from "dmi" in
// machine.json (a class can be replaced whole by "wmi": {"<class>": [{...}, ...]}), and
// Win32_Process from the machine's running processes.
// WQL understood: SELECT <*|names> FROM <class> [WHERE <name> = '<text>'|<number> [AND ...]].
#pragma once

#include "winsim/com.h"

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IEnumWbemClassObject;
extern const IID IID_IWbemClassObject;

#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_INFINITE 0xFFFFFFFF

#define WBEM_E_FAILED ((HRESULT)0x80041001L)
#define WBEM_E_ACCESS_DENIED ((HRESULT)0x80041003L)
#define WBEM_E_INVALID_PARAMETER ((HRESULT)0x80041008L)
#define WBEM_E_OUT_OF_MEMORY ((HRESULT)0x80041006L)
#define WBEM_E_INVALID_NAMESPACE ((HRESULT)0x8004100EL)
#define WBEM_E_INVALID_CLASS ((HRESULT)0x80041010L)
#define WBEM_E_INVALID_QUERY_TYPE ((HRESULT)0x80041018L)

typedef LONG CIMTYPE;
struct IWbemContext;

struct IWbemClassObject : IUnknown {
  // A property of the object; WBEM_E_NOT_FOUND for a name it does not have.
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
};

struct IEnumWbemClassObject : IUnknown {
  // Up to count objects: WBEM_S_NO_ERROR when all came, WBEM_S_FALSE when fewer (none at the end).
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};

struct IWbemServices : IUnknown {
  // language "WQL"; a query it cannot read: WBEM_E_INVALID_QUERY; an unknown class: WBEM_E_INVALID_CLASS.
  virtual HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext* context,
                            IEnumWbemClassObject** result) = 0;
};

// "faults/wmi": "unavailable" (no locator), "access_denied" (ConnectServer refused).
struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(BSTR networkResource, BSTR user, BSTR password, BSTR locale, LONG securityFlags,
                                BSTR authority, IWbemContext* context, IWbemServices** services) = 0;
};
