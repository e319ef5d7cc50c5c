// The tables checked with the ACPI component architecture tools: iasl disassembles every table
// of the fixed-address layout, acpiexec runs the DSDT's methods in its AML interpreter.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vmm/machine/ACPIBuilder.h"
#include "vmm/machine/tests/FirmwareToolRun.h"

namespace davoz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using firmwaretest::readText;
using firmwaretest::writeBytes;

firmwaretest::ToolResult run(const std::string& command) { return firmwaretest::runTool(command); }

uint64_t le(const Bytes& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
  return v;
}

class ACPITools : public ::testing::Test {
 protected:
  void SetUp() override {
    config.gicMSIFrame = ACPIBuilder::GICMSIFrame{0x08020000, 256, 64};
    config.pci = ACPIBuilder::PCIInfo(0x3F000000, 16, 0x10000000, 0x2EFF0000, 32,
                                      MemoryWindow{0x8000000000, 0x8000000000});
    config.powerButton = MMIOTransport{0x0B008000, 36};
    for (int i = 0; i < 128; ++i) edid.push_back(static_cast<uint8_t>(i * 7 + 3));
    config.displayEDID = ACPIBuilder::DisplayEDID{6, edid};
  }

  // Every table reached from the root pointer of the fixed-address layout, by signature.
  std::map<std::string, Bytes> layoutTables(uint64_t at) {
    const auto layout = ACPIBuilder::build(at, config);
    const Bytes& b = layout.blob;
    const auto table = [&](uint64_t address) {
      const size_t off = address - at;
      return Bytes(b.begin() + off, b.begin() + off + le(b, off + 4, 4));
    };
    std::map<std::string, Bytes> out;
    const size_t rsdp = layout.rsdp - at;
    out["RSDP"] = Bytes(b.begin() + rsdp, b.begin() + rsdp + 36);
    const Bytes xsdt = table(le(b, rsdp + 24, 8));
    out["XSDT"] = xsdt;
    for (size_t k = 0; k < (xsdt.size() - 36) / 8; ++k) {
      Bytes t = table(le(xsdt, 36 + 8 * k, 8));
      out[std::string(t.begin(), t.begin() + 4)] = t;
    }
    out["DSDT"] = table(le(out.at("FACP"), 140, 8));
    return out;
  }

  // Disassembles one table file; fails the test on any complaint and returns the listing.
  std::string disassemble(const std::string& name, const Bytes& table) {
    writeBytes(dir / (name + ".dat"), table);
    const firmwaretest::ToolResult r = run("cd " + dir.string() + " && iasl -d " + name + ".dat");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* bad : {"Error", "Warning", "Incorrect checksum", "Invalid", "Unknown"}) {
      EXPECT_EQ(r.output.find(bad), std::string::npos) << name << ": " << r.output;
    }
    const std::string dsl = readText(dir / (name + ".dsl"));
    EXPECT_FALSE(dsl.empty()) << name;
    EXPECT_EQ(dsl.find("Incorrect checksum"), std::string::npos) << dsl;
    return dsl;
  }

  firmwaretest::ScratchDir scratch{"kelto-acpi"};
  const fs::path dir = scratch.path();
  ACPIBuilder::Config config{4, {{0x0B010000, 2}, {0x0B010200, 3}}, 0x08000000, 0x08100000,
                             std::nullopt, 0x0B000000, 1};
  Bytes edid;
};

bool contains(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

TEST_F(ACPITools, IaslDisassemblesEveryTableWithTheExpectedEntries) {
  auto tables = layoutTables(0x40001008);
  tables["MCFG"] = ACPIBuilder::mcfg(*config.pci);  // not listed by the fixed layout
  EXPECT_EQ(tables.size(), 8u);

  // iasl 20200925 only takes tables with a length at offset 4; the root pointer has none, so it
  // is checked here: signature, revision 2, both checksums.
  const Bytes& rsdp = tables.at("RSDP");
  EXPECT_EQ(std::string(rsdp.begin(), rsdp.begin() + 8), "RSD PTR ");
  uint8_t s20 = 0, s36 = 0;
  for (size_t i = 0; i < 36; ++i) (i < 20 ? s20 : s36) += rsdp[i];
  EXPECT_EQ(s20, 0);
  EXPECT_EQ(static_cast<uint8_t>(s20 + s36), 0);

  struct Expect {
    std::string table;
    std::vector<std::string> patterns;
  };
  const std::vector<Expect> expected = {
      {"XSDT", {R"(ACPI Table Address\s+0 : 0000000040001080)", R"(ACPI Table Address\s+3 : )"}},
      {"FACP",
       {R"(DSDT Address : 4000[0-9A-F]{4})", R"(Hardware Reduced \(V5\) : 1)",
        R"(PSCI Compliant : 1)", R"(Must use HVC for PSCI : 1)", R"(FADT Minor Revision : 05)",
        R"(Hypervisor ID : 0000005A4F564144)"}},
      {"APIC",
       {R"(Subtable Type : 0B \[Generic Interrupt Controller\])", R"(ARM MPIDR : 0000000000000003)",
        R"(Processor UID : 00000003)",
        R"(Subtable Type : 0C \[Generic Interrupt Distributor\][\s\S]*Base Address : 0000000008000000[\s\S]*Version : 03)",
        R"(Subtable Type : 0E \[Generic Interrupt Redistributor\][\s\S]*Base Address : 0000000008100000\s+\[[^\]]*\]\s+Length : 00080000)",
        R"(Subtable Type : 0D \[Generic MSI Frame\][\s\S]*Base Address : 0000000008020000[\s\S]*Select SPI : 1[\s\S]*SPI Count : 0040[\s\S]*SPI Base : 0100)"}},
      {"GTDT",
       {R"(Secure EL1 Interrupt : 0000001D)", R"(Non-Secure EL1 Interrupt : 0000001E)",
        R"(Virtual Timer Interrupt : 0000001B)", R"(Non-Secure EL2 Interrupt : 0000001A)",
        R"(Virtual EL2 Timer GSIV : 0000001C)", R"(Always On : 1)"}},
      {"SPCR",
       {R"(Interface Type : 03)", R"(Address : 000000000B000000)", R"(Interrupt Type : 08)",
        R"(Interrupt : 00000021)", R"(Baud Rate : 07)"}},
      {"MCFG",
       {R"(Base Address : 000000003F000000)", R"(Start Bus Number : 00)",
        R"(End Bus Number : 0F)"}},
      {"DSDT",
       {R"(Device \(C003\))", R"(Name \(_HID, "ARMH0011"\))",
        R"(0x0B010200,\s+// Address Base\s+0x00000200,)",
        R"(Device \(V001\)[\s\S]*?Interrupt \(ResourceConsumer, Edge, ActiveHigh, Exclusive, ,, \)\s*\{\s*0x00000023,)",
        R"(Device \(COM0\)[\s\S]*?Interrupt \(ResourceConsumer, Level, ActiveHigh, Exclusive, ,, \)\s*\{\s*0x00000021,)",
        R"(Device \(GSI3\)[\s\S]*?Interrupt \(ResourceConsumer, Level, ActiveHigh, Exclusive, ,, \)\s*\{\s*0x00000043,)",
        R"(Name \(_PRT, Package \(0x80\))",
        R"(0x000F,\s+// Range Maximum[\s\S]*?0x0010,\s+// Length)",
        R"(0x3EFEFFFF,\s+// Range Maximum)", R"(0x000000FFFFFFFFFF, // Range Maximum)",
        R"(Device \(GFX0\)\s*\{\s*Name \(_ADR, 0x00060000\))",
        // The ECAM window (16 buses of 1 MiB) reserved by a motherboard resource device.
        R"(Device \(RES0\)\s*\{\s*Name \(_HID, "PNP0C02"[^}]*Memory32Fixed \(ReadWrite,\s*0x3F000000,\s*// Address Base\s*0x01000000,\s*// Address Length)",
        R"(Method \(_DDC, 1, NotSerialized\))",
        R"(OperationRegion \(EREG, SystemMemory, 0x0B008000, 0x04\))",
        R"(Method \(_EVT, 1, Serialized\))", R"(Notify \(\\_SB.PWRB, 0x80\))",
        R"(Device \(GED_?\)[\s\S]*?Interrupt \(ResourceConsumer, Edge, ActiveHigh, Exclusive, ,, \)\s*\{\s*0x00000044,)",
        R"(Name \(_HID, "PNP0C0C")"}},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.table);
    ASSERT_TRUE(tables.count(e.table));
    const std::string dsl = disassemble(e.table, tables.at(e.table));
    for (const auto& p : e.patterns) EXPECT_TRUE(contains(dsl, p)) << p << "\n" << dsl;
    if (e.table == "DSDT") {
      // Inside the host bridge, after its resources and before its display.
      const size_t res0 = dsl.find("Device (RES0)");
      EXPECT_LT(dsl.find("Device (PCI0)"), res0) << dsl;
      EXPECT_LT(res0, dsl.find("Device (GFX0)")) << dsl;
      EXPECT_GT(dsl.find("Device (RES0)", res0 + 1), dsl.size()) << "one RES0 only";
    }
  }
}

// acpiexec prints at most 16 KiB of a result, less than the whole routing table, so a small
// table compiled by iasl reads _PRT's size and entries inside the interpreter.
constexpr const char* kPRTReader = R"(DefinitionBlock ("", "SSDT", 2, "KTEST", "PRTREAD", 1)
{
    External (\_SB.PCI0._PRT, PkgObj)
    Method (PRTN, 0) { Return (SizeOf (\_SB.PCI0._PRT)) }
    Method (PRTE, 1) { Return (DerefOf (Index (\_SB.PCI0._PRT, Arg0))) }
}
)";

TEST_F(ACPITools, AcpiexecEvaluatesRoutingEDIDAndPowerButtonEvent) {
  writeBytes(dir / "dsdt.aml", ACPIBuilder::dsdt(config));
  std::ofstream(dir / "prtread.asl") << kPRTReader;
  const firmwaretest::ToolResult compiled = run("cd " + dir.string() + " && iasl prtread.asl");
  ASSERT_EQ(compiled.status, 0) << compiled.output;

  // Commands go through standard input: the batch option takes at most 1023 characters.
  // acpiexec runs a notify's handler on a thread of its own and drops it at "quit", so where a
  // line is awaited, "quit" waits until the output holds it (two minutes at most).
  const auto acpiexec = [&](const std::string& fill, const std::vector<std::string>& commands,
                            const std::string& awaited = "") {
    std::ofstream script(dir / "commands");
    for (const auto& c : commands) script << c << "\n";
    script.close();
    const std::string wait = awaited.empty() ? "" :
        "i=0; while [ $i -lt 1200 ] && ! grep -qF '" + awaited + "' out.txt; do sleep 0.1; i=$((i+1)); done; ";
    return run("cd " + dir.string() + " && : > out.txt && { cat commands; " + wait +
               "echo quit; } | timeout 180 stdbuf -oL acpiexec -r -fv " + fill +
               " dsdt.aml prtread.aml > out.txt 2>&1; status=$?; cat out.txt; exit $status");
  };
  std::vector<std::string> commands{"evaluate PRTN", "evaluate \\_SB.PCI0.GFX0.DD01._DDC 0"};
  for (int i = 0; i < 128; ++i) commands.push_back("evaluate PRTE " + std::to_string(i));
  const firmwaretest::ToolResult r = acpiexec("0", commands);
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* bad : {"ACPI Error", "ACPI Exception", "failed with status", "AE_"}) {
    EXPECT_EQ(r.output.find(bad), std::string::npos) << r.output;
  }
  EXPECT_TRUE(contains(r.output, R"(Evaluating \\PRTN\n.*\n  \[Integer\] = 0000000000000080)"))
      << r.output;

  // Every entry: device d (all functions), pin p, link GSI((d + p) & 3), source index 0.
  const std::regex entry(
      R"(Evaluating \\PRTE\n.*\n  \[Package\] Contains 4 Elements:\n    \[Integer\] = ([0-9A-F]{16})\n    \[Integer\] = ([0-9A-F]{16})\n    \[Object Reference\] = \S+ <Node>\s+Name (\w{4}) Device\n    \[Integer\] = 0000000000000000)");
  int index = 0;
  for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), entry);
       it != std::sregex_iterator(); ++it, ++index) {
    const int d = index / 4, p = index % 4;
    EXPECT_EQ(std::stoull((*it)[1], nullptr, 16), uint64_t(d) * 0x10000 + 0xFFFF) << index;
    EXPECT_EQ(std::stoull((*it)[2], nullptr, 16), uint64_t(p)) << index;
    EXPECT_EQ((*it)[3], "GSI" + std::to_string((d + p) & 3)) << index;
  }
  EXPECT_EQ(index, 128);

  // _DDC returns the EDID unchanged.
  std::ostringstream dump;
  for (size_t row = 0; row < edid.size(); row += 16) {
    char line[32];
    std::snprintf(line, sizeof line, "    %04zX:", row);
    dump << line;
    for (size_t i = row; i < row + 16; ++i) {
      std::snprintf(line, sizeof line, " %02X", edid[i]);
      dump << line;
    }
    dump << R"(\s+//.*\n)";
  }
  EXPECT_TRUE(contains(r.output, R"(\[Buffer\] Length 80 = \n)" + dump.str())) << r.output;

  // The event register reads the fill value: bit 1 set notifies the power button, bit 0 alone
  // does not.
  struct Event {
    std::string fill;
    bool notifies;
  };
  for (const Event& e : std::vector<Event>{{"2", true}, {"3", true}, {"1", false}, {"0", false}}) {
    const firmwaretest::ToolResult g =
        acpiexec(e.fill, {"evaluate \\_SB.GED_._EVT 0"}, e.notifies ? "Received a Device Notify on [PWRB]" : "");
    ASSERT_EQ(g.status, 0) << g.output;
    EXPECT_TRUE(contains(g.output, R"(SystemMemory Read|No object was returned from evaluation of \\_SB.GED_._EVT)"))
        << g.output;
    EXPECT_EQ(g.output.find("ACPI Error"), std::string::npos) << g.output;
    EXPECT_EQ(contains(g.output, R"(Received a Device Notify on \[PWRB\] \S+ Value 0x80)"),
              e.notifies)
        << e.fill << "\n" << g.output;
  }
}

}  // namespace
}  // namespace davoz
