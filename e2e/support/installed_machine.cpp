#include "installed_machine.h"

#include "ComIdentifiers.h"

#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

using nlohmann::json;

namespace e2e {

const wchar_t kInstallationFolder[] = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation";
const wchar_t kApplication[] = L"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe";
const wchar_t kDesktopShortcut[] = L"C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk";

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The event of the last document; empty when no document came.
json LastEvent(const json& documents) {
  if (documents.empty()) return json::object();
  const json& last = LastAnalyticsDocument(documents);
  return last.contains("setup") ? last["setup"].value("event", json::object()) : json::object();
}

}  // namespace

std::vector<std::string> InstalledProducts() {
  std::istringstream products(QuietRun::Tool("products"));
  std::vector<std::string> out;
  for (std::string line; std::getline(products, line);) {
    if (line.empty() || line[0] != '{') continue;  // feature lines are indented
    std::istringstream fields(line);
    std::string code, version, name;
    fields >> code >> version >> name;
    out.push_back(name + " " + version);
  }
  std::sort(out.begin(), out.end());
  return out;
}

InstalledProduct FindProduct(const std::string& name) {
  std::istringstream products(QuietRun::Tool("products"));
  for (std::string line; std::getline(products, line);) {
    if (line.empty() || line[0] != '{') continue;  // feature lines are indented
    std::istringstream fields(line);
    InstalledProduct found;
    std::string product;
    fields >> found.code >> found.version >> product;
    if (product == name) return found;
  }
  return {};
}

std::string FeatureState(const std::string& feature) {
  const std::string products = QuietRun::Tool("products");
  const size_t at = products.find("    " + feature + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + 6 + feature.size();
  return products.substr(from, products.find('\n', from) - from);
}

bool HasUninstallEntry() {
  return Has(QuietRun::Tool("reg query \"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF "
                            "Desktop 14\" /v UninstallString /reg:32"),
             " /uninstall");
}

bool HasUpdateTask() { return Has(QuietRun::Tool("tasks"), "\\Tarn PDF Desktop 14\\Installer updater"); }

void ExpectInstalledMachine(const QuietRun& run) {
  namespace stdfs = std::filesystem;
  const std::wstring folder = kInstallationFolder;
  EXPECT_TRUE(stdfs::exists(run.Host(kApplication)));
  EXPECT_TRUE(stdfs::exists(run.Host(kDesktopShortcut)));
  EXPECT_TRUE(HasUninstallEntry());
  EXPECT_TRUE(stdfs::exists(run.Host(folder + L"\\TarnPDFDesktop14.exe")));
  EXPECT_TRUE(stdfs::exists(run.Host(folder + L"\\app-config.json")));
  EXPECT_TRUE(HasUpdateTask()) << QuietRun::Tool("tasks");
  EXPECT_EQ(run.InstallationValue(L"main"),
            folder + L"\\" + winsim::FromUtf8(QuietRun::Package(QuietRun::PrefixOf("main"))));
}

std::vector<std::string> ProductLeftovers(const QuietRun& run) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> found;
  if (stdfs::exists(run.Host(kApplication))) found.push_back("application");
  if (stdfs::exists(run.Host(kDesktopShortcut))) found.push_back("desktop shortcut");
  if (HasUninstallEntry()) found.push_back("uninstall entry");
  if (HasUpdateTask()) found.push_back("update task");
  const std::string root = run.Host(L"C:\\ProgramData\\Tarn PDF Desktop 14");
  const std::string logs = run.Host(std::wstring(kInstallationFolder) + L"\\logs");
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (path.rfind(logs, 0) == 0) continue;
    if (it->is_regular_file()) found.push_back("file " + path.substr(root.size()));
  }
  const std::string server =
      QuietRun::Tool("reg query \"HKCR\\CLSID\\" + winsim::ToUtf8(INSTALLER_COM_CLSID_TEXT) + "\" /s /reg:32");
  if (Has(server, "LocalServer32")) found.push_back("COM class");
  for (const char* root : {"HKLM", "HKCU"}) {
    const std::string key =
        QuietRun::Tool(std::string("reg query \"") + root + "\\Software\\Tarn PDF Desktop 14\\Installation\" /s /reg:32");
    if (!Has(key, "ERROR")) found.push_back(std::string(root) + " installation key: " + key);
  }
  return found;
}

const json& LastAnalyticsDocument(const json& documents) {
  return documents.back().is_array() ? documents.back().back() : documents.back();
}

std::string AnalyticsMode(const json& documents) {
  return LastEvent(documents).value("installer", json::object()).value("mode", "");
}

std::string AnalyticsEvents(const json& documents) {
  const json event = LastEvent(documents);
  std::string out;
  for (const char* kind : {"download", "install"})
    for (const auto& item : event.value(kind, json::array()))
      out += (out.empty() ? "" : ", ") + std::string(kind) + " " + item.value("name", "") + " " + item.value("status", "");
  return out;
}

std::string AnalyticsInstallerError(const json& documents) {
  if (documents.empty()) return "<none>";
  const json event = LastEvent(documents);
  return event.contains("installerError") ? event["installerError"].value("description", "") : "";
}

std::vector<std::string> AnalyticsClicks(const json& documents) {
  std::vector<std::string> out;
  for (const auto& click : LastEvent(documents).value("clicks", json::array()))
    out.push_back(click.value("view", "") + " " + click.value("src", "") + " #" + click.value("ctrl", ""));
  return out;
}

std::string AnalyticsCancelReason(const json& documents) {
  return LastEvent(documents).value("cancel", json::object()).value("reason", "");
}

}  // namespace e2e
