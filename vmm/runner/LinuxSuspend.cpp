/*
 * Builds the text that identifies a direct Linux boot and finds the folder to resume from. Kernel
 * and initial RAM disk enter by size and modification time, the command line by hash, and the disk
 * by size and access mode.
 */
#include "vmm/runner/LinuxSuspend.h"

#include <sys/stat.h>

#include <cstdio>

#include "vmm/snapshot/XXH64.h"

namespace davoz::LinuxSuspend {

std::string fileStamp(const std::optional<std::string>& path) {
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return "-";
  // Whole seconds, the fraction cut off toward zero (also before 1970).
  int64_t seconds = st.st_mtim.tv_sec;
  // A time before 1970 is stored rounded down: -1.5 s is -2 s plus 500000000 ns, and adding 1
  // gives -1.
  if (seconds < 0 && st.st_mtim.tv_nsec > 0) seconds += 1;
  return std::to_string(static_cast<int64_t>(st.st_size)) + "@" + std::to_string(seconds);
}

std::string extraTopology(const std::vector<std::string>& arguments, const SuspendSettings& settings,
                          const std::string& defaultCmdline) {
  auto argument = [&](size_t i) -> std::optional<std::string> {
    if (i < arguments.size()) return arguments[i];
    return std::nullopt;
  };
  // The default applies only when the argument is absent; an empty third argument is hashed as an
  // empty command line.
  const std::string& cmdline = arguments.size() > 2 ? arguments[2] : defaultCmdline;
  char hash[24];
  std::snprintf(hash, sizeof hash, "%llx",
                static_cast<unsigned long long>(XXH64::hash(cmdline.data(), cmdline.size())));
  std::string disk = "-";
  // Only the size is taken, without a modification time, so writes to the disk that keep its size
  // leave the identity unchanged.
  if (settings.disk) {
    struct stat st {};
    if (::stat(settings.disk->c_str(), &st) == 0) disk = std::to_string(static_cast<int64_t>(st.st_size));
  }
  const char* access = settings.diskReadOnly ? "ro" : "rw";
  return "mode=linux;kernel=" + fileStamp(argument(0)) + ";initrd=" + fileStamp(argument(1)) +
         ";cmdline=" + hash + ";disk=" + disk + ":" + access;
}

std::optional<std::string> resumeDirectory(
    const SuspendSettings& settings, const std::function<bool(const std::string&)>& fileExists) {
  const auto& dir = settings.resume;
  if (!dir || dir->empty()) return std::nullopt;
  if (!fileExists(*dir + "/state.bin")) return std::nullopt;
  return *dir;
}

}  // namespace davoz::LinuxSuspend
