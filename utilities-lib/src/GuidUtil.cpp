#include "GuidUtil.h"

#include <winsim/com.h>
#include <winsim/files.h>

#include <boost/random/mersenne_twister.hpp>
#include <boost/scope_exit.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdint>
#include <locale>
#include <random>
#include <sstream>

namespace {

std::wstring Upper(std::wstring text) {
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
  for (wchar_t& c : text) c = ctype.toupper(c);
  return text;
}

boost::uuids::uuid Draw() {
  try {
    boost::uuids::random_generator generator;
    return generator();
  } catch (...) {
  }
  try {
    std::random_device source;
    std::uint32_t seeds[624];
    for (auto& s : seeds) s = source();
    std::seed_seq sequence(std::begin(seeds), std::end(seeds));
    boost::random::mt19937 engine(sequence);
    boost::uuids::basic_random_generator<boost::random::mt19937> generator(engine);
    return generator();
  } catch (...) {
  }
  return boost::uuids::uuid{};
}

}  // namespace

namespace GuidUtil {

std::wstring detail::FormatGeneratedGuid(const boost::uuids::uuid& uuid, bool machineStamp,
                                         const std::wstring& stamp) {
  std::wstring text;
  try {
    std::wostringstream out;
    out << uuid;
    text = Upper(out.str());
  } catch (...) {
    text.clear();
  }
  if (text.empty() || text == L"00000000-0000-0000-0000-000000000000") text = L"10000000-0000-0000-0000-000000000000";
  if (machineStamp) {
    if (!stamp.empty() && stamp.size() <= 12) text.replace(24, stamp.size(), stamp);
    else text.replace(24, 12, L"000000000000");
  }
  return text;
}

std::wstring GenerateGuid(bool machineStamp) {
  return detail::FormatGeneratedGuid(Draw(), machineStamp, machineStamp ? GetWindowsFolderStamp() : L"");
}

std::wstring GetWindowsFolderStamp() {
  wchar_t folder[MAX_PATH] = {};
  if (GetWindowsDirectoryW(folder, MAX_PATH) == 0) return L"";
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  GetFileAttributesExW(folder, GetFileExInfoStandard, &data);
  int64_t created = static_cast<int64_t>((static_cast<uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) |
                                         data.ftCreationTime.dwLowDateTime);
  int64_t seconds = (created - 116444736000000000LL) / 10000000LL;
  int64_t low = static_cast<int32_t>(static_cast<uint32_t>(seconds & 0xFFFFFFFF));
  std::wostringstream out;
  out << std::hex << low;
  return Upper(out.str());
}

std::wstring GuidToString(GUID guid) {
  LPOLESTR text = nullptr;
  BOOST_SCOPE_EXIT_ALL(&text) { CoTaskMemFree(text); };
  if (FAILED(StringFromCLSID(guid, &text)) || !text) return L"";
  return Upper(text);
}

}  // namespace GuidUtil
