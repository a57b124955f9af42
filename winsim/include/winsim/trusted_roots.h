// The machine's store of trusted root certificates, the one TLS peers are checked against.
#pragma once

#include <string>

namespace winsim {

// Every root certificate the machine trusts, as PEM text one after the other; empty when none.
std::string MachineTrustedRootsPem();
// Adds a root (PEM text) to the machine's store, kept in the machine's folder.
void AddMachineTrustedRoot(const std::string& pem);

}  // namespace winsim
