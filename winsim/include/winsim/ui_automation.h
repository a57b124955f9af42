// The automation channel: every process that shows windows answers requests on a Unix socket in
// its machine (<root>/.ui/<pid>.sock, mode 0600, only for the same user). The protocol is one
// JSON object per line each way; winsim/src/user/README.md lists the requests.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace winsim::ui {

// Runs one request in this process, as the socket does.
nlohmann::json Handle(const nlohmann::json& request);

// This process's socket (empty before its first window).
std::string SocketPath();

// Client side: the processes of the machine with a channel, and one request to one of them.
std::vector<int> Processes();
// Throws std::runtime_error when the process cannot be reached.
// A connected socket to the process's channel, however deep the machine's root lies (the socket
// is reached through its folder's descriptor, as a socket path holds at most 107 bytes).
int Connect(int pid);
nlohmann::json Request(int pid, const nlohmann::json& request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace winsim::ui
