#pragma once
// Suspend support of the runner's direct Linux boot: the identity text a resume must find again
// (same kernel, initial RAM disk, command line and disk) and whether the runner was started to
// resume.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace davoz::LinuxSuspend {

using Environment = std::map<std::string, std::string>;

// "mode=linux;kernel=<stamp>;initrd=<stamp>;cmdline=<xxh64 hex>;disk=<size>:<ro|rw>".
// arguments: kernel path, optional initial-RAM-disk path, optional command line.
std::string extraTopology(const std::vector<std::string>& arguments, const Environment& env,
                          const std::string& defaultCmdline);

// HV_RESUME when "<HV_RESUME>/state.bin" exists, otherwise nothing.
std::optional<std::string> resumeDirectory(
    const Environment& env, const std::function<bool(const std::string&)>& fileExists);

// "<size>@<mtime seconds>", or "-" without a path or readable attributes.
std::string fileStamp(const std::optional<std::string>& path);

}  // namespace davoz::LinuxSuspend
