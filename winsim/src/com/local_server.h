// Between the COM entry points and their local-server and registrar halves.
#pragma once

#include "winsim/comserver.h"

#include <string>

namespace winsim::detail {

// A GUID in its registry form, "{...}", as UTF-8.
std::string GuidText(REFGUID g);
// Where a published class listens: the machine folder's "com" folder, which its owner made.
std::string ClassEndpointPath(REFCLSID clsid);
HRESULT CreateLocalServerInstance(REFCLSID clsid, DWORD clsContext, REFIID iid, void** object);
HRESULT CreateRegistrar(REFIID iid, void** object);

}  // namespace winsim::detail
