#include "core/cli/CLIControlLines.h"

namespace kelto::CLIControlLines {

std::string pause() { return "pause"; }
std::string resume() { return "resume"; }
std::string suspend(const std::string& directory) { return "suspend " + directory; }
std::string fullScreenScale(VMFullScreenScale scale) { return "fsscale " + FullScreenScale::toString(scale); }
std::string screenshot(const std::string& path) { return "screenshot " + path; }
std::string exec(const std::string& requestPath) { return "exec " + requestPath; }
std::string tools(bool install, const std::string& answerPath) {
  return std::string("tools ") + (install ? "install " : "status ") + answerPath;
}

}  // namespace kelto::CLIControlLines
