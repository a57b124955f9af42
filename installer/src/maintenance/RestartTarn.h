#pragma once

namespace VeldInstaller {

// Closes the running application (carefully first; by force only on the user's word) and starts
// it again with the signed-in user's rights; 1 when it stays running (it is then not started).
int RestartTarn();

}  // namespace VeldInstaller
