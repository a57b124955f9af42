#include "internal/host.h"

namespace winsim::detail {
void InstallSystemTools(bool) {}
}  // namespace winsim::detail
