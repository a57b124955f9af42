// The Windows version the program runs on, read once and mapped to an ordered identifier.
#pragma once

#include <memory>
#include <string>

namespace WinCommon {

class OSVersion {
 public:
  // Callers compare with < and >=: the values must stay as they are.
  enum Id : int32_t {
    OSUnknown = 0,
    OSWinXP = 1,
    OSWinVista = 2,
    OSWinServer2008 = 3,
    OSWinServer2008R2 = 4,
    OSWin7 = 5,
    OSWin8 = 6,
    OSWinServer2012 = 7,
    OSWinServer2012R2 = 8,
    OSWin81 = 9,
    OSWin10 = 10,
    OSWinServer2016 = 11,
    OSWinNext = 12,
  };

  OSVersion();
  ~OSVersion();
  OSVersion(const OSVersion&) = delete;
  OSVersion& operator=(const OSVersion&) = delete;

  int GetId() const;
  std::wstring GetName() const;
  std::wstring GetVersionText() const;
  std::wstring GetDisplayName() const;
  // True when this 32-bit process runs on 64-bit Windows; asks the system on every call.
  bool Is64Bit() const;

  static OSVersion& Instance();

 private:
  struct Data;
  Data* data_;
};

}  // namespace WinCommon

// A longer English description with the edition, for the telemetry's system information.
std::wstring GetOSDisplayName();
