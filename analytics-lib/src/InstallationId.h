// The installation id of the analytics documents: the one an earlier installation stored in
// app-config.json, else a new one for this process.
#pragma once

#include <string>

namespace AnalyticsLib {

// The display name of the product, as the documents and the folders spell it.
extern const wchar_t kProductDisplayName[];

// <common application data>\Tarn PDF Desktop 14\Installation ("C:\" as the base when the shell
// knows no such folder); created when missing.
std::wstring GetCommonFilesDir();
// Never empty; the same text for the whole process.
std::wstring GetOrGenarateInstallationID();

namespace detail {
// Forgets the id of this process, for tests that play a new process.
void ResetInstallationIdForTesting();
}  // namespace detail

}  // namespace AnalyticsLib
