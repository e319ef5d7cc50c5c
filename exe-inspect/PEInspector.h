#pragma once
// PE header inspection: machine, subsystem, DLL and managed-code flags and imported DLL names.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace exeinspect {

struct PEInfo {
    struct Machine {
        enum class Kind { x86, x64, arm64, arm, other };
        Kind kind = Kind::other;
        uint16_t code = 0;  // the raw COFF value, kept only for `other`

        static Machine fromCode(uint16_t code);
        bool operator==(const Machine&) const = default;
    };
    struct Subsystem {
        enum class Kind { gui, console, native, other };
        Kind kind = Kind::other;
        uint16_t code = 0;  // the raw optional-header value, kept only for `other`

        static Subsystem fromCode(uint16_t code);
        bool operator==(const Subsystem&) const = default;
    };

    Machine machine;
    Subsystem subsystem;
    bool isDLL = false;
    bool isManaged = false;
    std::vector<std::string> imports;  // lower-cased, regular imports then delay-load imports

    std::set<std::string> importsSet() const { return {imports.begin(), imports.end()}; }
    bool operator==(const PEInfo&) const = default;
};

namespace PEInspector {
constexpr int64_t maxFileRead = 16 * 1024 * 1024;
constexpr int maxDescriptors = 1024;
constexpr int maxNameBytes = 256;

std::optional<PEInfo> inspect(std::span<const uint8_t> data);
// Reads at most the first 16 MiB of the file.
std::optional<PEInfo> inspectFile(const std::string& path);
}  // namespace PEInspector

}  // namespace exeinspect
