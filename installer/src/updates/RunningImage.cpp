/*
 * Opens the running program's file once per process and compares its bytes with those of another
 * file. HoldRunningImage fills g_image under g_held, RunningImage goes through it before handing
 * the handle out, and SameContent reads the handle it is given under g_reading.
 */
#include "RunningImage.h"

#include "FSUtilBase.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

namespace VeldInstaller {

namespace {

std::once_flag g_held;
HANDLE g_image = INVALID_HANDLE_VALUE;
// One reader of the held handle at a time: a read moves its file position.
std::mutex g_reading;

HANDLE OpenShared(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads up to size bytes; false on a read error.
bool ReadSome(HANDLE file, std::vector<char>& buffer, DWORD* got) {
  *got = 0;
  return ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), got, nullptr) != FALSE;
}

}  // namespace

void HoldRunningImage() {
  std::call_once(g_held, [] {
    // An exception leaving call_once would let a later call run this again. Caught here, a failure
    // is final and shows as INVALID_HANDLE_VALUE.
    try {
      g_image = OpenShared(FSUtilBase::ForFileFunctions(FSUtilBase::GetModuleFilePath()));
    } catch (const std::exception&) {
      g_image = INVALID_HANDLE_VALUE;
    }
  });
}

HANDLE RunningImage() {
  HoldRunningImage();
  return g_image;
}

bool SameContent(HANDLE held, const std::wstring& path) {
  if (held == INVALID_HANDLE_VALUE || !held) return false;
  HANDLE other = OpenShared(path);
  if (other == INVALID_HANDLE_VALUE) return false;
  std::lock_guard<std::mutex> guard(g_reading);
  LARGE_INTEGER start{};
  bool same = SetFilePointerEx(held, start, nullptr, FILE_BEGIN) != FALSE;
  std::vector<char> x(1 << 16), y(1 << 16);
  while (same) {
    DWORD a = 0, b = 0;
    if (!ReadSome(held, x, &a) || !ReadSome(other, y, &b) || a != b) {
      same = false;
    } else if (a == 0) {
      // Both files ended together. Two files of 100000 bytes take three rounds: 65536 bytes,
      // 34464, then 0, with same still true.
      break;
    } else {
      same = std::equal(x.begin(), x.begin() + a, y.begin());
    }
  }
  CloseHandle(other);
  return same;
}

}  // namespace VeldInstaller
