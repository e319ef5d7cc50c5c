#pragma once
// Field checks of the new-VM assistant: each gives at most one issue (an error blocks the
// value, a warning only points something out). Pure functions of their arguments and of the file
// system at the moment of the call.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/creation/HostResources.h"
#include "core/creation/NewVMRequest.h"
#include "core/creation/ValidationIssue.h"

namespace kelto::NewVMValidation {

inline constexpr int64_t maxNameLength = 64;
inline constexpr int64_t minDiskGB = 1;
inline constexpr int64_t maxDiskGB = 4096;
inline constexpr int64_t windowsMinDiskGB = 64;

std::optional<ValidationIssue> name(const std::string& name, const std::set<std::string>& existing);
std::optional<ValidationIssue> diskGB(int64_t gb, bool windows, std::optional<int64_t> freeBytes);
std::optional<ValidationIssue> cpus(int64_t n, const HostResources& host);
std::optional<ValidationIssue> memoryMB(int64_t mb, const HostResources& host);
std::optional<ValidationIssue> source(const std::optional<NewVMSource>& source);
VMResources recommended(const HostResources& host);

}  // namespace kelto::NewVMValidation
