/*
 * Compares the encoder's output with bytes written out by hand, starting from the smallest pieces.
 * Integers, package lengths and names come first, then the terms that wrap them, then resource
 * descriptors. Most terms take the bytes of another encoder call as their value or body, so a
 * wrong inner encoding also breaks the tests further down. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmm/machine/AMLEncoder.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

// Adds no terminating zero, because a name in AML has none.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(AMLEncoder, IntegersUseTheShortestEncoding) {
  struct Case {
    uint64_t value;
    Bytes expected;
  };
  // The values sit on both sides of each change of width. 255 still fits the one-byte form, while
  // 256 needs two bytes, low byte first: 0x0B, 0x00, 0x01.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {1, {0x01}},
      {2, {0x0A, 0x02}},
      {255, {0x0A, 0xFF}},
      {256, {0x0B, 0x00, 0x01}},
      {65535, {0x0B, 0xFF, 0xFF}},
      {65536, {0x0C, 0x00, 0x00, 0x01, 0x00}},
      {0xFFFFFFFF, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000, {0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {~uint64_t{0}, {0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(AML::integer(c.value), c.expected) << c.value;
}

TEST(AMLEncoder, PkgLengthCountsItsOwnBytesAtEveryWidth) {
  struct Case {
    size_t body;
    Bytes prefix;
  };
  // The length includes the prefix, so a 62-byte body gives 63, the last value that fits six bits.
  // With 63 bytes the prefix grows to two and the total jumps to 65: the first byte holds one
  // following byte (0x40) plus the low four bits (1), the second holds 65 >> 4 = 4.
  const std::vector<Case> cases = {
      {0, {0x01}},
      {62, {0x3F}},
      {63, {0x41, 0x04}},          // 65 = 0x41
      {4093, {0x4F, 0xFF}},        // 4095, the largest two-byte value
      {4094, {0x81, 0x00, 0x01}},  // 4097
      {0xFFFFC, {0x8F, 0xFF, 0xFF}},
      {0xFFFFD, {0xC1, 0x00, 0x00, 0x01}},  // 0x100001
  };
  for (const auto& c : cases) {
    const Bytes body(c.body, 0xAB);
    const Bytes out = AML::pkgLength(body);
    // Must stop the test on a mismatch, since the lines below index into the result.
    ASSERT_EQ(out.size(), c.prefix.size() + c.body) << c.body;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.prefix.size()), c.prefix) << c.body;
    // The encoded value is the whole PkgLength-plus-body length.
    uint64_t value = out[0] & (c.prefix.size() == 1 ? 0x3F : 0x0F);
    // The first byte gives four bits and the later ones eight each, at shifts 4, 12 and 20. For
    // 0x41, 0x04 this is 1 | 4 << 4 = 65.
    for (size_t i = 1; i < c.prefix.size(); ++i) value |= uint64_t{out[i]} << (4 + 8 * (i - 1));
    EXPECT_EQ(value, out.size()) << c.body;
    EXPECT_EQ(out.back(), c.body ? 0xAB : c.prefix.back());
  }
}

TEST(AMLEncoder, NamesAreUpperCasedCutAndPadded) {
  EXPECT_EQ(AML::nameSeg("gsi0"), text("GSI0"));
  EXPECT_EQ(AML::nameSeg("GED"), text("GED_"));
  EXPECT_EQ(AML::nameSeg("_SB"), text("_SB_"));
  EXPECT_EQ(AML::nameSeg("LONGNAME"), text("LONG"));
  // The root backslash is a byte of its own and does not count towards the four characters of the
  // segment.
  EXPECT_EQ(AML::nameString("\\_SB_"), (Bytes{0x5C, '_', 'S', 'B', '_'}));
  EXPECT_EQ(AML::nameString("PCI0"), text("PCI0"));
  EXPECT_EQ(AML::string("ACPI0007"), (Bytes{0x0D, 'A', 'C', 'P', 'I', '0', '0', '0', '7', 0}));
}

TEST(AMLEncoder, TermsWrapTheirBodiesInPkgLength) {
  EXPECT_EQ(AML::name("_UID", AML::integer(3)), (Bytes{0x08, '_', 'U', 'I', 'D', 0x0A, 0x03}));
  // The length covers itself, four name characters and the flags byte: 1 + 4 + 1 = 6.
  EXPECT_EQ(AML::method("_SRS", 1, false, {}), (Bytes{0x14, 0x06, '_', 'S', 'R', 'S', 0x01}));
  EXPECT_EQ(AML::method("_EVT", 9, true, Bytes{0xA3}),
            (Bytes{0x14, 0x07, '_', 'E', 'V', 'T', 0x09, 0xA3}));
  EXPECT_EQ(AML::device("DD01", Bytes{0xA3}), (Bytes{0x5B, 0x82, 0x06, 'D', 'D', '0', '1', 0xA3}));
  EXPECT_EQ(AML::scope("\\_SB_", {}), (Bytes{0x10, 0x06, 0x5C, '_', 'S', 'B', '_'}));
  // The element count is itself an AML integer (0x0A, 0x02), so the length is 1 + 2 + 2 = 5.
  EXPECT_EQ(AML::buffer(Bytes{7, 8}), (Bytes{0x11, 0x05, 0x0A, 0x02, 7, 8}));
  // Unlike a buffer, a package stores its count as a plain byte.
  EXPECT_EQ(AML::package({AML::integer(0), AML::integer(300)}),
            (Bytes{0x12, 0x06, 0x02, 0x00, 0x0B, 0x2C, 0x01}));
  EXPECT_EQ(AML::returnTerm(AML::integer(1)), (Bytes{0xA4, 0x01}));
  // A region has no PkgLength; its offset and size are integers in their shortest form.
  EXPECT_EQ(AML::operationRegion("EREG", 0x0B008000, 4),
            (Bytes{0x5B, 0x80, 'E', 'R', 'E', 'G', 0x00, 0x0C, 0x00, 0x80, 0x00, 0x0B, 0x0A, 4}));
  EXPECT_EQ(AML::field("EREG", {{"ESEL", 32}}),
            (Bytes{0x5B, 0x81, 0x0B, 'E', 'R', 'E', 'G', 0x43, 'E', 'S', 'E', 'L', 32}));
  // Resource template: the descriptors then the end tag, in a counted buffer.
  EXPECT_EQ(AML::nameResources("_CRS", Bytes{0xAA}),
            (Bytes{0x08, '_', 'C', 'R', 'S', 0x11, 0x06, 0x0A, 0x03, 0xAA, 0x79, 0x00}));
}

TEST(AMLEncoder, ResourceDescriptors) {
  // The 16-bit length after the tag leaves out the three header bytes: 1 + 4 + 4 = 9.
  EXPECT_EQ(AML::memory32Fixed(0x0B000000, 0x1000),
            (Bytes{0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(AML::interrupt(33, false), (Bytes{0x89, 0x06, 0x00, 0x01, 0x01, 33, 0, 0, 0}));
  EXPECT_EQ(AML::interrupt(0x12345678, true),
            (Bytes{0x89, 0x06, 0x00, 0x03, 0x01, 0x78, 0x56, 0x34, 0x12}));
  // 16 buses: minimum 0, maximum 15, length 16.
  EXPECT_EQ(AML::wordBusNumber(16), (Bytes{0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00, 0, 0, 0, 0, 15, 0,
                                           0, 0, 16, 0}));
  // Five 32-bit fields start at offset 6. The maximum is inclusive: 0x10000000 + 0x2EFF0000 - 1 =
  // 0x3EFEFFFF.
  const Bytes dword = AML::dwordMemory(0x10000000, 0x2EFF0000);
  ASSERT_EQ(dword.size(), 26u);
  EXPECT_EQ(Bytes(dword.begin(), dword.begin() + 6), (Bytes{0x87, 0x17, 0x00, 0x00, 0x0C, 0x01}));
  const auto le32 = [&](size_t at) {
    return uint32_t{dword[at]} | uint32_t{dword[at + 1]} << 8 | uint32_t{dword[at + 2]} << 16 |
           uint32_t{dword[at + 3]} << 24;
  };
  EXPECT_EQ(le32(6), 0u);
  EXPECT_EQ(le32(10), 0x10000000u);
  EXPECT_EQ(le32(14), 0x3EFEFFFFu);
  EXPECT_EQ(le32(18), 0u);
  EXPECT_EQ(le32(22), 0x2EFF0000u);
  // Same layout with 64-bit fields, so they lie eight bytes apart and the total is 6 + 5 * 8 = 46.
  const Bytes qword = AML::qwordMemory(0x8000000000, 0x8000000000);
  ASSERT_EQ(qword.size(), 46u);
  EXPECT_EQ(Bytes(qword.begin(), qword.begin() + 6), (Bytes{0x8A, 0x2B, 0x00, 0x00, 0x0C, 0x01}));
  const auto le64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{qword[at + i]} << (8 * i);
    return v;
  };
  EXPECT_EQ(le64(6), 0u);
  EXPECT_EQ(le64(14), 0x8000000000u);
  EXPECT_EQ(le64(22), 0xFFFFFFFFFFu);
  EXPECT_EQ(le64(30), 0u);
  EXPECT_EQ(le64(38), 0x8000000000u);
}

}  // namespace
}  // namespace davoz
