#pragma once
// The lines the command-line tool and the control centre write into a runner's control FIFO
// (besides the key lines of CLIKeys): one function per command, so that every writer spells a
// command the one way the runner reads it. Paths are absolute and go to the end of the line
// whole, blanks included.
#include <string>

#include "core/library/VMPowerDisplaySettings.h"

namespace kelto::CLIControlLines {

std::string pause();
std::string resume();
// Writes the machine's state into `directory` (the bundle's "suspend.vmstate").
std::string suspend(const std::string& directory);
std::string fullScreenScale(VMFullScreenScale scale);
// The window's picture as a PNG file at `path` (or "<path>.error" with the reason).
std::string screenshot(const std::string& path);
// Runs the guest command of the request file at `path`.
std::string exec(const std::string& requestPath);
// The tools record at `answerPath`, after an installation when `install`.
std::string tools(bool install, const std::string& answerPath);

}  // namespace kelto::CLIControlLines
