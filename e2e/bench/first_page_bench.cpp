// The interactive installer's first page in new machines, headless, against its floors:
// - the time from its start to its first page painted (the welcome page shown in the visible main
//   window and laid out as it stands, which is what a paint draws). The installer runs as a
//   user's would: at its default log level, its update service answering that there is no newer
//   version, the geo-IP service locating it;
// - the same with every answer of the services 200 ms and 1 s late, as a remote service's round
//   trip would make them: the only request the start-up waits for before the window is the
//   update check, so the page may come that much later, once;
// - the floors, started the same way (CreateProcessW in the machine): a program of ours that only
//   reads its appended UI files; an empty program linked with the installer's shared libraries;
//   and a plain program that lays out the same first page from the same files with the page
//   kit's libraries and nothing else (e2e/bench/first_page_floor.cpp). The installer must stay
//   within 1.5 times the last;
// - the CPU time the installer takes while it waits on its first page for 10 seconds (within 1 %
//   of the wall time: no busy loop, no polling timer).
//
//   build/bin/first_page_bench [rounds=3] [runs=3]
//
// Each run takes the best of its rounds for every row; the exit status is 0 when every goal was
// met in every run.
#include <quiet_run.h>

#include <winsim/strings.h>
#include <winsim/ui_automation.h>
#include <winsim/windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace stdfs = std::filesystem;
using e2e::QuietRun;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRatioGoal = 1.5;
constexpr int kLatencies[] = {0, 200, 1000};  // ms added to every answer of the services
// The round trips the start-up waits for before its window: the update check's one request.
constexpr int kOrderedRoundTrips = 1;

const wchar_t kReader[] = L"C:\\Setup\\ui_resource_reader.exe";
const wchar_t kLinkedEmpty[] = L"C:\\Setup\\linked_empty.exe";
const wchar_t kPageFloor[] = L"C:\\Setup\\floor\\first_page_floor.exe";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

PROCESS_INFORMATION Start(const std::wstring& program) {
  std::wstring line = L"\"" + program + L"\"";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "cannot start %s\n", winsim::ToUtf8(program).c_str());
    std::exit(1);
  }
  return pi;
}

void End(PROCESS_INFORMATION& pi) {
  if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// A floor program from its start to its end; it must end with 0.
double TimeFloor(const std::wstring& program) {
  const auto start = Clock::now();
  PROCESS_INFORMATION pi = Start(program);
  WaitForSingleObject(pi.hProcess, 30000);
  const double seconds = Seconds(start);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  End(pi);
  if (code != 0) {
    std::fprintf(stderr, "%s ended with %lu\n", winsim::ToUtf8(program).c_str(), static_cast<unsigned long>(code));
    std::exit(1);
  }
  return seconds;
}

// The welcome page is shown in the main window, which is visible.
bool FirstPageShown(int pid) {
  try {
    nlohmann::json windows = winsim::ui::Request(pid, {{"cmd", "windows"}}, std::chrono::seconds(2));
    for (const auto& w : windows.value("windows", nlohmann::json::array())) {
      if (w.value("page", "") != "app://base/ui/main.htm" || !w.value("visible", false) || !w.value("laidOut", false))
        continue;
      nlohmann::json frame = winsim::ui::Request(
          pid, {{"cmd", "select"}, {"selector", "frame[src='welcome.htm']"}, {"hwnd", w.value("hwnd", 0ull)}},
          std::chrono::seconds(2));
      for (const auto& e : frame.value("elements", nlohmann::json::array()))
        if (e.value("visible", false)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// User and system CPU time of a host process, in seconds.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

// A new machine as a user's: the update service knows no newer installer, the log level is the
// default one, and the floors are in place.
std::unique_ptr<QuietRun> NewMachine() {
  auto run = std::make_unique<QuietRun>(QuietRun::AnsweringUpdateService());
  HKEY product = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", 0, KEY_SET_VALUE, &product) == ERROR_SUCCESS) {
    RegDeleteValueW(product, L"installer_log_level");
    RegCloseKey(product);
  }
  stdfs::copy_file(UI_RESOURCE_READER, run->Host(kReader));
  stdfs::copy_file(LINKED_EMPTY, run->Host(kLinkedEmpty));
  const stdfs::path floor = stdfs::path(run->Host(kPageFloor)).parent_path();
  stdfs::create_directories(floor);
  stdfs::copy_file(FIRST_PAGE_FLOOR, run->Host(kPageFloor));
  stdfs::copy(UI_SOURCE_DIR, floor / "ui", stdfs::copy_options::recursive);
  return run;
}

struct FirstPage {
  double seconds = 0;
  double cpuSeconds = 0;  // the installer's, up to its first page
  int pid = 0;
  PROCESS_INFORMATION process{};
};

// Starts the installer and waits for its first page; the process is left running.
FirstPage StartToFirstPage(const QuietRun& run) {
  FirstPage page;
  const auto start = Clock::now();
  page.process = Start(QuietRun::kInstaller);
  page.pid = static_cast<int>(page.process.dwProcessId);
  while (!FirstPageShown(page.pid)) {
    if (Seconds(start) > 60) {
      std::fprintf(stderr, "no first page within 60 s\n%s\n", run.RunLog().c_str());
      End(page.process);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  page.seconds = Seconds(start);
  page.cpuSeconds = CpuSeconds(page.pid);
  return page;
}

struct Best {
  double bare = 1e9, linked = 1e9, floor = 1e9;
  double page[std::size(kLatencies)] = {1e9, 1e9, 1e9};
  double cpu[std::size(kLatencies)] = {0, 0, 0};
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::printf("first page, best of %d rounds, %d runs; 1-minute load before: %s\n", rounds, runs, LoadAverage().c_str());
  std::printf("floors, each started by CreateProcessW in a new machine as the installer is:\n");
  std::printf("  reader: %s (winsim, reads its appended UI files)\n", winsim::ToUtf8(kReader).c_str());
  std::printf("  linked empty: %s (main() { return 0; }, the installer's shared libraries)\n",
              winsim::ToUtf8(kLinkedEmpty).c_str());
  std::printf("  page floor: %s (litehtml, cairo, pango, librsvg, fontconfig: main.htm and welcome.htm laid out "
              "from the files of resources/ui)\n",
              winsim::ToUtf8(kPageFloor).c_str());
  bool met = true;
  double idleShare = -1;
  for (int r = 1; r <= runs; ++r) {
    const std::string load = LoadAverage();
    Best best;
    for (int round = 0; round < rounds; ++round) {
      for (size_t l = 0; l < std::size(kLatencies); ++l) {
        std::unique_ptr<QuietRun> run = NewMachine();
        if (l == 0) {
          // The floors in the same machine, just before the installer.
          best.bare = std::min(best.bare, TimeFloor(kReader));
          best.linked = std::min(best.linked, TimeFloor(kLinkedEmpty));
          best.floor = std::min(best.floor, TimeFloor(kPageFloor));
        }
        QuietRun::Services().SetAnswerDelay(kLatencies[l]);
        FirstPage page = StartToFirstPage(*run);
        if (page.seconds < best.page[l]) {
          best.page[l] = page.seconds;
          best.cpu[l] = page.cpuSeconds;
        }
        if (idleShare < 0 && l == 0) {
          // Idle on its first page: what it does in 10 s without a user.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          const double before = CpuSeconds(page.pid);
          const auto idleStart = Clock::now();
          std::this_thread::sleep_for(std::chrono::seconds(10));
          idleShare = (CpuSeconds(page.pid) - before) / Seconds(idleStart);
        }
        End(page.process);
        QuietRun::Services().SetAnswerDelay(0);
      }
    }
    std::printf("run %d (load %s):\n", r, load.c_str());
    std::printf("  floors: reader %.3f s, linked empty %.3f s, page floor %.3f s\n", best.bare, best.linked, best.floor);
    const double ratio = best.page[0] / best.floor;
    std::printf("  first page: %.3f s (CPU %.3f s); %.2f x the page floor (at most %.1f), %.2f x the linked empty\n",
                best.page[0], best.cpu[0], ratio, kRatioGoal, best.page[0] / best.linked);
    met = met && ratio <= kRatioGoal;
    for (size_t l = 1; l < std::size(kLatencies); ++l) {
      const double bound = best.page[0] + kOrderedRoundTrips * kLatencies[l] / 1000.0;
      std::printf("  answers %d ms late: first page %.3f s (CPU %.3f s), %+.3f s (at most %.3f s: %d round trip)\n",
                  kLatencies[l], best.page[l], best.cpu[l], best.page[l] - best.page[0], bound, kOrderedRoundTrips);
      met = met && best.page[l] <= bound;
    }
  }
  std::printf("CPU idle on the first page for 10 s: %.2f %% of wall time (at most 1 %%)\n", idleShare * 100);
  met = met && idleShare <= 0.01;
  std::printf("%s\n", met ? "every goal met" : "a goal was missed");
  return met ? 0 : 1;
}
