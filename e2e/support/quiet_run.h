// A new machine for one run of the real installer against the fake services: the installer at
// C:\Setup, the build's service hosts routed to the fake services, Debug logging, and the packages
// of the product's modules (and broken ones) in a served folder of this test process.
//
//   e2e::QuietRun run;
//   run.ServeModules();
//   EXPECT_EQ(run.Run(L"/quiet /log=C:\\out\\q.log"), 0) << run.RunLog();
#pragma once

#include "fake_services.h"
#include "fresh_machine.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace e2e {

// The host part of a URL ("https://host:port/path" gives "host:port").
std::string HostOfUrl(const std::string& url);
// A path of the installer longer than MAX_PATH, as a deep download folder gives.
std::wstring LongInstallerPath();

class QuietRun {
 public:
  static constexpr const wchar_t* kInstaller = L"C:\\Setup\\TarnPDFDesktop14.exe";
  static constexpr const char* kVersion = "14.0.355.3101";

  // facts are merged over the defaults of a new machine; the service hosts that they do not route
  // go to the fake services.
  explicit QuietRun(const nlohmann::json& facts = nlohmann::json::object());
  ~QuietRun();

  // The services of this test process, reset for every new run; the analytics route takes the
  // installer's own token.
  static FakeServices& Services();
  // "<prefix>14.0.355.3101-<arch>.msi"
  static std::string Package(const std::string& prefix, const std::string& arch = "x64");
  // The package prefix of a module: "main" -> "tarn-desktop14-startup-".
  static std::string PrefixOf(const std::string& module);

  // The served folder: the four modules' packages under their own names, and in sub-folders the
  // main package broken in one way each: "unsigned/", "changed/" (one byte of its body changed),
  // "stranger/" (signed by a certificate of the trusted root with another subject), "fails/" (its
  // installation ends with 1603), "reboot/" (it asks for a restart: 3010), "slow/" (a pause before
  // every progress message of its installation).
  static const std::string& ServedRoot();
  // The file of the served folder at its own path, paced to come in about the given seconds.
  static void ServeSlowly(const std::string& file, uintmax_t seconds);

  // Facts of a user's machine whose update service answers (by default it knows no newer
  // installer): its host routed to the fake services too.
  static nlohmann::json AnsweringUpdateService();

  // The machine's facts from now on, routed as the constructor routes them.
  void SetFacts(const nlohmann::json& facts) const;

  // The module's link redirects to the package under this path of the served folder.
  void ServeModule(const std::string& module, const std::string& servedPath) const;
  // Every module's link to its good package.
  void ServeModules() const;

  // Runs a command line of the machine to its end; the full exit code (-1 when none came back).
  long Run(const std::wstring& arguments, const std::wstring& program = kInstaller) const;

  std::string Host(const std::wstring& windowsPath) const { return machine_->Host(windowsPath); }
  // The machine's folder on the host.
  const std::string& Root() const { return machine_->Root(); }
  std::string ReadFile(const std::wstring& windowsPath) const { return ReadHost(Host(windowsPath)); }
  // The installer's own log records of the machine, for failure messages.
  std::string RunLog() const;
  // For failure messages: each package in the download folder, its size and whether it holds the
  // bytes the fake services serve under its name (a download cut short or overwritten shows).
  std::string DownloadedPackages() const;
  // The "/log" file C:\out\q.log.
  std::string QuietLog() const { return ReadFile(L"C:\\out\\q.log"); }
  // A value under HKLM\Software\Tarn PDF Desktop 14\Installation in the 32-bit view; "" when absent.
  std::wstring InstallationValue(const std::wstring& name) const;
  // The analytics documents the service accepted, oldest first.
  nlohmann::json AnalyticsDocuments() const;

  static std::string ReadHost(const std::string& hostPath);
  // The output of a host command line, stderr included.
  static std::string Pipe(const std::string& line);
  // "winsim <arguments>" on the current machine.
  static std::string Tool(const std::string& arguments);

 private:
  static nlohmann::json Routed(const nlohmann::json& facts);

  std::unique_ptr<winsim::testing::FreshMachine> machine_;
};

}  // namespace e2e
