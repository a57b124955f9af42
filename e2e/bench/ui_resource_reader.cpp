// The floor of the first-page figure: a program of ours that carries the installer's UI files as
// appended resources, reads the main page and the first page out of them and ends.
#include <winsim/resources.h>
#include <winsim/windows.h>

int main() {
  int found = 0;
  for (const wchar_t* name : {L"UI/MAIN.HTM", L"UI/WELCOME.HTM", L"UI/STYLES/MAIN.CSS"}) {
    HRSRC resource = FindResourceW(nullptr, name, L"UI-DATA");
    if (!resource) continue;
    HGLOBAL data = LoadResource(nullptr, resource);
    if (data && LockResource(data) && SizeofResource(nullptr, resource) > 0) ++found;
  }
  return found == 3 ? 0 : 1;
}
