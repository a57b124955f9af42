// The end of a "/quiet" run on an installed machine, while its background scan of the cached
// packages would still be checking signatures: every thread of the run ends before the exit
// takes down what it uses (the trust tables, the logging core, the crypto library).
#include "installed_machine.h"
#include "quiet_run.h"

#include <winsim/msi.h>
#include <winsim/strings.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace stdfs = std::filesystem;
using e2e::QuietRun;

namespace {

// The last line of a `winsim run --code` output: the run's exit code; -1 when there is none.
long ExitCodeOf(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  try {
    return std::stol(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
  } catch (...) {
    return -1;
  }
}

// A copy of a machine whose processes have ended: its files, folders and links; the sockets and
// pipes of its processes go with them.
void CopyMachine(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to);
  for (auto it = stdfs::recursive_directory_iterator(from); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path target = to / stdfs::relative(it->path(), from);
    const stdfs::file_status status = it->symlink_status();
    if (stdfs::is_symlink(status))
      stdfs::copy_symlink(it->path(), target);
    else if (stdfs::is_directory(status))
      stdfs::create_directories(target);
    else if (stdfs::is_regular_file(status))
      stdfs::copy_file(it->path(), target);
  }
}

std::string OnMachine(const std::string& root, const std::string& arguments) {
  return QuietRun::Pipe("WINSIM_ROOT='" + root + "' " + winsim::testing::BinDir() + "/winsim " + arguments);
}

}  // namespace

// Runs side by side, each on its own copy of one installed machine whose download folder holds
// 300 more signed packages: every run finds the product up to date and ends with 9 while its scan
// has much left to check; none crashes on its way out.
TEST(QuietExitTest, RunsThatEndDuringThePackageScanEndWithTheirCodeSideBySide) {
  constexpr int kMachines = 4, kRunsEach = 12, kPackages = 300;
  // A crash would end its run after a second instead of waiting on the offer.
  QuietRun run(nlohmann::json{{"environment", {{"TARN_CRASH_OFFER_SECONDS", "1"}}}});
  run.ServeModules();
  // The main module as an earlier installation left it.
  const std::wstring main = L"C:\\out\\main.msi";
  stdfs::copy_file(WINSIM_FIXTURES_DIR "/main-features-14.0.355.3101-x64.msi", run.Host(main));
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  ASSERT_EQ(MsiInstallProductW(main.c_str(), L""), static_cast<UINT>(ERROR_SUCCESS));
  const stdfs::path folder = run.Host(e2e::kInstallationFolder);
  stdfs::create_directories(folder);
  const std::string small = std::string(WINSIM_FIXTURES_DIR) + "/" + QuietRun::Package(QuietRun::PrefixOf("ocr-tess"));
  for (int i = 0; i < kPackages; ++i)
    stdfs::copy_file(small, folder / ("tarn-desktop14-startup-c" + std::to_string(i) + ".msi"));
  ASSERT_EQ(run.Run(L"/quiet"), 9) << run.RunLog();

  std::vector<std::string> roots = {run.Root()};
  const std::string copies = winsim::testing::ProcessScratchFolder("quiet-exit");
  for (int i = 1; i < kMachines; ++i) {
    const std::string copy = copies + "/machine-" + std::to_string(i);
    stdfs::remove_all(copy);
    CopyMachine(run.Root(), copy);
    roots.push_back(copy);
  }
  std::vector<std::vector<long>> codes(kMachines);
  std::vector<std::thread> machines;
  for (int m = 0; m < kMachines; ++m)
    machines.emplace_back([&, m] {
      for (int r = 0; r < kRunsEach; ++r)
        codes[m].push_back(ExitCodeOf(OnMachine(roots[m], "run --code '\"C:\\Setup\\TarnPDFDesktop14.exe\" /quiet'")));
    });
  for (auto& t : machines) t.join();
  for (int m = 0; m < kMachines; ++m) {
    SCOPED_TRACE(roots[m]);
    EXPECT_EQ(codes[m], std::vector<long>(kRunsEach, 9));
    const std::string events = OnMachine(roots[m], "eventlog");
    EXPECT_FALSE(events.find("Application Error") != std::string::npos) << events;
  }
  for (int i = 1; i < kMachines; ++i) stdfs::remove_all(roots[i]);
}
