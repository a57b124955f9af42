// The installer engine on real packages: UI messages and progress, cancel and rollback, files in
// use, major upgrades, feature changes, logging and the product queries.
#include "fresh_machine.h"
#include "msi_fixtures.h"
#include "process_support.h"
#include "winsim/crash.h"
#include "winsim/machine.h"
#include "winsim/msi.h"
#include "winsim/msiquery.h"
#include "winsim/shellapi.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <unistd.h>

using winsim::testing::FreshMachine;
using winsim::testing::PlaceFixture;

namespace {

// These codes, like the folder and the key below, have to match what the fixture packages carry
// inside them. kV10 and kV11 are the product codes of the 1.0 and 1.1 x86 packages, and
// kUpgradeX86 is the upgrade code under which the upgrade test finds 1.1 again.
const wchar_t kV10[] = L"{5E7A1C00-0000-4000-8000-000000010086}";
const wchar_t kV11[] = L"{5E7A1C00-0000-4000-8000-000000011086}";
const wchar_t kUpgradeX86[] = L"{5E7A1C00-0000-4000-8000-00000000A086}";
// Ends with a backslash, so tests append file names to it directly.
const wchar_t kDir[] = L"C:\\Program Files (x86)\\Two Features\\";
// Relative to HKEY_LOCAL_MACHINE. The x86 package writes it in the 32-bit view and the x64 package
// in the 64-bit one, so a reader has to choose the view to see the right value.
const wchar_t kValueKey[] = L"Software\\Winsim Fixtures\\Two Features";

// A handler that records every message and answers through a test's function.
struct Ui {
  // The first member is the whole type word, not only the kind: the kind sits in the top byte,
  // buttons and icon in the low byte. Comparing it with a bare INSTALLMESSAGE_ constant therefore
  // matches only a message without style bits; Count compares the top byte alone.
  std::vector<std::pair<UINT, std::wstring>> messages;
  // Receives the kind already shifted down by 24 bits, so a test compares it with a constant such
  // as INSTALLMESSAGE_PROGRESS >> 24. Left empty, every message is answered with IDOK.
  std::function<int(UINT kind, const std::wstring& text)> answer;
  // The caller's percentage: phases add up, reports move within them, scale 5 below 5000 ticks.
  long long position = 0, phaseTotal = 0, maximum = 0;
  // False during a phase that counts down, in which ticks are subtracted from the position.
  bool forward = true;
  // Holds only values above the one before, so the list rises strictly and its last element is the
  // highest percentage reached.
  std::vector<int> percentages;

  // The context is the Ui pointer that UseUi registered. The message is recorded and the progress
  // worked out before the test's function is asked, so that function can look at messages.back()
  // for the raw type of the message it is answering. A null text is recorded as an empty one and
  // is not read as progress.
  static INT WINAPI Handler(LPVOID context, UINT type, LPCWSTR text) {
    auto* ui = static_cast<Ui*>(context);
    const UINT kind = type >> 24;
    ui->messages.emplace_back(type, text ? text : L"");
    if (kind == (INSTALLMESSAGE_PROGRESS >> 24) && text) ui->Progress(text);
    return ui->answer ? ui->answer(kind, text ? text : L"") : IDOK;
  }
  // Follows the progress protocol to one overall percentage. A first field of 0 opens a phase, 2
  // reports ticks, and other kinds are ignored. Example: "1: 0 2: 1000 3: 0 4: 0" sets the maximum
  // to 1000; "1: 2 2: 400" moves to 400, and 400/1000 on the scale of 5 gives 2. A second phase of
  // 20000 starts at 1000 of 21000; 10000 more ticks give 11000/21000 on the scale of 100, which is
  // 52.
  void Progress(const std::wstring& text) {
    // Element 0 stays unused so that the index equals the field number in the message.
    long long f[5] = {0, 0, 0, 0, 0};
    // Reports may leave out the later fields, which then stay 0; a text without even the first two
    // numbers is dropped.
    if (std::swscanf(text.c_str(), L"1: %lld 2: %lld 3: %lld 4: %lld", &f[1], &f[2], &f[3], &f[4]) < 2) return;
    if (f[1] == 0) {
      // A new phase begins where the earlier ones were to end, even if their ticks fell short.
      // This has to run before the maximum grows, or the new phase would count as done already.
      position = maximum;
      phaseTotal = f[2];
      forward = f[3] == 0;
      maximum += f[2];
      // A phase that counts down starts at the new end and moves back from there. With 1000 behind
      // it and a phase of 400, the position starts at 1400.
      if (!forward) position = maximum;
    } else if (f[1] == 2 && maximum > 0) {
      // The test for a maximum above 0 keeps ticks that arrive before any phase was opened from
      // leading to a division by zero.
      position += forward ? f[2] : -f[2];
      // More ticks than were announced stretch the maximum, so the percentage cannot pass 100.
      if (position > maximum) maximum = position;
      int pct = static_cast<int>(static_cast<float>(position) / static_cast<float>(maximum) *
                                 (phaseTotal < 5000 ? 5.0f : 100.0f));
      if (percentages.empty() || pct > percentages.back()) percentages.push_back(pct);
    }
  }
  // Takes the unshifted INSTALLMESSAGE_ constant, unlike the kind handed to answer. Both sides are
  // reduced to the top byte, so messages of one kind count together whatever buttons or icon they
  // ask for.
  int Count(UINT kind) const {
    int n = 0;
    for (auto& m : messages) n += (m.first >> 24) == (kind >> 24);
    return n;
  }
};

// Registers the handler for the length of a scope. The Ui has to outlive this object because the
// installer keeps a bare pointer to it, which is why tests declare the Ui first. The destructor
// takes the external handler off but leaves the internal UI level at none, so later calls in the
// same test show no interface either.
struct UseUi {
  // The default filter has the low fifteen bits set except 0x20. That bit is 1 << 5, the one for
  // INSTALLMESSAGE_FILESINUSE, so this message does not reach the handler unless a test passes a
  // filter of its own.
  explicit UseUi(Ui* ui, DWORD filter = 0x7FDF) {
    MsiSetInternalUI(static_cast<INSTALLUILEVEL>(INSTALLUILEVEL_NONE | INSTALLUILEVEL_SOURCERESONLY), nullptr);
    MsiSetExternalUIW(&Ui::Handler, filter, ui);
  }
  ~UseUi() { MsiSetExternalUIW(nullptr, 0, nullptr); }
};

// True for a file and for a folder alike, as it only asks whether attributes can be read.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Reads a text value below HKEY_LOCAL_MACHINE and folds failure into the result: "<no key>" when
// the key does not open, "<no value>" when the value cannot be read. Tests rely on the difference,
// since a removal has to take the key itself and not just empty it. The 32-bit view is the default
// because most tests install the x86 package.
std::wstring RegValue(const std::wstring& key, const wchar_t* name, REGSAM view = KEY_WOW64_32KEY) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS) return L"<no key>";
  // Zeroed because a registry string may be stored without its terminator, which RegQueryValueExW
  // does not add. The size passed below is in bytes, not characters.
  wchar_t buffer[512] = {0};
  DWORD size = sizeof buffer, type = 0;
  LONG rc = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::wstring(buffer) : L"<no value>";
}

// Returns "<error>" for an unknown product or property and also for a value that does not fit into
// 512 characters. Passed on to Exists, that text names no file, so a check on the cached package
// fails instead of passing by accident.
std::wstring Info(const wchar_t* product, const wchar_t* property) {
  wchar_t buffer[512];
  DWORD size = 512;
  return MsiGetProductInfoW(product, property, buffer, &size) == ERROR_SUCCESS ? buffer : L"<error>";
}

// Gives the names in a folder without the two dot entries. A folder that does not exist gives an
// empty list as well, so a test that needs to tell the two apart has to ask Exists too.
std::vector<std::wstring> Listing(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring n = data.cFileName;
    if (n != L"." && n != L"..") names.push_back(n);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

// Nothing of the two-features product is left on the machine.
void ExpectNothingInstalled() {
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_UNKNOWN);
  EXPECT_FALSE(Exists(kDir));
  // Expects the missing key, not merely the missing value: the key the package created has to be
  // gone.
  EXPECT_EQ(RegValue(kValueKey, L"Version"), L"<no key>");
  EXPECT_EQ(RegValue(std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kV10, L"DisplayName"),
            L"<no key>");
  // The cache is shared by all products of the machine, so this helper fits only tests in which no
  // other product is left installed. It also catches a package copy that was staged and never
  // registered.
  EXPECT_TRUE(Listing(L"C:\\Windows\\Installer").empty());
  // The folder in which a running session keeps its rollback data; a session that has ended,
  // either way, must not leave it behind.
  EXPECT_FALSE(Exists(L"C:\\Config.Msi"));
}

// GoogleTest builds a new fixture object for each test, so each one starts with a machine of its
// own and products never leak from one test to the next. The machine is a member and thus exists
// before SetUp copies the two packages onto it.
class MsiEngine : public ::testing::Test {
 protected:
  FreshMachine machine;
  void SetUp() override {
    PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\tf10.msi");
    PlaceFixture("two-features-1.1-x86.msi", L"C:\\Packages\\tf11.msi");
  }
};

TEST_F(MsiEngine, HandlerSeesWindowsOrderAndARisingPercentage) {
  Ui ui;
  UseUi use(&ui);
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"REBOOT=ReallySuppres"), ERROR_SUCCESS);
  // Stops the test here if too little was recorded, since the checks below index the second and
  // the second to last message.
  ASSERT_GE(ui.messages.size(), 10u);
  // Compares the whole type word, so the first message must also come without style bits.
  EXPECT_EQ(ui.messages.front().first, static_cast<UINT>(INSTALLMESSAGE_INITIALIZE));
  EXPECT_EQ(ui.messages[1].first, static_cast<UINT>(INSTALLMESSAGE_COMMONDATA));
  EXPECT_EQ(ui.messages.back().first, static_cast<UINT>(INSTALLMESSAGE_TERMINATE));
  EXPECT_NE(ui.messages[ui.messages.size() - 2].second.find(L"Installation completed successfully"), std::wstring::npos);
  bool sawInstallFiles = false, sawFileData = false;
  // Looks for the action's start and for one file's data anywhere in the sequence, as their exact
  // places depend on the package's tables.
  for (auto& [type, text] : ui.messages) {
    sawInstallFiles |= type == INSTALLMESSAGE_ACTIONSTART && text.find(L": InstallFiles.") != std::wstring::npos;
    sawFileData |= type == INSTALLMESSAGE_ACTIONDATA && text.find(L"File: big.bin") != std::wstring::npos;
  }
  EXPECT_TRUE(sawInstallFiles);
  EXPECT_TRUE(sawFileData);
  // The 2 MiB file gives many reports: the percentage climbs step by step to the end.
  ASSERT_GE(ui.percentages.size(), 10u);
  // Reaches 100 only if the ticks reported add up to the totals announced for the phases; a
  // shortfall would end below it.
  EXPECT_EQ(ui.percentages.back(), 100);
  // The climb has to begin low. Progress gives a phase of under 5000 ticks at most 5, and a longer
  // phase passes only if its first step is small.
  EXPECT_LE(ui.percentages.front(), 5);

  // Files, value and registration in place; the package is cached.
  EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
  EXPECT_TRUE(Exists(std::wstring(kDir) + L"big.bin"));
  EXPECT_FALSE(Exists(std::wstring(kDir) + L"extras\\extra.txt"));  // level 1000: not by default
  EXPECT_EQ(RegValue(kValueKey, L"Version"), L"1.0.0");
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_DEFAULT);
  // One product, one cached package.
  EXPECT_EQ(Listing(L"C:\\Windows\\Installer").size(), 1u);
  // rfind with a start position of 0 can match only at the beginning, so this asks whether the
  // path starts with the cache folder.
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_LOCALPACKAGE).rfind(L"C:\\Windows\\Installer\\", 0), 0u);
}

// Runs one package three times on one machine, so each case also proves that the rollback before
// it left nothing in the way. ADDLOCAL=ALL brings in the optional feature, which gives the
// rollback files of both features to undo.
TEST_F(MsiEngine, CancelAndAbortRollEverythingBack) {
  struct Case {
    const char* what;
    int answer;
    int afterProgress;  // answer this on the nth progress message
    UINT result;
  };
  for (const Case& c : std::vector<Case>{{"cancel midway", IDCANCEL, 15, ERROR_INSTALL_USEREXIT},
                                         {"abort midway", IDABORT, 15, ERROR_INSTALL_FAILURE},
                                         {"cancel at the first message", IDCANCEL, 0, ERROR_INSTALL_USEREXIT}}) {
    Ui ui;
    int progress = 0;
    ui.answer = [&](UINT kind, const std::wstring&) {
      // A count of 0 marks the case that answers the common data message rather than a progress
      // message.
      if (c.afterProgress == 0 && kind == (INSTALLMESSAGE_COMMONDATA >> 24)) return c.answer;
      // The counter grows first and is then compared for equality, so the answer is given once and
      // the progress messages that follow get IDOK. It is at least 1 at the comparison, so a case
      // with 0 can never match here.
      if (kind == (INSTALLMESSAGE_PROGRESS >> 24) && ++progress == c.afterProgress) return c.answer;
      return IDOK;
    };
    UseUi use(&ui);
    EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"ADDLOCAL=ALL"), c.result) << c.what;
    ExpectNothingInstalled();
  }
  // A failure the package scripts for itself, after its files are placed, leaves nothing either.
  PlaceFixture("fails-1603.msi", L"C:\\Packages\\fails.msi");
  // No handler is registered at this point, because the UseUi of the last case ended with its loop
  // pass.
  EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\fails.msi", L""), ERROR_INSTALL_FAILURE);
  EXPECT_FALSE(Exists(L"C:\\Program Files (x86)\\Fault Script"));
  EXPECT_EQ(RegValue(L"Software\\Winsim Fixtures\\Fault Script", L"Installed"), L"<no key>");
  EXPECT_EQ(MsiQueryProductStateW(L"{5E7A1C00-0000-4000-8000-0000000F0002}"), INSTALLSTATE_UNKNOWN);
}

// The exception has to travel from the handler out through the installer's call, with the rollback
// done on the way. The later installation would end with ERROR_INSTALL_ALREADY_RUNNING if the
// session had stayed open.
TEST_F(MsiEngine, AnExceptionOfTheHandlerRollsBackAndPassesThrough) {
  Ui ui;
  int progress = 0;
  ui.answer = [&](UINT kind, const std::wstring&) -> int {
    if (kind == (INSTALLMESSAGE_PROGRESS >> 24) && ++progress == 12) throw std::runtime_error("from the handler");
    return IDOK;
  };
  {
    // The scope takes the handler off before the state of the machine is checked and the package
    // installed again.
    UseUi use(&ui);
    EXPECT_THROW(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), std::runtime_error);
  }
  ExpectNothingInstalled();
  EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);  // the machine is free again
}

// A removal is rolled back like an installation: files, registry value, registration and cached
// package all have to return. The second removal then runs without a handler and has to finish,
// which shows that the restored product is complete enough to be removed.
TEST_F(MsiEngine, CancelledRemovalKeepsTheProduct) {
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"ADDLOCAL=ALL"), ERROR_SUCCESS);
  Ui ui;
  int progress = 0;
  ui.answer = [&](UINT kind, const std::wstring&) {
    // Binds as (progress message and fourth one) ? cancel : OK, since && is stronger than the
    // conditional operator.
    return kind == (INSTALLMESSAGE_PROGRESS >> 24) && ++progress == 4 ? IDCANCEL : IDOK;
  };
  {
    UseUi use(&ui);
    EXPECT_EQ(MsiConfigureProductExW(kV10, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_INSTALL_USEREXIT);
  }
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_DEFAULT);
  for (const wchar_t* f : {L"core.txt", L"big.bin", L"extras\\extra.txt"}) EXPECT_TRUE(Exists(kDir + std::wstring(f)));
  EXPECT_EQ(RegValue(kValueKey, L"Version"), L"1.0.0");
  // Without its cached package the product would still count as installed, but the removal below
  // would have to depend on the source.
  EXPECT_TRUE(Exists(Info(kV10, INSTALLPROPERTY_LOCALPACKAGE)));
  // And the removal itself takes all of it.
  EXPECT_EQ(MsiConfigureProductExW(kV10, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_SUCCESS);
  ExpectNothingInstalled();
}

// The cache keeps the package without its cabinets, as Windows does: the cached copy has the
// tables and the package code, and a run that needs files takes them from the source list.
TEST_F(MsiEngine, TheCachedPackageHasNoCabinetsAndFilesComeFromTheSource) {
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  const std::wstring cached = Info(kV10, INSTALLPROPERTY_LOCALPACKAGE);
  WIN32_FILE_ATTRIBUTE_DATA source = {}, cache = {};
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\Packages\\tf10.msi", GetFileExInfoStandard, &source));
  ASSERT_TRUE(GetFileAttributesExW(cached.c_str(), GetFileExInfoStandard, &cache));
  // The low halves are enough for files under 4 GiB. The source has to be larger because it still
  // carries the cabinet.
  EXPECT_LT(cache.nFileSizeLow, source.nFileSizeLow);
  MSIHANDLE db = 0, view = 0, row = 0;
  ASSERT_EQ(MsiOpenDatabaseW(cached.c_str(), MSIDBOPEN_READONLY, &db), ERROR_SUCCESS);
  // _Streams is the installer's built-in table of the streams in a database, where an embedded
  // cabinet would appear under its own name.
  ASSERT_EQ(MsiDatabaseOpenViewW(db, L"SELECT `Name` FROM `_Streams`", &view), ERROR_SUCCESS);
  ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
  std::vector<std::wstring> streams;
  while (MsiViewFetch(view, &row) == ERROR_SUCCESS) {
    wchar_t name[80];
    // Set anew for each row, as the call replaces the capacity with the length of the text it
    // returned.
    DWORD size = 80;
    MsiRecordGetStringW(row, 1, name, &size);
    streams.push_back(name);
    // Each successful fetch hands out a new record handle that the caller has to close.
    MsiCloseHandle(row);
  }
  MsiCloseHandle(view);
  MsiCloseHandle(db);
  for (auto& name : streams) EXPECT_EQ(name.find(L".cab"), std::wstring::npos) << name;
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_PACKAGECODE).empty(), false);

  // With the source there, a repair lays a deleted file down again from it.
  const std::wstring core = std::wstring(kDir) + L"core.txt";
  ASSERT_TRUE(DeleteFileW(core.c_str()));
  // This mode lays down only files that are missing, so deleting the file first is what makes the
  // repair need the source.
  EXPECT_EQ(MsiReinstallProductW(kV10, REINSTALLMODE_FILEMISSING), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(core));

  // Without it, a run that needs files ends with 1612 and changes nothing; a removal needs none.
  ASSERT_TRUE(MoveFileW(L"C:\\Packages\\tf10.msi", L"C:\\Packages\\elsewhere.msi"));
  ASSERT_TRUE(DeleteFileW(core.c_str()));
  Ui ui;
  {
    UseUi use(&ui);
    EXPECT_EQ(MsiReinstallProductW(kV10, REINSTALLMODE_FILEMISSING), ERROR_INSTALL_SOURCE_ABSENT);
  }
  // The handler is told once, and the file stays missing: the failed run neither restores it nor
  // harms the registration.
  EXPECT_EQ(ui.Count(INSTALLMESSAGE_ERROR), 1);
  EXPECT_FALSE(Exists(core));
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_DEFAULT);
  EXPECT_TRUE(Exists(cached));
  // Succeeds while the source is still away, since the cached copy has the tables a removal works
  // from.
  EXPECT_EQ(MsiConfigureProductExW(kV10, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_SUCCESS);
  ExpectNothingInstalled();
}

// Here the removal itself fails with 1612, although a removal copies no files: with the cached
// copy deleted and the source renamed, there are no tables left to work from. Once the source has
// its recorded name again, the same call succeeds.
TEST_F(MsiEngine, AMissingCachedPackageFallsBackToTheSource) {
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  // Folder and name are recorded apart; together they give the path at which the fallback looks
  // for the package.
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_PACKAGENAME), L"tf10.msi");
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_INSTALLSOURCE), L"C:\\Packages\\");
  ASSERT_TRUE(DeleteFileW(Info(kV10, INSTALLPROPERTY_LOCALPACKAGE).c_str()));
  ASSERT_TRUE(MoveFileW(L"C:\\Packages\\tf10.msi", L"C:\\Packages\\elsewhere.msi"));
  EXPECT_EQ(MsiConfigureProductExW(kV10, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_INSTALL_SOURCE_ABSENT);
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_DEFAULT);
  EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
  ASSERT_TRUE(MoveFileW(L"C:\\Packages\\elsewhere.msi", L"C:\\Packages\\tf10.msi"));
  EXPECT_EQ(MsiConfigureProductExW(kV10, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_SUCCESS);
  ExpectNothingInstalled();
}

TEST_F(MsiEngine, FileInUseIsReplacedAtTheNextStart) {
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  const std::wstring core = std::wstring(kDir) + L"core.txt";
  // A share mode of 0 keeps others from opening, replacing or deleting the file as long as this
  // handle is open.
  HANDLE held = CreateFileW(core.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  {
    // Cancelled after the file in use was dealt with: its waiting copy and the rename go again.
    Ui ui;
    int progress = 0;
    ui.answer = [&](UINT kind, const std::wstring&) {
      return kind == (INSTALLMESSAGE_PROGRESS >> 24) && ++progress == 10 ? IDCANCEL : IDOK;
    };
    UseUi use(&ui);
    EXPECT_EQ(MsiReinstallProductW(kV10, REINSTALLMODE_FILEREPLACE), ERROR_INSTALL_USEREXIT);
    EXPECT_TRUE(winsim::PendingFileRenameOperations().empty());
    // The default features place core.txt and big.bin, so a third name would be a waiting copy
    // left behind.
    EXPECT_EQ(Listing(kDir).size(), 2u);
    EXPECT_EQ(ui.Count(INSTALLMESSAGE_FILESINUSE), 0);  // not in the handler's filter
  }
  // FILEREPLACE lays files down again whatever their version, so the file held open has to be
  // dealt with. The call reports success with a restart still needed, and the product stays
  // installed.
  EXPECT_EQ(MsiReinstallProductW(kV10, REINSTALLMODE_FILEREPLACE | REINSTALLMODE_MACHINEDATA),
            ERROR_SUCCESS_REBOOT_REQUIRED);
  // The handle is closed only after the reinstallation, or the file would no longer be in use when
  // the installer reaches it.
  CloseHandle(held);
  auto pending = winsim::PendingFileRenameOperations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].second, L"!\\??\\" + core);
  const std::wstring waiting = pending[0].first.substr(4);
  // The waiting name begins with the full path of core.txt, so the copy lies in the same folder
  // and the rename stays on one volume.
  EXPECT_EQ(waiting.rfind(core, 0), 0u);
  EXPECT_TRUE(Exists(waiting));
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_DEFAULT);
  // The next start puts the waiting copy in place.
  const std::string tool = winsim::testing::ProgramsDir() + "/winsim";
  // The restart runs as a program of its own on the same machine root. It has to read the pending
  // rename from the stored machine, not from this process's memory.
  ASSERT_EQ(std::system(("WINSIM_ROOT='" + machine.Root() + "' '" + tool + "' reboot >/dev/null 2>&1").c_str()), 0);
  EXPECT_FALSE(Exists(waiting));
  EXPECT_TRUE(Exists(core));
  EXPECT_TRUE(winsim::PendingFileRenameOperations().empty());

  // A package that asks for a restart itself ends with 3010 and stays installed.
  PlaceFixture("needs-reboot.msi", L"C:\\Packages\\reboot.msi");
  EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\reboot.msi", L""), ERROR_SUCCESS_REBOOT_REQUIRED);
  EXPECT_EQ(MsiQueryProductStateW(L"{5E7A1C00-0000-4000-8000-0000000F0003}"), INSTALLSTATE_DEFAULT);
}

// Goes through the upgrade twice. The first run is cancelled late and must bring 1.0 back whole;
// the second completes, after which only 1.1 may remain. The optional feature is installed with
// 1.0 so that its state can be seen to carry over.
TEST_F(MsiEngine, MajorUpgradeRemovesTheOlderProduct) {
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"ADDLOCAL=ALL"), ERROR_SUCCESS);
  {
    // Cancelled once the older product is gone and the newer one half placed: the older is back.
    Ui ui;
    int progress = 0;
    ui.answer = [&](UINT kind, const std::wstring&) {
      return kind == (INSTALLMESSAGE_PROGRESS >> 24) && ++progress == 20 ? IDCANCEL : IDOK;
    };
    UseUi use(&ui);
    ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf11.msi", L""), ERROR_INSTALL_USEREXIT);
    EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_DEFAULT);
    EXPECT_EQ(MsiQueryProductStateW(kV11), INSTALLSTATE_UNKNOWN);
    EXPECT_TRUE(Exists(std::wstring(kDir) + L"extras\\extra.txt"));
    EXPECT_EQ(RegValue(kValueKey, L"Version"), L"1.0.0");
    EXPECT_TRUE(Exists(Info(kV10, INSTALLPROPERTY_LOCALPACKAGE)));
    // A second entry would be the cached copy of the cancelled 1.1 package.
    EXPECT_EQ(Listing(L"C:\\Windows\\Installer").size(), 1u);
  }
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf11.msi", L""), ERROR_SUCCESS);
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_UNKNOWN);
  EXPECT_EQ(MsiQueryProductStateW(kV11), INSTALLSTATE_DEFAULT);
  // A product code has 38 characters with its braces, plus the terminator.
  wchar_t code[39];
  ASSERT_EQ(MsiEnumRelatedProductsW(kUpgradeX86, 0, 0, code), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(code), kV11);
  // Index 1 is already past the end, so 1.0 is no longer listed under the shared upgrade code.
  EXPECT_EQ(MsiEnumRelatedProductsW(kUpgradeX86, 0, 1, code), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegValue(kValueKey, L"Version"), L"1.1.0");
  EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
  EXPECT_TRUE(Exists(std::wstring(kDir) + L"extras\\extra.txt"));  // 1.0 had Extras: 1.1 keeps it
  EXPECT_EQ(MsiQueryFeatureStateW(kV11, L"Extras"), INSTALLSTATE_LOCAL);
  EXPECT_EQ(Listing(L"C:\\Windows\\Installer").size(), 1u);
  // The older package now meets its launch condition against the newer product.
  Ui ui;
  {
    UseUi use(&ui);
    // The package's own launch condition ends the run, so the result is the general failure 1603
    // and the reason appears only in the error message to the handler.
    EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_INSTALL_FAILURE);
  }
  bool sawError = false;
  for (auto& [type, text] : ui.messages)
    sawError |= (type >> 24) == 1 && text == L"A newer version of Two Features is already installed.";
  EXPECT_TRUE(sawError);
  EXPECT_EQ(MsiQueryProductStateW(kV11), INSTALLSTATE_DEFAULT);
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_UNKNOWN);
}

TEST_F(MsiEngine, FeaturesAreChangedAndQueried) {
  // The quotes belong to the property value because the path contains a blank. The later calls do
  // not name the folder again, so they can reach it only through what the first installation
  // recorded.
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"INSTALLDIR=\"C:\\Apps\\Two F\""), ERROR_SUCCESS);
  EXPECT_EQ(MsiQueryFeatureStateW(kV10, L"Core"), INSTALLSTATE_LOCAL);
  EXPECT_EQ(MsiQueryFeatureStateW(kV10, L"Extras"), INSTALLSTATE_ABSENT);
  EXPECT_EQ(MsiQueryFeatureStateW(kV10, L"Nope"), INSTALLSTATE_UNKNOWN);
  EXPECT_EQ(MsiQueryFeatureStateW(kV11, L"Core"), INSTALLSTATE_UNKNOWN);
  // Three failures are kept apart here: a feature the product lacks and a product that is not
  // installed both give UNKNOWN, while text that is no product code gives INVALIDARG.
  EXPECT_EQ(MsiQueryFeatureStateW(L"not a guid", L"Core"), INSTALLSTATE_INVALIDARG);
  std::vector<std::wstring> features;
  wchar_t feature[MAX_FEATURE_CHARS + 1], parent[MAX_FEATURE_CHARS + 1];
  // Asks for index 0, 1 and so on until the call stops succeeding; the expected order is Core
  // before Extras.
  for (DWORD i = 0; MsiEnumFeaturesW(kV10, i, feature, parent) == ERROR_SUCCESS; ++i) features.push_back(feature);
  EXPECT_EQ(features, (std::vector<std::wstring>{L"Core", L"Extras"}));
  EXPECT_EQ(MsiEnumFeaturesW(kV11, 0, feature, parent), ERROR_UNKNOWN_PRODUCT);

  // A feature added later goes into the folder of the first installation.
  EXPECT_EQ(MsiConfigureFeatureW(kV10, L"Extras", INSTALLSTATE_LOCAL), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(L"C:\\Apps\\Two F\\extras\\extra.txt"));
  EXPECT_EQ(MsiQueryFeatureStateW(kV10, L"Extras"), INSTALLSTATE_LOCAL);
  EXPECT_EQ(MsiConfigureFeatureW(kV10, L"Extras", INSTALLSTATE_ABSENT), ERROR_SUCCESS);
  // Taking the feature away also removes the folder that only its file used, while the other
  // feature's file stays.
  EXPECT_FALSE(Exists(L"C:\\Apps\\Two F\\extras"));
  EXPECT_TRUE(Exists(L"C:\\Apps\\Two F\\core.txt"));
  EXPECT_EQ(MsiConfigureFeatureW(kV10, L"Nope", INSTALLSTATE_LOCAL), ERROR_UNKNOWN_FEATURE);
  EXPECT_EQ(MsiConfigureFeatureW(kV11, L"Core", INSTALLSTATE_LOCAL), ERROR_UNKNOWN_PRODUCT);

  // Repair lays a deleted file down again.
  ASSERT_TRUE(DeleteFileW(L"C:\\Apps\\Two F\\core.txt"));
  EXPECT_EQ(MsiReinstallProductW(kV10, REINSTALLMODE_FILEMISSING), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(L"C:\\Apps\\Two F\\core.txt"));
  // The stored location ends with a backslash although the command line gave none.
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_INSTALLLOCATION), L"C:\\Apps\\Two F\\");
}

TEST_F(MsiEngine, ProductInfoBuffersAndErrors) {
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  DWORD size = 0;
  // Without a buffer the call only measures: 5 for "1.0.0", the terminator not counted. A caller
  // has to allocate one character more.
  EXPECT_EQ(MsiGetProductInfoW(kV10, INSTALLPROPERTY_VERSIONSTRING, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  wchar_t small[3];
  size = 3;
  // A buffer of 3 cannot hold the value and its terminator. The size comes back as the full length
  // again, so the caller can retry with 5 + 1.
  EXPECT_EQ(MsiGetProductInfoW(kV10, INSTALLPROPERTY_VERSIONSTRING, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_VERSIONSTRING), L"1.0.0");
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_PRODUCTNAME), L"Two Features");
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_PUBLISHER), L"Winsim Fixtures");
  // The version as one number in decimal text: major in the top byte, minor in the next, build in
  // the low 16 bits. 1.0.0 becomes 0x01000000, so the text is 16777216.
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_VERSION), std::to_wstring(0x01000000));
  wchar_t buffer[64];
  struct Case {
    const wchar_t* product;
    const wchar_t* property;
    UINT status;
  };
  for (const Case& c : std::vector<Case>{{kV11, INSTALLPROPERTY_VERSIONSTRING, ERROR_UNKNOWN_PRODUCT},
                                         {kV10, L"NoSuchProperty", ERROR_UNKNOWN_PROPERTY},
                                         {L"{5E7A1C00}", INSTALLPROPERTY_VERSIONSTRING, ERROR_INVALID_PARAMETER},
                                         {nullptr, INSTALLPROPERTY_VERSIONSTRING, ERROR_INVALID_PARAMETER}}) {
    // Given anew for each row, because a call may have changed it.
    size = 64;
    EXPECT_EQ(MsiGetProductInfoW(c.product, c.property, buffer, &size), c.status);
  }
  // The closing brace is missing, so this is an invalid argument and not an unknown product.
  EXPECT_EQ(MsiQueryProductStateW(L"{5E7A1C00"), INSTALLSTATE_INVALIDARG);
  wchar_t code[39];
  EXPECT_EQ(MsiEnumProductsW(0, code), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(code), kV10);
  EXPECT_EQ(MsiEnumProductsW(1, code), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(MsiEnumRelatedProductsW(L"bad", 0, 0, code), ERROR_INVALID_PARAMETER);
  // The second argument is reserved and has to be 0.
  EXPECT_EQ(MsiEnumRelatedProductsW(kUpgradeX86, 1, 0, code), ERROR_INVALID_PARAMETER);
  // A well-formed code without any products is an empty list, not an error in the argument.
  EXPECT_EQ(MsiEnumRelatedProductsW(L"{00000000-0000-0000-0000-000000000000}", 0, 0, code), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(MsiConfigureProductExW(kV11, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_UNKNOWN_PRODUCT);
}

// Installs the x86 and the x64 package side by side. Each uninstall entry has to show up in the
// registry view of its own package and be missing from the other, so both views are asked for
// each.
TEST_F(MsiEngine, ProgramsAndFeaturesInThePackagesView) {
  PlaceFixture("two-features-1.0-x64.msi", L"C:\\Packages\\tf64.msi");
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf64.msi", L""), ERROR_SUCCESS);
  const std::wstring arp = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  const std::wstring x64 = L"{5E7A1C00-0000-4000-8000-000000010064}";
  EXPECT_EQ(RegValue(arp + kV10, L"DisplayName", KEY_WOW64_32KEY), L"Two Features");
  EXPECT_EQ(RegValue(arp + kV10, L"DisplayName", KEY_WOW64_64KEY), L"<no key>");
  EXPECT_EQ(RegValue(arp + kV10, L"UninstallString", KEY_WOW64_32KEY), L"MsiExec.exe /X" + std::wstring(kV10));
  EXPECT_EQ(RegValue(arp + kV10, L"DisplayVersion", KEY_WOW64_32KEY), L"1.0.0");
  EXPECT_EQ(RegValue(arp + x64, L"DisplayName", KEY_WOW64_64KEY), L"Two Features");
  EXPECT_EQ(RegValue(arp + x64, L"DisplayName", KEY_WOW64_32KEY), L"<no key>");
  EXPECT_TRUE(Exists(L"C:\\Program Files\\Two Features\\core.txt"));
  EXPECT_EQ(RegValue(kValueKey, L"Version", KEY_WOW64_64KEY), L"1.0.0");
}

// A product that brings or takes file types lets Explorer know once; others say nothing.
TEST_F(MsiEngine, FileTypesThatComeOrGoAreAnnouncedToTheShell) {
  PlaceFixture("main-features-14.0.355.3101-x64.msi", L"C:\\Packages\\main.msi");
  // Counts the notifications in the shell log, which keeps growing over the test: the expected
  // numbers 0, 1 and 2 are running totals. The defaults given to value() make entries of other
  // kinds, or without an event, count as nothing.
  auto announced = [] {
    int n = 0;
    for (const auto& r : winsim::ShellExecuteLog())
      n += r.value("kind", "") == "notify" && r.value("event", 0u) == static_cast<uint32_t>(SHCNE_ASSOCCHANGED);
    return n;
  };
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  EXPECT_EQ(announced(), 0);
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\main.msi", L""), ERROR_SUCCESS);
  EXPECT_EQ(announced(), 1);
  // The open command names the installed file by its key.
  wchar_t command[512] = {0};
  DWORD size = sizeof command;
  // The null value name asks for the key's default value, where a shell command is stored.
  ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, L"Tarn PDF Desktop 14\\shell\\open\\command", nullptr, RRF_RT_REG_SZ,
                         nullptr, command, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(command), L"\"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe\" \"%1\"");
  HKEY pdf = nullptr;
  // REMOVE=ALL turns the installation call into a removal of the product.
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\main.msi", L"REMOVE=ALL"), ERROR_SUCCESS);
  EXPECT_EQ(announced(), 2);
  // The extension's key has to be gone for the user's merged view of classes, not just emptied.
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, L".pdf", 0, KEY_READ, &pdf), ERROR_SUCCESS);
}

TEST(MsiEngine32, OnThirtyTwoBitWindows) {
  // Needs its own machine rather than the fixture, because the bitness of Windows is one of the
  // facts given at creation.
  FreshMachine machine(nlohmann::json{{"os", {{"is64", false}}}});
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\tf10.msi");
  PlaceFixture("two-features-1.0-x64.msi", L"C:\\Packages\\tf64.msi");
  EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\tf64.msi", L""), static_cast<UINT>(ERROR_INSTALL_PLATFORM_UNSUPPORTED));
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  // On 32-bit Windows the x86 package goes into plain Program Files; there is no folder with
  // (x86).
  EXPECT_TRUE(Exists(L"C:\\Program Files\\Two Features\\core.txt"));
  // A view of 0 passes neither WOW64 flag, as this Windows has a single view of the registry.
  EXPECT_EQ(RegValue(std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kV10, L"DisplayName", 0),
            L"Two Features");
  EXPECT_EQ(RegValue(kValueKey, L"Version", 0), L"1.0.0");
}

TEST_F(MsiEngine, DamagedPackagesChangeNothing) {
  // An installed 1.0 gives the failures something they could spoil; its state, file and value are
  // checked once all the cases have run.
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  PlaceFixture("truncated.msi", L"C:\\Packages\\truncated.msi");
  PlaceFixture("not-an-msi.msi", L"C:\\Packages\\text.msi");
  PlaceFixture("two-features-1.1-x86.msi", L"C:\\Packages\\half.msi", 6000);
  PlaceFixture("truncated-cabinet.msi", L"C:\\Packages\\cut-cabinet.msi");
  struct Case {
    const wchar_t* package;
    const wchar_t* commandLine;
    UINT status;
  };
  for (const Case& c : std::vector<Case>{{L"C:\\Packages\\truncated.msi", L"", ERROR_INSTALL_PACKAGE_INVALID},
                                         {L"C:\\Packages\\text.msi", L"", ERROR_INSTALL_PACKAGE_INVALID},
                                         {L"C:\\Packages\\half.msi", L"", ERROR_INSTALL_PACKAGE_INVALID},
                                         {L"C:\\Packages\\cut-cabinet.msi", L"", ERROR_INSTALL_FAILURE},
                                         {L"C:\\Packages\\missing.msi", L"", ERROR_INSTALL_PACKAGE_OPEN_FAILED},
                                         {L"C:\\Packages\\tf11.msi", L"ADDLOCAL=\"open", ERROR_INVALID_COMMAND_LINE},
                                         {L"C:\\Packages\\tf11.msi", L"ADDLOCAL=Nope", ERROR_INSTALL_FAILURE}})
    EXPECT_EQ(MsiInstallProductW(c.package, c.commandLine), c.status) << winsim::ToUtf8(c.package);
  EXPECT_EQ(MsiInstallProductW(nullptr, nullptr), static_cast<UINT>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_DEFAULT);
  EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
  EXPECT_EQ(RegValue(kValueKey, L"Version"), L"1.0.0");
}

TEST(MsiEngineSpace, TooLittleFreeSpaceIsReportedBeforeAnythingChanges) {
  // Leaves 1 MiB free on C:, less than the 2 MiB file in the package needs.
  FreshMachine machine(nlohmann::json{
      {"drives", nlohmann::json::array({{{"letter", "C"}, {"host", "drive_c"}, {"free_bytes", 1024 * 1024}},
                                        {{"letter", "Z"}, {"host", "/"}}})}});
  PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\tf10.msi");
  Ui ui;
  {
    UseUi use(&ui);
    EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_INSTALL_FAILURE);
  }
  // The handler answers this message with IDOK, as no answer function is set, and the run still
  // ends with 1603: agreeing does not create space.
  ASSERT_EQ(ui.Count(INSTALLMESSAGE_OUTOFDISKSPACE), 1);
  for (auto& [type, text] : ui.messages) {
    if (type == INSTALLMESSAGE_OUTOFDISKSPACE) {
      EXPECT_NE(text.find(L"Volume: 'C:'"), std::wstring::npos);
    }
  }
  ExpectNothingInstalled();
}

// Changes one name per case in a fresh copy of the package and expects it to be refused as
// invalid, with no trace on the machine.
TEST_F(MsiEngine, NamesOutsideTheirFolderOrRefusedByWindowsStopTheInstallation) {
  struct Case {
    const wchar_t* update;  // sets the name of one row
    const wchar_t* key;
    const wchar_t* name;
  };
  const wchar_t* file = L"UPDATE `File` SET `FileName` = ? WHERE `File` = ?";
  const wchar_t* folder = L"UPDATE `Directory` SET `DefaultDir` = ? WHERE `Directory` = ?";
  // Names that leave their folder, and names Windows refuses (one of dots and blanks once turned
  // its folder into a file).
  for (const Case& c : std::vector<Case>{{file, L"CoreFile", L"..\\..\\evil.txt"},
                                         {file, L"CoreFile", L"EVIL|sub/../../evil.txt"},
                                         {file, L"CoreFile", L". ."},
                                         {file, L"CoreFile", L"core.txt."},
                                         {file, L"CoreFile", L"CON.txt"},
                                         {file, L"CoreFile", L"a<b"},
                                         {folder, L"ExtrasDir", L". ."},
                                         {folder, L"INSTALLDIR", L"Two Features "}}) {
    PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\evil.msi");
    // One field for each question mark in the statement: first the new name, then the key of the
    // row.
    MSIHANDLE db = 0, view = 0, params = MsiCreateRecord(2);
    ASSERT_EQ(MsiOpenDatabaseW(L"C:\\Packages\\evil.msi", MSIDBOPEN_TRANSACT, &db), ERROR_SUCCESS);
    ASSERT_EQ(MsiDatabaseOpenViewW(db, c.update, &view), ERROR_SUCCESS);
    MsiRecordSetStringW(params, 1, c.name);
    MsiRecordSetStringW(params, 2, c.key);
    ASSERT_EQ(MsiViewExecute(view, params), ERROR_SUCCESS);
    MsiCloseHandle(params);
    MsiCloseHandle(view);
    // In transact mode the update reaches the package only through this commit; without it the
    // installer would read the unchanged name.
    ASSERT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
    MsiCloseHandle(db);
    EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\evil.msi", L"ADDLOCAL=ALL"), ERROR_INSTALL_PACKAGE_INVALID)
        << winsim::ToUtf8(c.name);
    EXPECT_FALSE(Exists(L"C:\\evil.txt"));
    EXPECT_FALSE(Exists(L"C:\\Program Files (x86)\\evil.txt"));
    ExpectNothingInstalled();
  }
}

// Drives the handler's answers with a message scripted through the WINSIM_MESSAGE property. For
// the error that offers a choice, ignore and retry let the installation finish, abort ends it with
// 1603 and cancel with 1602. The last three rows show that IDOK lets a warning pass but not an
// error or a lack of space.
TEST_F(MsiEngine, ScriptedMessagesAndTheHandlersAnswers) {
  struct Case {
    const wchar_t* script;
    int answer;  // to the scripted message
    UINT result;
    UINT kind;
  };
  for (const Case& c : std::vector<Case>{
           {L"error-retry", IDIGNORE, ERROR_SUCCESS, INSTALLMESSAGE_ERROR},
           {L"error-retry", IDRETRY, ERROR_SUCCESS, INSTALLMESSAGE_ERROR},
           {L"error-retry", IDABORT, ERROR_INSTALL_FAILURE, INSTALLMESSAGE_ERROR},
           {L"error-retry", IDCANCEL, ERROR_INSTALL_USEREXIT, INSTALLMESSAGE_ERROR},
           {L"error:Error 1310. Disk full", IDOK, ERROR_INSTALL_FAILURE, INSTALLMESSAGE_ERROR},
           {L"warning", IDOK, ERROR_SUCCESS, INSTALLMESSAGE_WARNING},
           {L"outofdiskspace", IDOK, ERROR_INSTALL_FAILURE, INSTALLMESSAGE_OUTOFDISKSPACE},
       }) {
    Ui ui;
    std::wstring seen;
    UINT style = 0;
    ui.answer = [&](UINT kind, const std::wstring& text) {
      if (kind != (c.kind >> 24)) return IDOK;
      seen = text;
      // The handler has just recorded this message, so the last entry is the one being answered,
      // and its low byte holds buttons and icon.
      style = ui.messages.back().first & 0xFF;
      return c.answer;
    };
    UseUi use(&ui);
    // Quoted because a script such as "error:Error 1310. Disk full" contains blanks, which would
    // otherwise end the property's value.
    std::wstring line = L"WINSIM_MESSAGE=\"" + std::wstring(c.script) + L"\"";
    EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", line.c_str()), c.result) << winsim::ToUtf8(c.script);
    EXPECT_FALSE(seen.empty()) << winsim::ToUtf8(c.script);
    if (std::wstring(c.script) == L"error-retry") {
      // The low four bits choose the buttons; the icon bits above them are masked off.
      EXPECT_EQ(style & 0x0F, 2u);  // abort, retry, ignore
    }
    if (std::wstring(c.script).rfind(L"error:", 0) == 0) {
      // The text after "error:" has to arrive at the handler unchanged.
      EXPECT_EQ(seen, L"Error 1310. Disk full");
    }
    EXPECT_EQ(MsiQueryProductStateW(kV10), c.result == ERROR_SUCCESS ? INSTALLSTATE_DEFAULT : INSTALLSTATE_UNKNOWN);
    if (c.result == ERROR_SUCCESS) {
      // The cases share one machine, so a product that was installed has to go before the next
      // case expects to start without it.
      ASSERT_EQ(MsiConfigureProductExW(kV10, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_SUCCESS);
    }
  }
}

TEST_F(MsiEngine, VerboseLogOfAnInstallation) {
  ASSERT_EQ(MsiEnableLogW(INSTALLLOGMODE_VERBOSE | INSTALLLOGMODE_INFO | INSTALLLOGMODE_ACTIONSTART |
                              INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_PROPERTYDUMP,
                          L"C:\\Logs\\install.log", 0),
            static_cast<UINT>(ERROR_INVALID_PARAMETER));  // no such folder
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Logs", nullptr));
  ASSERT_EQ(MsiEnableLogW(INSTALLLOGMODE_VERBOSE | INSTALLLOGMODE_INFO | INSTALLLOGMODE_ACTIONSTART |
                              INSTALLLOGMODE_ACTIONDATA | INSTALLLOGMODE_PROPERTYDUMP,
                          L"C:\\Logs\\install.log", 0),
            ERROR_SUCCESS);
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"ADDLOCAL=Core"), ERROR_SUCCESS);
  // Logging is switched off before the removal, which is why the log must hold no trace of one.
  ASSERT_EQ(MsiEnableLogW(0, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(MsiConfigureProductExW(kV10, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_SUCCESS);  // not logged
  const std::wstring log = winsim::testing::ReadWindowsFile(L"C:\\Logs\\install.log");
  // Checks that lines of several kinds are there, from the start of logging to its end, without
  // fixing their order or the rest of the text.
  for (const wchar_t* expected :
       {L"=== Logging started", L"Command line property: ADDLOCAL = Core", L": InstallFiles. Copying new files",
        L"File: big.bin,  Directory: C:\\Program Files (x86)\\Two Features\\", L"Property(S): ProductCode = {5E7A1C00",
        L"Installation completed successfully.", L"Installation returns 0.", L"=== Logging stopped"})
    EXPECT_NE(log.find(expected), std::wstring::npos) << winsim::ToUtf8(expected);
  EXPECT_EQ(log.find(L"Removal completed"), std::wstring::npos);
}

// A session stopped half-way through a major upgrade, its process killed or the machine restarted:
// the machine's next session, or its start with no session in between, plays the rollback script
// back first, so the older product is whole again and the upgrade then installs cleanly.
TEST_F(MsiEngine, AnInterruptedSessionIsRolledBackByTheNextSessionOrTheNextStart) {
  const std::string tool = winsim::testing::ProgramsDir() + "/winsim";
  const std::string out = machine.Root() + "/reboot.out";
  // Restarts the machine through the command-line tool and returns what it printed. The output
  // file is overwritten by each call, so the text belongs to that restart alone.
  auto restart = [&] {
    EXPECT_EQ(std::system(("WINSIM_ROOT='" + machine.Root() + "' '" + tool + "' reboot >'" + out + "' 2>&1").c_str()), 0);
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Both passes use the same machine. The removal at the end of the loop body lets the second one
  // begin without either version.
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "the machine restarts" : "killed, then the next session");
    ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"ADDLOCAL=ALL"), ERROR_SUCCESS);
    const std::wstring marker = L"C:\\Packages\\paused";
    // The marker of the first pass would otherwise still be there, and the wait below would end
    // before the second upgrade had reached its pause.
    DeleteFileW(marker.c_str());
    auto facts = winsim::MachineFacts();
    // The fault names a file that appears once the session pauses. It is written before the
    // process starts, so that the engine in that process finds it.
    facts["faults"]["msi_pause"] = winsim::ToUtf8(marker);
    winsim::WriteMachineFacts(facts);
    {
      winsim::testing::Started upgrade;
      winsim::testing::Start(upgrade, L"msiexec.exe /i C:\\Packages\\tf11.msi /qn");
      ASSERT_TRUE(upgrade.ok);
      // Polls for at most 600 times 50 ms, or 30 seconds.
      for (int i = 0; i < 600 && !Exists(marker); ++i) Sleep(50);
      ASSERT_TRUE(Exists(marker));
      // Half-way: the older product is gone and the newer one's first file placed.
      EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_UNKNOWN);
      EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
      // Asks for the start of the text at position 0: the key has to name a script inside the
      // rollback folder. The engine's own bookkeeping is in the 64-bit view, although the package
      // is x86.
      EXPECT_EQ(RegValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\InProgress", L"RollbackScript",
                         KEY_WOW64_64KEY).find(L"C:\\Config.Msi\\"), 0u);
      // Taken out again before anything else runs, or the later sessions would meet the same
      // pause.
      facts["faults"].erase("msi_pause");
      winsim::WriteMachineFacts(facts);
      if (restarted) {
        // The restart ends the engine's process itself.
        const std::string said = restart();
        EXPECT_NE(said.find("rolled back 1 interrupted installation(s)"), std::string::npos) << said;
      } else {
        // Ending the process from outside gives it no chance to clean up; the rollback data it
        // wrote is all that the next session has.
        ASSERT_TRUE(TerminateProcess(upgrade.pi.hProcess, 9));
      }
      // In both passes the interrupted process must really have ended before the recovery is
      // checked.
      ASSERT_EQ(WaitForSingleObject(upgrade.pi.hProcess, 10000), WAIT_OBJECT_0);
    }
    if (!restarted) {
      // After the kill alone nothing has been rolled back yet: the script still waits in its
      // folder for the next session.
      EXPECT_FALSE(Listing(L"C:\\Config.Msi").empty());
      // Any next session rolls back first, even one whose own package cannot be opened.
      EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\missing.msi", L""),
                static_cast<UINT>(ERROR_INSTALL_PACKAGE_OPEN_FAILED));
    }
    EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_DEFAULT);
    EXPECT_EQ(MsiQueryProductStateW(kV11), INSTALLSTATE_UNKNOWN);
    EXPECT_EQ(RegValue(kValueKey, L"Version"), L"1.0.0");
    EXPECT_TRUE(Exists(std::wstring(kDir) + L"extras\\extra.txt"));
    EXPECT_TRUE(Exists(Info(kV10, INSTALLPROPERTY_LOCALPACKAGE)));
    EXPECT_EQ(Listing(L"C:\\Windows\\Installer").size(), 1u);  // the older cached package, nothing staged
    EXPECT_FALSE(Exists(L"C:\\Config.Msi"));
    EXPECT_EQ(RegValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\InProgress", L"RollbackScript",
                       KEY_WOW64_64KEY),
              L"<no key>");
    // A start after that finds nothing left to roll back.
    EXPECT_EQ(restart().find("rolled back"), std::string::npos);

    // With the fault gone and 1.0 restored, the same upgrade has to run to its end.
    ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf11.msi", L""), ERROR_SUCCESS);
    EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_UNKNOWN);
    EXPECT_EQ(MsiQueryProductStateW(kV11), INSTALLSTATE_DEFAULT);
    EXPECT_EQ(RegValue(kValueKey, L"Version"), L"1.1.0");
    ASSERT_EQ(MsiConfigureProductExW(kV11, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_SUCCESS);
  }
}

// Holds one installation inside its handler while others are tried. Two events order the threads:
// "running" says that the session is under way, "checked" lets it continue.
TEST_F(MsiEngine, OneInstallationAtATime) {
  PlaceFixture("slow-progress.msi", L"C:\\Packages\\slow.msi");
  // Both events are reset by hand, so they stay set. Later progress messages find "checked" set
  // and do not wait again.
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE checked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Ui ui;
  ui.answer = [&](UINT kind, const std::wstring&) {
    if (kind == (INSTALLMESSAGE_PROGRESS >> 24)) {
      SetEvent(running);
      // The time limit keeps the installer's thread from hanging for good if the other side never
      // sets the event.
      WaitForSingleObject(checked, 30000);
    }
    return IDOK;
  };
  UINT first = 0;
  std::thread installer([&] {
    UseUi use(&ui);
    first = MsiInstallProductW(L"C:\\Packages\\slow.msi", L"");
  });
  // Waits for the first progress message, so that the attempts below surely meet a session in
  // progress.
  ASSERT_EQ(WaitForSingleObject(running, 30000), WAIT_OBJECT_0);
  // Another thread of this process, and another process of the machine, are turned away.
  EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), static_cast<UINT>(ERROR_INSTALL_ALREADY_RUNNING));
  // The separate process reports the refusal as its exit code, which shows that the lock belongs
  // to the machine and not to this process.
  EXPECT_EQ(winsim::testing::RunToEnd(L"msiexec.exe /i C:\\Packages\\tf10.msi /qn"),
            static_cast<DWORD>(ERROR_INSTALL_ALREADY_RUNNING));
  SetEvent(checked);
  // The result written by the thread may be read only after the join.
  installer.join();
  EXPECT_EQ(first, ERROR_SUCCESS);
  // The refused attempts must have left nothing of their package; the same installation then
  // succeeds once the first is over.
  EXPECT_EQ(MsiQueryProductStateW(kV10), INSTALLSTATE_UNKNOWN);
  EXPECT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  CloseHandle(running);
  CloseHandle(checked);
}

// The machine's fault slows every session, the removal included, between its progress messages.
TEST_F(MsiEngine, TheMachinesProgressDelaySlowsEverySession) {
  // The delay is a fact of the machine and not an argument of a call, so it stays in force for
  // both sessions below.
  auto facts = winsim::MachineFacts();
  facts["faults"]["msi_progress_delay_ms"] = 50;
  winsim::WriteMachineFacts(facts);
  // The order matters: the removal needs the product that the installation before it left.
  for (const auto& [what, run] : std::vector<std::pair<const char*, std::function<UINT()>>>{
           {"install", [] { return MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""); }},
           {"removal", [] { return MsiConfigureProductExW(kV10, 0, INSTALLSTATE_ABSENT, nullptr); }}}) {
    Ui ui;
    int ticks = 0;
    ui.answer = [&](UINT kind, const std::wstring& text) {
      if (kind == (INSTALLMESSAGE_PROGRESS >> 24) && text.rfind(L"1: 2 ", 0) == 0) ++ticks;  // ticks, not resets
      return IDOK;
    };
    UseUi use(&ui);
    const DWORD start = GetTickCount();
    ASSERT_EQ(run(), ERROR_SUCCESS) << what;
    EXPECT_GT(ticks, 0) << what;
    // Allows 45 ms for each delay of 50, to leave room for the coarse clock. With 20 ticks the
    // session has to last at least 900 ms. The unsigned subtraction stays right even if the tick
    // count wraps around.
    EXPECT_GE(GetTickCount() - start, static_cast<DWORD>(ticks) * 45) << what;
  }
}

}  // namespace

namespace {

const wchar_t kV1001[] = L"{5E7A1C00-0000-4000-8000-000000010186}";
const wchar_t kV1002[] = L"{5E7A1C00-0000-4000-8000-000000010286}";
const wchar_t kPerUser[] = L"{5E7A1C00-0000-4000-8000-0000000100AA}";

// Turns a product code into the form that names Windows Installer's registry keys. The braces and
// hyphens are dropped, the first three groups are reversed digit by digit, and the digits of the
// remaining bytes are swapped in pairs. {5E7A1C00-0000-4000-8000-0000000100AA} becomes
// 00C1A7E50000000408000000001000AA. The input has to hold exactly 32 hexadecimal digits, since the
// positions are fixed.
std::wstring PackedCode(const std::wstring& guid) {
  std::wstring g, out;
  for (wchar_t c : guid)
    if (std::iswxdigit(c)) g += static_cast<wchar_t>(std::towupper(c));
  // Appends n digits from a position in reverse. Counted from the back, digit i lies at 31 - i, so
  // the first group (0, 8) is the range from 24 to 32 of the reverse iterator.
  auto rev = [&](size_t from, size_t n) { out.append(g.rbegin() + static_cast<long>(32 - from - n), g.rbegin() + static_cast<long>(32 - from)); };
  rev(0, 8);
  rev(8, 4);
  rev(12, 4);
  for (size_t i = 16; i < 32; i += 2) {
    out += g[i + 1];
    out += g[i];
  }
  return out;
}

// Looks in the 64-bit view unless told otherwise, unlike RegValue with its 32-bit default, and
// takes the root so that per-user keys can be checked too.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view = KEY_WOW64_64KEY) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Reads one text property from a package's summary information without opening the package for
// changes. Property 9 is the revision number, where an installation package keeps its package
// code. Failure gives "<error>".
std::wstring Summary(const wchar_t* package, UINT property) {
  MSIHANDLE info = 0;
  if (MsiGetSummaryInformationW(0, package, 0, &info) != ERROR_SUCCESS) return L"<error>";
  wchar_t buffer[64];
  DWORD size = 64;
  UINT type = 0;
  INT number = 0;
  FILETIME time{};
  UINT rc = MsiSummaryInfoGetPropertyW(info, property, &type, &number, &time, buffer, &size);
  MsiCloseHandle(info);
  return rc == ERROR_SUCCESS ? buffer : L"<error>";
}

// How Windows Installer's rules end on the fixture packages, each case in a machine of its own.
TEST(MsiEngineRules, AsWindowsInstallerDecides) {
  struct Case {
    const char* what;
    // What differs from the default machine; an empty object changes nothing.
    nlohmann::json facts;
    std::function<void()> before;  // on the new machine, with 1.0 as C:\Packages\tf10.msi
    const wchar_t* package;
    const wchar_t* commandLine;
    UINT result;
    // Runs after the installation with the handler already taken off, so calls made inside it add
    // nothing to the recorded messages.
    std::function<void(const Ui&)> check;
  };
  auto installed = [](const wchar_t* code) { return MsiQueryProductStateW(code) == INSTALLSTATE_DEFAULT; };
  // Compares only the beginning of the text, so that paths and advice later in a message do not
  // matter.
  auto sawError = [](const Ui& ui, const std::wstring& start) {
    for (auto& [type, text] : ui.messages)
      if ((type >> 24) == (INSTALLMESSAGE_ERROR >> 24) && text.rfind(start, 0) == 0) return true;
    return false;
  };
  // Building the table runs none of its functions. They are called in the loop at the end, where
  // each case has its own machine, and the checks refer to the two helpers above, which live just
  // as long.
  const std::vector<Case> cases = {
      {"a fourth-field-only newer version goes beside the older one", nlohmann::json::object(),
       [] {
         PlaceFixture("two-features-1.0.0.1-x86.msi", L"C:\\Packages\\a.msi");
         ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\a.msi", L""), ERROR_SUCCESS);
       },
       L"two-features-1.0.0.2-x86.msi", L"", ERROR_SUCCESS,
       [&](const Ui&) {
         EXPECT_TRUE(installed(kV1001));
         EXPECT_TRUE(installed(kV1002));
       }},
      {"and a fourth-field-only older version is no downgrade", nlohmann::json::object(),
       [] {
         PlaceFixture("two-features-1.0.0.2-x86.msi", L"C:\\Packages\\a.msi");
         ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\a.msi", L""), ERROR_SUCCESS);
       },
       L"two-features-1.0.0.1-x86.msi", L"", ERROR_SUCCESS,
       [&](const Ui&) {
         EXPECT_TRUE(installed(kV1001));
         EXPECT_TRUE(installed(kV1002));
       }},
      {"a major upgrade keeps an absent feature absent and a chosen one chosen", nlohmann::json::object(),
       [] {
         ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"ADDLOCAL=ALL"), ERROR_SUCCESS);
         // Leaves exactly the reverse of the defaults: Core away, Extras present. An upgrade that
         // ignored the old product's choices would bring Core back and drop Extras.
         ASSERT_EQ(MsiConfigureFeatureW(kV10, L"Core", INSTALLSTATE_ABSENT), ERROR_SUCCESS);
       },
       L"two-features-1.1-x86.msi", L"", ERROR_SUCCESS,
       [&](const Ui&) {
         EXPECT_FALSE(installed(kV10));
         EXPECT_EQ(MsiQueryFeatureStateW(kV11, L"Core"), INSTALLSTATE_ABSENT);
         EXPECT_EQ(MsiQueryFeatureStateW(kV11, L"Extras"), INSTALLSTATE_LOCAL);
         EXPECT_FALSE(Exists(std::wstring(kDir) + L"core.txt"));
         EXPECT_TRUE(Exists(std::wstring(kDir) + L"extras\\extra.txt"));
       }},
      {"features named on the command line win over the old product's", nlohmann::json::object(),
       [] { ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L"ADDLOCAL=Extras"), ERROR_SUCCESS); },
       L"two-features-1.1-x86.msi", L"ADDLOCAL=Core", ERROR_SUCCESS,
       [&](const Ui&) {
         // The old product had only Extras, so a carried-over choice would show here as the
         // opposite result.
         EXPECT_EQ(MsiQueryFeatureStateW(kV11, L"Core"), INSTALLSTATE_LOCAL);
         EXPECT_EQ(MsiQueryFeatureStateW(kV11, L"Extras"), INSTALLSTATE_ABSENT);
       }},
      {"another package of an installed product is turned away", nlohmann::json::object(),
       [] { ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS); },
       L"two-features-1.0-rebuilt-x86.msi", L"ADDLOCAL=Extras", ERROR_PRODUCT_VERSION,
       [&](const Ui& ui) {
         EXPECT_TRUE(sawError(ui, L"Another version of this product is already installed."));
         // The turned-away command line asked for Extras, so the feature being absent shows that
         // the run stopped before changing anything.
         EXPECT_EQ(MsiQueryFeatureStateW(kV10, L"Extras"), INSTALLSTATE_ABSENT);
         // The registered code still equals the one in the summary information of the first
         // package, not that of the rebuilt one.
         EXPECT_EQ(Info(kV10, INSTALLPROPERTY_PACKAGECODE), Summary(L"C:\\Packages\\tf10.msi", 9));
       }},
      {"a damaged cabinet is error 1335 while files are copied, and everything goes back", nlohmann::json::object(),
       [] { ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS); },
       L"truncated-cabinet.msi", L"", ERROR_INSTALL_FAILURE,
       [&](const Ui& ui) {
         EXPECT_TRUE(sawError(ui, L"Error 1335. The cabinet file 'payload.cab' required for this installation is corrupt"));
         // "copying" follows whether the action started last is InstallFiles, and "inCopy" takes
         // that state at the moment of the error. This proves that the damage is found while files
         // are copied, not in a check beforehand.
         bool copying = false, inCopy = false;
         for (auto& [type, text] : ui.messages) {
           if ((type >> 24) == (INSTALLMESSAGE_ACTIONSTART >> 24)) copying = text.find(L": InstallFiles.") != std::wstring::npos;
           if ((type >> 24) == (INSTALLMESSAGE_ERROR >> 24)) {
             inCopy = copying;
             // 0x10 is the error icon and 0x05 the pair of buttons retry and cancel.
             EXPECT_EQ(type & 0xFF, 0x15u);  // retry and cancel, error icon
           }
         }
         EXPECT_TRUE(inCopy);
         EXPECT_TRUE(installed(kV10));  // the major upgrade's removal went back
         EXPECT_FALSE(installed(kV11));
         EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
         EXPECT_EQ(RegValue(kValueKey, L"Version"), L"1.0.0");
         EXPECT_EQ(Listing(L"C:\\Windows\\Installer").size(), 1u);
         EXPECT_FALSE(Exists(L"C:\\Config.Msi"));
       }},
      {"a per-machine package of a user who is not elevated", nlohmann::json{{"user", {{"elevated", false}}}}, [] {},
       L"two-features-1.0-x86.msi", L"", ERROR_INSTALL_FAILURE,
       [&](const Ui& ui) {
         EXPECT_TRUE(sawError(ui, L"Error 1925. You do not have sufficient privileges"));
         EXPECT_FALSE(installed(kV10));
         EXPECT_FALSE(Exists(kDir));
       }},
      {"REBOOT=Force restarts the machine", nlohmann::json::object(), [] {}, L"two-features-1.0-x86.msi",
       L"REBOOT=Force", ERROR_SUCCESS_REBOOT_INITIATED,
       [&](const Ui&) {
         EXPECT_TRUE(installed(kV10));
         // An assertion, because the next check reads the first element.
         ASSERT_EQ(winsim::RestartRequests().size(), 1u);
         EXPECT_NE(winsim::RestartRequests()[0].find(L"Two Features"), std::wstring::npos);
       }},
      {"a per-user package is published for this user only", nlohmann::json::object(), [] {},
       L"two-features-per-user-x86.msi", L"", ERROR_SUCCESS,
       [&](const Ui&) {
         EXPECT_TRUE(installed(kPerUser));
         // Assignment type 0 is an installation for the user, 1 one for the machine.
         EXPECT_EQ(Info(kPerUser, INSTALLPROPERTY_ASSIGNMENTTYPE), L"0");
         // Products of one user are published under that user's own key, machine-wide ones under
         // the classes of HKEY_LOCAL_MACHINE. The check asks both places, so a product published
         // twice would fail as well.
         EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"Software\\Microsoft\\Installer\\Products\\" + PackedCode(kPerUser)));
         EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\Installer\\Products\\" + PackedCode(kPerUser)));
         const std::wstring arp = std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kPerUser;
         EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, arp));
         EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, arp, KEY_WOW64_32KEY));
         wchar_t buffer[128];
         DWORD size = 128;
         // The context is part of the question: the same product is unknown for the machine and
         // found for the user.
         EXPECT_EQ(MsiSourceListGetInfoW(kPerUser, nullptr, MSIINSTALLCONTEXT_MACHINE, MSICODE_PRODUCT,
                                         INSTALLPROPERTY_PACKAGENAME, buffer, &size),
                   static_cast<UINT>(ERROR_UNKNOWN_PRODUCT));
         // Restored after the failed call, which may have changed it.
         size = 128;
         EXPECT_EQ(MsiSourceListGetInfoW(kPerUser, nullptr, MSIINSTALLCONTEXT_USERUNMANAGED, MSICODE_PRODUCT,
                                         INSTALLPROPERTY_PACKAGENAME, buffer, &size),
                   ERROR_SUCCESS);
         EXPECT_EQ(MsiConfigureProductExW(kPerUser, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_SUCCESS);
         EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Microsoft\\Installer\\Products\\" + PackedCode(kPerUser)));
       }},
      // ALLUSERS=2 with MSIINSTALLPERUSER=1 installs for the user, and the program folders become
      // the user's Programs folder (Single Package Authoring); before Windows 7 the property is ignored.
      {"a dual-purpose installation for the user", nlohmann::json::object(), [] {}, L"two-features-1.0-x86.msi",
       L"ALLUSERS=2 MSIINSTALLPERUSER=1", ERROR_SUCCESS,
       [&](const Ui&) {
         EXPECT_EQ(Info(kV10, INSTALLPROPERTY_ASSIGNMENTTYPE), L"0");
         // The package's usual program folder is redirected into the user's profile, which is why
         // the x86 folder must not exist.
         EXPECT_TRUE(Exists(L"C:\\Users\\User\\AppData\\Local\\Programs\\Two Features\\core.txt"));
         EXPECT_FALSE(Exists(kDir));
         EXPECT_EQ(Info(kV10, INSTALLPROPERTY_INSTALLLOCATION).rfind(L"C:\\Users\\User\\AppData\\Local\\Programs\\", 0), 0u)
             << winsim::ToUtf8(Info(kV10, INSTALLPROPERTY_INSTALLLOCATION));
       }},
      {"a dual-purpose installation for the machine", nlohmann::json::object(), [] {}, L"two-features-1.0-x86.msi",
       L"ALLUSERS=2 MSIINSTALLPERUSER=\"\"", ERROR_SUCCESS,
       [&](const Ui&) {
         EXPECT_EQ(Info(kV10, INSTALLPROPERTY_ASSIGNMENTTYPE), L"1");
         EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
       }},
      {"a dual-purpose installation for the user on Vista", nlohmann::json{{"os", {{"major", 6}, {"minor", 0}}}}, [] {},
       L"two-features-1.0-x86.msi", L"ALLUSERS=2 MSIINSTALLPERUSER=1", ERROR_SUCCESS,
       [&](const Ui&) {
         // The same command line as for the user above, but on version 6.0 it ends as an
         // installation for the machine in the usual folder.
         EXPECT_EQ(Info(kV10, INSTALLPROPERTY_ASSIGNMENTTYPE), L"1");
         EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
       }},
      {"and the same user's per-machine package is published for the machine", nlohmann::json::object(), [] {},
       L"two-features-1.0-x86.msi", L"", ERROR_SUCCESS,
       [&](const Ui&) {
         EXPECT_EQ(Info(kV10, INSTALLPROPERTY_ASSIGNMENTTYPE), L"1");
         EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\Installer\\Products\\" + PackedCode(kV10)));
         EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Microsoft\\Installer\\Products\\" + PackedCode(kV10)));
       }},
  };
  // The order in the loop is fixed: first the machine, then the 1.0 package, then the preparation
  // that may install it, and last the package under test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshMachine machine(c.facts);
    PlaceFixture("two-features-1.0-x86.msi", L"C:\\Packages\\tf10.msi");
    c.before();
    const std::string name = winsim::ToUtf8(c.package);
    const std::wstring path = L"C:\\Packages\\" + std::wstring(c.package);
    PlaceFixture(name, path);
    Ui ui;
    {
      UseUi use(&ui);
      EXPECT_EQ(MsiInstallProductW(path.c_str(), c.commandLine), c.result);
    }
    c.check(ui);
  }
}

TEST_F(MsiEngine, PackageCodeAndSourceListServeARepairWithoutThePackage) {
  ASSERT_EQ(MsiInstallProductW(L"C:\\Packages\\tf10.msi", L""), ERROR_SUCCESS);
  const std::wstring code = Summary(L"C:\\Packages\\tf10.msi", 9);
  // 32 digits, 4 hyphens and 2 braces. The length also rules out the "<error>" text, which would
  // otherwise be compared below.
  ASSERT_EQ(code.size(), 38u);
  EXPECT_EQ(Info(kV10, INSTALLPROPERTY_PACKAGECODE), code);
  struct Case {
    const wchar_t* property;
    const wchar_t* value;
  };
  // The last used source is stored as type, index and path with semicolons between them; "n"
  // stands for a folder, as opposed to a URL or a medium.
  for (const Case& c : std::vector<Case>{{INSTALLPROPERTY_PACKAGENAME, L"tf10.msi"},
                                         {INSTALLPROPERTY_LASTUSEDSOURCE, L"n;1;C:\\Packages\\"},
                                         {INSTALLPROPERTY_LASTUSEDTYPE, L"n"}}) {
    wchar_t buffer[128];
    DWORD size = 128;
    EXPECT_EQ(MsiSourceListGetInfoW(kV10, nullptr, MSIINSTALLCONTEXT_MACHINE, MSICODE_PRODUCT, c.property, buffer, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(buffer), c.value);
  }
  DWORD size = 0;
  // The two errors are kept apart: a property nobody knows for an installed product, and a known
  // property of a product that is not installed.
  EXPECT_EQ(MsiSourceListGetInfoW(kV10, nullptr, MSIINSTALLCONTEXT_MACHINE, MSICODE_PRODUCT, L"Nope", nullptr, &size),
            static_cast<UINT>(ERROR_UNKNOWN_PROPERTY));
  EXPECT_EQ(MsiSourceListGetInfoW(kV11, nullptr, MSIINSTALLCONTEXT_MACHINE, MSICODE_PRODUCT,
                                  INSTALLPROPERTY_PACKAGENAME, nullptr, &size),
            static_cast<UINT>(ERROR_UNKNOWN_PRODUCT));
  // The cached package is gone: the repair takes the package from the source list's folder.
  ASSERT_TRUE(DeleteFileW(Info(kV10, INSTALLPROPERTY_LOCALPACKAGE).c_str()));
  // Gives the repair something to do. /fp lays down missing files only, so it has to find the
  // package and the file's content in the source folder.
  ASSERT_TRUE(DeleteFileW((std::wstring(kDir) + L"core.txt").c_str()));
  EXPECT_EQ(winsim::testing::RunToEnd(std::wstring(L"msiexec.exe /fp ") + kV10 + L" /qn"), 0u);
  EXPECT_TRUE(Exists(std::wstring(kDir) + L"core.txt"));
}

// Random damage to the test packages: each gives a clean answer, never a signal. A package that
// still reads may install; one that does not is 1620; a damaged cabinet is 1603.
TEST(MsiEngineFuzz, DamagedPackagesGiveACleanAnswer) {
  FreshMachine machine;
  const std::vector<std::string> fixtures = {"two-features-1.0-x86.msi", "tarn-desktop14-edit-module-14.0.355.3101-x86.msi"};
  // Counts on across both fixtures, so that the 60 packages get different names.
  int mutations = 0;
  for (const auto& fixture : fixtures) {
    std::ifstream in(winsim::testing::FixtureHostPath(fixture), std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(original.size(), 8192u);
    for (unsigned seed = 0; seed < 30; ++seed, ++mutations) {
      // The damage depends on the seed alone, so a failure that names its seed can be repeated.
      std::mt19937 random(seed);
      std::string bytes = original;
      // Bytes here and there, or a run in the head of the file where the tables' streams start.
      const size_t span = seed % 2 ? bytes.size() : 16384;
      // Overwrites between 1 and 12 bytes. Odd seeds spread them over the whole package, even ones
      // keep them within the first 16384 bytes.
      for (unsigned n = 1 + random() % 12; n > 0; --n) bytes[random() % span] = static_cast<char>(random() % 256);
      const std::wstring path = L"C:\\Packages\\m" + std::to_wstring(mutations) + L".msi";
      auto host = winsim::HostPath(path);
      std::filesystem::create_directories(std::filesystem::path(*host).parent_path());
      // The temporary stream is closed at the end of this statement, so the bytes are on disk
      // before the installer opens the package.
      std::ofstream(*host, std::ios::binary) << bytes;
      const UINT result = MsiInstallProductW(path.c_str(), L"");
      EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_INSTALL_PACKAGE_INVALID || result == ERROR_INSTALL_FAILURE)
          << fixture << " seed " << seed << ": " << result;
      // What installed goes again, so that the next package meets the same machine.
      wchar_t code[39];
      // Asks for index 0 each time, because a removal moves the remaining products up. The
      // assertion inside leaves the test if a removal fails; otherwise the same product would be
      // found forever.
      while (MsiEnumProductsW(0, code) == ERROR_SUCCESS)
        ASSERT_EQ(MsiConfigureProductExW(code, 0, INSTALLSTATE_ABSENT, nullptr), ERROR_SUCCESS);
      DeleteFileW(path.c_str());
    }
  }
}

// The reading of a package in a process of its own, however that process comes to be (a copy of
// this one while it has a single thread, the checker program while other threads run), gives the
// same answers, and a crash there is never this process's: its unhandled-exception filter does
// not run for it.
char g_filterMarker[4096];
// Leaves an empty file as proof that it ran. A filter gets no argument of the test's choosing, so
// the path has to be in the global array before the filter is set. The return value lets the
// process end without a crash dialog.
LONG WINAPI MarkFilterRan(EXCEPTION_POINTERS*) {
  const int fd = open(g_filterMarker, O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
  return EXCEPTION_EXECUTE_HANDLER;
}

TEST(MsiEngineFuzz, DamagedPackagesReadAlikeAloneAndBesideOtherThreads) {
  FreshMachine machine;
  std::ifstream in(winsim::testing::FixtureHostPath("two-features-1.0-x86.msi"), std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = machine.Root() + "/filter-ran";
  std::snprintf(g_filterMarker, sizeof g_filterMarker, "%s", marker.c_str());
  // Opens the same 30 damaged packages on each call: the seeds are the same, so the bytes are too,
  // and the tag only keeps the names apart. The packages are opened but not installed, so the
  // answers show the reading alone.
  auto openAll = [&](const std::wstring& tag) {
    std::vector<UINT> answers;
    for (unsigned seed = 0; seed < 30; ++seed) {
      std::mt19937 random(seed);
      std::string bytes = original;
      const size_t span = seed % 2 ? bytes.size() : 16384;
      for (unsigned n = 1 + random() % 12; n > 0; --n) bytes[random() % span] = static_cast<char>(random() % 256);
      const std::wstring path = L"C:\\Packages\\" + tag + std::to_wstring(seed) + L".msi";
      auto host = winsim::HostPath(path);
      std::filesystem::create_directories(std::filesystem::path(*host).parent_path());
      std::ofstream(*host, std::ios::binary) << bytes;
      MSIHANDLE db = 0;
      answers.push_back(MsiOpenDatabaseW(path.c_str(), MSIDBOPEN_READONLY, &db));
      if (db) MsiCloseHandle(db);
    }
    return answers;
  };
  // In place during both rounds, so a crash while reading that reached this process would leave
  // the marker.
  const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(&MarkFilterRan);
  // This round has to come before the other thread is started, as the second round differs from it
  // only in that thread.
  const std::vector<UINT> alone = openAll(L"alone");
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Does no work; the thread only has to exist while the packages are read. The condition is
    // checked under the lock, so a wake-up without cause or a signal sent early does no harm.
    cv.wait(lock, [&] { return done; });
  });
  const std::vector<UINT> beside = openAll(L"beside");
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_all();
  other.join();
  // Put back before the checks, so that the filter does not stay for later tests.
  SetUnhandledExceptionFilter(previous);
  EXPECT_EQ(alone, beside);
  // At least one of the 30 packages must have been refused. If all had opened, equal answers would
  // say nothing about damaged ones.
  EXPECT_NE(std::count(alone.begin(), alone.end(), static_cast<UINT>(ERROR_SUCCESS)), 30);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace

// A 32-bit program that installs a 64-bit package into System32 gets it there, as from Windows
// Installer's 64-bit service, and finds its own redirection as it was afterwards.
TEST(MsiEngineWow64, AThirtyTwoBitCallerInstallsIntoTheSixtyFourBitSystemFolder) {
  FreshMachine machine;
  PlaceFixture("two-features-1.0-x64.msi", L"C:\\Packages\\sys64.msi");
  MSIHANDLE db = 0;
  ASSERT_EQ(MsiOpenDatabaseW(L"C:\\Packages\\sys64.msi", MSIDBOPEN_TRANSACT, &db), ERROR_SUCCESS);
  // The row for the system folder comes first, because the second statement makes it the parent of
  // INSTALLDIR. The product's folder then resolves below the 64-bit System32.
  for (const wchar_t* sql : {L"INSERT INTO `Directory` (`Directory`, `Directory_Parent`, `DefaultDir`) "
                             L"VALUES ('System64Folder', 'TARGETDIR', '.')",
                             L"UPDATE `Directory` SET `Directory_Parent` = 'System64Folder' WHERE `Directory` = 'INSTALLDIR'"}) {
    MSIHANDLE view = 0;
    ASSERT_EQ(MsiDatabaseOpenViewW(db, sql, &view), ERROR_SUCCESS);
    ASSERT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
    MsiCloseHandle(view);
  }
  ASSERT_EQ(MsiDatabaseCommit(db), ERROR_SUCCESS);
  MsiCloseHandle(db);

  // From here on the process counts as 32-bit, and its paths below System32 lead to SysWOW64.
  // Sysnative is the name under which such a process reaches the real folder.
  winsim::SetImageBitness(32);
  const UINT result = MsiInstallProductW(L"C:\\Packages\\sys64.msi", L"");
  // The three answers are taken while the process is still 32-bit and judged only after the switch
  // back, so a failing check cannot leave the wrong bitness behind.
  const bool native = Exists(L"C:\\Windows\\Sysnative\\Two Features\\core.txt");
  const bool redirected = Exists(L"C:\\Windows\\SysWOW64\\Two Features");
  const bool seenThroughSystem32 = Exists(L"C:\\Windows\\System32\\Two Features");
  winsim::SetImageBitness(64);
  EXPECT_EQ(result, ERROR_SUCCESS);
  EXPECT_TRUE(native);
  EXPECT_FALSE(redirected);
  EXPECT_FALSE(seenThroughSystem32);  // still redirected to SysWOW64 for the caller
  // Seen as a 64-bit process, without redirection, the file is in the real System32.
  EXPECT_TRUE(Exists(L"C:\\Windows\\System32\\Two Features\\core.txt"));
}
