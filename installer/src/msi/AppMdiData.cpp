/*
 * Loads an AppMdiData record from wide XML text; the time_serialize include is what lets the
 * archive read the record's ptime member.
 */
#include "AppMdiData.h"

#include <boost/archive/xml_wiarchive.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/string.hpp>

#include <sstream>

namespace VeldInstaller {

AppMdiData ParseAppMdiData(const std::wstring& text) {
  AppMdiData data;
  std::wistringstream in(text);
  boost::archive::xml_wiarchive archive(in);
  archive >> boost::serialization::make_nvp("res", data);
  return data;
}

}  // namespace VeldInstaller
