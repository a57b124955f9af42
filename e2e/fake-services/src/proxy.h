// The forward proxy: absolute-URI requests and CONNECT tunnels to loopback, refused or
// guarded by Basic or NTLM credentials as the test scripts.
#pragma once

#include "state.h"
#include "wire.h"

#include <memory>
#include <string>

namespace fakesvc {

void ServeProxy(State& state, std::unique_ptr<Transport> client, const std::string& name);

}  // namespace fakesvc
