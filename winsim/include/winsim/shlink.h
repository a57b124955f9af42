// Shell links: the shell's link object (CLSID_ShellLink) with IShellLinkW and IPersistFile,
// reading and writing shortcut files in the shell's binary link format.
#pragma once

#include "winsim/com.h"
#include "winsim/files.h"

extern const CLSID CLSID_ShellLink;
extern const IID IID_IShellLinkW;
extern const IID IID_IPersist;
extern const IID IID_IPersistFile;

#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L

#define SLGP_SHORTPATH 0x1
#define SLGP_UNCPRIORITY 0x2
#define SLGP_RAWPATH 0x4

struct IShellLinkW : IUnknown {
  // The target; S_FALSE and an empty text for a link without one.
  virtual HRESULT STDMETHODCALLTYPE GetPath(LPWSTR file, int size, WIN32_FIND_DATAW* data, DWORD flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR name, int size) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR dir, int size) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR dir) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR args, int size) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR args) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetShowCmd(int* showCommand) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetShowCmd(int showCommand) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR iconPath, int size, int* icon) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR iconPath, int icon) = 0;
  // A relative target is taken against the current folder, as the shell does.
  virtual HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR file) = 0;
};

struct IPersist : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) = 0;
};

struct IPersistFile : IPersist {
  virtual HRESULT STDMETHODCALLTYPE IsDirty() = 0;
  // A file that is not a shell link gives E_FAIL and leaves the object as it was.
  virtual HRESULT STDMETHODCALLTYPE Load(LPCOLESTR fileName, DWORD mode) = 0;
  // NULL saves to the current file. The folder must exist.
  virtual HRESULT STDMETHODCALLTYPE Save(LPCOLESTR fileName, BOOL remember) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR fileName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* fileName) = 0;
};
