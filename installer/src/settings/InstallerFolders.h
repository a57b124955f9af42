// The installer's folders on the machine, each computed once per process.
#pragma once

#include <string>

namespace VeldInstaller {

// <common application data>\Tarn PDF Desktop 14 ("C:\" when there is no such folder); created.
const std::wstring& GetInstallerRootDir();
// <root>\Installation: cached packages and app-config.json; created.
const std::wstring& GetCommonFilesDir();
// <root>\Installation\logs; created.
const std::wstring& GetLogDir();
// <user's temporary folder>\TarnPDFDesktop14; not created here.
const std::wstring& GetInstallerTempDir();

namespace detail {
// Forgets the computed paths, for tests that change the machine.
void ResetInstallerFolders();
}  // namespace detail

}  // namespace VeldInstaller
