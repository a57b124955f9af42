// The disk usage page's presenter: the page does all of its work itself.
#pragma once

#include "IDiskView.h"
#include "WindowPresenter.h"

namespace VeldInstaller {

class DiskPresenter : public WindowPresenter<IDiskView> {};

}  // namespace VeldInstaller
