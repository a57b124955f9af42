// The class factory of "Installer Class": every client is handed the process's one object.
#pragma once

#include <winsim/windows.h>

#include <atomic>

namespace VeldInstaller {

class InstallerClassFactory : public IClassFactory {
 public:
  static InstallerClassFactory& Instance();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  InstallerClassFactory() = default;
  std::atomic<ULONG> refs_{1};
};

}  // namespace VeldInstaller
