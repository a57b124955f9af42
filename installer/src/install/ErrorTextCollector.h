// The silent run's journal: entries from any thread, each followed by "<br>", read as one text.
#pragma once

#include <shared_mutex>
#include <sstream>
#include <string>

namespace VeldInstaller {

class ErrorTextCollector {
 public:
  static ErrorTextCollector& Instance();

  void Append(const std::wstring& text);
  std::wstring GetText() const;

 private:
  ErrorTextCollector() = default;

  mutable std::shared_mutex lock_;
  std::wostringstream text_;
};

}  // namespace VeldInstaller
