// A run of the installer in a test's machine: its settings (the shipped document, changed and
// signed again when a test asks), its options over them, and its log.
#pragma once

#include "InstallableModules.h"
#include "InstallerFolders.h"
#include "InstallerSettingsImpl.h"
#include "JsonSettingsManager.h"
#include "Log.h"
#include "MsiInstaller.h"
#include "OptionsImpl.h"
#include "ProcUtil.h"
#include "fresh_machine.h"
#include "msi_fixtures.h"
#include "settings_test_support.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace options_test {

using Ordered = JsonSettingsManager::OrderedDocument;
using Sorted = JsonSettingsManager::SortedDocument;

inline const wchar_t kAppConfig[] = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\app-config.json";

// The shipped settings, changed, then signed at both levels.
inline std::string SignedSettings(const std::function<void(Ordered&)>& change = {}) {
  Ordered document = Ordered::parse(settings_test::ShippedResource("settings.json"));
  if (!change) return document.dump();
  document.erase("signature");
  document["applicationSettings"]["immutable"].erase("signature");
  change(document);
  JsonSettingsManager signer;
  EXPECT_TRUE(signer.SignSettings(document, settings_test::ImmutablePublic(), settings_test::DocumentPublic()));
  return document.dump(2);
}

inline std::string B2B() {
  return SignedSettings([](Ordered& d) { d["applicationSettings"]["immutable"]["businessModel"] = "b2b"; });
}

inline std::string ReadFile(const std::wstring& path) {
  winsim::filesystem::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::wstring& path, const std::string& text) {
  winsim::filesystem::create_directories(winsim::filesystem::path(path).parent_path());
  winsim::filesystem::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The test is the 32-bit installer on a 64-bit (or, when asked, 32-bit) Windows machine.
class RunTest : public ::testing::Test {
 protected:
  explicit RunTest(bool windows64 = true)
      : machine(nlohmann::json{{"os", {{"is64", windows64}}}}) {
    // The process's own options, made by an earlier test, would count as this run's.
    VeldInstaller::Options::OptionsImpl::SetInstance(nullptr);
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
    VeldInstaller::detail::ResetInstallerFolders();
    VeldInstaller::GetCommonFilesDir();  // made at start-up, before the settings are read
    logger = std::make_shared<Log::Logger>(L"C:\\ProgramData\\Test Logs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger;
  }
  ~RunTest() override {
    options.reset();
    settings.reset();
    Log::LoggerInstance().reset();
    VeldInstaller::detail::ResetInstallerFolders();
    winsim::SetImageBitness(64);
  }

  VeldInstaller::SettingsSources Sources(const std::string& document, const std::wstring& commandLine) {
    return VeldInstaller::SettingsSources{
        [document](WORD id) {
          return id == 10005 ? document : id == 10007 ? settings_test::ShippedResource("validator.json") : std::string();
        },
        [] { return std::wstring(kAppConfig); },
        commandLine,
        [this] { return originParams; },
    };
  }

  // The run's settings and options; the content query answers remoteName unless a test sets its own.
  VeldInstaller::Options::OptionsImpl& Start(const std::wstring& switches = L"",
                                             const std::string& document = SignedSettings()) {
    options.reset();
    const std::wstring line = L"\"C:\\Temp\\TarnPDFDesktop14.exe\" " + switches;
    settings = std::make_unique<VeldInstaller::InstallerSettingsImpl>(Sources(document, line));
    VeldInstaller::Options::OptionsSources hooks = sources;
    if (!hooks.mainPackageInfo)
      hooks.mainPackageInfo = [this] {
        ++queries;
        http::ContentInfo info;
        info.fileName = remoteName;
        return info;
      };
    options = std::make_unique<VeldInstaller::Options::OptionsImpl>(*settings, line, hooks);
    return *options;
  }

  // Installs a built test package with the engine, as a module install does.
  void InstallPackage(const std::string& fixture, const VeldInstaller::PropertyMap& properties = {}) {
    const std::wstring path = L"C:\\Downloads\\" + winsim::FromUtf8(fixture);
    winsim::testing::PlaceFixture(fixture, path);
    VeldInstaller::MsiInstaller installer(nullptr);
    ASSERT_TRUE(installer.Install(winsim::ToUtf8(path), properties, false)) << fixture;
  }

  std::string LogText() const {
    if (logger->GetCurrentFileName().empty()) return std::string();
    return ReadFile(logger->GetCurrentFileName());
  }

  winsim::testing::FreshMachine machine;
  std::shared_ptr<Log::Logger> logger;
  VeldInstaller::DownloadArguments originParams = {{L"download_link", L"https://dl.example/"}};
  std::string remoteName = "tarn-desktop14-startup-14.0.355.3101-x64.msi";
  std::atomic<int> queries{0};
  VeldInstaller::Options::OptionsSources sources;
  std::unique_ptr<VeldInstaller::InstallerSettingsImpl> settings;
  std::unique_ptr<VeldInstaller::Options::OptionsImpl> options;
};

}  // namespace options_test
