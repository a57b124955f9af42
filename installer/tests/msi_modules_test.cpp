#include "CheckSignature.h"
#include "ErrorCodeToString.h"
#include "FindMsiFilesInFolder.h"
#include "fresh_machine.h"
#include "InstallableModules.h"
#include "InstallerExitCode.h"
#include "InstallerFolders.h"
#include "Log.h"
#include "msi_fixtures.h"
#include "MsiCustomError_SignatureInvalid.h"
#include "MsiDatabase.h"
#include "MsiExecError.h"
#include "MsiexecOperations.h"
#include "MsiInstaller.h"
#include "MsiPackageQueries.h"
#include "MsiProduct.h"
#include "OptionsImpl.h"
#include "options_stub.h"
#include "PackageFinderImpl.h"
#include "ProcUtil.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace VeldInstaller;
using MSIInstaller::MsiError;
using winsim::testing::FreshMachine;

namespace {

const std::wstring kMain355 = L"tarn-desktop14-startup-14.0.355.3101-x64.msi";

class FakeOptions : public options_test::OptionsStub {
 public:
  uint32_t installed = 0;
  uint32_t outdated = 0;
  std::wstring logMode;
  std::wstring version;
  uint32_t GetInstalledModulesCached() override { return installed; }
  uint32_t GetOutOfDateModules(uint32_t modules, bool, bool, Config::FileVersion*, bool) override {
    return outdated & modules;
  }
  std::wstring GetInstallLogMode() override { return logMode; }
  std::wstring GetPackageVersion() override { return version; }
  void SetPackageVersion(const std::wstring& v) override { version = v; }
};

// A 64-bit Windows machine on which this test is the 32-bit installer process.
class MsiModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsim::SetImageBitness(32);
    ProcUtil::ForgetIs64BitWindows();
    detail::ResetInstallerFolders();
    options_ = std::make_shared<FakeOptions>();
    Options::OptionsImpl::SetInstance(options_);
  }
  void TearDown() override {
    Options::OptionsImpl::SetInstance(nullptr);
    detail::ResetInstallerFolders();
    winsim::SetImageBitness(64);
  }
  std::wstring Place(const std::string& fixture, const std::wstring& name = L"") {
    const std::wstring path = L"C:\\Downloads\\" + (name.empty() ? winsim::FromUtf8(fixture) : name);
    winsim::testing::PlaceFixture(fixture, path);
    return path;
  }

  FreshMachine machine_;
  std::shared_ptr<FakeOptions> options_;
};

}  // namespace

TEST(InstallerExitCodeTest, NamesAndSuccess) {
  EXPECT_EQ(InstallerExitCodeToString(Success), "Success");
  EXPECT_EQ(InstallerExitCodeToString(InstallerAlreadyLaunched), "InstallerAlreadyLaunched");
  EXPECT_EQ(InstallerExitCodeToString(Cancel), "Cancel");
  EXPECT_EQ(InstallerExitCodeToString(FatalError), "FatalError");
  for (int undefined : {19, 421, -1}) EXPECT_EQ(InstallerExitCodeToString(InstallerExitCode(undefined)), "Undefined");
  for (int code : {0, 4, 7, 15}) EXPECT_TRUE(IsSuccessExitCode(InstallerExitCode(code))) << code;
  for (int code : {9, 420, 1620, 12345}) EXPECT_FALSE(IsSuccessExitCode(InstallerExitCode(code))) << code;
}

TEST(ModuleTableTest, UpgradeCodesAreDistinctRegistryGuidsAndLookupsUseThem) {
  std::set<std::wstring> codes;
  for (const auto& row : InstallableModules) {
    for (const auto& code : {row.second.upgradeCodeX64, row.second.upgradeCodeX86}) {
      ASSERT_EQ(code.size(), 38u);
      EXPECT_EQ(code.find_first_not_of(L"{}-0123456789ABCDEF"), std::wstring::npos) << code;
      codes.insert(code);
    }
    EXPECT_EQ(GetModuleNameByUpgradeCode(row.second.upgradeCodeX64), row.second.name);
  }
  EXPECT_EQ(codes.size(), 8u);
  EXPECT_EQ(GetModuleBitByName(L"ocr"), 4);
  EXPECT_EQ(GetModuleBitByName(L"OCR"), 0);
  EXPECT_EQ(SelectByProcessBitness(3), L"");
  EXPECT_THROW(InstallableModules.at(3), std::out_of_range);
}

// What a download of a module may be named: the folder also holds the installer's copy, its
// settings and the other modules' packages.
TEST(ModuleTableTest, PackageNamesOfAModule) {
  struct Case { int32_t bit; std::wstring name; bool expected; };
  const Case cases[] = {
      {1, L"tarn-desktop14-startup-14.0.355.3101-x64.msi", true},
      {1, L"Tarn-Desktop14-Startup-14.0.1-X86.MSI", true},
      {4, L"tarn-desktop14-ocr-module-14.0.1-x64.msi", true},
      {8, L"tarn-desktop14-ocr-tess-module-14.0.1-x64.msi", true},
      {1, L"TarnPDFDesktop14.exe", false},
      {1, L"app-config.json", false},
      {1, L"tarn-desktop14-edit-module-14.0.1-x64.msi", false},  // another module's package
      {4, L"tarn-desktop14-ocr-tess-module-14.0.1-x64.msi", false},
      {1, L"tarn-desktop14-startup-.msi", false},
      {1, L"tarn-desktop14-startup-14.0.1-x64.msi.exe", false},
      {1, L"tarn-desktop14-startup-..\\TarnPDFDesktop14.msi", false},
      {3, L"tarn-desktop14-startup-14.0.1-x64.msi", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsModulePackageName(c.bit, c.name), c.expected) << c.bit << " " << c.name;
}

TEST(MsiErrorTest, CodesMessagesAndFamily) {
  struct Case { int32_t code; std::string message; int32_t expected; };
  for (const Case& c : std::vector<Case>{{0, "Installation failed with 1603 here", 1603},
                                         {0, "no digits", 0},
                                         {5, "1603", 5},
                                         {0, "ERROR_INVALID_PARAMETER 12", 87},
                                         {0, "ERROR_OPEN_FAILED ERROR_CREATE_FAILED", 1631},
                                         {0, "99999999999", 0}}) {
    EXPECT_EQ(MsiError(c.code, c.message).Code(), c.expected) << c.message;
  }
  MSIInstaller::MsiExecError exec(1618);
  EXPECT_EQ(exec.Code(), 1618);
  EXPECT_STREQ(exec.what(), "msiexec.exe returned 1618.");
  MSIInstaller::MsiCustomError_SignatureInvalid signature(false, true);
  EXPECT_EQ(signature.Code(), 16201);
  EXPECT_EQ(signature.Message(), "Silent installation process was interrupted. Module signature is invalid.");
  EXPECT_THROW(throw signature, MSIInstaller::MsiCustomError);
  EXPECT_THROW(throw exec, MsiError);
  EXPECT_THROW(
      try { throw std::runtime_error("x"); } catch (const MSIInstaller::MsiBaseException&) {}, std::runtime_error);
  EXPECT_EQ(ErrorCodeToString(0), "0");
  EXPECT_EQ(ErrorCodeToString(2), "The system cannot find the file specified.");
  EXPECT_EQ(ErrorCodeToString(987654), "987654");
}

TEST(MsiCommandLineTest, PropertiesSortedQuotedAndSuppressingRestart) {
  EXPECT_EQ(MsiInstaller::BuildCommandLine({{L"INSTALLDIR", L"C:\\Program Files\\Tarn"}, {L"ADDLOCAL", L"convert,create"}}, true),
            L"ADDLOCAL=convert,create INSTALLDIR=\"C:\\Program Files\\Tarn\" MSIRESTARTMANAGERCONTROL=\"0\" "
            L"REBOOT=ReallySuppres");
  EXPECT_EQ(MsiInstaller::BuildCommandLine({}, false), L"REBOOT=ReallySuppres");
  EXPECT_EQ(MsiInstaller::BuildCommandLine({{L"A", L"x\ty"}}, false), L"A=x\ty REBOOT=ReallySuppres");
  // A quote in a value stays inside it: it cannot close the value and add a property.
  EXPECT_EQ(MsiInstaller::BuildCommandLine({{L"INSTALLDIR", L"C:\\x\" ADDLOCAL=ALL"}}, false),
            L"INSTALLDIR=\"C:\\x\"\" ADDLOCAL=ALL\" REBOOT=ReallySuppres");
}

TEST(MsiProgressTest, PercentagesFromProgressMessages) {
  std::vector<int32_t> reported;
  MsiObject::GetState().Reset([&](int32_t p) { reported.push_back(p); });
  MsiObject::GetState().firstMessage = 0;
  auto send = [](const wchar_t* text) { return MsiObject::ExternalUIHandler(nullptr, INSTALLMESSAGE_PROGRESS, text); };
  EXPECT_EQ(send(L"1: 2 2: 10 "), 1);  // nothing while the maximum is 0
  send(L"1: 0 2: 1000 3: 0 4: 0 ");
  send(L"1: 2 2: 500 ");
  send(L"1: 0 2: 100000 3: 0 4: 1 ");
  send(L"1: 2 2: 50500 ");
  EXPECT_EQ(send(L"1: x 2: 50500 "), 1);
  EXPECT_EQ(reported, (std::vector<int32_t>{2, 50}));
  EXPECT_EQ(send(L"1: 2 2: 99999999999 "), IDABORT);
  try {
    std::rethrow_exception(MsiObject::GetState().handlerError);
  } catch (const MSIInstaller::MsiCustomError& e) {
    EXPECT_EQ(e.Code(), 16210);
    EXPECT_EQ(e.Message(), "wcstol failed.");
  }
  MsiObject::GetState().Reset(nullptr);
}

TEST_F(MsiModulesTest, InstallReportsARisingPercentageAndRegistersTheModule) {
  const std::wstring package = Place(winsim::ToUtf8(kMain355));
  std::vector<int32_t> reported;
  MsiInstaller installer([&](int32_t p) { reported.push_back(p); });
  ASSERT_TRUE(installer.Install(winsim::ToUtf8(package), {{L"ADDLOCAL", L"convert"}}, true));
  ASSERT_GE(reported.size(), 3u);
  EXPECT_EQ(reported.front(), 0);
  for (size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i], reported[i - 1]);
  EXPECT_GT(reported.back(), 50);
  EXPECT_TRUE(IsProductInstalled(SelectByProcessBitness(1)));
  MsiProduct product(SelectByProcessBitness(1), true);
  EXPECT_TRUE(product.HasFeature(L"convert"));
  EXPECT_FALSE(product.HasFeature(L"create"));
  EXPECT_EQ(product.GetVersion(), L"14.0.355.3101");
  EXPECT_TRUE(CheckModuleVersion(1, package));
  EXPECT_FALSE(CheckModuleVersion(2, Place("tarn-desktop14-edit-module-14.0.355.3101-x64.msi")));
  EXPECT_TRUE(IsProductOlderThan(L"14.0.400.0", SelectByProcessBitness(1)));
  EXPECT_FALSE(IsProductOlderThan(L"14.0.355.3101", SelectByProcessBitness(1)));
}

TEST_F(MsiModulesTest, ResultsOfThePackageReachTheCallerAsMsiErrors) {
  struct Case { const char* fixture; int32_t code; };
  for (const Case& c : {Case{"needs-reboot.msi", 3010}, Case{"fails-1603.msi", 1603}}) {
    MsiInstaller installer(nullptr);
    try {
      installer.Install(winsim::ToUtf8(Place(c.fixture)), {}, false);
      ADD_FAILURE() << c.fixture;
    } catch (const MsiError& e) {
      EXPECT_EQ(e.Code(), c.code) << c.fixture;
    }
  }
}

TEST_F(MsiModulesTest, CancelDuringTheInstallationGives1602AndLeavesNothing) {
  const std::string package = winsim::ToUtf8(Place("slow-progress.msi"));
  MsiInstaller* self = nullptr;
  bool cancelled = false;
  MsiInstaller installer([&](int32_t p) {
    if (p > 0 && !cancelled) {
      cancelled = true;
      self->Cancel();
    }
  });
  self = &installer;
  try {
    installer.Install(package, {}, false);
    ADD_FAILURE() << "installed";
  } catch (const MsiError& e) {
    EXPECT_EQ(e.Code(), 1602);
  }
  wchar_t product[39] = {};
  EXPECT_NE(MsiEnumProductsW(0, product), static_cast<UINT>(ERROR_SUCCESS));
  // The request stays: the next package of the job is not installed either, and then it is cleared.
  EXPECT_FALSE(installer.Install(package, {}, false));
  EXPECT_TRUE(installer.Install(package, {}, false));
}

TEST_F(MsiModulesTest, PauseHoldsTheEngineBetweenTwoMessages) {
  const std::string package = winsim::ToUtf8(Place("slow-progress.msi"));
  std::atomic<int> calls{0};
  MsiInstaller installer([&](int32_t) { ++calls; });
  std::thread worker([&] { installer.Install(package, {}, false); });
  // The figure is the process's: it is this installation's once its first message came.
  while (calls.load() == 0 || MsiObject::GetReportedPercentage() < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  installer.Pause(true);
  // A message already on its way may still arrive: wait until the count stands still.
  int held = -1;
  for (int i = 0; i < 50 && calls.load() != held; ++i) {
    held = calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int32_t percent = MsiObject::GetReportedPercentage();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(calls.load(), held);
  EXPECT_EQ(MsiObject::GetReportedPercentage(), percent);
  EXPECT_LT(percent, 100);  // held, not finished
  installer.Pause(false);
  worker.join();
  EXPECT_GT(calls.load(), held);
  wchar_t product[39] = {};
  EXPECT_EQ(MsiEnumProductsW(0, product), static_cast<UINT>(ERROR_SUCCESS));
}

TEST_F(MsiModulesTest, AResumedInstallationDoesNotHoldTheNextOneOfAnotherThread) {
  const std::string slow = winsim::ToUtf8(Place("slow-progress.msi"));
  const std::string next = winsim::ToUtf8(Place("two-features-1.0-x64.msi"));
  std::atomic<bool> firstDone{false}, release{false};
  std::atomic<int> firstCalls{0};
  std::thread first([&] {
    MsiInstaller installer([&](int32_t) { ++firstCalls; });
    installer.Install(slow, {}, false);
    firstDone = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // stays alive
  });
  while (firstCalls.load() == 0 || MsiObject::GetReportedPercentage() < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  MsiInstaller pauser(nullptr);
  pauser.Pause(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pauser.Pause(false);
  while (!firstDone) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    MsiInstaller installer(nullptr);
    EXPECT_TRUE(installer.Install(next, {}, false));
    secondDone = true;
  });
  for (int i = 0; i < 3000 && !secondDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(secondDone) << "the second installation waits at the first one's gate";
  release = true;
  first.join();
  if (secondDone) {
    second.join();
  } else {
    second.detach();  // blocked for good: the failure above says why
  }
}

TEST_F(MsiModulesTest, RemovalAndRepairThroughMsiexec) {
  const std::wstring package = Place(winsim::ToUtf8(kMain355));
  const std::wstring code = SelectByProcessBitness(1);
  MsiInstaller installer(nullptr);
  // Not installed: nothing runs, and that is no failure.
  UninstallResult none = installer.UnInstallByUpgradeCode(code, L"");
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.productCode.empty());
  try {
    installer.Repair(package);
    ADD_FAILURE() << "repaired a product that is not installed";
  } catch (const MSIInstaller::MsiExecError& e) {
    EXPECT_EQ(e.Code(), 1605);
  }

  ASSERT_TRUE(installer.Install(winsim::ToUtf8(package), {}, false));
  winsim::filesystem::remove(L"C:\\Program Files\\Tarn-main\\core.txt");
  options_->logMode = L"vx";
  installer.Repair(package);
  EXPECT_TRUE(winsim::filesystem::exists(L"C:\\Program Files\\Tarn-main\\core.txt"));
  EXPECT_TRUE(winsim::filesystem::exists(GetLogDir() + L"\\repair_tarn-desktop14-startup-14.0.355.3101-x64.log"));

  UninstallResult removed = installer.UnInstallByUpgradeCode(code, L"");
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.version, L"14.0.355.3101");
  EXPECT_EQ(removed.productCode.size(), 38u);
  EXPECT_FALSE(IsProductInstalled(code));
  EXPECT_TRUE(winsim::filesystem::exists(GetLogDir() + L"\\uninstall_Tarn-main.log"));
}

TEST_F(MsiModulesTest, LogSwitchesAndModes) {
  EXPECT_EQ(BuildMsiexecLogSwitch(L"Tarn", L"uninstall"), L"");
  options_->logMode = L"vx";
  EXPECT_EQ(BuildMsiexecLogSwitch(L"Tarn", L"uninstall"), L" /lvx  \"" + GetLogDir() + L"\\uninstall_Tarn.log\" ");
  EXPECT_EQ(BuildMsiexecLogSwitch(L"", L"uninstall"), L" /lvx ");
  // A product's name never leaves the quotes of the log's path.
  EXPECT_EQ(BuildMsiexecLogSwitch(L"Tarn\" /i C:\\x.msi \"<1>|", L"uninstall"),
            L" /lvx  \"" + GetLogDir() + L"\\uninstall_Tarn_ _i C__x.msi __1__.log\" ");
  // Letters msiexec does not know never reach its command line.
  options_->logMode = L"v /i C:\\x.msi";
  EXPECT_EQ(BuildMsiexecLogSwitch(L"Tarn", L"uninstall"), L"");
  DWORD bits = 0, attributes = 0;
  ParseLogMode(L"*v+", bits, attributes);
  EXPECT_EQ(bits, 0x1F9Fu);
  EXPECT_EQ(attributes, 1u);
  ParseLogMode(L"vmewuiarc", bits, attributes);
  EXPECT_EQ(bits, 0x1B1Fu);
}

TEST_F(MsiModulesTest, RemovalOfModulesByNameAndOutdatedOnes) {
  MsiInstaller installer(nullptr);
  ASSERT_TRUE(installer.Install(winsim::ToUtf8(Place(winsim::ToUtf8(kMain355))), {}, false));
  ASSERT_TRUE(installer.Install(winsim::ToUtf8(Place("tarn-desktop14-edit-module-14.0.300.1-x64.msi")), {}, false));
  UninstallModuleByName(L"OCR");
  options_->installed = 3;
  options_->outdated = 3;
  auto removed = UninstallOutdatedModules();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].module, 2);
  EXPECT_EQ(removed[0].version, L"14.0.300.1");
  EXPECT_TRUE(IsProductInstalled(SelectByProcessBitness(1)));
  EXPECT_FALSE(IsProductInstalled(SelectByProcessBitness(2)));
  UninstallModuleByName(L"main");
  EXPECT_FALSE(IsProductInstalled(SelectByProcessBitness(1)));
}

TEST_F(MsiModulesTest, PackageQueries) {
  MsiDatabase closed;
  std::string version = "kept";
  EXPECT_FALSE(closed.GetProductVersion(version));
  MsiDatabase database;
  ASSERT_TRUE(database.Open(Place(winsim::ToUtf8(kMain355))));
  EXPECT_TRUE(database.HasFeature(L"create"));
  EXPECT_FALSE(database.HasFeature(L"x' OR '1'='1"));
  std::wstring upgrade;
  EXPECT_TRUE(database.GetUpgradeCode(upgrade));
  EXPECT_EQ(upgrade, SelectByProcessBitness(1));
  MsiDatabase lower;
  ASSERT_TRUE(lower.Open(Place("lowercase-upgrade-code.msi")));
  EXPECT_TRUE(lower.GetUpgradeCode(upgrade));
  EXPECT_EQ(upgrade, L"{5E7A1C00-0000-4000-8000-00000000ACC0}");
  EXPECT_FALSE(IsMsiPackageValid(Place("not-an-msi.msi")));
  EXPECT_EQ(GetMsiPackageVersion(Place("not-an-msi.msi")), L"");

  Config::FileVersion parsed;
  EXPECT_TRUE(ParseVersionString(L"C:\\a\\x14.0.355.3101-x64.msi", parsed));
  EXPECT_EQ(parsed.ToWString(), L"14.0.355.3101");
  EXPECT_TRUE(ParseVersionString(L"a-14-0-1-2.msi", parsed));
  EXPECT_FALSE(ParseVersionString(L"14.0.3.msi", parsed));
  EXPECT_FALSE(ParseVersionString(L"C:\\14.0.0.1\\pkg.msi", parsed));

  options_->version = L"14.0.355.3101";
  EXPECT_EQ(GetModulePackagePath(1), L"");
  winsim::testing::PlaceFixture(winsim::ToUtf8(kMain355), GetCommonFilesDir() + L"\\" + kMain355);
  EXPECT_EQ(GetModulePackagePath(1), GetCommonFilesDir() + L"\\" + kMain355);
}

TEST_F(MsiModulesTest, CachedPackageFinderOffersTheNewestSignedPackageOfEachModule) {
  const std::wstring dir = GetCommonFilesDir() + L"\\";
  auto place = [&](const std::string& fixture, const std::wstring& name, size_t keep = 0) {
    winsim::testing::PlaceFixture(fixture, dir + name, keep);
    return dir + name;
  };
  PackageFinderImpl& finder = PackageFinderImpl::Instance();
  finder.Reset();
  EXPECT_EQ(finder.GetMaxVersion(), L"0.0.0.0");
  EXPECT_EQ(finder.GetPackagePath(L"main"), L"");

  place("tarn-desktop14-startup-14.0.300.1-x64.msi", L"tarn-desktop14-startup-14.0.300.1-x64.msi");
  const std::wstring main = place(winsim::ToUtf8(kMain355), kMain355);
  const std::wstring unsignedMain =
      place("unsigned-startup-14.0.355.3101-x64.msi", L"tarn-desktop14-startup-14.0.355.3101-x64 (1).msi");
  place("tarn-desktop14-edit-module-14.0.300.1-x64.msi", L"tarn-desktop14-edit-module-14.0.300.1-x64.msi");
  const std::wstring edit = place("tarn-desktop14-edit-module-14.0.355.3101-x86.msi",
                                  L"tarn-desktop14-edit-module-14.0.355.3101-x86.msi");
  const std::wstring cut = place("tarn-desktop14-ocr-module-14.0.355.3101-x64.msi",
                                 L"tarn-desktop14-ocr-module-14.0.355.3101-x64.msi", 3000);
  place("foreign-14.0.355.3101-x64.msi", L"foreign-14.0.355.3101-x64.msi");

  finder.Reset();
  EXPECT_EQ(finder.GetMaxVersion(), L"14.0.355.3101");
  EXPECT_EQ(finder.GetPackagePath(L"main"), main);
  EXPECT_EQ(finder.GetPackagePath(L"edit"), edit);
  EXPECT_EQ(finder.GetPackagePath(L"ocr"), L"");
  EXPECT_EQ(finder.GetPackagePath(L"ocr-tess"), L"");
  EXPECT_FALSE(winsim::filesystem::exists(cut));
  EXPECT_TRUE(winsim::filesystem::exists(unsignedMain));

  // Scanned once: a later start keeps the results until Reset.
  const std::wstring ocr = place("tarn-desktop14-ocr-module-14.0.355.3101-x64.msi",
                                 L"tarn-desktop14-ocr-module-14.0.355.3101-x64.msi");
  finder.ProcessingMSIs();
  EXPECT_EQ(finder.GetPackagePath(L"ocr"), L"");
  finder.Reset();
  EXPECT_EQ(finder.GetPackagePath(L"ocr"), ocr);

  std::multimap<Config::FileVersion, std::wstring> files, again;
  FindMsiFilesInFolder(GetCommonFilesDir(), files);
  FindMsiFilesInFolder(dir, again);
  EXPECT_EQ(files, again);
  EXPECT_EQ(files.count(Config::FileVersion(L"14.0.355.3101")), 5u);
}

// Damaged copies in the package folder fail their signature check; deciding whether to delete
// one must not end this process whatever its bytes, and only a copy that does not open as a
// package goes.
TEST_F(MsiModulesTest, DamagedPackagesInTheFolderNeverEndTheScan) {
  const std::wstring dir = GetCommonFilesDir() + L"\\";
  winsim::testing::PlaceFixture(winsim::ToUtf8(kMain355), dir + kMain355);
  std::ifstream in(winsim::testing::FixtureHostPath("tarn-desktop14-edit-module-14.0.355.3101-x86.msi"),
                   std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::wstring, bool> opens;  // damaged copy -> it still opens as a package
  for (unsigned seed = 0; seed < 24; ++seed) {
    std::mt19937 random(seed);
    std::string bytes = original;
    const size_t span = seed % 2 ? bytes.size() : 16384;
    for (unsigned n = 1 + random() % 12; n > 0; --n) bytes[random() % span] = static_cast<char>(random() % 256);
    const std::wstring name = L"tarn-desktop14-edit-module-14.0.355.3101-x86 (" + std::to_wstring(seed) + L").msi";
    const std::wstring probe = L"C:\\Probe\\" + name;
    winsim::filesystem::create_directories(L"C:\\Probe");
    std::ofstream(*winsim::HostPath(probe), std::ios::binary) << bytes;
    std::ofstream(*winsim::HostPath(dir + name), std::ios::binary) << bytes;
    opens[dir + name] = !GetMsiPackageVersion(probe).empty();
  }
  PackageFinderImpl& finder = PackageFinderImpl::Instance();
  finder.Reset();
  EXPECT_EQ(finder.GetMaxVersion(), L"14.0.355.3101");
  EXPECT_EQ(finder.GetPackagePath(L"main"), dir + kMain355);
  int kept = 0, deleted = 0;
  for (const auto& [path, readable] : opens) {
    EXPECT_EQ(winsim::filesystem::exists(path), readable) << winsim::ToUtf8(path);
    (readable ? kept : deleted)++;
  }
  EXPECT_GT(deleted, 0);  // the table holds both kinds of damage
  EXPECT_GT(kept, 0);
}

TEST_F(MsiModulesTest, MessagesOfTheEngineEndTheInstallationWithTheirErrors) {
  const std::string package = winsim::ToUtf8(Place("slow-progress.msi"));
  struct Case { const wchar_t* message; int32_t code; };
  for (const Case& c : {Case{L"error:Disk broken", 16208}, Case{L"warning:Careful", 16206},
                        Case{L"outofdiskspace:Disk full", 16203}, Case{L"fatal:Gone", 16207}}) {
    MsiInstaller installer(nullptr);
    try {
      installer.Install(package, {{L"WINSIM_MESSAGE", c.message}, {L"WINSIM_PROGRESS_DELAY_MS", L"0"}}, false);
      ADD_FAILURE() << winsim::ToUtf8(c.message);
    } catch (const MSIInstaller::MsiCustomError& e) {
      EXPECT_EQ(e.Code(), c.code) << winsim::ToUtf8(c.message);
    }
    wchar_t product[39] = {};
    EXPECT_NE(MsiEnumProductsW(0, product), static_cast<UINT>(ERROR_SUCCESS)) << winsim::ToUtf8(c.message);
  }
}

TEST_F(MsiModulesTest, ARemovalThatNeedsARestartIsARemoval) {
  MsiInstaller installer(nullptr);
  EXPECT_THROW(installer.Install(winsim::ToUtf8(Place("needs-reboot.msi")), {}, false), MsiError);
  const std::wstring code = L"{5E7A1C00-0000-4000-8000-0000000FA003}";
  ASSERT_TRUE(IsProductInstalled(code));
  UninstallResult removed;
  ASSERT_NO_THROW(removed = installer.UnInstallByUpgradeCode(code, L"WINSIM_REBOOT=1"));
  EXPECT_TRUE(removed.ok);
  EXPECT_FALSE(IsProductInstalled(code));
}

namespace {

SERVICE_STATUS_PROCESS MsiServerStatus() {
  SERVICE_STATUS_PROCESS status = {};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, L"msiserver", SERVICE_QUERY_STATUS) : nullptr;
  DWORD needed = 0;
  EXPECT_TRUE(service && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                              sizeof status, &needed));
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return status;
}

}  // namespace

// A new machine has Windows Installer's service declared, started on demand and stopped, as
// Windows has it: the installer starts it, and leaves it running when it is done with it.
TEST_F(MsiModulesTest, TheInstallerStartsTheStoppedWindowsInstallerServiceAndLeavesItRunning) {
  DWORD start = 0, size = sizeof start;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\msiserver", L"Start",
                         RRF_RT_REG_DWORD, nullptr, &start, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(start, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(MsiServerStatus().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));

  { MsiInstaller installer(nullptr); }
  const SERVICE_STATUS_PROCESS running = MsiServerStatus();
  EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(running.dwProcessId, 0u);
  EXPECT_NE(running.dwProcessId, GetCurrentProcessId());

  // A second installer finds it running and uses the same service process.
  { MsiInstaller installer(nullptr); }
  EXPECT_EQ(MsiServerStatus().dwProcessId, running.dwProcessId);

  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(manager, L"msiserver", SERVICE_STOP | SERVICE_QUERY_STATUS);
  SERVICE_STATUS status = {};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  for (int i = 0; i < 100 && MsiServerStatus().dwCurrentState != SERVICE_STOPPED; ++i) Sleep(50);
  EXPECT_EQ(MsiServerStatus().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// The service's start goes on while the installer waits for its package; the installation itself
// begins only once the service it started runs.
TEST_F(MsiModulesTest, AnInstallationBeginsOnceTheServiceItsInstallerStartedRuns) {
  ASSERT_EQ(MsiServerStatus().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  std::atomic<DWORD> atFirstProgress{0};
  MsiInstaller installer([&](int32_t) {
    DWORD none = 0;
    atFirstProgress.compare_exchange_strong(none, MsiServerStatus().dwCurrentState);
  });
  ASSERT_TRUE(installer.Install(winsim::ToUtf8(Place("two-features-1.0-x64.msi")), {}, false));
  EXPECT_EQ(atFirstProgress.load(), static_cast<DWORD>(SERVICE_RUNNING));
}

// A user who may not start services still gets an installer: the installation then answers.
TEST(MsiServerTest, AnInstallerIsMadeWhenTheServiceCannotBeStarted) {
  FreshMachine machine(nlohmann::json{{"user", {{"elevated", false}}}});
  EXPECT_NO_THROW(MsiInstaller installer(nullptr));
  EXPECT_EQ(MsiServerStatus().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}
