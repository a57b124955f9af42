#include "fresh_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "winsim/filesystem.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "com/local_server.h"
#include "internal/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

namespace winsim::testing {

namespace {
std::atomic<int> g_counter{0};

std::string TestRootBase() {
  const char* base = std::getenv("WINSIM_TEST_ROOT");
  return base && *base ? base : (std::filesystem::temp_directory_path() / "winsim-tests").string();
}

std::string Sanitize(std::string s) {
  for (auto& c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return s;
}
}  // namespace

FreshMachine::FreshMachine(const nlohmann::json& facts) {
  const std::string dir = TestRootBase();
  std::string name = "machine";
  if (auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    name = Sanitize(std::string(info->test_suite_name()) + "." + info->name());
  root_ = dir + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  std::error_code ec;
  cwd_ = std::filesystem::current_path(ec).string();
  std::filesystem::remove_all(root_, ec);
  std::filesystem::create_directories(root_);
  if (const char* prev = std::getenv("WINSIM_ROOT")) previous_ = prev;
  setenv("WINSIM_ROOT", root_.c_str(), 1);
  ResetMachineCaches();
  if (!facts.empty()) WriteMachineFacts(facts);
  EnsureMachine();
}

FreshMachine::~FreshMachine() {
  // The machine's COM endpoints lie outside it, in a short folder of their own (a socket's path
  // is short); it goes with the machine.
  const bool keep = std::getenv("WINSIM_KEEP_TEST_MACHINES") != nullptr;
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(winsim::detail::ClassEndpointPath(CLSID{})).parent_path(), ec);
  }
  // A test that made a folder of the machine current leaves no later test in a removed folder.
  if (!cwd_.empty()) {
    std::error_code ec;
    std::filesystem::current_path(cwd_, ec);
  }
  ResetMachineCaches();
  if (previous_.empty())
    unsetenv("WINSIM_ROOT");
  else
    setenv("WINSIM_ROOT", previous_.c_str(), 1);
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::string FreshMachine::Host(const std::wstring& windowsPath) const { return HostPath(windowsPath).value_or(""); }

void MakeHostFolder(const std::string& hostPath) {
  std::error_code ec;
  std::filesystem::create_directories(hostPath, ec);
}

const std::string& ProcessScratchFolder(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::string> folders;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = folders.find(name);
  if (it != folders.end()) return it->second;
  const std::string folder = TestRootBase() + "/" + Sanitize(name) + "-" + std::to_string(getpid());
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (folders.empty()) {
    std::atexit([] {
      std::lock_guard<std::mutex> atExit(mutex);
      for (const auto& f : folders) {
        std::error_code ignored;
        std::filesystem::remove_all(f.second, ignored);
      }
    });
  }
  return folders.emplace(name, folder).first->second;
}

std::string BinDir() { return detail::ToolsBinDir(); }

bool GiveToOtherHostUser(const std::string& hostPath, bool toSelf) {
  if (geteuid() != 0) return false;
  return toSelf ? chown(hostPath.c_str(), geteuid(), getegid()) == 0 : chown(hostPath.c_str(), 65534, 65534) == 0;
}

void PlantLink(const std::wstring& windowsPath, const std::string& hostTarget) {
  const auto host = HostPath(windowsPath);
  if (!host) throw std::invalid_argument("no host path for " + ToUtf8(windowsPath));
  const std::filesystem::path link(*host);
  std::filesystem::create_directories(link.parent_path());
  std::error_code ec;
  std::filesystem::remove_all(link, ec);
  std::filesystem::create_symlink(hostTarget, link);
}

void CopyIntoMachine(const std::string& hostSource, const std::wstring& windowsPath) {
  filesystem::copy_file(WindowsPathOfHost(hostSource), windowsPath);
}

std::optional<unsigned> HostFileMode(const std::wstring& windowsPath) {
  struct stat st {};
  const auto host = HostPath(windowsPath);
  if (!host || stat(host->c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool MakePipe(const std::string& hostPath) { return mkfifo(hostPath.c_str(), 0666) == 0; }

int OpenPipeWriter(const std::string& hostPath) {
  // Reading and writing: the open waits for nobody, and a reader sees a writer.
  return open(hostPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

void CloseHostDescriptor(int descriptor) {
  if (descriptor >= 0) close(descriptor);
}

HostFileSizeLimit::HostFileSizeLimit(unsigned long long bytes) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  previousSoft_ = limit.rlim_cur;
  previousHandler_ = signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = bytes;
  ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  if (!ok_) signal(SIGXFSZ, previousHandler_);
}

HostFileSizeLimit::~HostFileSizeLimit() {
  if (!ok_) return;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = previousSoft_;
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, previousHandler_);
}

bool MakeFullDevice(const std::string& hostPath) {
  return mknod(hostPath.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
}

}  // namespace winsim::testing
