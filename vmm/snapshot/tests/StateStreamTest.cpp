/*
 * Checks the byte format StateWriter produces and StateReader consumes, along with the exact
 * SuspendError each kind of bad input raises. Most tests fill a writer or build raw bytes by hand,
 * then read them back or compare them with expected bytes. Failing reads go through errorOf, which
 * hands back the thrown error so that kind and text are compared together. A change to the layout
 * or to a message therefore shows up here as a failed comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/SuspendError.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds expected integers and length prefixes by shifting, independently of StateWriter, so a
// byte-order mistake there cannot cancel itself out. le64(2) gives 2 followed by seven zeros on a
// host of either endianness.
Bytes le64(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

// The left operand is taken by value and grown, so a chain such as le64(3) + Bytes(16, 0) leaves
// its named operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SuspendError, DescriptionIsPrefixAndDetail) {
  struct Case {
    SuspendError error;
    std::string description;
  };
  const Case cases[] = {
      {SuspendError::truncated("x"), "askı durumu kesik: x"},
      {SuspendError::corrupt("x"), "askı durumu bozuk: x"},
      {SuspendError::unsupportedVersion("x"), "askı durumu sürümü desteklenmiyor: x"},
      {SuspendError::mismatch("x"), "askı durumu bu yapılandırmayla uyuşmuyor: x"},
      {SuspendError::refused("x"), "askıya alınamaz: x"},
      {SuspendError::io("x"), "askı durumu G/Ç hatası: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.description);
    EXPECT_STREQ(c.error.what(), c.description.c_str());
  }
  // Equality covers both the kind of error and its detail: the same text under another kind
  // differs, and so does another text under the same kind.
  EXPECT_EQ(SuspendError::corrupt("a"), SuspendError::corrupt("a"));
  EXPECT_FALSE(SuspendError::corrupt("a") == SuspendError::truncated("a"));
  EXPECT_FALSE(SuspendError::corrupt("a") == SuspendError::corrupt("b"));
}

TEST(StateStream, WriterLaysOutLittleEndianValuesWithCountsInFront) {
  StateWriter w;
  w.u8(0xAB);
  w.u16(0x1234);
  w.u32(0x89ABCDEF);
  w.u64(0x0102030405060708ull);
  w.i64(-2);
  w.boolean(true);
  // An absent optional is a single 0 byte with no value after it; a present one is a 1 byte
  // followed by all eight value bytes.
  w.optU64(std::nullopt);
  w.optU64(7);
  // String prefixes count UTF-8 bytes, not characters: this one letter encodes as C4 9F, so its
  // prefix is 2.
  w.string("ğ");
  const uint16_t halves[] = {0xBEEF};
  // Array prefixes count elements, not bytes: one 16-bit value gets the prefix 1 although two
  // bytes follow. A nested blob is prefixed with its byte length instead, 2 for the single u16
  // below.
  w.u16s(halves);
  w.bools({true, false});
  w.nested([](StateWriter& sub) { sub.u16(0x0A0B); });
  Bytes expected = Bytes{0xAB, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 8, 7, 6, 5, 4, 3, 2, 1} +
                   le64(static_cast<uint64_t>(-2)) + Bytes{1, 0, 1} + le64(7) + le64(2) +
                   Bytes{0xC4, 0x9F} + le64(1) + Bytes{0xEF, 0xBE} + le64(2) + Bytes{1, 0} +
                   le64(2) + Bytes{0x0B, 0x0A};
  EXPECT_EQ(w.data, expected);
}

TEST(StateStream, EmptyBlobsStringsAndArraysAreEightZeroBytes) {
  const std::vector<std::function<void(StateWriter&)>> writes = {
      [](StateWriter& w) { w.string(""); },
      [](StateWriter& w) { w.bytes(Bytes{}); },
      [](StateWriter& w) { w.u16s({}); },
      [](StateWriter& w) { w.u32s({}); },
      [](StateWriter& w) { w.u64s({}); },
      [](StateWriter& w) { w.bools({}); },
      [](StateWriter& w) { w.nested([](StateWriter&) {}); },
  };
  for (const auto& write : writes) {
    StateWriter w;
    write(w);
    // The parentheses matter: Bytes(8, 0) is eight zero bytes, while Bytes{8, 0} would be the two
    // bytes 8 and 0.
    EXPECT_EQ(w.data, Bytes(8, 0));
  }
}

TEST(StateStream, EveryWriterRoundTripsThroughItsReader) {
  const uint16_t u16v[] = {0, 1, 0xFFFF};
  const uint32_t u32v[] = {0xFFFFFFFF, 0, 42};
  const uint64_t u64v[] = {std::numeric_limits<uint64_t>::max(), 0};
  const std::vector<bool> boolv = {true, false, true, true};
  const Bytes blob = {0, 1, 2, 0xFF};
  // Mixes characters of one, two, three and four UTF-8 bytes, so every sequence length passes the
  // reader's validation.
  const std::string text = "askı durumu ✓ 𝄞";

  StateWriter w;
  w.u8(0xFE);
  w.u16(0xFFFE);
  w.u32(0xDEADBEEF);
  w.u64(0xFFFFFFFFFFFFFFFFull);
  w.i64(std::numeric_limits<int64_t>::min());
  w.integer(-123456789);
  w.boolean(false);
  w.boolean(true);
  // Absent and present-but-zero are written one after the other because they must stay distinct
  // when read back.
  w.optU64(std::nullopt);
  w.optU64(0);
  w.bytes(blob);
  w.string(text);
  w.u16s(u16v);
  w.u32s(u32v);
  w.u64s(u64v);
  w.bools(boolv);
  w.nested([&](StateWriter& sub) {
    sub.u32(5);
    sub.string("iç");
  });
  // A marker behind the nested blob: it reads back as 0x11 only if the outer reader skipped
  // exactly the blob's length.
  w.u8(0x11);

  // The format carries no type tags, so the reads below must follow the writes above in the same
  // order and with the same types.
  StateReader r(w.data, "test");
  EXPECT_EQ(r.remaining(), w.data.size());
  EXPECT_EQ(r.u8(), 0xFE);
  EXPECT_EQ(r.u16(), 0xFFFE);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(r.i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.integer(), -123456789);
  EXPECT_FALSE(r.boolean());
  EXPECT_TRUE(r.boolean());
  EXPECT_EQ(r.optU64(), std::nullopt);
  EXPECT_EQ(r.optU64(), std::optional<uint64_t>(0));
  EXPECT_EQ(r.bytes(), blob);
  EXPECT_EQ(r.string(), text);
  EXPECT_EQ(r.u16s(), std::vector<uint16_t>(std::begin(u16v), std::end(u16v)));
  EXPECT_EQ(r.u32s(), std::vector<uint32_t>(std::begin(u32v), std::end(u32v)));
  EXPECT_EQ(r.u64s(), std::vector<uint64_t>(std::begin(u64v), std::end(u64v)));
  EXPECT_EQ(r.bools(), boolv);
  // Taking the nested reader already moves r past the whole blob, whether or not inner is read to
  // its end.
  StateReader inner = r.nested();
  EXPECT_EQ(inner.context(), "test");
  EXPECT_EQ(inner.u32(), 5u);
  EXPECT_EQ(inner.string(), "iç");
  EXPECT_TRUE(inner.atEnd());
  EXPECT_EQ(r.u8(), 0x11);
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(r.remaining(), 0u);

  // byteArray reads the same blob as bytes; bools(count:) has no count in front.
  StateWriter w2;
  w2.bytes(blob);
  w2.boolean(true);
  w2.boolean(false);
  StateReader r2(w2.data, "test");
  EXPECT_EQ(r2.byteArray(), blob);
  EXPECT_EQ(r2.bools(2), (std::vector<bool>{true, false}));
  EXPECT_TRUE(r2.atEnd());
}

TEST(StateStream, TakeReturnsBytesAndAdvances) {
  StateReader r(Bytes{1, 2, 3, 4, 5}, "t");
  auto a = r.take(2);
  EXPECT_EQ(Bytes(a.begin(), a.end()), (Bytes{1, 2}));
  EXPECT_EQ(r.pos(), 2u);
  // A zero-length take is valid and does not move the position; the next take still starts at byte
  // 3.
  EXPECT_EQ(r.take(0).size(), 0u);
  auto b = r.take(3);
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{3, 4, 5}));
  EXPECT_TRUE(r.atEnd());
}

// One row of the damaged-input table: the bytes, the single read tried on them, and the complete
// error it must raise.
struct ReadFailure {
  const char* name;
  Bytes input;
  std::function<void(StateReader&)> read;
  SuspendError expected;
};

TEST(StateStream, DamagedInputFailsWithItsText) {
  const Bytes notUTF8[] = {
      {0xFF},                    // never valid
      {0xC3},                    // lead byte at the end
      {0xC0, 0x80},              // overlong NUL
      {0xE0, 0x80, 0x80},        // overlong three-byte form
      {0xED, 0xA0, 0x80},        // UTF-16 surrogate
      {0xF4, 0x90, 0x80, 0x80},  // past U+10FFFF
      {0x61, 0x80},              // stray continuation byte
  };
  // Two checks are told apart here. A fixed-size read reports bytes wanted and bytes left: optU64
  // on {1, 0, 0} consumes the presence byte, then wants 8 with 2 left. A counted read first
  // compares its count with the bytes behind the prefix and reports the count: three u64 need 24
  // bytes, so with 16 left the error names 3. bools with an explicit count has no such check up
  // front and fails at the first missing element, hence 1 wanted and 0 left rather than 1000.
  std::vector<ReadFailure> cases = {
      {"u32 with 3 left", {1, 2, 3}, [](StateReader& r) { r.u32(); },
       SuspendError::truncated("ctx: 4 bayt istendi, 3 kaldı")},
      {"u8 at end", {}, [](StateReader& r) { r.u8(); },
       SuspendError::truncated("ctx: 1 bayt istendi, 0 kaldı")},
      {"u16 with 1 left", {1}, [](StateReader& r) { r.u16(); },
       SuspendError::truncated("ctx: 2 bayt istendi, 1 kaldı")},
      {"u64 with 7 left", Bytes(7, 0), [](StateReader& r) { r.u64(); },
       SuspendError::truncated("ctx: 8 bayt istendi, 7 kaldı")},
      {"i64 with 0 left", {}, [](StateReader& r) { r.i64(); },
       SuspendError::truncated("ctx: 8 bayt istendi, 0 kaldı")},
      {"negative take", {1, 2}, [](StateReader& r) { r.take(-1); },
       SuspendError::truncated("ctx: -1 bayt istendi, 2 kaldı")},
      {"optU64 present but short", {1, 0, 0}, [](StateReader& r) { r.optU64(); },
       SuspendError::truncated("ctx: 8 bayt istendi, 2 kaldı")},
      {"u64s count 3 with 16 left", le64(3) + Bytes(16, 0), [](StateReader& r) { r.u64s(); },
       SuspendError::truncated("ctx: dizi uzunluğu 3")},
      {"u32s count over room", le64(2) + Bytes(7, 0), [](StateReader& r) { r.u32s(); },
       SuspendError::truncated("ctx: dizi uzunluğu 2")},
      {"u16s count over room", le64(2) + Bytes(3, 0), [](StateReader& r) { r.u16s(); },
       SuspendError::truncated("ctx: dizi uzunluğu 2")},
      {"bools count over room", le64(3) + Bytes{1, 0}, [](StateReader& r) { r.bools(); },
       SuspendError::truncated("ctx: dizi uzunluğu 3")},
      {"bytes length huge", le64(~0ull), [](StateReader& r) { r.bytes(); },
       SuspendError::truncated("ctx: dizi uzunluğu 18446744073709551615")},
      {"string length over room", le64(5) + Bytes{'a'}, [](StateReader& r) { r.string(); },
       SuspendError::truncated("ctx: dizi uzunluğu 5")},
      {"nested length over room", le64(9) + Bytes(8, 0), [](StateReader& r) { r.nested(); },
       SuspendError::truncated("ctx: dizi uzunluğu 9")},
      {"count itself short", {1, 0, 0}, [](StateReader& r) { r.u64s(); },
       SuspendError::truncated("ctx: 8 bayt istendi, 3 kaldı")},
      {"bool byte 2", {2}, [](StateReader& r) { r.boolean(); },
       SuspendError::corrupt("ctx: geçersiz mantıksal değer 2")},
      {"bool byte 255", {255}, [](StateReader& r) { r.boolean(); },
       SuspendError::corrupt("ctx: geçersiz mantıksal değer 255")},
      {"optU64 presence byte 2", Bytes{2} + le64(0), [](StateReader& r) { r.optU64(); },
       SuspendError::corrupt("ctx: geçersiz mantıksal değer 2")},
      {"bools element 7", le64(2) + Bytes{1, 7}, [](StateReader& r) { r.bools(); },
       SuspendError::corrupt("ctx: geçersiz mantıksal değer 7")},
      {"bools(count:) past end", {1}, [](StateReader& r) { r.bools(1000); },
       SuspendError::truncated("ctx: 1 bayt istendi, 0 kaldı")},
  };
  for (const Bytes& bad : notUTF8) {
    // The prefix is the sequence's true length, so the length check passes and only the UTF-8
    // check can reject the string.
    cases.push_back({"not UTF-8", le64(bad.size()) + bad, [](StateReader& r) { r.string(); },
                     SuspendError::corrupt("ctx: UTF-8 değil")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateReader r(c.input, "ctx");
    SuspendError e = errorOf([&] { c.read(r); });
    // Streams the actual description because a mismatch is easier to diagnose from the message
    // text than from the error object.
    EXPECT_EQ(e, c.expected) << e.description();
  }
}

TEST(StateStream, CountMatchingTheBytesLeftIsAccepted) {
  // 3 elements of 8 bytes with exactly 24 bytes left, and element sizes below 2 counting as 1.
  StateReader r(le64(3) + Bytes(24, 0), "ctx");
  // The boundary from the accepting side: 24 / 8 = 3, so a count equal to the room left must not
  // be rejected.
  EXPECT_EQ(r.u64s(), std::vector<uint64_t>(3, 0));
  for (int size : {0, 1}) {
    // Two elements with two bytes left fit only if a size of 0 is treated as 1, which also keeps a
    // zero size from admitting an unlimited count.
    StateReader s(le64(2) + Bytes{9, 9}, "ctx");
    EXPECT_EQ(s.count(size), 2u);
  }
}

TEST(StateStream, ValidUTF8IsAccepted) {
  // The escaped strings are U+FFFF and U+10FFFF, the last code points of the three-byte and
  // four-byte forms. The explicit length 10 (3 + 1 + 6) keeps the embedded NUL, where a plain
  // literal would stop after "nul".
  const std::string texts[] = {"", "ascii", "çğıöşü ÇĞİÖŞÜ", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
                               std::string("nul\0inside", 10)};
  for (const auto& t : texts) {
    StateWriter w;
    w.string(t);
    StateReader r(w.data, "ctx");
    EXPECT_EQ(r.string(), t);
  }
}

TEST(StateStream, NestedWriterAppendsNothingWhenItsBodyFails) {
  StateWriter w;
  w.u8(1);
  EXPECT_THROW(w.nested([](StateWriter& sub) {
    sub.u64(99);
    throw SuspendError::refused("body");
  }),
               SuspendError);
  // Neither the length prefix nor the 99 already written to sub may reach w, so a body that throws
  // cannot leave a half-written blob behind.
  EXPECT_EQ(w.data, Bytes{1});
}

TEST(StateStream, NestedReaderKeepsContextAndStopsAtItsBlob) {
  StateWriter w;
  w.nested([](StateWriter& sub) { sub.u16(7); });
  w.u64(0xFFFF);
  StateReader outer(w.data, "dev:2@9000000:pl011");
  StateReader inner = outer.nested();
  EXPECT_EQ(inner.pos(), 8u);  // starts at the blob's first byte in the shared buffer
  EXPECT_EQ(inner.remaining(), 2u);
  // Only the u64 written after the blob is left for outer: 18 bytes in all, less the 8-byte prefix
  // and the 2-byte body.
  EXPECT_EQ(outer.remaining(), 8u);
  EXPECT_EQ(inner.u16(), 7);
  // Eight more bytes follow in the shared buffer, yet inner must report 0 left: its limit is the
  // end of its blob, not the end of the buffer. The failed read also leaves outer's position
  // alone.
  SuspendError e = errorOf([&] { inner.u32(); });
  EXPECT_EQ(e, SuspendError::truncated("dev:2@9000000:pl011: 4 bayt istendi, 0 kaldı"));
  EXPECT_EQ(outer.u64(), 0xFFFFu);
}

TEST(StateStream, ExpectComparesSavedWithCurrent) {
  EXPECT_NO_THROW(StateReader::expect(4, 4u, "vCPU sayısı"));
  // 2^40 does not fit in 32 bits, so a comparison that narrowed its operands would not be testing
  // the real values.
  EXPECT_NO_THROW(StateReader::expect(uint64_t{1} << 40, int64_t{1} << 40, "x"));
  EXPECT_EQ(errorOf([] { StateReader::expect(2, 4, "vCPU sayısı"); }),
            SuspendError::mismatch("vCPU sayısı: kayıtta 2, şimdi 4"));
  // Converted to a common unsigned type, -1 would equal ~0ull. The values must be compared
  // mathematically and each printed with its own signedness.
  EXPECT_EQ(errorOf([] { StateReader::expect(~0ull, -1, "x"); }),
            SuspendError::mismatch("x: kayıtta 18446744073709551615, şimdi -1"));
}

}  // namespace
}  // namespace davoz
