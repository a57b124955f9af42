#pragma once

namespace VeldInstaller {

// The removal confirmed: the run becomes a removal and its progress page is shown.
void StartRemoving();

}  // namespace VeldInstaller
