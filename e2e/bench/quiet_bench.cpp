// The "/quiet" installation against its floor, measured in one run: the installer's whole run in a
// new machine against the sum of "curl -o" of each package it installs from the same server and
// "msiexec.exe /i ... /qn" of each in another new machine; and the peak resident memory, of the
// installer's own processes and of every program of the machine while it runs.
//
//   build/bin/quiet_bench [rounds=3] [megabytes...]
//
// Without megabytes, the test packages as they are; each megabytes value gives a row whose main
// package carries that much payload (made here by wixl and signed as the test packages are).
// Prints per row the best time of each, the ratio installer / floor (to stay within 1.3) and the
// peaks (to stay within 80 MB).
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

// One number of a /proc status or smaps text ("VmHWM:", "Pss:"), in KiB; 0 when absent.
long StatusKiB(const std::string& status, const std::string& name) {
  const size_t at = status.find("\n" + name);
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 1 + name.size());
}

struct Peaks {
  long installerKiB = 0;  // the highest VmHWM of one installer process
  // The highest sum of the machine's programs' proportional set sizes at one sample: what they
  // hold together, a library's pages counted once over the processes that share them.
  long machineKiB = 0;
  std::string machineParts;  // the programs of that sample, "name N MB, ..."
};

// Samples the machine's programs: the processes started in this machine (WINSIM_ROOT is its
// root), the installer and whatever it starts, but not the host tools that drive the bench.
void Sample(const std::string& root, Peaks* peaks) {
  const std::string mark = std::string("WINSIM_ROOT=") + root;
  long sum = 0;
  std::string parts;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ_text = ProcText(entry.path() / "environ");
    bool inMachine = false;
    for (size_t at = 0; at < environ_text.size(); at = environ_text.find('\0', at) + 1) {
      if (environ_text.compare(at, mark.size() + 1, mark + '\0') == 0) inMachine = true;
      if (environ_text.find('\0', at) == std::string::npos) break;
    }
    if (!inMachine) continue;
    std::error_code linkError;
    const std::string image = stdfs::read_symlink(entry.path() / "exe", linkError).filename().string();
    if (image == "winsim" || image == "sh" || image == "bash" || image == "dash" || image == "fake-services") continue;
    const std::string status = "\n" + ProcText(entry.path() / "status");
    const long pss = StatusKiB("\n" + ProcText(entry.path() / "smaps_rollup"), "Pss:");
    sum += pss;
    const std::string args = ProcText(entry.path() / "cmdline");
    const std::string program = args.substr(0, args.find('\0'));
    parts += (parts.empty() ? "" : ", ") + program.substr(program.find_last_of("/\\") + 1) + " " +
             std::to_string(pss / 1024) + " MB";
    if (args.find("TarnPDFDesktop14.exe") != std::string::npos)
      peaks->installerKiB = std::max(peaks->installerKiB, StatusKiB(status, "VmHWM:"));
  }
  if (sum > peaks->machineKiB) {
    peaks->machineKiB = sum;
    peaks->machineParts = parts;
  }
}

// Runs a host command line to its end; with peaks, samples the programs of the machine whose
// root is given every 20 ms.
void RunMeasured(const std::string& line, double* seconds, Peaks* peaks = nullptr, const std::string& root = "") {
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
  int status = 0;
  while (waitpid(pid, &status, peaks ? WNOHANG : 0) == 0) {
    Sample(root, peaks);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *seconds = Seconds(start);
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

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


struct Row {
  std::string name;
  double installer = 1e9, floor = 1e9;
  Peaks peaks;
};

// Best of rounds for one set of packages: main served from mainPackage (below the served folder).
bool Measure(int rounds, const std::string& mainPackage, Row* row) {
  for (int round = 0; round < rounds; ++round) {
    {
      QuietRun run;
      for (const char* module : {"main", "edit", "ocr", "ocr-tess"})
        run.ServeModule(module, module == std::string("main") ? mainPackage : QuietRun::Package(QuietRun::PrefixOf(module)));
      double seconds = 0;
      RunMeasured(winsim::testing::BinDir() + "/winsim run --code '\"" + winsim::ToUtf8(QuietRun::kInstaller) +
                      "\" /quiet' >/dev/null 2>&1",
                  &seconds, &row->peaks, std::getenv("WINSIM_ROOT") ? std::getenv("WINSIM_ROOT") : "");
      if (run.ReadFile(L"C:\\Program Files\\Tarn PDF Desktop 14\\tarn.exe") == "<no file>") {
        std::fprintf(stderr, "the quiet run did not install the product:\n%s\n", run.RunLog().c_str());
        return false;
      }
      row->installer = std::min(row->installer, seconds);
    }
    {
      QuietRun run;
      const std::string folder = run.Host(L"C:\\pkgs");
      stdfs::create_directories(folder);
      double total = 0;
      for (const auto& module : kModules) {
        const std::string package = QuietRun::Package(QuietRun::PrefixOf(module));
        const std::string served = module == "main" ? mainPackage : package;
        double seconds = 0;
        RunMeasured("curl -s -k -o '" + folder + "/" + package + "' '" +
                        QuietRun::Services().Url("/" + served, "https") + "'",
                    &seconds);
        total += seconds;
        RunMeasured(winsim::testing::BinDir() + "/winsim run --code 'C:\\Windows\\System32\\msiexec.exe /i \"C:\\pkgs\\" +
                        package + "\" /qn' >/dev/null 2>&1",
                    &seconds);
        total += seconds;
      }
      row->floor = std::min(row->floor, total);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<Row> rows;
  if (argc <= 2) {
    Row row;
    row.name = "test packages";
    if (!Measure(rounds, QuietRun::Package(QuietRun::PrefixOf("main")), &row)) return 1;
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
    const bool measured = Measure(rounds, package, &row);
    stdfs::remove_all(stdfs::path(QuietRun::ServedRoot()) / package.substr(0, package.find('/')));
    if (!measured) return 1;
    rows.push_back(row);
  }
  std::printf("%-16s %12s %12s %8s %16s %16s\n", "row", "quiet (s)", "floor (s)", "ratio", "installer MB",
              "machine MB");
  for (const Row& row : rows)
    std::printf("%-16s %12.2f %12.2f %8.2f %16.1f %16.1f\n", row.name.c_str(), row.installer, row.floor,
                row.installer / row.floor, row.peaks.installerKiB / 1024.0, row.peaks.machineKiB / 1024.0);
  for (const Row& row : rows) std::printf("machine peak of %s: %s\n", row.name.c_str(), row.peaks.machineParts.c_str());
  std::printf("installer MB: the highest VmHWM of an installer process; machine MB: the highest sum of the\n"
              "machine programs' Pss at one sample. Goals: ratio at most 1.3, peaks at most 80 MB.\n");
  return 0;
}
