// The product's shortcuts, file association, application start and uninstall entry.
#include "FeatureMaker.h"
#include "InstallableModules.h"
#include "Log.h"
#include "OptionsImpl.h"
#include "ProgramsAndFeaturesManager.h"
#include "fresh_machine.h"
#include "options_stub.h"

#include <winsim/machine.h>
#include <winsim/shellapi.h>
#include <winsim/shlink.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using winsim::testing::FreshMachine;

namespace {

const wchar_t kInstallFolder[] = L"C:\\Program Files\\Tarn PDF Desktop 14";
const wchar_t kApp[] = L"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe";
const wchar_t kDesktopLink[] = L"C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarn PDF Desktop 14";

class Options : public options_test::OptionsStub {
 public:
  std::wstring GetInstallFolder() override { return folder; }
  int32_t GetEstimatedSize() override { return size; }
  std::wstring folder = kInstallFolder;
  int32_t size = 300;
};

std::wstring QuickLaunchLink() {
  return winsim::UserProfileDirectory() +
         L"\\AppData\\Roaming\\Microsoft\\Internet Explorer\\Quick Launch\\Tarn PDF Desktop 14.lnk";
}

std::wstring LinkTarget(const std::wstring& link) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::wstring target;
  IShellLinkW* shellLink = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                 reinterpret_cast<void**>(&shellLink)))) {
    IPersistFile* file = nullptr;
    shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    wchar_t path[MAX_PATH] = {0};
    if (SUCCEEDED(file->Load(link.c_str(), STGM_READ))) shellLink->GetPath(path, MAX_PATH, nullptr, 0);
    target = path;
    file->Release();
    shellLink->Release();
  }
  CoUninitialize();
  return target;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t text[512] = {0};
  DWORD size = sizeof text;
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) return L"<none>";
  return text;
}

void SetClass(const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), name, REG_SZ, text.c_str(),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

std::string ReadLog(const std::shared_ptr<Log::Logger>& logger) {
  std::wstring file = logger->GetCurrentFileName();
  if (file.empty()) return "";
  std::ifstream in(winsim::HostPath(file).value_or(""), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProductIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    VeldInstaller::Options::OptionsImpl::SetInstance(options_);
    logger_ = std::make_shared<Log::Logger>(L"C:\\ProgramData\\TestLogs", Log::Level::Debug, 20971520, 50);
    Log::LoggerInstance() = logger_;
  }
  void TearDown() override {
    Log::LoggerInstance().reset();
    VeldInstaller::Options::OptionsImpl::SetInstance(nullptr);
  }
  void InstallApp() {
    ASSERT_TRUE(CreateDirectoryW(kInstallFolder, nullptr));
    std::wstring built = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/winsim_test_child");
    ASSERT_TRUE(CopyFileW(built.c_str(), kApp, FALSE));
  }
  std::wstring Record(const wchar_t* name) { return ReadString(HKEY_CURRENT_USER, GetInstallationRegistryKey(), name); }

  FreshMachine machine_;
  std::shared_ptr<Options> options_ = std::make_shared<Options>();
  std::shared_ptr<Log::Logger> logger_;
};

TEST_F(ProductIntegration, ShortcutsPointAtTheInstalledApplicationAndAreRecorded) {
  // Before the application exists: no link, but the choice is kept for a later repair.
  CreateDesktopShortcut();
  EXPECT_FALSE(Exists(kDesktopLink));
  EXPECT_EQ(Record(L"Desktop Shortcut"), kDesktopLink);
  EXPECT_EQ(CreateShortcut(kApp, kDesktopLink, nullptr), 2);

  InstallApp();
  CreateDesktopShortcut();
  CreateQuickLaunchShortcut();
  EXPECT_EQ(LinkTarget(kDesktopLink), kApp);
  EXPECT_EQ(LinkTarget(QuickLaunchLink()), kApp);
  EXPECT_EQ(Record(L"Quick Launch Shortcut"), QuickLaunchLink());
  // The independent reader of shortcut files sees the same target.
  const std::string reader = "lnkinfo '" + winsim::HostPath(kDesktopLink).value_or("") + "' 2>&1";
  std::string info;
  if (FILE* pipe = popen(reader.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) info += buffer;
    pclose(pipe);
  }
  EXPECT_NE(info.find("Local path\t\t\t: " + winsim::ToUtf8(kApp)), std::string::npos) << info;

  // A read-only link still goes; the records stay until the installation key goes.
  ASSERT_TRUE(SetFileAttributesW(kDesktopLink, FILE_ATTRIBUTE_READONLY));
  RemoveDesktopShortcut();
  RemoveQuickLaunchShortCut();
  EXPECT_FALSE(Exists(kDesktopLink));
  EXPECT_FALSE(Exists(QuickLaunchLink()));
  EXPECT_EQ(Record(L"Desktop Shortcut"), kDesktopLink);
  const std::string log = ReadLog(logger_);
  EXPECT_NE(log.find("RemoveDesktopShortcut C:\\Users\\Public\\Desktop\\Tarn PDF Desktop 14.lnk"), std::string::npos);

  // Removing what is not there says nothing.
  RemoveDesktopShortcut();
  RemoveQuickLaunchShortCut();
  EXPECT_EQ(ReadLog(logger_), log);
}

TEST_F(ProductIntegration, RecordedShortcutsAreRebuiltFromTheCurrentInstallFolder) {
  InstallApp();
  CreateShortcutsFromRegistry();
  EXPECT_FALSE(Exists(kDesktopLink));
  EXPECT_FALSE(Exists(QuickLaunchLink()));

  // Only the Quick Launch record, with a stale path: that one shortcut, to the current folder.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, GetInstallationRegistryKey().c_str(), L"Quick Launch Shortcut", REG_SZ,
                            L"D:\\old.lnk", sizeof(L"D:\\old.lnk")),
            ERROR_SUCCESS);
  CreateShortcutsFromRegistry();
  EXPECT_FALSE(Exists(kDesktopLink));
  EXPECT_EQ(LinkTarget(QuickLaunchLink()), kApp);
}

TEST_F(ProductIntegration, TheProgIdGoesTheExtensionStaysAndTheShellIsTold) {
  SetClass(L".pdf", nullptr, L"Tarn PDF Desktop 14");
  SetClass(L"Tarn PDF Desktop 14", L"AppUserModelID", L"Tarn.Desktop.14");
  SetClass(L"Tarn PDF Desktop 14\\shell\\open\\command", nullptr, L"\"C:\\x\\tarn.exe\" \"%1\"");
  SetClass(L"Tarn PDF Desktop 14\\shell\\print\\command", nullptr, L"\"C:\\x\\tarn.exe\" /p \"%1\"");
  UnSetApplicationAsDefault();
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Tarn PDF Desktop 14"));
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, L".pdf", nullptr), L"Tarn PDF Desktop 14");

  // Nothing left to remove: still logged and announced.
  UnSetApplicationAsDefault();
  int notices = 0;
  for (const auto& r : winsim::ShellExecuteLog())
    if (r.value("kind", "") == "notify" && r.value("event", 0u) == 0x08000000u) ++notices;
  EXPECT_EQ(notices, 2);
  const std::string log = ReadLog(logger_);
  EXPECT_NE(log.find("UnSetApplicationAsDefault Tarn PDF Desktop 14"), std::string::npos);
}

TEST_F(ProductIntegration, TheEstimatedSizeIsKilobytesAsProgramsAndFeaturesReadsIt) {
  const struct {
    int32_t megabytes;
    bool written;
    DWORD kilobytes;
  } cases[] = {{300, true, 307200}, {0, true, 0}, {-1, false, 0}};
  for (const auto& c : cases) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey);
    options_->size = c.megabytes;
    SetEstimatedSizeOfApp();
    DWORD value = 0, size = sizeof value, type = 0;
    LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, L"EstimatedSize", RRF_RT_ANY, &type, &value, &size);
    EXPECT_EQ(status == ERROR_SUCCESS, c.written) << c.megabytes;
    if (c.written) {
      EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
      EXPECT_EQ(value, c.kilobytes);
    }
  }
}

TEST_F(ProductIntegration, TheUninstallEntryPointsAtTheInstalledCopy) {
  using namespace ProgramsAndFeaturesManager;
  const std::wstring copy = L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation\\TarnPDFDesktop14.exe";
  AddApplication();
  SetDisplayVersion(true);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kUninstallKey));
  EXPECT_NE(ReadLog(logger_).find("Installer path: " + winsim::ToUtf8(copy)), std::string::npos);

  CreateDirectoryW(L"C:\\ProgramData\\Tarn PDF Desktop 14", nullptr);
  CreateDirectoryW(L"C:\\ProgramData\\Tarn PDF Desktop 14\\Installation", nullptr);
  std::wstring built = winsim::WindowsPathOfHost(winsim::testing::BinDir() + "/winsim_test_child");
  ASSERT_TRUE(CopyFileW(built.c_str(), copy.c_str(), FALSE));
  AddApplication();
  const struct {
    const wchar_t* name;
    std::wstring value;
  } values[] = {{L"DisplayName", L"Tarn PDF Desktop 14"},
                {L"ModifyPath", L"\"" + copy + L"\" /modify"},
                {L"UninstallString", L"\"" + copy + L"\" /uninstall"},
                {L"DisplayVersion", L"14.0.355.3101"},
                {L"DisplayIcon", copy}};
  for (const auto& v : values) EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, v.name), v.value) << winsim::ToUtf8(v.name);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"Publisher").rfind(L"Morlend Software", 0), 0u);

  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion", REG_SZ, L"1", 2 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  SetDisplayVersion(true);
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion"), L"14.0.355.3101");
}

TEST_F(ProductIntegration, TheStartMenuFolderLosesOnlyTheProductsShortcuts) {
  using namespace ProgramsAndFeaturesManager;
  const std::wstring folder = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Tarn PDF Desktop 14";
  RemoveCommonDirShortcut();  // no folder: nothing, not even a record
  EXPECT_EQ(ReadLog(logger_).find("RemoveCommonDirShortcuts"), std::string::npos);

  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  for (const wchar_t* name : {L"\\Tarn PDF Desktop 14.lnk", L"\\Uninstall or Modify Tarn PDF Desktop 14.lnk",
                              L"\\Uninstall Tarn PDF Desktop 14.lnk", L"\\Read me.txt"}) {
    HANDLE h = CreateFileW((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  SetFileAttributesW((folder + L"\\Tarn PDF Desktop 14.lnk").c_str(), FILE_ATTRIBUTE_READONLY);
  RemoveCommonDirShortcut();
  EXPECT_FALSE(Exists(folder + L"\\Tarn PDF Desktop 14.lnk"));
  EXPECT_FALSE(Exists(folder + L"\\Uninstall or Modify Tarn PDF Desktop 14.lnk"));
  EXPECT_FALSE(Exists(folder + L"\\Uninstall Tarn PDF Desktop 14.lnk"));
  EXPECT_TRUE(Exists(folder + L"\\Read me.txt"));

  DeleteFileW((folder + L"\\Read me.txt").c_str());
  RemoveCommonDirShortcut();
  EXPECT_FALSE(Exists(folder));
}

// The once-flag is the process's: this is the only test that calls it.
TEST_F(ProductIntegration, DefaultsAreAppliedOnceAndOnlyTheChosenShortcutsStay) {
  InstallApp();
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, GetInstallationRegistryKey().c_str(), L"Desktop Shortcut", REG_SZ,
                            L"x", 2 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, GetInstallationRegistryKey().c_str(), L"Quick Launch Shortcut", REG_SZ,
                            L"x", 2 * sizeof(wchar_t)),
            ERROR_SUCCESS);
  options_->appFlags = 0x20;
  ExecDefaultSettings();
  EXPECT_EQ(Record(L"Desktop Shortcut"), L"<none>");
  EXPECT_EQ(Record(L"Quick Launch Shortcut"), L"<none>");
  EXPECT_FALSE(Exists(kDesktopLink));
  // No desktop shell in this machine: the unelevated start fails and the shell's open starts it.
  const std::string log = ReadLog(logger_);
  EXPECT_NE(log.find("run application " + winsim::ToUtf8(kApp)), std::string::npos) << log;
  EXPECT_NE(log.find("SpawnAsUser failed: "), std::string::npos) << log;
  bool started = false;
  for (const auto& r : winsim::ShellExecuteLog())
    if (r.value("target", "") == winsim::ToUtf8(kApp)) started = true;
  EXPECT_TRUE(started);

  options_->appFlags = 0x4 | 0x8;
  ExecDefaultSettings();
  EXPECT_FALSE(Exists(kDesktopLink));
  EXPECT_FALSE(Exists(QuickLaunchLink()));
}

}  // namespace
