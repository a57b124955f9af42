#include "user/internal.h"
namespace winsim::user {
void EnsureAutomation() {}
}
