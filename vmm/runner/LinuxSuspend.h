#pragma once
// Suspend support of the runner's direct Linux boot: the identity text a resume must find again
// (same kernel, initial RAM disk, command line and disk) and whether the runner was started to
// resume.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vmm/runner/SuspendSettings.h"

namespace davoz::LinuxSuspend {

// "mode=linux;kernel=<stamp>;initrd=<stamp>;cmdline=<xxh64 hex>;disk=<size>:<ro|rw>".
// arguments: kernel path, optional initial-RAM-disk path, optional command line.
// The disk's size and access come from the settings.
std::string extraTopology(const std::vector<std::string>& arguments, const SuspendSettings& settings,
                          const std::string& defaultCmdline);

// The resume folder when "<folder>/state.bin" exists, otherwise nothing.
std::optional<std::string> resumeDirectory(
    const SuspendSettings& settings, const std::function<bool(const std::string&)>& fileExists);

// "<size>@<mtime seconds>", or "-" without a path or readable attributes.
std::string fileStamp(const std::optional<std::string>& path);

}  // namespace davoz::LinuxSuspend
