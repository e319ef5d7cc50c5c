#pragma once
// The system's 64-bit FNV-1a variant. Its offset basis differs from the customary one on purpose:
// identifiers, file names and stored icon markers were all made with these exact constants, so
// they must never change.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace base {

struct FNV1a {
    static constexpr uint64_t offsetBasis = 0x14650fb0739d0383ULL;
    static constexpr uint64_t prime = 0x100000001b3ULL;

    uint64_t state = offsetBasis;

    void add(std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) {
            state ^= b;
            state *= prime;
        }
    }
    void add(std::string_view text) {
        add(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    static uint64_t hash(std::string_view text) {
        FNV1a h;
        h.add(text);
        return h.state;
    }

    // Lower-case hexadecimal without zero padding.
    static std::string hex(uint64_t value) {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
        return buf;
    }
};

}  // namespace base
