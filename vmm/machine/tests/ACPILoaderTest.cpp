/*
 * Checks the table file, root pointer and loader script that ACPILoader builds, first as raw bytes
 * and then after a small firmware model has run the script. The built tables hold offsets into
 * their own file and zero checksums; allocate, pointer and checksum commands turn these into guest
 * addresses and valid sums. Firmware looks files up by name, so a test fills its map before
 * calling run. The last test covers ACPIBuilder::build, which lays tables out for a known address
 * without a script.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vmm/machine/tests/ACPITestBytes.h"
#include "vmm/machine/ACPILoader.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace acpitest;

// The display is set only with PCI because it adds nothing to the DSDT without a host bridge.
ACPIBuilder::Config config(bool withPCI) {
  ACPIBuilder::Config c(2, {{0x0B010000, 2}}, 0x08000000, 0x08100000, std::nullopt, 0x0B000000, 1);
  c.gicMSIFrame = ACPIBuilder::GICMSIFrame{0x08020000, 256, 64};
  c.powerButton = MMIOTransport{0x0B008000, 36};
  if (withPCI) {
    c.pci = ACPIBuilder::PCIInfo(0x3F000000, 16, 0x10000000, 0x2EFF0000, 32, std::nullopt);
    c.displayEDID = ACPIBuilder::DisplayEDID{6, Bytes(128, 0x11)};
  }
  return c;
}

// Runs a table-loader script the way the firmware does: allocates every file at an address of
// its own, relocates pointers by the address chosen for the source, then fills checksums.
struct Firmware {
  std::map<std::string, Bytes> files;
  std::map<std::string, uint64_t> address;
  std::vector<uint32_t> commands;

  static std::string nameAt(const Bytes& cmd, size_t at) {
    // A name takes 56 bytes and must end in a zero, since the string built below stops at the
    // first one. A pointer command's second name at 60 thus ends right before its offset at 116.
    EXPECT_EQ(cmd.at(at + 55), 0) << "name field not terminated";
    return std::string(reinterpret_cast<const char*>(cmd.data() + at));
  }

  // ASSERT macros return from the enclosing function, so run has to stay void.
  void run(const Bytes& loader) {
    ASSERT_EQ(loader.size() % 128, 0u);
    uint64_t nextHigh = 0x7FF00000;
    for (size_t at = 0; at < loader.size(); at += 128) {
      const Bytes cmd(loader.begin() + at, loader.begin() + at + 128);
      const auto op = static_cast<uint32_t>(le(cmd, 0, 4));
      commands.push_back(op);
      if (op == 1) {
        const std::string file = nameAt(cmd, 4);
        ASSERT_TRUE(files.count(file)) << file;
        const uint64_t align = le(cmd, 60, 4);
        ASSERT_TRUE(align && (align & (align - 1)) == 0);
        // Zone 2 places a file at 0xF0000, below 1 MiB; otherwise it takes the next high address.
        // The rounding leaves an address that is already aligned where it is.
        uint64_t where = cmd[64] == 2 ? 0xF0000 : nextHigh;
        where = (where + align - 1) / align * align;
        if (cmd[64] == 1) nextHigh = where + 0x100000;
        address[file] = where;
      } else if (op == 2) {
        const std::string dst = nameAt(cmd, 4), src = nameAt(cmd, 60);
        ASSERT_TRUE(address.count(dst) && address.count(src));
        const uint64_t offset = le(cmd, 116, 4);
        const int size = cmd[120];
        ASSERT_TRUE(size == 4 || size == 8);
        Bytes& d = files[dst];
        ASSERT_LE(offset + size, d.size());
        // The field already holds an offset within the source file, so the address is added to it.
        // Offset 72 with the file at 0x7FF00000 becomes 0x7FF00048.
        uint64_t v = le(d, offset, size) + address[src];
        if (size == 4) {
          ASSERT_LT(v, uint64_t{1} << 32);
        }
        for (int i = 0; i < size; ++i) d[offset + i] = static_cast<uint8_t>(v >> (8 * i));
      } else if (op == 3) {
        const std::string file = nameAt(cmd, 4);
        Bytes& d = files[file];
        const uint64_t checksumAt = le(cmd, 60, 4), start = le(cmd, 64, 4), len = le(cmd, 68, 4);
        ASSERT_LE(start + len, d.size());
        ASSERT_TRUE(checksumAt >= start && checksumAt < start + len);
        // The old checksum lies inside the range and must not count. If the other bytes sum to
        // 0x30, 0xD0 is stored and the total wraps to 0.
        d[checksumAt] = 0;
        d[checksumAt] = static_cast<uint8_t>(-sum(d, start, len));
      } else {
        FAIL() << "unknown command " << op;
      }
    }
  }
};

TEST(ACPILoader, FileOffsetsAndUnsetChecksums) {
  struct Case {
    bool pci;
    size_t xsdtLength, fadtAt, madtAt, commands;
  };
  // Four listed tables make an XSDT of 36 + 4 * 8 = 68 bytes, so the FADT starts at 72. Its 276
  // bytes end at 348, which puts the MADT at 352. MCFG adds one 8-byte entry and moves both by 8.
  for (const Case& c : std::vector<Case>{{false, 68, 72, 352, 17}, {true, 76, 80, 360, 19}}) {
    SCOPED_TRACE(c.pci);
    const auto cfg = config(c.pci);
    const auto out = ACPILoader::build(cfg);
    EXPECT_EQ(out.loader.size(), c.commands * 128);
    const Bytes& t = out.tables;
    EXPECT_EQ(str(t, 0, 4), "XSDT");
    EXPECT_EQ(le(t, 4, 4), c.xsdtLength);
    EXPECT_EQ(str(t, c.fadtAt, 4), "FACP");
    EXPECT_EQ(str(t, c.madtAt, 4), "APIC");
    const size_t entries = (c.xsdtLength - 36) / 8;
    std::vector<std::string> listed;
    size_t previous = 0;
    for (size_t k = 0; k < entries; ++k) {
      // Before the script runs, an entry is an offset into this same file and indexes t directly.
      const uint64_t at = le(t, 36 + 8 * k, 8);
      EXPECT_EQ(at % 8, 0u);
      EXPECT_GT(at, previous);
      previous = at;
      listed.push_back(str(t, at, 4));
    }
    std::vector<std::string> expected{"FACP", "APIC", "GTDT", "SPCR"};
    if (c.pci) expected.push_back("MCFG");
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(le(t, c.fadtAt + 40, 4), le(t, c.fadtAt + 140, 8));
    const uint64_t dsdtAt = le(t, c.fadtAt + 140, 8);
    EXPECT_EQ(str(t, dsdtAt, 4), "DSDT");
    EXPECT_EQ(dsdtAt + le(t, dsdtAt + 4, 4), t.size()) << "the DSDT is placed last";
    // previous is now the last listed table. An end at 876, for example, rounds up to 880.
    EXPECT_EQ(dsdtAt, (previous + le(t, previous + 4, 4) + 7) / 8 * 8);
    // Checksums are left for the firmware.
    EXPECT_EQ(t[9], 0);
    for (uint64_t at : {uint64_t{c.fadtAt}, uint64_t{c.madtAt}, dsdtAt}) EXPECT_EQ(t[at + 9], 0);
    for (size_t k = 0; k < entries; ++k) EXPECT_EQ(t[le(t, 36 + 8 * k, 8) + 9], 0);
    ASSERT_EQ(out.rsdp.size(), 36u);
    EXPECT_EQ(out.rsdp[8], 0);
    EXPECT_EQ(out.rsdp[32], 0);
    // The XSDT opens the table file, so its offset is 0 until the script adds the file's address.
    EXPECT_EQ(le(out.rsdp, 24, 8), 0u);
  }
}

TEST(ACPILoader, FirmwareRunningTheScriptGetsConsistentTables) {
  for (bool pci : {false, true}) {
    SCOPED_TRACE(pci);
    const auto out = ACPILoader::build(config(pci));
    Firmware fw;
    fw.files["etc/acpi/tables"] = out.tables;
    fw.files["etc/acpi/rsdp"] = out.rsdp;
    fw.run(out.loader);
    const size_t tableCount = pci ? 7 : 6;
    // Pointers are patched before checksums are taken, as a later patch would spoil the sums.
    // Without PCI there are 2 allocations, 4 + 3 pointers and 6 + 2 checksums, 17 in total. The
    // extra pointers are the FADT's two DSDT fields and the root pointer's XSDT address; the extra
    // checksums are the root pointer's two.
    std::vector<uint32_t> expected{1, 1};
    expected.insert(expected.end(), (pci ? 5 : 4) + 3, 2);
    expected.insert(expected.end(), tableCount + 2, 3);
    EXPECT_EQ(fw.commands, expected);
    EXPECT_EQ(fw.address["etc/acpi/rsdp"] % 16, 0u);
    EXPECT_EQ(fw.address["etc/acpi/tables"] % 64, 0u);

    const Bytes& rsdp = fw.files["etc/acpi/rsdp"];
    const Bytes& t = fw.files["etc/acpi/tables"];
    const uint64_t base = fw.address["etc/acpi/tables"];
    // The 36-byte range contains the 20-byte one and its checksum, so the short sum has to be
    // settled first.
    EXPECT_EQ(sum(rsdp, 0, 20), 0);
    EXPECT_EQ(sum(rsdp, 0, 36), 0);
    const uint64_t xsdt = le(rsdp, 24, 8) - base;
    ASSERT_EQ(xsdt, 0u);
    const size_t entries = (le(t, 4, 4) - 36) / 8;
    std::vector<uint64_t> tables{xsdt};
    for (size_t k = 0; k < entries; ++k) tables.push_back(le(t, 36 + 8 * k, 8) - base);
    const uint64_t fadt = tables[1];
    ASSERT_EQ(str(t, fadt, 4), "FACP");
    EXPECT_EQ(le(t, fadt + 40, 4), le(t, fadt + 140, 8));
    // The XSDT does not list the DSDT, so it is reached through the FADT and added last.
    tables.push_back(le(t, fadt + 140, 8) - base);
    ASSERT_EQ(tables.size(), tableCount);
    for (uint64_t at : tables) {
      ASSERT_LT(at, t.size());
      EXPECT_EQ(sum(t, at, le(t, at + 4, 4)), 0) << str(t, at, 4);
    }
    EXPECT_EQ(str(t, tables.back(), 4), "DSDT");
  }
}

TEST(ACPILoader, InstallAddsTheThreeFilesInSelectorOrder) {
  // install takes this plain struct with an addFile method, which records the calls in order.
  struct Recorder {
    std::vector<std::pair<std::string, Bytes>> added;
    void addFile(std::string name, Bytes data) { added.emplace_back(std::move(name), std::move(data)); }
  } fwcfg;
  const auto cfg = config(true);
  ACPILoader::install(fwcfg, cfg);
  const auto out = ACPILoader::build(cfg);
  ASSERT_EQ(fwcfg.added.size(), 3u);
  EXPECT_EQ(fwcfg.added[0], (std::pair<std::string, Bytes>{"etc/acpi/tables", out.tables}));
  EXPECT_EQ(fwcfg.added[1], (std::pair<std::string, Bytes>{"etc/acpi/rsdp", out.rsdp}));
  EXPECT_EQ(fwcfg.added[2], (std::pair<std::string, Bytes>{"etc/table-loader", out.loader}));
}

TEST(ACPILoader, FixedAddressBlobIsSelfConsistent) {
  struct Case {
    uint64_t at;
    uint64_t rsdp;
  };
  // The root pointer goes at the next 16-byte boundary: 0x1008 leaves 8 padding bytes, 0x1010 none
  // and 0x40000001 leaves 15.
  for (const Case& c : std::vector<Case>{{0x1008, 0x1010}, {0x1010, 0x1010}, {0x4000'0001, 0x4000'0010}}) {
    SCOPED_TRACE(c.at);
    auto cfg = config(true);  // the fixed layout lists no MCFG even with PCI
    const auto out = ACPIBuilder::build(c.at, cfg);
    EXPECT_EQ(out.rsdp, c.rsdp);
    const Bytes& b = out.blob;
    const auto off = [&](uint64_t address) { return static_cast<size_t>(address - c.at); };
    EXPECT_EQ(Bytes(b.begin(), b.begin() + off(c.rsdp)), Bytes(off(c.rsdp), 0));
    ASSERT_EQ(str(b, off(c.rsdp), 8), "RSD PTR ");
    EXPECT_EQ(sum(b, off(c.rsdp), 20), 0);
    EXPECT_EQ(sum(b, off(c.rsdp), 36), 0);
    const uint64_t xsdt = le(b, off(c.rsdp) + 24, 8);
    EXPECT_EQ(xsdt, c.rsdp + 40);
    ASSERT_EQ(str(b, off(xsdt), 4), "XSDT");
    ASSERT_EQ(le(b, off(xsdt) + 4, 4), 68u);
    EXPECT_EQ(sum(b, off(xsdt), 68), 0);
    std::vector<std::string> listed;
    std::vector<uint64_t> addresses;
    for (size_t k = 0; k < 4; ++k) {
      const uint64_t a = le(b, off(xsdt) + 36 + 8 * k, 8);
      addresses.push_back(a);
      listed.push_back(str(b, off(a), 4));
      EXPECT_EQ(sum(b, off(a), le(b, off(a) + 4, 4)), 0) << listed.back();
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"FACP", "APIC", "GTDT", "SPCR"}));
    // The XSDT starts at 40 and ends at 108, rounded up to 112. The FADT's 276 bytes then end at
    // 388, rounded up to 392.
    EXPECT_EQ(addresses[0], c.rsdp + 112);
    EXPECT_EQ(addresses[1], c.rsdp + 392);
    const uint64_t dsdt = le(b, off(addresses[0]) + 140, 8);
    EXPECT_EQ(dsdt, (addresses[3] + 80 + 7) / 8 * 8);
    ASSERT_EQ(str(b, off(dsdt), 4), "DSDT");
    EXPECT_EQ(off(dsdt) + le(b, off(dsdt) + 4, 4), b.size());
    EXPECT_EQ(sum(b, off(dsdt), le(b, off(dsdt) + 4, 4)), 0);
  }
}

}  // namespace
}  // namespace davoz
