// Helpers of the process, sync and cmd tests: the test child program inside the machine.
#pragma once

#include "fresh_machine.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace winsim::testing {

// The build's bin folder: $WINSIM_BIN_DIR, else the folder of this test program, which the build puts there.
inline std::string ProgramsDir() {
  std::string dir = BinDir();
  if (!dir.empty()) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Puts the test program into the machine as windowsPath (C:\Tools\child.exe by default).
inline void InstallChild(const std::wstring& windowsPath = L"C:\\Tools\\child.exe") {
  auto host = HostPath(windowsPath);
  ASSERT_TRUE(host);
  std::filesystem::create_directories(std::filesystem::path(*host).parent_path());
  std::filesystem::copy_file(ProgramsDir() + "/winsim_test_child", *host, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(std::filesystem::exists(*host));
}

// The context switches of a host process so far, over all its threads: how often it woke up.
inline unsigned long long WakeUps(DWORD pid) {
  unsigned long long sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        sum += std::stoull(line.substr(line.find(':') + 1));
  }
  return sum;
}

struct Started {
  PROCESS_INFORMATION pi{};
  bool ok = false;
  DWORD error = 0;
  ~Started() {
    if (ok) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
};

inline void Start(Started& s, const std::wstring& commandLine, DWORD flags = 0, LPVOID env = nullptr,
                  LPCWSTR dir = nullptr) {
  std::wstring line = commandLine;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  s.ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, env, dir, &si, &s.pi);
  s.error = s.ok ? 0 : GetLastError();
}

// Runs a command line to its end; the exit code, or ~0u when it could not start.
inline DWORD RunToEnd(const std::wstring& commandLine, DWORD flags = 0, LPVOID env = nullptr) {
  Started s;
  Start(s, commandLine, flags, env);
  if (!s.ok) return ~0u;
  EXPECT_EQ(WaitForSingleObject(s.pi.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(s.pi.hProcess, &code));
  return code;
}

inline std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::wstring ReadWindowsFile(const std::wstring& windowsPath) {
  return FromUtf8(ReadHost(HostPath(windowsPath).value_or("")));
}

inline void WriteWindowsFile(const std::wstring& windowsPath, const std::string& bytes) {
  auto host = HostPath(windowsPath);
  ASSERT_TRUE(host);
  std::filesystem::create_directories(std::filesystem::path(*host).parent_path());
  std::ofstream(*host, std::ios::binary) << bytes;
}

inline bool WindowsPathExists(const std::wstring& windowsPath) {
  auto host = HostPath(windowsPath);
  std::error_code ec;
  return host && std::filesystem::exists(*host, ec);
}

}  // namespace winsim::testing
