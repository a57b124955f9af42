#pragma once

namespace VeldInstaller {

// Ends the running application and starts it again with the signed-in user's rights; 1 when
// the application could not be ended (it is then not started).
int RestartTarn();

}  // namespace VeldInstaller
