#include "ErrorTextCollector.h"

#include <mutex>

namespace VeldInstaller {

ErrorTextCollector& ErrorTextCollector::Instance() {
  static ErrorTextCollector collector;
  return collector;
}

void ErrorTextCollector::Append(const std::wstring& text) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  text_ << text << L"<br>";
}

std::wstring ErrorTextCollector::GetText() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return text_.str();
}

}  // namespace VeldInstaller
