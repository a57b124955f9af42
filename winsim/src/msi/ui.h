// The UI and log of one installation: every message goes to the log (by the log mode) and to the
// external handler (by its filter), on the installing thread.
#pragma once

#include "winsim/msi.h"

#include <fstream>
#include <map>
#include <string>

namespace winsim::msi {

class Messenger {
 public:
  Messenger();  // takes the process's UI and log settings as they are now
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Sends one message; the handler's answer, 0 when nobody handled it.
  int Send(UINT type, const std::wstring& text);
  // Whether a message of this type reaches the log or a handler: Send of one that does not
  // answers 0 and does nothing.
  bool Wants(UINT type) const;
  // The engine's own lines, logged in verbose mode only.
  void Verbose(const std::wstring& text);
  void PropertyDump(const std::map<std::wstring, std::wstring>& properties);
  void End(UINT result);
  bool HasHandler() const;

 private:
  void Line(const std::wstring& text);
  std::ofstream log_;
  DWORD logMode_ = 0;
  bool flush_ = false;
};

std::wstring TimeOfDay();  // hh:mm:ss, local

}  // namespace winsim::msi
