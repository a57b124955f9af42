// The "/quiet" installation through the real executable in machines of its own: the modules'
// packages come from the fake download server under the build's module links, and each run is
// judged by its full exit code, the "/log" journal and what the machine holds afterwards.
#include "fresh_machine.h"

#include <fake_services.h>

#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace stdfs = std::filesystem;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kInstaller = L"C:\\Setup\\TarnPDFDesktop14.exe";

const std::string kVersion = "14.0.355.3101";

std::string Package(const std::string& prefix) { return prefix + kVersion + "-x64.msi"; }

// The served folder: the built packages under the names the server gives the modules; "bad/"
// holds a main package without a signature under the same name.
std::string ServedRoot() {
  static const std::string root = [] {
    const stdfs::path dir = stdfs::temp_directory_path() / ("quiet-served-" + std::to_string(getpid()));
    stdfs::create_directories(dir / "bad");
    const std::string fixtures = WINSIM_FIXTURES_DIR;
    auto place = [&](const std::string& from, const stdfs::path& to) {
      stdfs::copy_file(fixtures + "/" + from, dir / to, stdfs::copy_options::overwrite_existing);
    };
    // The main package with every feature the installation asks for.
    place("main-features-" + kVersion + "-x64.msi", Package("tarn-desktop14-startup-"));
    place("unsigned-startup-" + kVersion + "-x64.msi", stdfs::path("bad") / Package("tarn-desktop14-startup-"));
    for (const char* prefix : {"tarn-desktop14-edit-module-", "tarn-desktop14-ocr-module-"})
      place(Package(prefix), Package(prefix));
    return dir.string();
  }();
  return root;
}

e2e::FakeServices& Services() {
  static e2e::FakeServices services([] {
    e2e::FakeServicesOptions options;
    options.root = ServedRoot();
    return options;
  }());
  return services;
}

std::string HostOfUrl(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find('/'));
}

std::string Tool(const std::string& arguments) {
  const std::string line = winsim::testing::BinDir() + "/winsim " + arguments + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(line.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    pclose(pipe);
  }
  return out;
}

std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<no file>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Module links answer with a redirect to the package file, so that the name the installer
// keeps is the package's own.
void ServeModule(const std::string& module, const std::string& file) {
  Services().Script({{"path", "/x64/module/" + module}, {"redirect", "https://127.0.0.1:{https}/" + file}});
}

class QuietInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string https = "127.0.0.1:" + std::to_string(Services().Ports().https);
    machine = std::make_unique<FreshMachine>(nlohmann::json{
        {"network",
         {{"hosts", {{HostOfUrl(TARN_DOWNLOAD_BASE), https}, {TARN_ANALYTICS_HOST, https}}}}}});
    std::string error;
    ASSERT_TRUE(winsim::AddTrustedRoot(e2e::FakeServices::TestRootCertificate(), &error)) << error;
    Services().Reset();
    stdfs::create_directories(stdfs::path(machine->Host(kInstaller)).parent_path());
    stdfs::copy_file(INSTALLER_EXE, machine->Host(kInstaller));
    stdfs::create_directories(machine->Host(L"C:\\out"));
    const std::wstring level = L"Debug";
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                              level.c_str(), static_cast<DWORD>((level.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  long RunCode(const std::wstring& arguments) const {
    std::string out = Tool("run --code '" + winsim::ToUtf8(L"\"" + kInstaller + L"\" " + arguments) + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    try {
      return std::stol(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
    } catch (...) {
      ADD_FAILURE() << "no exit code in: " << out;
      return -1;
    }
  }

  // The installer's own log records of the machine, for failure messages.
  std::string RunLog() const {
    std::string text;
    std::error_code ec;
    for (const auto& e :
         stdfs::directory_iterator(machine->Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs"), ec))
      if (e.path().extension() == ".txt") text += ReadHost(e.path().string());
    return text;
  }

  std::string QuietLog() const { return ReadHost(machine->Host(L"C:\\out\\q.log")); }

  static std::wstring ModulePathValue(const std::wstring& module) {
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Installation", module.c_str(), RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY,
                     nullptr, data, &size) != ERROR_SUCCESS)
      return L"";
    return data;
  }

  std::unique_ptr<FreshMachine> machine;
};

TEST_F(QuietInstallTest, AFreshMachineGetsTheSelectedModulesFromTheServer) {
  ServeModule("main", Package("tarn-desktop14-startup-"));
  ServeModule("edit", Package("tarn-desktop14-edit-module-"));
  ServeModule("ocr", Package("tarn-desktop14-ocr-module-"));

  EXPECT_EQ(RunCode(L"/quiet /log=C:\\out\\q.log"), 0) << RunLog();
  EXPECT_EQ(QuietLog(),
            "main installing<br>InstallModule end<br>edit installing<br>InstallModule end<br>"
            "ocr installing<br>InstallModule end<br>");
  const std::string products = Tool("products");
  for (const char* name : {"Tarn-main", "Tarn-edit", "Tarn-ocr"})
    EXPECT_NE(products.find(name), std::string::npos) << name << " in " << products << RunLog();
  EXPECT_EQ(products.find("Tarn-ocr-tess"), std::string::npos) << products;
  // The packages stay in the download folder, noted per module for later runs.
  EXPECT_EQ(ModulePathValue(L"main"),
            L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\" + winsim::FromUtf8(Package("tarn-desktop14-startup-")));
  EXPECT_TRUE(stdfs::exists(machine->Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\app-config.json")));
  EXPECT_TRUE(Services().Unexpected().empty()) << Services().Unexpected().dump();
}

struct FailureRow {
  const char* name;
  nlohmann::json mainScript;  // what the main module's link answers
  long exitCode;
  bool mainInstalled;
};

// The main module's failures end the run with their code; the later modules are not tried.
TEST_F(QuietInstallTest, AFailedMainModuleEndsTheRunWithItsCode) {
  const FailureRow rows[] = {
      {"main 404", {{"path", "/x64/module/main"}, {"status", 404}}, 6, false},
      {"main unsigned",
       {{"path", "/x64/module/main"}, {"redirect", "https://127.0.0.1:{https}/bad/" + Package("tarn-desktop14-startup-")}},
       8,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    machine.reset();
    SetUp();
    Services().Script(row.mainScript);
    ServeModule("edit", Package("tarn-desktop14-edit-module-"));
    EXPECT_EQ(RunCode(L"/quiet /log=C:\\out\\q.log"), row.exitCode) << RunLog();
    EXPECT_EQ(QuietLog(), "main installing<br>InstallModule end<br>");
    EXPECT_EQ(Tool("products").find("Tarn-"), std::string::npos) << Tool("products");
    EXPECT_TRUE(Services().RequestsTo("/x64/module/edit").empty());
    EXPECT_EQ(ModulePathValue(L"edit"), L"");
  }
}

}  // namespace
