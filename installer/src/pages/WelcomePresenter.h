// The welcome page's presenter: the install folder, the folder browser and the start of the
// installation road.
#pragma once

#include "IWelcomeView.h"
#include "WindowPresenter.h"

#include <boost/thread/mutex.hpp>

#include <string>

namespace VeldInstaller {

// The folder the user chose, or "" when the browser was cancelled.
std::wstring BrowseForFolder();
int CALLBACK BrowseForFolderCallback(HWND window, UINT message, LPARAM item, LPARAM data);
// The chosen folder with the product's folder below it, unless it is that folder already.
std::wstring ProductFolderIn(const std::wstring& chosen);

class WelcomePresenter : public WindowPresenter<IWelcomeView> {
 public:
  // Keeps the page and shows the install folder in it.
  void SetView(IWelcomeView* view);
  void OnNext();
  void BrowseInstallFolder();

 private:
  // One folder browser at a time; a second click while one is open does nothing.
  boost::mutex m_BrowseLock;
};

}  // namespace VeldInstaller
