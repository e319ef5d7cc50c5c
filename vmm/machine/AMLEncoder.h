#pragma once
// A small AML encoder: only the terms and resource descriptors the DSDT uses. Every encoder
// returns the bytes of one term; nothing here keeps state.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace davoz::AML {

using Bytes = std::vector<uint8_t>;

// PkgLength of the body (counting its own bytes), followed by the body.
Bytes pkgLength(std::span<const uint8_t> body);
// Upper-cased, cut to four bytes and padded with '_'.
Bytes nameSeg(std::string_view name);
// "\NAME" is the root prefix followed by the segment; anything else is the segment alone.
Bytes nameString(std::string_view name);
// The shortest of Zero, One, ByteConst, WordConst, DWordConst and QWordConst.
Bytes integer(uint64_t value);
Bytes string(std::string_view text);
Bytes name(std::string_view name, std::span<const uint8_t> value);
// Name bound to a resource template buffer: the descriptors then the end tag.
Bytes nameResources(std::string_view name, std::span<const uint8_t> descriptors);
// At most 255 elements (the count is one byte).
Bytes package(const std::vector<Bytes>& elements);
Bytes method(std::string_view name, int args, bool serialized, std::span<const uint8_t> body);
Bytes operationRegion(std::string_view name, uint64_t offset, uint64_t length);
// Units are (name, bit width below 64), in a 32-bit-access, no-lock, write-as-zeros field.
Bytes field(std::string_view region, const std::vector<std::pair<std::string, uint8_t>>& units);
Bytes device(std::string_view name, std::span<const uint8_t> body);
Bytes scope(std::string_view name, std::span<const uint8_t> body);
Bytes buffer(std::span<const uint8_t> bytes);
Bytes returnTerm(std::span<const uint8_t> term);

// Resource descriptors.
Bytes memory32Fixed(uint32_t base, uint32_t length);
Bytes interrupt(uint32_t gsi, bool edge);
// Bus numbers 0 to busCount - 1.
Bytes wordBusNumber(uint32_t busCount);
Bytes dwordMemory(uint32_t base, uint32_t length);
Bytes qwordMemory(uint64_t base, uint64_t length);

// Appends the pieces to out, in order.
void append(Bytes& out, std::span<const uint8_t> piece);
Bytes concat(std::initializer_list<std::span<const uint8_t>> pieces);

}  // namespace davoz::AML
