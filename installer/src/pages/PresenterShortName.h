// The short name of a presenter type for logs and analytics ("Welcome" for WelcomePresenter).
#pragma once

#include <boost/core/demangle.hpp>

#include <string>
#include <typeinfo>

namespace VeldInstaller {

std::string EraseClassKeyword(const std::string& name);
std::string EraseStructKeyword(const std::string& name);
// The type name without keywords, without a leading "VeldInstaller::" and cut at "Presenter".
std::string ShortNameOfType(const std::string& typeName);

template <class P>
std::string PresenterShortName() {
  return ShortNameOfType(boost::core::demangle(typeid(P).name()));
}

}  // namespace VeldInstaller
