#pragma once
// The marker that records on a Windows file whether the opener set its icon, with a fingerprint
// of the file; and the scan that finds the files needing one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace exeinspect {

namespace ExeIconTag {

enum class State { set, none };
std::string toString(State state);
std::optional<State> parseState(const std::string& raw);

// The attribute's name on the product's platform. Linux keeps user attributes under "user.",
// so the stored name is `storedAttribute`.
inline const std::string attribute = "com.kelto.exeicon";
inline const std::string storedAttribute = "user.com.kelto.exeicon";
constexpr int64_t headerBytes = 4096;
constexpr size_t maxValueBytes = 256;

std::string fingerprint(int64_t size, double mtime, std::span<const uint8_t> header);
std::optional<std::string> fingerprintOfPath(const std::string& path);
std::string value(const std::string& fingerprint, State state);
bool matches(const std::optional<std::string>& marker, const std::string& fingerprint);
std::optional<State> state(const std::optional<std::string>& marker);
// The attribute calls never follow a symbolic link at the end of the path.
std::optional<std::string> read(const std::string& path);
bool write(const std::string& path, const std::string& value);
bool remove(const std::string& path);

}  // namespace ExeIconTag

namespace ExeIconScan {
bool isCandidate(const std::string& path);
std::vector<std::string> candidates(const std::vector<std::string>& paths, bool recursive,
                                    int maxDepth, int limit);
}  // namespace ExeIconScan

}  // namespace exeinspect
