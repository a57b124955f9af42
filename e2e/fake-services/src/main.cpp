// fake-services: the web services of the end-to-end tests, on 127.0.0.1 only.
//   fake-services [--root DIR] [--ports-file FILE] [--certs DIR] [--analytics-token TOKEN]
//                 [--updater-key FILE]
// Prints the chosen ports as one JSON line and runs until SIGTERM, SIGINT or POST /control/stop.
#include "control.h"
#include "origin.h"
#include "proxy.h"
#include "state.h"
#include "update_service.h"
#include "wire.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

using namespace fakesvc;

std::mutex stop_mutex;
std::condition_variable stop_cv;
bool stop_requested = false;

void RequestStop() {
  std::lock_guard<std::mutex> lock(stop_mutex);
  stop_requested = true;
  stop_cv.notify_all();
}

int Usage(const char* message) {
  std::cerr << "fake-services: " << message << "\n"
            << "usage: fake-services [--root DIR] [--ports-file FILE] [--certs DIR] [--analytics-token TOKEN]"
               " [--updater-key FILE]\n";
  return 2;
}

void LoadIdentity(net::ssl::context& context, const std::filesystem::path& certs, const std::string& name) {
  context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3);
  context.use_certificate_chain_file((certs / (name + "-server.pem")).string());
  context.use_private_key_file((certs / (name + "-server.key")).string(), net::ssl::context::pem);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, ports_file, token, certs = FAKE_SERVICES_CERT_DIR, updater_key = FAKE_SERVICES_UPDATER_KEY;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--root")
      ok = value(root);
    else if (arg == "--ports-file")
      ok = value(ports_file);
    else if (arg == "--certs")
      ok = value(certs);
    else if (arg == "--analytics-token")
      ok = value(token);
    else if (arg == "--updater-key")
      ok = value(updater_key);
    else
      return Usage(("unknown argument " + arg).c_str());
    if (!ok) return Usage(("missing value for " + arg).c_str());
  }
  if (!root.empty() && !std::filesystem::is_directory(root)) return Usage("--root is not a folder");

  // A client that goes away must end its connection, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  net::io_context io;
  net::ssl::context trusted(net::ssl::context::tls_server), untrusted(net::ssl::context::tls_server);
  try {
    LoadIdentity(trusted, certs, "test");
    LoadIdentity(untrusted, certs, "untrusted");
  } catch (const std::exception& e) {
    std::cerr << "fake-services: cannot load the certificates in " << certs << ": " << e.what() << "\n";
    return 1;
  }

  if (!updater_key.empty()) {
    std::ifstream key(updater_key);
    std::string text((std::istreambuf_iterator<char>(key)), std::istreambuf_iterator<char>());
    SetUpdaterPublicKey(text);
  }

  State state(root, token);
  using Handler = std::function<void(tcp::socket)>;
  auto origin = [&state](const char* name) {
    return [&state, name](tcp::socket s) { ServeOrigin(state, MakePlainTransport(std::move(s)), name); };
  };
  auto tls_origin = [&state](const char* name, net::ssl::context& context) {
    return [&state, &context, name](tcp::socket s) {
      ServeOrigin(state, MakeTlsTransport(std::move(s), context), name);
    };
  };
  auto proxy = [&state](const char* name) {
    return [&state, name](tcp::socket s) { ServeProxy(state, MakePlainTransport(std::move(s)), name); };
  };
  struct Listener {
    Handler handle;
    tcp::acceptor acceptor;
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  auto listen = [&](Handler handle) {
    auto l = std::make_unique<Listener>(Listener{std::move(handle), tcp::acceptor(io)});
    tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    l->acceptor.open(endpoint.protocol());
    l->acceptor.bind(endpoint);
    l->acceptor.listen(net::socket_base::max_listen_connections);
    const int port = l->acceptor.local_endpoint().port();
    listeners.push_back(std::move(l));
    return port;
  };

  Ports ports;
  try {
    ports.http = listen(origin("http"));
    ports.https = listen(tls_origin("https", trusted));
    ports.https_untrusted = listen(tls_origin("https_untrusted", untrusted));
    ports.proxy = listen(proxy("proxy"));
    ports.proxy2 = listen(proxy("proxy2"));
    ports.control = listen([&state](tcp::socket s) { ServeControl(state, MakePlainTransport(std::move(s)), RequestStop); });
  } catch (const std::exception& e) {
    std::cerr << "fake-services: cannot listen: " << e.what() << "\n";
    return 1;
  }
  state.SetPorts(ports);

  for (auto& l : listeners) {
    std::thread([&io, listener = l.get()] {
      for (;;) {
        tcp::socket socket(io);
        error_code ec;
        listener->acceptor.accept(socket, ec);
        if (ec) {
          if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        std::thread([listener, s = std::move(socket)]() mutable {
          try {
            listener->handle(std::move(s));
          } catch (const std::exception&) {
            // A failed handshake or a vanished client ends only its connection.
          }
        }).detach();
      }
    }).detach();
  }
  std::thread([stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    RequestStop();
  }).detach();

  const std::string line = ports.ToJson().dump();
  if (!ports_file.empty()) {
    // Written whole under another name first, so that a reader never sees half of it.
    const std::string temporary = ports_file + ".tmp";
    std::ofstream(temporary) << line << "\n";
    std::filesystem::rename(temporary, ports_file);
  }
  std::cout << line << std::endl;

  std::unique_lock<std::mutex> lock(stop_mutex);
  stop_cv.wait(lock, [] { return stop_requested; });
  std::cout.flush();
  // Connection threads may sit in blocking reads; ending the process closes their sockets.
  _exit(0);
}
