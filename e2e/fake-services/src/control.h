// The control interface: tests script the services, read the records and stop the program.
#pragma once

#include "state.h"
#include "wire.h"

#include <functional>
#include <memory>

namespace fakesvc {

void ServeControl(State& state, std::unique_ptr<Transport> transport, const std::function<void()>& stop);

}  // namespace fakesvc
