// Real processes of a machine of their own under the names and in the folders that decide what
// the installer finds and ends: a host program copied into place and started there; every one
// still running is ended with the fixture.
#pragma once

#include "fresh_machine.h"

#include <winsim/filesystem.h>
#include <winsim/machine.h>
#include <winsim/windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace installer_test {

inline const std::wstring kProduct = L"C:\\Program Files\\Tarn PDF Desktop 14\\";

class ProductProcesses {
 protected:
  ~ProductProcesses() {
    for (auto& pi : started_) {
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 5000);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }

  DWORD Launch(const std::wstring& program, const char* source, const std::wstring& arguments) {
    namespace fs = winsim::filesystem;
    const fs::path target(program);
    fs::create_directories(target.parent_path());
    if (!fs::exists(target)) fs::copy_file(fs::path(winsim::WindowsPathOfHost(source)), target);
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    started_.push_back(pi);
    return pi.dwProcessId;
  }
  // A process that only sleeps, under the given name.
  DWORD Start(const std::wstring& program) {
    return Launch(program, (winsim::testing::BinDir() + "/winsim_test_child").c_str(), L"sleep 60000");
  }
  // The fixture application in the product folder, once it has noted that it runs (and so
  // serves its object).
  DWORD StartApp(const std::wstring& name, const std::wstring& switches) {
    const size_t before = Lines("running");
    const DWORD pid = Launch(kProduct + name, TARN_APP_EXE, L"--stay " + switches);
    for (int i = 0; i < 200 && Lines("running") == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pid;
  }

  // What the application was asked, one line each.
  std::string Requests() const {
    winsim::filesystem::ifstream in(winsim::filesystem::path(kProduct + L"requests.txt"), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  size_t Lines(const std::string& start) const {
    std::istringstream in(Requests());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.rfind(start, 0) == 0;
    return count;
  }
  void ForgetRequests() { winsim::filesystem::remove(winsim::filesystem::path(kProduct + L"requests.txt")); }

  bool Alive(DWORD pid) const {
    for (const auto& pi : started_)
      if (pi.dwProcessId == pid) return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT;
    return false;
  }
  // A termination completes after TerminateProcess returns; a loaded machine reaps it late.
  bool Ends(DWORD pid) const {
    for (const auto& pi : started_)
      if (pi.dwProcessId == pid) return WaitForSingleObject(pi.hProcess, 10000) == WAIT_OBJECT_0;
    return true;
  }

  winsim::testing::FreshMachine machine_;
  std::vector<PROCESS_INFORMATION> started_;
};

}  // namespace installer_test
