#pragma once
// The handler of every command of the table. Each returns the process exit status of a success
// (exec and run pass the guest's own) and throws CLIError for a failure.
#include "dravo/DravoContext.h"

namespace dravo {

// LifecycleCommands.cpp
int listCommand(Context& ctx);
int statusCommand(Context& ctx);
int startCommand(Context& ctx);
int stopCommand(Context& ctx);
int restartCommand(Context& ctx);
int pauseCommand(Context& ctx);
int resumeCommand(Context& ctx);
int suspendCommand(Context& ctx);

// Supervisor.cpp
int superviseCommand(Context& ctx);

// LibraryCommands.cpp
int snapshotListCommand(Context& ctx);
int snapshotCreateCommand(Context& ctx);
int snapshotRestoreCommand(Context& ctx);
int snapshotDeleteCommand(Context& ctx);
int cloneCommand(Context& ctx);
int deleteCommand(Context& ctx);
int renameCommand(Context& ctx);
int importCommand(Context& ctx);
int convertDiskCommand(Context& ctx);
int automationCommand(Context& ctx);
int fullscreenScaleCommand(Context& ctx);

// GuestCommands.cpp
int execCommand(Context& ctx);
int runCommand(Context& ctx);
int copyToCommand(Context& ctx);
int copyFromCommand(Context& ctx);
int sendKeysCommand(Context& ctx);
int typeCommand(Context& ctx);
int screenshotCommand(Context& ctx);
int toolsCommand(Context& ctx);

}  // namespace dravo
