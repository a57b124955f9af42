// Type information as a table that crosses between processes: the server reads its object's
// real ITypeInfo into one, the client's proxy answers from a copy.
#pragma once

#include "winsim/typeinfo.h"

#include <nlohmann/json.hpp>

namespace winsim::detail {

// Everything a client reads of the type information and of the types it implements.
nlohmann::json ReadTypeTable(ITypeInfo* info);
// An ITypeInfo that answers from the table; null for a table that is not one.
ITypeInfo* TypeInfoFromTable(const nlohmann::json& table);

}  // namespace winsim::detail
