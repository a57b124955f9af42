#include "InstallerClassFactory.h"

#include "COM_Installer.h"
#include "CVeldInstallerComModule.h"

namespace VeldInstaller {

InstallerClassFactory& InstallerClassFactory::Instance() {
  static InstallerClassFactory* factory = new InstallerClassFactory;  // lives until the process ends
  return *factory;
}

HRESULT InstallerClassFactory::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
  *object = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

HRESULT InstallerClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  return COM_Installer::Instance().QueryInterface(iid, object);
}

HRESULT InstallerClassFactory::LockServer(BOOL lock) {
  if (lock)
    CVeldInstallerComModule::Instance().Lock();
  else
    CVeldInstallerComModule::Instance().Unlock();
  return S_OK;
}

}  // namespace VeldInstaller
