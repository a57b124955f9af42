#pragma once

namespace VeldInstaller {

// Deletes the scheduled update task with an apartment of its own; true after a deletion.
// A failure is logged and swallowed.
bool RemoveUpdateCheckTask();

}  // namespace VeldInstaller
