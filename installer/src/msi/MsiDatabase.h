// A Windows Installer package opened read-only.
#pragma once

#include <winsim/msiquery.h>

#include <string>

namespace VeldInstaller {

class MsiDatabase {
 public:
  MsiDatabase() = default;
  ~MsiDatabase();
  MsiDatabase(const MsiDatabase&) = delete;
  MsiDatabase& operator=(const MsiDatabase&) = delete;

  bool Open(const std::wstring& path);
  bool Close();
  // False without an open database; the output is set only when the row is read.
  bool GetProductVersion(std::string& version);
  bool GetUpgradeCode(std::wstring& code);
  bool HasFeature(const std::wstring& feature);

 private:
  MSIHANDLE handle_ = 0;
};

}  // namespace VeldInstaller
