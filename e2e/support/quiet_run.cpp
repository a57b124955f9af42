#include "quiet_run.h"

#include <Request_CheckForUpdates.h>

#include <winsim/machine.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>
#include <winsim/windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stdfs = std::filesystem;

namespace e2e {


std::string HostOfUrl(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find('/'));
}

std::wstring LongInstallerPath() {
  std::wstring folder = L"C:";
  for (int i = 1; i <= 12; ++i) folder += L"\\folder-with-a-long-name-" + std::to_wstring(i);
  return folder + L"\\TarnPDFDesktop14.exe";
}

namespace {

void Place(const std::string& from, const stdfs::path& to) {
  stdfs::create_directories(to.parent_path());
  stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
}

void Sign(const std::string& signer, const stdfs::path& file) {
  const std::string line = winsim::testing::BinDir() + "/signtool sign /f '" + signer + "' /fd sha256 '" +
                           file.string() + "' >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) throw std::runtime_error("cannot sign " + file.string());
}

}  // namespace

std::string QuietRun::Package(const std::string& prefix, const std::string& arch) {
  return prefix + std::string(kVersion) + "-" + arch + ".msi";
}

std::string QuietRun::PrefixOf(const std::string& module) {
  if (module == "main") return "tarn-desktop14-startup-";
  return "tarn-desktop14-" + module + "-module-";
}

const std::string& QuietRun::ServedRoot() {
  static const std::string root = [] {
    const stdfs::path dir = winsim::testing::ProcessScratchFolder("quiet-served");
    const std::string fixtures = WINSIM_FIXTURES_DIR;
    const std::string main = Package(PrefixOf("main"));
    Place(fixtures + "/main-features-" + std::string(kVersion) + "-x64.msi", dir / main);
    for (const char* module : {"edit", "ocr", "ocr-tess"})
      Place(fixtures + "/" + Package(PrefixOf(module)), dir / Package(PrefixOf(module)));
    Place(fixtures + "/unsigned-startup-" + std::string(kVersion) + "-x64.msi", dir / "unsigned" / main);
    Place(fixtures + "/main-fails-" + std::string(kVersion) + "-x64.msi", dir / "fails" / main);
    Place(fixtures + "/main-reboot-" + std::string(kVersion) + "-x64.msi", dir / "reboot" / main);
    Place(fixtures + "/main-slow-" + std::string(kVersion) + "-x64.msi", dir / "slow" / main);
    Place(fixtures + "/main-warns-" + std::string(kVersion) + "-x64.msi", dir / "warns" / main);
    // A byte in the middle of the signed package, where the cabinet is.
    Place(fixtures + "/main-features-" + std::string(kVersion) + "-x64.msi", dir / "changed" / main);
    {
      std::fstream file(dir / "changed" / main, std::ios::in | std::ios::out | std::ios::binary);
      const auto middle = static_cast<std::streamoff>(stdfs::file_size(dir / "changed" / main) / 2);
      file.seekg(middle);
      const char byte = static_cast<char>(file.get() ^ 0x5a);
      file.seekp(middle);
      file.put(byte);
    }
    Place(fixtures + "/unsigned-startup-" + std::string(kVersion) + "-x64.msi", dir / "stranger" / main);
    Sign(WINSIM_SIGNING_DIR "/stranger-signer.pem", dir / "stranger" / main);
    return dir.string();
  }();
  return root;
}

void QuietRun::ServeSlowly(const std::string& file, uintmax_t seconds) {
  const uintmax_t size = std::filesystem::file_size(ServedRoot() + "/" + file);
  const uintmax_t rate = std::max<uintmax_t>(size / std::max<uintmax_t>(seconds, 1), 1);
  Services().Script({{"path", "/" + file}, {"file", file}, {"rate", rate}});
}

FakeServices& QuietRun::Services() {
  static FakeServices services([] {
    FakeServicesOptions options;
    options.root = ServedRoot();
    options.analytics_token = GetSetupLogAuthorization(false).substr(std::string("Bearer ").size());
    return options;
  }());
  return services;
}

namespace {

// Where the fake services answer https: a host's route to them.
std::string FakeHttpsHost() { return "127.0.0.1:" + std::to_string(QuietRun::Services().Ports().https); }

}  // namespace

nlohmann::json QuietRun::AnsweringUpdateService() {
  return {{"network", {{"hosts", {{HostOfUrl(GetUpdateServiceUrl(false)), FakeHttpsHost()}}}}}};
}

nlohmann::json QuietRun::Routed(const nlohmann::json& facts) {
  const std::string https = FakeHttpsHost();
  nlohmann::json all = facts;
  for (const std::string& host : {HostOfUrl(TARN_DOWNLOAD_BASE), std::string(TARN_ANALYTICS_HOST), std::string(TARN_GEOIP_HOST)})
    if (!all["network"]["hosts"].contains(host)) all["network"]["hosts"][host] = https;
  return all;
}

void QuietRun::SetFacts(const nlohmann::json& facts) const { winsim::WriteMachineFacts(Routed(facts)); }

QuietRun::QuietRun(const nlohmann::json& facts) {
  const nlohmann::json all = Routed(facts);
  machine_ = std::make_unique<winsim::testing::FreshMachine>(all);
  std::string error;
  if (!winsim::AddTrustedRoot(FakeServices::TestRootCertificate(), &error)) throw std::runtime_error(error);
  Services().Reset();
  stdfs::create_directories(stdfs::path(Host(kInstaller)).parent_path());
  stdfs::copy_file(INSTALLER_EXE, Host(kInstaller));
  stdfs::create_directories(Host(L"C:\\out"));
  const std::wstring level = L"Debug";
  if (RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", L"installer_log_level", REG_SZ,
                      level.c_str(), static_cast<DWORD>((level.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
    throw std::runtime_error("cannot set the log level");
}

QuietRun::~QuietRun() = default;

void QuietRun::ServeModule(const std::string& module, const std::string& servedPath) const {
  Services().Script({{"path", "/x64/module/" + module}, {"redirect", "https://127.0.0.1:{https}/" + servedPath}});
}

void QuietRun::ServeModules() const {
  for (const char* module : {"main", "edit", "ocr", "ocr-tess"}) ServeModule(module, Package(PrefixOf(module)));
}

long QuietRun::Run(const std::wstring& arguments, const std::wstring& program) const {
  std::string out = Tool("run --code '" + winsim::ToUtf8(L"\"" + program + L"\" " + arguments) + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  try {
    return std::stol(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
  } catch (...) {
    std::fprintf(stderr, "no exit code in: %s\n", out.c_str());
    return -1;
  }
}

std::string QuietRun::RunLog() const {
  std::string text;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\logs"), ec))
    if (e.path().extension() == ".txt") text += ReadHost(e.path().string());
  return text;
}

std::string QuietRun::DownloadedPackages() const {
  std::string text = "packages in the download folder:\n";
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(Host(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation"), ec)) {
    if (e.path().extension() != ".msi") continue;
    const std::string bytes = ReadHost(e.path().string());
    const stdfs::path served = stdfs::path(ServedRoot()) / e.path().filename();
    text += "  " + e.path().filename().string() + ": " + std::to_string(bytes.size()) + " bytes, ";
    if (!stdfs::exists(served, ec)) {
      text += "none served under that name\n";
      continue;
    }
    const std::string expected = ReadHost(served.string());
    if (bytes == expected) {
      text += "the served bytes\n";
      continue;
    }
    const size_t common = std::min(bytes.size(), expected.size());
    const size_t at = static_cast<size_t>(std::mismatch(bytes.begin(), bytes.begin() + common, expected.begin()).first - bytes.begin());
    text += "not the served file (" + std::to_string(expected.size()) + " bytes): they part at byte " +
            std::to_string(at) + "\n";
  }
  return text;
}

std::wstring QuietRun::InstallationValue(const std::wstring& name) const {
  wchar_t data[1024] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14\\Installation", name.c_str(),
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, data, &size) != ERROR_SUCCESS)
    return L"";
  return data;
}

nlohmann::json QuietRun::AnalyticsDocuments() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : Services().RequestsTo("/api/v1/setup/log"))
    if (r.value("status", 0) == 200 && r.contains("json")) out.push_back(r["json"]);
  return out;
}

std::string QuietRun::ReadHost(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return "<no file>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string QuietRun::Pipe(const std::string& line) {
  std::string out;
  if (FILE* pipe = popen((line + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    pclose(pipe);
  }
  return out;
}

std::string QuietRun::Tool(const std::string& arguments) { return Pipe(winsim::testing::BinDir() + "/winsim " + arguments); }

}  // namespace e2e
