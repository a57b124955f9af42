#include "internal/host.h"

namespace winsim::detail {
void InitNewRegistry() {}
}  // namespace winsim::detail
