// The installer's analytics front end, as far as the MSI operations and the options report to
// it so far.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class StatImpl {
 public:
  static StatImpl& Instance();
  // True while the analytics service runs.
  static bool IsRunning();

  // Records a removed module for the analytics document; returns at once.
  void AppendUninstalledModule(const std::wstring& name, const std::wstring& version, const std::wstring& upgradeCode,
                               const std::wstring& productCode, const std::wstring& extra);

  // The installation id that the analytics documents carry; empty while there is none.
  std::wstring GetInstallationId();
  // Drops the option items collected so far.
  void ResetOptions();
  // kind: 0 application flag, 1 selected feature, 2 MSI property; queued for the next document.
  void AddOptionItemInfo(int32_t kind, const std::string& name, const std::string& value);

  struct OptionItem {
    int32_t kind;
    std::string name;
    std::string value;
  };
  // The option items queued for the next document.
  std::vector<OptionItem> GetOptionItems();

 private:
  std::mutex lock_;
  std::vector<OptionItem> optionItems_;
};
