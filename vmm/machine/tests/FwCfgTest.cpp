#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/machine/tests/FwCfgDriver.h"

namespace davoz {
namespace {

using testing::FwCfgDriver;
using C = FwCfg::DMAControl;
using Bytes = std::vector<uint8_t>;

Bytes text(const std::string& s) { return {s.begin(), s.end()}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes zeros(size_t n) { return Bytes(n, 0); }

// Reads n bytes through the data register, one byte at a time.
Bytes dataRead(FwCfg& dev, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(dev.read(0, 1)));
  return out;
}

TEST(FwCfgTest, TraditionalInterfaceAndSelectorByteOrder) {
  FwCfgDriver d;
  EXPECT_EQ(d.dev->read(0, 4), 0x554D4551u);  // "QEMU"
  d.select(FwCfg::Selector::interfaceID);
  EXPECT_EQ(d.dev->read(0, 4), 3u);
  EXPECT_EQ(d.dev->read(0, 4), 0u);  // past the end: zeros
  // Only the data register reads anything.
  for (uint64_t off : {0x08u, 0x10u, 0x14u}) EXPECT_EQ(d.dev->read(off, 4), 0u) << off;

  d.dev->addFile("a", text("xyz"));
  struct Case {
    int width;
    uint64_t value;
    Bytes expected;  // the first four bytes the data register then gives
  };
  const Case cases[] = {
      {2, 0x1900, {0, 0, 0, 1}},           // bytes 00 19 in memory: the directory
      {1, 0x19, {0, 0, 0, 0}},             // 0x1900: an empty item
      {2, 0x2000, {'x', 'y', 'z', 0}},     // the first file
      {4, 0xAB'CD'00'00, {'Q', 'E', 'M', 'U'}},  // only the low 16 bits count
      {2, 0x2100, {0, 0, 0, 0}},           // beyond the last file
  };
  for (const auto& c : cases) {
    d.dev->read(0, 8);  // move away from 0 first: selecting resets the offset
    d.dev->write(0x08, c.width, c.value);
    EXPECT_EQ(dataRead(*d.dev, 4), c.expected) << std::hex << c.value;
  }
  // Wide reads put the first item byte in the low bits; widths are clamped to 1...8.
  d.select(FwCfg::Selector::signature);
  EXPECT_EQ(d.dev->read(0, 2), 0x4551u);
  EXPECT_EQ(d.dev->read(0, 16), 0x554Du);  // 8 bytes, only 2 left
  EXPECT_EQ(d.dev->read(0, 0), 0u);
}

TEST(FwCfgTest, DirectoryListsFilesBigEndianWithTruncatedNames) {
  FwCfgDriver d;
  EXPECT_EQ(d.dev->addWritableFile("etc/ramfb", 28, [](const Bytes&) {}), 0x20);
  EXPECT_EQ(d.dev->addBootMenuWait(2500), 0x21);
  Bytes expected = cat({{0, 0, 0, 2},
                        {0, 0, 0, 0x1C, 0, 0x20, 0, 0},
                        text("etc/ramfb"),
                        zeros(47),
                        {0, 0, 0, 2, 0, 0x21, 0, 0},
                        text("etc/boot-menu-wait"),
                        zeros(38)});
  EXPECT_EQ(d.dev->itemBytes(FwCfg::Selector::fileDir), expected);
  EXPECT_EQ(d.dev->itemBytes(0x21), (Bytes{0xC4, 0x09}));  // 2500 little-endian

  std::string longName(60, 'n');
  d.dev->addFile(longName, Bytes{});
  Bytes dir = d.dev->itemBytes(FwCfg::Selector::fileDir);
  ASSERT_EQ(dir.size(), 4 + 3 * 64u);
  EXPECT_EQ(Bytes(dir.begin() + 4 + 128 + 8, dir.end()), cat({text(longName.substr(0, 55)), {0}}));
}

TEST(FwCfgTest, DMAReadsTheDirectoryAndRamfbFile) {
  FwCfgDriver d;
  d.dev->addFile("etc/acpi/rsdp", text("RSD PTR "));
  d.dev->addWritableFile("etc/ramfb", 28, [](const Bytes&) {});
  Bytes dir = d.dev->itemBytes(FwCfg::Selector::fileDir);

  // Select the directory by DMA (selector in the control word's high half), both address forms.
  for (bool halves : {false, true}) {
    std::memset(d.mem->at(FwCfgDriver::kBuffer), 0xEE, dir.size());
    d.startDMA(FwCfgDriver::kDescriptor, (uint32_t{FwCfg::Selector::fileDir} << 16) | C::select | C::read,
               static_cast<uint32_t>(dir.size()), FwCfgDriver::kBuffer, halves);
    EXPECT_EQ(d.status(), 0u);
    EXPECT_EQ(d.mem->bytes(FwCfgDriver::kBuffer, dir.size()), dir);
  }
  // Find "etc/ramfb" in what the guest read, select it with the byte-swapped register store and
  // read it, with a longer length than the file: the rest is zero-filled.
  uint16_t sel = 0;
  for (size_t i = 0; i < 2; ++i) {
    const uint8_t* e = dir.data() + 4 + 64 * i;
    if (std::string(reinterpret_cast<const char*>(e + 8)) == "etc/ramfb") {
      sel = static_cast<uint16_t>(testing::getBE(e + 4, 2));
    }
  }
  ASSERT_EQ(sel, 0x21);
  d.select(sel);
  auto [status, bytes] = d.dmaRead(0, 32);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(bytes, zeros(32));
  // Offsets advance across transfers: the second half of the RSDP file.
  d.select(0x20);
  EXPECT_EQ(d.dmaRead(0, 4).second, text("RSD "));
  EXPECT_EQ(d.dmaRead(0, 4).second, text("PTR "));
}

TEST(FwCfgTest, DMAStatusAndOffsetForEachOperation) {
  struct Case {
    const char* name;
    uint32_t control;
    uint32_t length;
    uint64_t address;  // 0: the buffer
    uint32_t status;
    int64_t offsetAfter;  // of the selected writable file, which is at offset 4 before
    int calls;            // of the write callback
  };
  constexpr uint64_t kOutside = 0x1'0000'0000;
  const Case cases[] = {
      {"write", C::write, 8, 0, 0, 12, 1},
      {"read and write: the write wins", C::read | C::write, 8, 0, 0, 12, 1},
      {"write past the end", C::write, 13, 0, C::error, 4, 0},
      {"write from outside RAM", C::write, 4, kOutside, C::error, 4, 0},
      {"read", C::read, 8, 0, 0, 12, 0},
      {"read of nothing", C::read, 0, 0, 0, 4, 0},
      {"read into outside RAM still advances", C::read, 8, kOutside, C::error, 12, 0},
      {"skip", C::skip, 5, 0, 0, 9, 0},
      {"no operation", 0, 5, 0, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FwCfgDriver d;
    int calls = 0;
    Bytes seen;
    uint16_t sel = d.dev->addWritableFile("w", 16, [&](const Bytes& b) {
      ++calls;
      seen = b;
    });
    // Distinct contents, so that the next data-register read shows the offset.
    Bytes initial(16);
    for (int i = 0; i < 16; ++i) initial[i] = static_cast<uint8_t>(i + 1);
    d.select(sel);
    ASSERT_EQ(d.dmaWrite(0, initial), 0u);
    calls = 0;
    d.select(sel);
    d.dev->read(0, 4);
    for (uint8_t i = 0; i < 16; ++i) d.mem->at(FwCfgDriver::kBuffer)[i] = static_cast<uint8_t>(0xA0 + i);
    d.startDMA(FwCfgDriver::kDescriptor, c.control, c.length, c.address ? c.address : FwCfgDriver::kBuffer);
    EXPECT_EQ(d.status(), c.status);
    // Length and address stay as the guest wrote them.
    EXPECT_EQ(testing::getBE(d.mem->at(FwCfgDriver::kDescriptor + 4), 4), c.length);
    EXPECT_EQ(calls, c.calls);
    Bytes expected = initial;
    if (c.calls) {
      for (int i = 0; i < 8; ++i) expected[4 + i] = static_cast<uint8_t>(0xA0 + i);
      EXPECT_EQ(seen, expected);  // the whole file, written at the offset
    }
    EXPECT_EQ(d.dev->itemBytes(sel), expected);
    EXPECT_EQ(d.dev->read(0, 1), c.offsetAfter < 16 ? expected[c.offsetAfter] : 0u);
  }
}

TEST(FwCfgTest, DMAFailuresReportedInTheDescriptor) {
  FwCfgDriver d;
  uint16_t ro = d.dev->addFile("ro", text("abcd"));
  // A read-only file refuses writes.
  d.select(ro);
  EXPECT_EQ(d.dmaWrite(0, text("zz")), C::error);
  EXPECT_EQ(d.dev->itemBytes(ro), text("abcd"));
  // Writes to a selector that is not a file.
  EXPECT_EQ(d.dmaWrite((uint32_t{FwCfg::Selector::signature} << 16) | C::select, text("zz")), C::error);
  // Only select: the selection changes and the status is success.
  d.startDMA(FwCfgDriver::kDescriptor, (uint32_t{ro} << 16) | C::select, 0, 0);
  EXPECT_EQ(d.status(), 0u);
  EXPECT_EQ(d.dev->read(0, 1), uint64_t{'a'});
  // A descriptor outside RAM, or straddling its end, is left alone and changes nothing.
  uint64_t end = FwCfgDriver::kRAM + (1 << 20);
  d.mem->put(end - 8, Bytes(8, 0x77));
  d.dev->write(0x10, 8, testing::byteSwapped(end - 8, 8));
  d.dev->write(0x10, 8, testing::byteSwapped(0x1000, 8));
  EXPECT_EQ(d.mem->bytes(end - 8, 8), Bytes(8, 0x77));
  EXPECT_EQ(d.dev->read(0, 1), uint64_t{'b'});
  // Other widths at the DMA registers start nothing.
  d.startDMA(FwCfgDriver::kDescriptor, C::skip, 1, 0);
  testing::putBE(d.mem->at(FwCfgDriver::kDescriptor), C::skip, 4);
  d.dev->write(0x10, 2, 0x1234);
  d.dev->write(0x14, 8, testing::byteSwapped(FwCfgDriver::kDescriptor, 8));
  EXPECT_EQ(d.status(), C::skip);  // untouched: no transfer ran
}

TEST(FwCfgTest, DataReadPastTheEndThenDMAReadGivesZeros) {
  FwCfgDriver d;
  d.select(d.dev->addFile("f", text("ab")));
  EXPECT_EQ(d.dev->read(0, 4), 0x6261u);
  auto [status, bytes] = d.dmaRead(0, 4);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(bytes, zeros(4));
}

struct FwCfgTraits {
  using Device = FwCfg;
  static inline std::vector<Bytes> writes;
  static inline auto mem = std::make_shared<testing::FakeGuestMemory>(FwCfgDriver::kRAM, 1 << 20);
  static std::shared_ptr<FwCfg> make() {
    auto dev = std::make_shared<FwCfg>(FwCfg::defaultBase, mem);
    dev->addFile("etc/acpi/tables", text("tables"));
    dev->addWritableFile("etc/ramfb", 28, [](const Bytes& b) { writes.push_back(b); });
    dev->addWritableFile("etc/other", 3, [](const Bytes&) {});
    return dev;
  }
  static void exercise(FwCfg& dev) {
    FwCfgDriver d;
    d.mem = mem;
    d.dev = std::shared_ptr<FwCfg>(&dev, [](FwCfg*) {});
    d.select(0x21);
    d.dmaWrite(0, Bytes(28, 0x5A));
    d.select(0x20);
    dev.read(0, 4);
    dev.write(0x10, 4, 0x01000000);  // dmaHigh
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(FwCfg, SnapshotConformance, FwCfgTraits);

TEST(FwCfgTest, RestoreChecksWritableFilesAndCallsBackForNonZeroContents) {
  auto a = FwCfgTraits::make();
  FwCfgTraits::exercise(*a);
  StateWriter w;
  a->snapshotSave(w);

  FwCfgTraits::writes.clear();
  auto b = FwCfgTraits::make();
  StateReader r(w.data, "dev:2@9020000:fwcfg");
  b->snapshotRestore(r, 1);
  EXPECT_EQ(FwCfgTraits::writes, (std::vector<Bytes>{Bytes(28, 0x5A)}));
  EXPECT_EQ(b->read(0, 4), a->read(0, 4));  // same selection and offset

  // All-zero contents are restored without a call.
  FwCfgTraits::writes.clear();
  StateWriter fresh;
  FwCfgTraits::make()->snapshotSave(fresh);
  StateReader rz(fresh.data, "x");
  b->snapshotRestore(rz, 1);
  EXPECT_TRUE(FwCfgTraits::writes.empty());
  EXPECT_EQ(b->itemBytes(0x21), zeros(28));

  struct Case {
    const char* name;
    std::function<std::shared_ptr<FwCfg>()> make;
    std::string error;
  };
  auto withRamfbOf = [](int64_t size) {
    return [size] {
      auto dev = std::make_shared<FwCfg>(0, FwCfgTraits::mem);
      dev->addFile("etc/acpi/tables", text("tables"));
      dev->addWritableFile("etc/ramfb", size, [](const Bytes&) {});
      dev->addWritableFile("etc/other", 3, [](const Bytes&) {});
      return dev;
    };
  };
  const Case cases[] = {
      {"other size", withRamfbOf(27), "askı durumu bu yapılandırmayla uyuşmuyor: fw_cfg dosyası etc/ramfb"},
      {"read-only now",
       [] {
         auto dev = std::make_shared<FwCfg>(0, std::weak_ptr<GuestMemory>());
         dev->addFile("etc/acpi/tables", text("tables"));
         dev->addFile("etc/ramfb", zeros(28));
         return dev;
       },
       "askı durumu bu yapılandırmayla uyuşmuyor: fw_cfg dosyası etc/ramfb"},
      {"missing",
       [] { return std::make_shared<FwCfg>(0, std::weak_ptr<GuestMemory>()); },
       "askı durumu bu yapılandırmayla uyuşmuyor: fw_cfg dosyası etc/ramfb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = c.make();
    dev->write(0x08, 1, 0x20);  // selects 0x2000
    StateReader rc(w.data, "x");
    try {
      dev->snapshotRestore(rc, 1);
      ADD_FAILURE() << "accepted";
    } catch (const SuspendError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    dev->write(0x08, 1, 0x20);
    EXPECT_EQ(dev->read(0, 4), 0u);  // the selection stayed 0x2000 (empty), not the saved one
  }

  // A negative offset is refused.
  StateWriter bad;
  bad.u16(0);
  bad.i64(-3);
  bad.u64(0);
  bad.u32(0);
  StateReader rb(bad.data, "x");
  try {
    b->snapshotRestore(rb, 1);
    ADD_FAILURE() << "accepted";
  } catch (const SuspendError& e) {
    EXPECT_EQ(std::string(e.what()), "askı durumu bozuk: fw_cfg ofseti -3");
  }
}

}  // namespace
}  // namespace davoz
