// The shell's folder browser. Headless: the automation channel answers it with a folder or a
// cancel; machine.json "ui": {"folder": {"answer": "D:\\Apps"}} (null: cancel) answers at once.
#pragma once

#include "winsim/winuser.h"

typedef struct _ITEMIDLIST ITEMIDLIST;
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCUIDLIST_ABSOLUTE;

typedef int(CALLBACK* BFFCALLBACK)(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data);

#define BIF_RETURNONLYFSDIRS 0x00000001
#define BIF_DONTGOBELOWDOMAIN 0x00000002
#define BIF_EDITBOX 0x00000010
#define BIF_NEWDIALOGSTYLE 0x00000040
#define BIF_USENEWUI (BIF_NEWDIALOGSTYLE | BIF_EDITBOX)

// Notifications to the callback.
#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
// Messages the callback sends to the browser window.
#define BFFM_ENABLEOK (WM_USER + 101)
#define BFFM_SETSELECTIONW (WM_USER + 103)

typedef struct _browseinfoW {
  HWND hwndOwner;
  PCIDLIST_ABSOLUTE pidlRoot;
  LPWSTR pszDisplayName;
  LPCWSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
} BROWSEINFOW, *LPBROWSEINFOW;

// Shows the browser (a window of class "#32770" titled "Browse For Folder"), calls the callback
// with BFFM_INITIALIZED and, for each folder the automation channel selects, BFFM_SELCHANGED;
// waits, dispatching the thread's messages, until it is answered. An answer while the callback
// keeps OK disabled (BFFM_ENABLEOK 0) is refused. Null on cancel; else an item to free with ILFree.
PIDLIST_ABSOLUTE SHBrowseForFolderW(LPBROWSEINFOW info);
// path has room for MAX_PATH characters.
BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path);
void ILFree(PIDLIST_ABSOLUTE pidl);
