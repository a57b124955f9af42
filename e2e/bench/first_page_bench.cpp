// Two figures of the interactive installer in a new machine, headless:
// - the time from its start to its first page painted (the welcome page shown in the visible main
//   window and laid out as it stands, which is what a paint draws), against the start of a
//   program of ours that only reads its appended UI files (the installer must stay within 3
//   times that). The installer runs as a user's would: at its default log level, its update
//   service answering that there is no newer version;
// - the CPU time it takes while it waits on its first page for 10 seconds (within 1 % of the wall
//   time: no busy loop, no polling timer).
//
//   build/bin/first_page_bench [rounds=5]
#include <Request_CheckForUpdates.h>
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

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

PROCESS_INFORMATION Start(const std::wstring& program, const std::wstring& arguments = L"") {
  std::wstring line = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  double bare = 1e9, linked = 1e9, firstPage = 1e9, idleShare = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string https = "127.0.0.1:" + std::to_string(QuietRun::Services().Ports().https);
    QuietRun run(nlohmann::json{{"network", {{"hosts", {{e2e::HostOfUrl(GetUpdateServiceUrl(false)), https}}}}}});
    HKEY product = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tarn PDF Desktop 14", 0, KEY_SET_VALUE, &product) == ERROR_SUCCESS) {
      RegDeleteValueW(product, L"installer_log_level");
      RegCloseKey(product);
    }
    const std::wstring reader = L"C:\\Setup\\ui_resource_reader.exe";
    stdfs::copy_file(UI_RESOURCE_READER, run.Host(reader));

    auto start = Clock::now();
    PROCESS_INFORMATION floor = Start(reader);
    WaitForSingleObject(floor.hProcess, 30000);
    bare = std::min(bare, Seconds(start));
    DWORD code = 1;
    GetExitCodeProcess(floor.hProcess, &code);
    End(floor);
    if (code != 0) {
      std::fprintf(stderr, "the reader found no UI files\n");
      return 1;
    }

    const std::wstring empty = L"C:\\Setup\\linked_empty.exe";
    stdfs::copy_file(LINKED_EMPTY, run.Host(empty));
    start = Clock::now();
    PROCESS_INFORMATION loaded = Start(empty);
    WaitForSingleObject(loaded.hProcess, 30000);
    linked = std::min(linked, Seconds(start));
    End(loaded);

    start = Clock::now();
    PROCESS_INFORMATION installer = Start(QuietRun::kInstaller);
    const int pid = static_cast<int>(installer.dwProcessId);
    while (!FirstPageShown(pid)) {
      if (Seconds(start) > 60) {
        std::fprintf(stderr, "no first page within 60 s\n%s\n", run.RunLog().c_str());
        End(installer);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    firstPage = std::min(firstPage, Seconds(start));

    if (round == 0) {
      // Idle on its first page: what it does in 10 s without a user.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double before = CpuSeconds(pid);
      const auto idleStart = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(10));
      idleShare = (CpuSeconds(pid) - before) / Seconds(idleStart);
    }
    End(installer);
  }
  std::printf("bare process reading its UI files: %.3f s\n", bare);
  std::printf("installer start to first page painted: %.3f s\n", firstPage);
  std::printf("empty program linked with the installer's libraries: %.3f s\n", linked);
  std::printf("ratio to the bare reader: %.2f\n", firstPage / bare);
  std::printf("ratio to the linked empty program: %.2f (at most 1.5)\n", firstPage / linked);
  std::printf("CPU idle on the first page for 10 s: %.2f %% of wall time (at most 1 %%)\n", idleShare * 100);
  return 0;
}
