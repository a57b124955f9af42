// The download server and the service routes, on the http and both https listeners.
#pragma once

#include "state.h"
#include "wire.h"

#include <memory>
#include <string>

namespace fakesvc {

void ServeOrigin(State& state, std::unique_ptr<Transport> transport, const std::string& listener);

// The fields that every record of a request holds.
json BaseRecord(const Request& request, const std::string& listener);

}  // namespace fakesvc
