// Scans the download folder once in the background and keeps the signed packages of the
// newest cached release, one per module.
#pragma once

#include "FileVersion.h"
#include "IPackageFinder.h"

#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <map>
#include <string>


namespace VeldInstaller {

class PackageFinderImpl : public IPackageFinder {
 public:
  static PackageFinderImpl& Instance();

  void ProcessingMSIs() override;
  bool Wait() override;
  std::wstring GetPackagePath(const std::wstring& moduleName) override;
  std::wstring GetMaxVersion() override;
  void Reset() override;
  // The end of the run: a scan under way stops before its next file and is joined, and none
  // starts again; what it found so far stays.
  void Stop();

 private:
  PackageFinderImpl() = default;
  void FindMSIs();
  Config::FileVersion FindMaxVersion();
  void AddPackage(const std::wstring& path);

  std::map<std::wstring, std::wstring> packages_;
  boost::thread scanThread_;
  std::atomic<bool> stopped_{false};
  Config::FileVersion newestVersion_;
  boost::recursive_mutex lock_;
};

}  // namespace VeldInstaller
