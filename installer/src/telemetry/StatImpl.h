// The installer's analytics front end, as far as the MSI operations report to it so far.
#pragma once

#include <string>

class StatImpl {
 public:
  static StatImpl& Instance();
  // Records a removed module for the analytics document; returns at once.
  void AppendUninstalledModule(const std::wstring& name, const std::wstring& version, const std::wstring& upgradeCode,
                               const std::wstring& productCode, const std::wstring& extra);
};
