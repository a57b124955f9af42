#include "commands.h"

#include "winsim/errors.h"
#include "winsim/machine.h"
#include "winsim/strings.h"
#include "winsim/wincred.h"

#include <cstdio>

// As cmdkey: "add TARGET USER PASSWORD" stores a generic credential of the machine's user,
// "list" prints each credential's type, target and user (never its secret).
int CredCommand(const Args& args) {
  winsim::EnsureMachine();
  if (args.size() == 4 && args[0] == "add") {
    std::wstring target = winsim::FromUtf8(args[1]), user = winsim::FromUtf8(args[2]),
                 password = winsim::FromUtf8(args[3]);
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = &target[0];
    credential.UserName = &user[0];
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(password.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(&password[0]);
    if (!CredWriteW(&credential, 0)) {
      std::fprintf(stderr, "winsim cred: error %lu\n", static_cast<unsigned long>(GetLastError()));
      return 1;
    }
    return 0;
  }
  if (args.size() == 1 && args[0] == "list") {
    DWORD count = 0;
    PCREDENTIALW* list = nullptr;
    if (!CredEnumerateW(nullptr, 0, &count, &list)) return GetLastError() == ERROR_NOT_FOUND ? 0 : 1;
    for (DWORD i = 0; i < count; ++i)
      std::printf("%lu\t%s\t%s\n", static_cast<unsigned long>(list[i]->Type), winsim::ToUtf8(list[i]->TargetName).c_str(),
                  list[i]->UserName ? winsim::ToUtf8(list[i]->UserName).c_str() : "");
    CredFree(list);
    return 0;
  }
  std::fprintf(stderr, "usage: winsim cred add TARGET USER PASSWORD | winsim cred list\n");
  return 2;
}
