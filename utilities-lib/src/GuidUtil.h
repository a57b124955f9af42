// GUID texts: new random ones, optionally stamped with the machine's Windows install time.
#pragma once

#include <winsim/base.h>

#include <boost/uuid/uuid.hpp>

#include <string>

namespace GuidUtil {

std::wstring GenerateGuid(bool machineStamp);
std::wstring GetWindowsFolderStamp();
std::wstring GuidToString(GUID guid);

namespace detail {
// The text of a drawn UUID, with the nil fallback and the stamp applied.
std::wstring FormatGeneratedGuid(const boost::uuids::uuid& uuid, bool machineStamp, const std::wstring& stamp);
}  // namespace detail

}  // namespace GuidUtil
