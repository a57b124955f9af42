// How a running product application describes one of its instances: the record its COM object
// answers, as the text of a wide XML archive whose single object is "res".
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/serialization/nvp.hpp>

#include <cstdint>
#include <string>

namespace VeldInstaller {

struct AppMdiData {
  int32_t AppID = -1;
  int32_t SessionID = -1;
  int32_t ProcessID = 0;
  int32_t ThreadID = 0;
  int32_t ActiveWindow = 0;
  boost::posix_time::ptime StartTime;  // not-a-date-time until loaded
  std::wstring UserName;
  int Hibernated = 0;

  template <class Archive>
  void serialize(Archive& ar, unsigned int /*version*/) {
    using boost::serialization::make_nvp;
    ar& make_nvp("AppID", AppID);
    ar& make_nvp("SessionID", SessionID);
    ar& make_nvp("ProcessID", ProcessID);
    ar& make_nvp("ThreadID", ThreadID);
    ar& make_nvp("ActiveWindow", ActiveWindow);
    ar& make_nvp("StartTime", StartTime);
    ar& make_nvp("UserName", UserName);
    ar& make_nvp("Hibernated", Hibernated);
  }
};

// Loads the application's answer; throws the archive's exception when the text is not a valid
// archive of the record.
AppMdiData ParseAppMdiData(const std::wstring& text);

}  // namespace VeldInstaller
