// The "/quiet" installation against its floor, and the memory of the machine while it runs.
//
//   build/bin/quiet_bench [runs=3] [megabytes...]
//
// Each run, in new machines against the same fake services:
// - the installer's whole run, "winsim run --code '"C:\Setup\TarnPDFDesktop14.exe" /quiet'",
//   in a machine whose update service answers (it knows no newer installer), as a user's does;
// - the floor, started the same way from the same folder: a program of ours that runs, one after
//   the other, "curl -o" of each package the installer installs (with the machine's trusted roots,
//   as the installer checks the server) and "msiexec.exe /i ... /qn" of it;
// - the installer's run once more, untimed, with every program of the machine sampled: the union of
//   their resident pages (physical frames from /proc/PID/pagemap, a page counted once however many
//   processes map it) and the sum of their private pages, each at the sample where it peaks.
// Without megabytes, the test packages as they are; each megabytes value gives a row whose main
// package carries that much payload (made here by wixl and signed as the test packages are).
// Prints the load before each run, both times and their ratio, and the memory; then per row the
// best times and their ratio. Goals: ratio at most 1.3, union at most 80 MB; the exit status is 2
// when a row misses one (the ratio of the best times, the highest union of its runs).
#include "proc_sampler.h"

#include <quiet_run.h>

#include <winsim/machine.h>
#include <winsim/registry.h>
#include <winsim/strings.h>
#include <winsim/trust.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

std::string MachineRoot() { return std::getenv("WINSIM_ROOT") ? std::getenv("WINSIM_ROOT") : ""; }

// What the sampler saw of one run: the sample of the highest union, the highest private sum (at
// whichever sample), and how many samples it took.
struct MemoryPeaks {
  bench::MemorySample atUnion;
  long privateKiB = 0;
  int samples = 0;
};

// Runs a host command line through the shell to its end: its seconds and its exit status. With
// peaks, samples the machine's programs as fast as it can.
int RunMeasured(const std::string& line, double* seconds, MemoryPeaks* peaks = nullptr) {
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  bench::MachineProcesses machine(MachineRoot());
  pid_t pid = -1;
  const auto start = Clock::now();
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, peaks ? WNOHANG : 0) == 0) {
    const bench::MemorySample sample = bench::SampleMemory(machine.List());
    bench::MemorySample& peak = peaks->atUnion;
    if (sample.unionKiB > peak.unionKiB || (!sample.framesKnown && sample.rssKiB > peak.rssKiB)) peak = sample;
    peaks->privateKiB = std::max(peaks->privateKiB, sample.privateKiB);
    ++peaks->samples;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  *seconds = Seconds(start);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the machine still runs after a run (the installer's service stays for minutes) goes before
// the next run, so that no run pays for an earlier one's.
void EndWhatIsLeft() { bench::EndProcesses(bench::MachineProcesses(MachineRoot()).List()); }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::string WinsimRun(const std::wstring& line) {
  return winsim::testing::BinDir() + "/winsim run --code " + Quoted(winsim::ToUtf8(line)) + " >/dev/null 2>&1";
}

// The main package with megabytes of payload in its core file, made from the test packages'
// own source with the main package's codes, signed as they are, below the served folder.
// Returns its path below that folder, or "" when wixl or the signing failed.
std::string MakeMainPackage(size_t megabytes) {
  const stdfs::path work = winsim::testing::ProcessScratchFolder("quiet-bench-" + std::to_string(megabytes));
  const stdfs::path payload = work / "payload";
  stdfs::create_directories(payload);
  for (const char* file : {"tarn.exe", "tray-app.exe"})
    stdfs::copy_file(stdfs::path(WINSIM_FIXTURES_DIR) / "payload" / file, payload / file,
                     stdfs::copy_options::overwrite_existing);
  {
    // Half text that compresses well, half bytes that do not, as programs have it.
    std::ofstream out(payload / "core.txt", std::ios::binary);
    std::string block(1 << 20, '\0');
    uint32_t state = 12345;
    for (size_t mb = 0; mb < megabytes; ++mb) {
      for (size_t i = 0; i < block.size(); ++i) {
        if (mb % 2 == 0) {
          block[i] = "installer payload line of text\n"[i % 31];
        } else {
          state = state * 1664525u + 1013904223u;
          block[i] = static_cast<char>(state >> 24);
        }
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string relative = "bench-" + std::to_string(megabytes) + "/" + QuietRun::Package(QuietRun::PrefixOf("main"));
  const stdfs::path package = stdfs::path(QuietRun::ServedRoot()) / relative;
  stdfs::create_directories(package.parent_path());
  const std::string build = "cd " + Quoted(work.string()) + " && " + Quoted(QUIET_BENCH_WIXL) +
                            " -a x64 -D PayloadDir=payload -D Scope=perMachine -D Version=" + QuietRun::kVersion +
                            " -D ProductCode=" QUIET_BENCH_MAIN_PRODUCT_CODE " -D UpgradeCode=" QUIET_BENCH_MAIN_UPGRADE_CODE
                            " -D FaultProperty=TARN_FIXTURE -D FaultValue=plain -o " + Quoted(package.string()) + " " +
                            Quoted(QUIET_BENCH_MAIN_SOURCE) + " >/dev/null && " +
                            Quoted(winsim::testing::BinDir() + "/signtool") + " sign /f " + Quoted(QUIET_BENCH_SIGNER) +
                            " /fd sha256 " + Quoted(package.string()) + " >/dev/null";
  if (std::system(build.c_str()) != 0) return "";
  stdfs::remove_all(work);
  return relative;
}

const std::vector<std::string> kModules = {"main", "edit", "ocr"};
const std::wstring kFloor = L"C:\\Setup\\quiet_floor.exe";

bool Installed(const QuietRun& run) {
  return run.ReadFile(L"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe") != "<no file>";
}

// The installer's run in a new machine: its command line, to be timed or sampled.
struct InstallerRun {
  QuietRun run{QuietRun::AnsweringUpdateService()};
  explicit InstallerRun(const std::string& mainPackage) {
    // The installer logs at the level it ships with, not at the tests' Debug.
    HKEY product = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", 0, KEY_SET_VALUE, &product) == ERROR_SUCCESS) {
      RegDeleteValueW(product, L"installer_log_level");
      RegCloseKey(product);
    }
    for (const char* module : {"main", "edit", "ocr", "ocr-tess"})
      run.ServeModule(module, module == std::string("main") ? mainPackage : QuietRun::Package(QuietRun::PrefixOf(module)));
  }
  std::string Line() const { return WinsimRun(L"\"" + std::wstring(QuietRun::kInstaller) + L"\" /quiet"); }
};

// The floor's run in a new machine: curl then msiexec of each package, in the floor program.
struct FloorRun {
  QuietRun run;
  std::string line;
  std::string error;
  explicit FloorRun(const std::string& mainPackage) {
    stdfs::copy_file(QUIET_FLOOR, run.Host(kFloor));
    const std::string folder = run.Host(L"C:\\pkgs");
    stdfs::create_directories(folder);
    // The server is checked against the roots the machine trusts, as the installer checks it.
    const std::string roots = run.Host(L"C:\\pkgs\\roots.pem");
    std::ofstream(roots) << winsim::TrustedRootsPem();
    const std::string curl = QuietRun::Pipe("command -v curl");
    std::wstring program = winsim::WindowsPathOfHost(curl.substr(0, curl.find('\n')));
    program += L".";  // a program without an extension, named as Windows names one
    std::wstring floor = L"\"" + kFloor + L"\"";
    for (const auto& module : kModules) {
      const std::string package = QuietRun::Package(QuietRun::PrefixOf(module));
      const std::string served = module == "main" ? mainPackage : package;
      const std::string target = folder + "/" + package;
      for (const std::string& host : {target, roots})
        if (host.find_first_of(" \"'") != std::string::npos) error = "a blank or quote in " + host;
      floor += L" \"" + program + L" -s --cacert " + winsim::FromUtf8(roots) + L" -o " + winsim::FromUtf8(target) +
               L" " + winsim::FromUtf8(QuietRun::Services().Url("/" + served, "https")) + L"\"";
      floor += L" \"C:\\Windows\\System32\\msiexec.exe /i C:\\pkgs\\" + winsim::FromUtf8(package) + L" /qn\"";
    }
    line = WinsimRun(floor);
  }
};

struct Run {
  double load = -1, installer = 0, floor = 0;
  MemoryPeaks memory;
};

struct Row {
  std::string name;
  std::vector<Run> runs;
  double BestInstaller() const {
    double best = 1e9;
    for (const Run& r : runs) best = std::min(best, r.installer);
    return best;
  }
  double BestFloor() const {
    double best = 1e9;
    for (const Run& r : runs) best = std::min(best, r.floor);
    return best;
  }
  const bench::MemorySample& HighestUnion() const {
    const Run* highest = &runs.front();
    for (const Run& r : runs)
      if (r.memory.atUnion.unionKiB > highest->memory.atUnion.unionKiB) highest = &r;
    return highest->memory.atUnion;
  }
  long HighestPrivate() const {
    long highest = 0;
    for (const Run& r : runs) highest = std::max(highest, r.memory.privateKiB);
    return highest;
  }
};

double MB(long kib) { return kib / 1024.0; }

bool Measure(int runs, const std::string& mainPackage, Row* row) {
  std::printf("== %s\n", row->name.c_str());
  for (int i = 0; i < runs; ++i) {
    Run r;
    r.load = bench::LoadAverage();
    {
      InstallerRun installer(mainPackage);
      if (i == 0) std::printf("installer: %s\n", installer.Line().c_str());
      RunMeasured(installer.Line(), &r.installer);
      EndWhatIsLeft();
      if (!Installed(installer.run)) {
        std::fprintf(stderr, "the quiet run did not install the product:\n%s\n", installer.run.RunLog().c_str());
        return false;
      }
    }
    {
      FloorRun floor(mainPackage);
      if (!floor.error.empty()) {
        std::fprintf(stderr, "the floor cannot name its files: %s\n", floor.error.c_str());
        return false;
      }
      if (i == 0) std::printf("floor:     %s\n", floor.line.c_str());
      const int status = RunMeasured(floor.line, &r.floor);
      EndWhatIsLeft();
      if (status != 0 || !Installed(floor.run)) {
        std::fprintf(stderr, "the floor failed (status %d)\n", status);
        return false;
      }
    }
    {
      InstallerRun installer(mainPackage);
      double untimed = 0;
      RunMeasured(installer.Line(), &untimed, &r.memory);
      EndWhatIsLeft();
      if (!Installed(installer.run)) {
        std::fprintf(stderr, "the sampled quiet run did not install the product:\n%s\n", installer.run.RunLog().c_str());
        return false;
      }
    }
    const bench::MemorySample& peak = r.memory.atUnion;
    std::printf("run %d (load %.2f): quiet %.2f s, floor %.2f s, ratio %.2f; memory: union %.1f MB (Rss sum %.1f MB"
                " there), private sum %.1f MB (%d samples)\n  at the union's peak (Rss/private): %s\n",
                i + 1, r.load, r.installer, r.floor, r.installer / r.floor, MB(peak.unionKiB), MB(peak.rssKiB),
                MB(r.memory.privateKiB), r.memory.samples, peak.parts.c_str());
    if (!peak.framesKnown) std::printf("  (the host hides physical frames: run as root for the union)\n");
    std::fflush(stdout);
    row->runs.push_back(r);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<Row> rows;
  if (argc <= 2) {
    Row row;
    row.name = "test packages";
    if (!Measure(runs, QuietRun::Package(QuietRun::PrefixOf("main")), &row)) return 1;
    rows.push_back(row);
  }
  for (int i = 2; i < argc; ++i) {
    const size_t megabytes = std::strtoul(argv[i], nullptr, 10);
    const std::string package = MakeMainPackage(megabytes);
    if (package.empty()) {
      std::fprintf(stderr, "could not make the main package of %zu MB\n", megabytes);
      return 1;
    }
    Row row;
    row.name = std::to_string(megabytes) + " MB payload";
    const bool measured = Measure(runs, package, &row);
    stdfs::remove_all(stdfs::path(QuietRun::ServedRoot()) / package.substr(0, package.find('/')));
    if (!measured) return 1;
    rows.push_back(row);
  }
  bool met = true;
  std::printf("\n%-16s %10s %10s %7s %10s %12s\n", "row", "quiet (s)", "floor (s)", "ratio", "union MB", "private MB");
  for (const Row& row : rows) {
    const double ratio = row.BestInstaller() / row.BestFloor();
    const bench::MemorySample& memory = row.HighestUnion();
    met = met && ratio <= 1.3 && memory.framesKnown && memory.unionKiB <= 80 * 1024;
    std::printf("%-16s %10.2f %10.2f %7.2f %10.1f %12.1f\n", row.name.c_str(), row.BestInstaller(), row.BestFloor(),
                ratio, MB(memory.unionKiB), MB(row.HighestPrivate()));
  }
  std::printf("times: the best of the runs; memory: the highest of the runs. Goals: ratio at most 1.3, union at\n"
              "most 80 MB: %s\n", met ? "met" : "missed");
  return met ? 0 : 2;
}
