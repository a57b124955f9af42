// Starts the fake web services for one test, scripts them and reads what they received.
//
//   e2e::FakeServices services({.root = folder});
//   services.Script({{"path", "/x64/module/a.msi"}, {"status", 500}, {"times", 1}});
//   ... run the code under test against services.Url("/x64/module/a.msi") ...
//   EXPECT_TRUE(services.Unexpected().empty());
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <sys/types.h>

namespace e2e {

struct FakeServicesPorts {
  int http = 0, https = 0, https_untrusted = 0, proxy = 0, proxy2 = 0, control = 0;
};

struct FakeServicesOptions {
  std::string root;             // served folder; empty: no files
  std::string analytics_token;  // the bearer token that the analytics route accepts
  std::string binary;           // empty: the built program (or $FAKE_SERVICES_BIN)
};

class FakeServices {
 public:
  // Starts the program and waits for its ports; throws std::runtime_error when it does not come up.
  explicit FakeServices(FakeServicesOptions options = {});
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  const FakeServicesPorts& Ports() const { return ports_; }
  // "http://127.0.0.1:<port>" + path, for listener "http", "https", "https_untrusted".
  std::string Url(const std::string& path, const std::string& listener = "http") const;
  // "127.0.0.1:<port>" of "proxy" or "proxy2".
  std::string ProxyAddress(const std::string& proxy = "proxy") const;

  // The roots that signed the server certificates: the first is the one tests trust.
  static std::string TestRootCertificate();
  static std::string UntrustedRootCertificate();

  // One script entry or an array of them (see e2e/fake-services/README.md).
  void Script(const nlohmann::json& entries);
  // {"proxy":"proxy2","mode":"basic","user":"u","password":"p"} and the like.
  void SetProxy(const nlohmann::json& settings);
  void SetAnalyticsToken(const std::string& token);
  // Every answer of the servers waits this long first (a remote service's round trip); a
  // script's delay_ms comes on top. Reset sets it back to 0.
  void SetAnswerDelay(int ms);
  void Reset();

  // Every request received since the start or the last Reset, oldest first.
  nlohmann::json Requests() const;
  // Those of them answered 404/405 because nothing was there for them.
  nlohmann::json Unexpected() const;
  // The requests that reached this path on the servers (not the proxies).
  nlohmann::json RequestsTo(const std::string& path) const;

  // Stops the program; the destructor does it when not done before.
  void Stop();

 private:
  nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body) const;

  std::string dir_;
  pid_t pid_ = -1;
  FakeServicesPorts ports_;
};

}  // namespace e2e
