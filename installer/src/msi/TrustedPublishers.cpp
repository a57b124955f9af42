/*
 * Keeps one process-wide list of accepted signer subjects, seeded from the build's configuration
 * and extended at run time. Reading, appending and truncating hold the same mutex for their whole
 * body, and callers get copies of the entries, never references into the list.
 */
#include "TrustedPublishers.h"

#include "TrustedPublishersConfig.h"

namespace VeldInstaller {

TrustedPublishersList::TrustedPublishersList() : entries_{INSTALLER_TRUSTED_PUBLISHERS} {}

void TrustedPublishersList::Append(const std::wstring& subject) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(subject);
}

bool TrustedPublishersList::Contains(const std::wstring& subject) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : entries_)
    if (entry == subject) return true;
  return false;
}

std::vector<std::wstring> TrustedPublishersList::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void TrustedPublishersList::Truncate(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count at or above the size changes nothing; without the test, resize would pad the list with
  // empty subjects.
  if (count < entries_.size()) entries_.resize(count);
}

TrustedPublishersList& TrustedPublishers() {
  static TrustedPublishersList list;
  return list;
}

// Made during static initialisation, before the entry point runs.
namespace {
[[maybe_unused]] TrustedPublishersList& g_madeEarly = TrustedPublishers();
}

}  // namespace VeldInstaller
