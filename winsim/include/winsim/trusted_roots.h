// The machine's store of trusted root certificates (<machine root>/trust/roots.pem), the one
// TLS peers are checked against.
#pragma once

#include <string>

namespace winsim {

// Every root certificate the machine trusts, as PEM text; empty when none.
std::string MachineTrustedRootsPem();
// Adds a root (PEM text) to the machine's store; one already there is not added twice.
void AddMachineTrustedRoot(const std::string& pem);

}  // namespace winsim
