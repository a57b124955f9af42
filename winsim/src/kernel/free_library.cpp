// FreeLibrary of the system libraries' pseudo modules (the resources area frees data-file modules
// too; one definition of the two stays when both areas meet).
#include "winsim/libloader.h"

#include "internal/modules.h"
#include "winsim/errors.h"

using namespace winsim::detail;

BOOL FreeLibrary(HMODULE module) {
  if (module == NtdllModule() || module == Kernel32Module()) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
