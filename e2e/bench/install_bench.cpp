// The install floor: a package of about 100 MB of payload, made here by wixl, installed by
// "msiexec.exe /i ... /qn" in a new machine, against msiextract of the same package in the same
// run (the same cabinet read and the same files written, with nothing of an installation).
//
//   build/bin/install_bench [megabytes=100] [rounds=3] [idle host processes=0]
//
// Prints the best time of each and the ratio engine / msiextract (the engine must stay within 1.3,
// and within 1.5 for a package of 50 MB or less).
// With idle processes, that many host processes outside the machine sleep through the rounds: the
// engine's cost must not follow the host's process count.
#include <winsim/machine.h>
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
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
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

  double best = 1e9, bestExtract = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // msiextract of the package.
    const std::string out = dir + "/extract" + std::to_string(round);
    mkdir(out.c_str(), 0755);
    Shell("sync");
    auto begin = std::chrono::steady_clock::now();
    if (Shell("msiextract -C '" + out + "' '" + dir + "/bench.msi' >/dev/null") != 0) return 1;
    const double extractTook = Seconds(begin);
    bestExtract = std::min(bestExtract, extractTook);
    Shell("rm -rf '" + out + "'");

    // msiexec in a new machine.
    const std::string root = dir + "/machine" + std::to_string(round);
    setenv("WINSIM_ROOT", root.c_str(), 1);
    winsim::ResetMachineCaches();
    winsim::EnsureMachine();
    CreateDirectoryW(L"C:\\Bench", nullptr);
    Shell("cp '" + dir + "/bench.msi' '" + *winsim::HostPath(L"C:\\Bench\\bench.msi") + "'");
    Shell("sync");
    std::wstring line = L"msiexec.exe /i C:\\Bench\\bench.msi /qn";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    begin = std::chrono::steady_clock::now();
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    const double took = Seconds(begin);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (code != 0) {
      std::fprintf(stderr, "msiexec ended with %lu\n", static_cast<unsigned long>(code));
      return 1;
    }
    best = std::min(best, took);
    std::printf("round %d: msiextract %.3f s, msiexec %.3f s\n", round + 1, extractTook, took);
    Shell("rm -rf '" + root + "'");
  }
  // A small package leaves the engine's fixed costs a larger share: its bound is wider.
  const double bound = megabytes <= 50 ? 1.5 : 1.3;
  std::printf("msiextract %.3f s, msiexec /i /qn %.3f s, ratio %.2f (at most %.2f)\n", bestExtract, best,
              best / bestExtract, bound);
  Shell("rm -rf '" + dir + "'");
  return best / bestExtract <= bound ? 0 : 2;
}
