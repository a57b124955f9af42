#include "PresenterShortName.h"

#include <boost/algorithm/string/erase.hpp>

namespace VeldInstaller {

std::string EraseClassKeyword(const std::string& name) { return boost::algorithm::erase_all_copy(name, "class "); }

std::string EraseStructKeyword(const std::string& name) { return boost::algorithm::erase_all_copy(name, "struct "); }

std::string ShortNameOfType(const std::string& typeName) {
  static const std::string prefix = "VeldInstaller::";
  std::string name = EraseStructKeyword(EraseClassKeyword(typeName));
  if (name.find(prefix) != std::string::npos) name.erase(0, prefix.size());
  const size_t cut = name.find("Presenter");
  if (cut != std::string::npos) name.erase(cut);
  return name;
}

}  // namespace VeldInstaller
