// The VS_VERSIONINFO block of a program's version resource, as rc writes it: the header with
// the key "VS_VERSION_INFO" and the fixed part, without string or variable tables.
#pragma once

#include "winsim/winver.h"

#include <optional>
#include <string>

namespace winsim::detail {

// "a.b.c.d", each part 0..65535; nullopt for anything else.
std::optional<VS_FIXEDFILEINFO> FixedInfoOfVersionText(const std::string& text);
std::string BuildVersionInfoBlock(const VS_FIXEDFILEINFO& fixed);
// Where the fixed part lies in a block, or nullptr when the block is not one.
const VS_FIXEDFILEINFO* FixedInfoOfBlock(const void* block, size_t size);

}  // namespace winsim::detail
