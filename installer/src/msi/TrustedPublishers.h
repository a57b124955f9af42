// The signer subjects that the signature check accepts: the build's own entries, and those
// that the update service adds while the process runs. The installer never removes entries.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace VeldInstaller {

class TrustedPublishersList {
 public:
  TrustedPublishersList();
  TrustedPublishersList(const TrustedPublishersList&) = delete;
  TrustedPublishersList& operator=(const TrustedPublishersList&) = delete;

  void Append(const std::wstring& subject);
  // True when an entry has exactly this text: same length, same characters, case included.
  bool Contains(const std::wstring& subject) const;
  std::vector<std::wstring> Entries() const;
  // Keeps the first count entries only: a test puts back the list it added to.
  void Truncate(size_t count);

 private:
  mutable std::mutex mutex_;  // appending and walking never overlap
  std::vector<std::wstring> entries_;
};

// The process-wide list.
TrustedPublishersList& TrustedPublishers();

}  // namespace VeldInstaller
