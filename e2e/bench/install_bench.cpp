// The install floor: a package of about 100 MB of payload, made here by wixl, installed by
// "msiexec.exe /i ... /qn" in a new machine, against msiextract of the same package in the same
// run (the same cabinet read and the same files written, with nothing of an installation). Both
// are started the same way: by CreateProcessW in the machine, waited for to their end.
//
//   build/bin/install_bench [megabytes=100] [runs=3] [idle host processes=0]
//
// Prints the load before each run, both times and their ratio, then the best time of each and
// their ratio engine / msiextract (the engine must stay within 1.3, and within 1.5 for a package
// of 50 MB or less; the exit status is 2 when it does not).
// With idle processes, that many host processes outside the machine sleep through the runs: the
// engine's cost must not follow the host's process count.
#include "proc_sampler.h"

#include <winsim/machine.h>
#include <winsim/strings.h>
#include <winsim/windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// The host path of a program on the PATH; "" when there is none.
std::string FindProgram(const std::string& name) {
  std::string found;
  if (FILE* pipe = popen(("command -v " + name).c_str(), "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, pipe)) found = line;
    pclose(pipe);
  }
  while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
  return found;
}

// Starts a command line of the machine and waits for its end: its exit code and its seconds.
DWORD StartAndWait(std::wstring line, double* seconds) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  const auto begin = std::chrono::steady_clock::now();
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return GetLastError();
  WaitForSingleObject(pi.hProcess, INFINITE);
  *seconds = Seconds(begin);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

// Host processes that do nothing, outside any machine, ended when the bench ends.
struct IdleProcesses {
  std::vector<pid_t> pids;
  explicit IdleProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        unsetenv("WINSIM_ROOT");
        execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~IdleProcesses() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

// Payload as programs have it: half text that compresses well, half bytes that do not.
void WritePayload(const std::string& dir, size_t megabytes) {
  const size_t files = 4;
  uint32_t state = 12345;
  for (size_t f = 0; f < files; ++f) {
    std::ofstream out(dir + "/file" + std::to_string(f) + ".bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t mb = 0; mb < megabytes / files; ++mb) {
      for (size_t i = 0; i < block.size(); ++i) {
        if (f % 2 == 0) {
          block[i] = "installer payload line of text\n"[i % 31];
        } else {
          state = state * 1664525u + 1013904223u;
          block[i] = static_cast<char>(state >> 24);
        }
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
}

void WriteSource(const std::string& path) {
  std::ofstream out(path);
  out << R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{5E7A1C00-0000-4000-8000-00000000BE00}" UpgradeCode="{5E7A1C00-0000-4000-8000-00000000BE01}"
           Name="Install Bench" Version="1.0.0" Manufacturer="Bench" Language="1033">
    <Package InstallScope="perMachine" InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="Install Bench">
          <Component Id="Payload" Guid="{5E7A1C00-0000-4000-8000-00000000BE02}">
            <File Id="F0" Name="file0.bin" Source="payload/file0.bin" KeyPath="yes"/>
            <File Id="F1" Name="file1.bin" Source="payload/file1.bin"/>
            <File Id="F2" Name="file2.bin" Source="payload/file2.bin"/>
            <File Id="F3" Name="file3.bin" Source="payload/file3.bin"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
)";
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 0;
  IdleProcesses sleepers(idle);
  if (idle > 0) std::printf("%zu idle host processes outside the machine\n", sleepers.pids.size());

  char scratch[] = "/tmp/install-bench-XXXXXX";
  if (!mkdtemp(scratch)) return 1;
  const std::string dir = scratch;
  mkdir((dir + "/payload").c_str(), 0755);
  WritePayload(dir + "/payload", megabytes);
  WriteSource(dir + "/bench.wxs");
  std::printf("building a package of %zu MB of payload with wixl...\n", megabytes);
  if (Shell("cd '" + dir + "' && wixl -a x86 -o bench.msi bench.wxs") != 0) return 1;
  struct stat st;
  stat((dir + "/bench.msi").c_str(), &st);
  std::printf("package: %.1f MB\n", static_cast<double>(st.st_size) / (1 << 20));

  const std::string msiextract = FindProgram("msiextract");
  if (msiextract.empty()) {
    std::fprintf(stderr, "no msiextract on this host\n");
    return 1;
  }
  double best = 1e9, bestExtract = 1e9;
  for (int run = 0; run < runs; ++run) {
    const double load = bench::LoadAverage();
    const std::string root = dir + "/machine" + std::to_string(run);
    setenv("WINSIM_ROOT", root.c_str(), 1);
    winsim::ResetMachineCaches();
    winsim::EnsureMachine();

    // msiextract of the package, a host program started in the machine like the engine.
    const std::string out = dir + "/extract" + std::to_string(run);
    mkdir(out.c_str(), 0755);
    Shell("sync");
    const std::wstring extractLine = winsim::WindowsPathOfHost(msiextract) + L". -C " + winsim::FromUtf8(out) + L" " +
                                     winsim::FromUtf8(dir + "/bench.msi");
    double extractTook = 0;
    DWORD code = StartAndWait(extractLine, &extractTook);
    if (code != 0) {
      std::fprintf(stderr, "msiextract ended with %lu\n", static_cast<unsigned long>(code));
      return 1;
    }
    bestExtract = std::min(bestExtract, extractTook);
    Shell("rm -rf '" + out + "'");

    // msiexec in the new machine.
    CreateDirectoryW(L"C:\\Bench", nullptr);
    Shell("cp '" + dir + "/bench.msi' '" + *winsim::HostPath(L"C:\\Bench\\bench.msi") + "'");
    Shell("sync");
    const std::wstring engineLine = L"C:\\Windows\\System32\\msiexec.exe /i C:\\Bench\\bench.msi /qn";
    if (run == 0)
      std::printf("floor:  %s\nengine: %s\n", winsim::ToUtf8(extractLine).c_str(), winsim::ToUtf8(engineLine).c_str());
    double took = 0;
    code = StartAndWait(engineLine, &took);
    if (code != 0) {
      std::fprintf(stderr, "msiexec ended with %lu\n", static_cast<unsigned long>(code));
      return 1;
    }
    best = std::min(best, took);
    std::printf("run %d (load %.2f): msiextract %.3f s, msiexec %.3f s, ratio %.2f\n", run + 1, load, extractTook, took,
                took / extractTook);
    std::fflush(stdout);
    Shell("rm -rf '" + root + "'");
  }
  // A small package leaves the engine's fixed costs a larger share: its bound is wider.
  const double bound = megabytes <= 50 ? 1.5 : 1.3;
  std::printf("best of %d: msiextract %.3f s, msiexec /i /qn %.3f s, ratio %.2f (at most %.2f)\n", runs, bestExtract,
              best, best / bestExtract, bound);
  Shell("rm -rf '" + dir + "'");
  return best / bestExtract <= bound ? 0 : 2;
}
