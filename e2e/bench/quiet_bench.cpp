// The "/quiet" installation against its floor, measured in one run: the installer's whole run in a
// new machine against the sum of "curl -o" of each package it installs from the same server and
// "msiexec.exe /i ... /qn" of each in another new machine; and the installer's peak resident memory.
//
//   build/bin/quiet_bench [rounds=3]
//
// Prints the best time of each, the ratio installer / floor (to stay within 1.5) and the peak
// resident memory of the installer's processes (to stay within 80 MB).
#include <quiet_run.h>

#include <winsim/strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace stdfs = std::filesystem;
using e2e::QuietRun;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The text of a /proc file; "" once its process is gone (a read then fails rather than ends).
std::string ProcText(const stdfs::path& file) {
  try {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return "";
  }
}

// The highest VmHWM (KiB) of the running installer processes of one machine: their programs lie
// under its drive (other machines on this host run installers of their own).
long InstallerPeakKiB(const std::string& drive) {
  long peak = 0;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string args = ProcText(entry.path() / "cmdline");
    if (args.rfind(drive, 0) != 0 || args.find("TarnPDFDesktop14.exe") == std::string::npos) continue;
    std::istringstream status(ProcText(entry.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::atol(line.c_str() + 6));
  }
  return peak;
}

// Runs a host command line to its end; with peak, the peak resident memory (KiB) of the
// installer processes of the machine whose drive is given, sampled every 20 ms.
void RunMeasured(const std::string& line, double* seconds, long* peak = nullptr, const std::string& drive = "") {
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
  int status = 0;
  while (waitpid(pid, &status, peak ? WNOHANG : 0) == 0) {
    *peak = std::max(*peak, InstallerPeakKiB(drive));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *seconds = Seconds(start);
}

const std::vector<std::string> kModules = {"main", "edit", "ocr"};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  double bestInstaller = 1e9, bestFloor = 1e9;
  long peakKiB = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      QuietRun run;
      run.ServeModules();
      double seconds = 0;
      long kib = 0;
      RunMeasured(winsim::testing::BinDir() + "/winsim run --code '\"" + winsim::ToUtf8(QuietRun::kInstaller) +
                      "\" /quiet' >/dev/null 2>&1",
                  &seconds, &kib, run.Host(L"C:\\"));
      if (run.ReadFile(L"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe") == "<no file>") {
        std::fprintf(stderr, "the quiet run did not install the product:\n%s\n", run.RunLog().c_str());
        return 1;
      }
      bestInstaller = std::min(bestInstaller, seconds);
      peakKiB = std::max(peakKiB, kib);
    }
    {
      QuietRun run;
      const std::string folder = run.Host(L"C:\\pkgs");
      stdfs::create_directories(folder);
      double total = 0;
      for (const auto& module : kModules) {
        const std::string package = QuietRun::Package(QuietRun::PrefixOf(module));
        double seconds = 0;
        RunMeasured("curl -s -k -o '" + folder + "/" + package + "' '" +
                        QuietRun::Services().Url("/" + package, "https") + "'",
                    &seconds);
        total += seconds;
        RunMeasured(winsim::testing::BinDir() + "/winsim run --code 'C:\\Windows\\System32\\msiexec.exe /i \"C:\\pkgs\\" +
                        package + "\" /qn' >/dev/null 2>&1",
                    &seconds);
        total += seconds;
      }
      bestFloor = std::min(bestFloor, total);
    }
  }
  std::printf("quiet installation of %zu modules: %.2f s\n", kModules.size(), bestInstaller);
  std::printf("curl -o + msiexec /i /qn of each:  %.2f s\n", bestFloor);
  std::printf("ratio: %.2f (at most 1.5)\n", bestInstaller / bestFloor);
  std::printf("peak resident memory of the installer: %.1f MB (at most 80)\n", peakKiB / 1024.0);
  return 0;
}
