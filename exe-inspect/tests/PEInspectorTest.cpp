/*
 * Checks the facts read from program headers (machine, subsystem, DLL and managed flags, imported
 * libraries) and the byte source they are read through. Real programs are compared with the text
 * output of llvm-readobj; built or damaged buffers then cover codes, limits and broken tables that
 * a toolchain would not produce. A header that cannot be accepted gives an absent result, while a
 * bad import name just drops that name. The byte source follows the same mild rule: a read outside
 * the data comes back short or empty.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "exe-inspect/ExeByteSource.h"
#include "exe-inspect/PEInspector.h"
#include "exe-inspect/tests/Support.h"

using namespace exeinspect;
using namespace exeinspect::testing;

namespace {

// The expected side of the comparison, filled from llvm-readobj's text alone so that it stays
// independent of the inspector.
struct ReadobjFacts {
    uint16_t machine = 0, subsystem = 0;
    bool dll = false, managed = false;
    std::vector<std::string> imports;
};

// Finds a line such as "Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)" and returns the number in
// brackets. A field that is not found gives 0xFFFF.
uint16_t hexIn(const std::string& text, const std::string& field) {
    std::smatch m;
    std::regex re(field + R"(: \S+ \((0x[0-9A-Fa-f]+)\))");
    if (!std::regex_search(text, m, re)) return 0xFFFF;
    return static_cast<uint16_t>(std::stoul(m[1], nullptr, 16));
}

// Runs the tool and picks the facts out of its text. The path is put in single quotes for the
// shell, so it must not contain one itself. If the tool fails, the test is marked as failed and
// default facts are returned.
ReadobjFacts readobj(const std::string& path) {
    auto out = run("llvm-readobj --file-headers --coff-imports '" + path + "'");
    EXPECT_TRUE(out) << path;
    ReadobjFacts f;
    if (!out) return f;
    f.machine = hexIn(*out, "Machine");
    f.subsystem = hexIn(*out, "Subsystem");
    f.dll = out->find("IMAGE_FILE_DLL (0x2000)") != std::string::npos;
    std::smatch m;
    if (std::regex_search(*out, m, std::regex(R"(CLRRuntimeHeaderRVA: (0x[0-9A-Fa-f]+))")))
        f.managed = std::stoul(m[1], nullptr, 16) != 0;
    std::vector<std::string> regular, delayed;
    std::istringstream lines(*out);
    std::string line, pending;
    while (std::getline(lines, line)) {
        // A library name counts just when its line directly follows one of these opening lines.
        // Any other line clears the state, so a later "Name:" line inside the block is not taken
        // for a library.
        if (line == "Import {" || line == "DelayImport {") {
            pending = line;
            continue;
        }
        if (!pending.empty() && line.rfind("  Name: ", 0) == 0) {
            std::string name = line.substr(8);
            // The inspector reports names in lower case. The cast to unsigned char is needed
            // because tolower is undefined for negative values.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            (pending == "Import {" ? regular : delayed).push_back(name);
        }
        pending.clear();
    }
    // Regular imports come before delay-loaded ones, the order the inspector uses, whatever order
    // the tool printed them in.
    f.imports = regular;
    f.imports.insert(f.imports.end(), delayed.begin(), delayed.end());
    return f;
}

}  // namespace

TEST(PEInspector, MatchesLLVMReadobjOnToolchainBuiltPrograms) {
    for (const char* name : {"app64.exe", "tool32.exe", "lib64.dll", "lib32.dll", "arm64.exe"}) {
        SCOPED_TRACE(name);
        ReadobjFacts want = readobj(fixture(name));
        auto info = PEInspector::inspectFile(fixture(name));
        ASSERT_TRUE(info);
        // Both sides go through the same code table, so this compares the codes; whether the table
        // itself is right is tested separately below.
        EXPECT_EQ(info->machine, PEInfo::Machine::fromCode(want.machine));
        EXPECT_EQ(info->subsystem, PEInfo::Subsystem::fromCode(want.subsystem));
        EXPECT_EQ(info->isDLL, want.dll);
        EXPECT_EQ(info->isManaged, want.managed);
        EXPECT_EQ(info->imports, want.imports);
        // Guards against two empty lists agreeing because neither side found an import.
        EXPECT_FALSE(want.imports.empty());
    }
    // The fixtures cover each machine the toolchains here can make, and a delay-load import.
    EXPECT_EQ(PEInspector::inspectFile(fixture("arm64.exe"))->imports,
              (std::vector<std::string>{"kernel32.dll", "user32.dll"}));
    EXPECT_EQ(PEInspector::inspectFile(fixture("tool32.exe"))->machine.kind,
              PEInfo::Machine::Kind::x86);
}

TEST(PEInspector, MachineAndSubsystemCodes) {
    // Known codes are stored with 0 as their number; an unknown one keeps its raw code beside the
    // kind "other", so it can still be shown.
    struct Case {
        uint16_t machine;
        PEInfo::Machine want;
    } machines[] = {
        {0x014C, {PEInfo::Machine::Kind::x86, 0}},   {0x8664, {PEInfo::Machine::Kind::x64, 0}},
        {0xAA64, {PEInfo::Machine::Kind::arm64, 0}}, {0x01C4, {PEInfo::Machine::Kind::arm, 0}},
        {0x01C0, {PEInfo::Machine::Kind::other, 0x01C0}},
        {0xA641, {PEInfo::Machine::Kind::other, 0xA641}},
    };
    for (const auto& c : machines) {
        PEBuilder pe;
        pe.machine = c.machine;
        auto info = PEInspector::inspect(pe.build());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->machine, c.want) << std::hex << c.machine;
    }
    struct SubCase {
        uint16_t code;
        PEInfo::Subsystem want;
    } subsystems[] = {
        {2, {PEInfo::Subsystem::Kind::gui, 0}},   {3, {PEInfo::Subsystem::Kind::console, 0}},
        {1, {PEInfo::Subsystem::Kind::native, 0}}, {10, {PEInfo::Subsystem::Kind::other, 10}},
    };
    for (const auto& c : subsystems) {
        PEBuilder pe;
        pe.subsystem = c.code;
        // Uses the 32-bit layout, while the machine cases keep the builder's default. Subsystem is
        // at offset 68 of the optional header in both layouts.
        pe.magic = 0x10B;
        EXPECT_EQ(PEInspector::inspect(pe.build())->subsystem, c.want) << c.code;
    }
}

TEST(PEInspector, RejectsWhatIsNotAPE) {
    PEBuilder good;
    Bytes ok = good.build();
    // The unchanged file must be accepted, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(PEInspector::inspect(ok));

    // The header offset occupies bytes 0x3C to 0x3F, so 63 bytes cut off its last one.
    Bytes short63(ok.begin(), ok.begin() + 63);
    Bytes noMZ = ok;
    noMZ[1] = 'X';
    Bytes lfanewPastEnd = ok;
    put32(lfanewPastEnd, 0x3C, static_cast<uint32_t>(ok.size()) + 16);
    Bytes wrongSignature = ok;
    wrongSignature[0x41] = 'F';
    PEBuilder oddMagic;
    oddMagic.magic = 0x107;
    Bytes headerCut(ok.begin(), ok.begin() + 0x40 + 24 + 60);  // optional header without Subsystem

    for (const Bytes* b : {&short63, &noMZ, &lfanewPastEnd, &wrongSignature, &headerCut})
        EXPECT_FALSE(PEInspector::inspect(*b));
    EXPECT_FALSE(PEInspector::inspect(oddMagic.build()));
}

TEST(PEInspector, ImportsRegularThenDelayLoadLowerCased) {
    for (uint16_t magic : {uint16_t{0x10B}, uint16_t{0x20B}}) {
        PEBuilder pe;
        pe.magic = magic;
        auto imp = importSection(0x2000, {"KERNEL32.dll", "Shell32.DLL"}, {"kernel32.dll", "D3D12.dll"});
        pe.sections.push_back(imp.section);
        // Directory 1 is the import table, 13 the delay-load table and 14 the header of managed
        // programs. The last points at import data, so a filled-in directory entry is enough to
        // count as managed.
        pe.dirs[1] = {imp.importRVA, 40};
        pe.dirs[13] = {imp.delayRVA, 64};
        pe.dirs[14] = {0x2000, 72};
        auto info = PEInspector::inspect(pe.build());
        ASSERT_TRUE(info);
        EXPECT_EQ(info->imports, (std::vector<std::string>{"kernel32.dll", "shell32.dll",
                                                           "kernel32.dll", "d3d12.dll"}));
        // The list keeps kernel32.dll twice, once for each table, while the set merges the two.
        EXPECT_EQ(info->importsSet(), (std::set<std::string>{"kernel32.dll", "shell32.dll", "d3d12.dll"}));
        EXPECT_TRUE(info->isManaged);

        // Fewer data directories hide the later tables.
        for (auto [count, imports, managed] :
             {std::tuple{1u, size_t{0}, false}, std::tuple{14u, size_t{4}, false},
              std::tuple{2u, size_t{2}, false}}) {
            // A count of 14 covers directories 0 to 13, so delay-load imports are still seen but
            // the managed header is not. A count of 2 leaves the regular imports, and 1 leaves
            // neither table.
            pe.dirCount = count;
            auto cut = PEInspector::inspect(pe.build());
            ASSERT_TRUE(cut);
            EXPECT_EQ(cut->imports.size(), imports) << count;
            EXPECT_EQ(cut->isManaged, managed) << count;
        }
    }
}

TEST(PEInspector, BadImportNamesAreSkippedAndTheWalkGoesOn) {
    PEBuilder pe;
    std::string long300(300, 'a');
    auto imp = importSection(0x2000, {"first.dll", "bad\xC3\xA9.dll", "x", long300, "last.dll"}, {});
    // Third descriptor: name RVA outside every section; fourth keeps its 300-byte name.
    put32(imp.section.raw, 20 * 2 + 12, 0x9000);
    // The section now covers addresses 0x2000 to 0x5000, though the file holds fewer bytes. 0x9000
    // stays outside it.
    imp.section.vsize = 0x3000;  // the virtual tail beyond the raw data
    pe.sections.push_back(imp.section);
    pe.dirs[1] = {imp.importRVA, 100};
    Bytes b = pe.build();
    auto info = PEInspector::inspect(b);
    ASSERT_TRUE(info);
    // The name with bytes outside ASCII and the unmapped one are dropped. The 300-letter name is
    // not dropped but shortened to 256.
    EXPECT_EQ(info->imports,
              (std::vector<std::string>{"first.dll", std::string(256, 'a'), "last.dll"}));

    // A name in the section's virtual tail (past its raw size) does not map.
    put32(imp.section.raw, 12, 0x2000 + static_cast<uint32_t>(imp.section.raw.size()) + 8);
    PEBuilder pe2 = pe;
    // The builder holds a copy of the section, so the changed one has to be put in again.
    pe2.sections[0] = imp.section;
    EXPECT_EQ(PEInspector::inspect(pe2.build())->imports,
              (std::vector<std::string>{std::string(256, 'a'), "last.dll"}));

    // A name that runs into the end of the buffer is skipped.
    Bytes cut = b;
    size_t lastName = cut.size();
    while (cut[lastName - 1] == 0) --lastName;  // end of "last.dll"
    // Removes the padding and the terminating zero as well, leaving a name with no end inside the
    // buffer.
    cut.resize(lastName);
    EXPECT_EQ(PEInspector::inspect(cut)->imports.back(), std::string(256, 'a'));
}

TEST(PEInspector, ImportTableWithoutTerminatorStopsAtBufferEndOr1024) {
    PEBuilder pe;
    std::vector<std::string> many(1100, "k.dll");
    auto imp = importSection(0x2000, many, {});
    // Overwrite the terminating descriptor so the walk only stops at the limit.
    put32(imp.section.raw, 20 * 1100, 1);
    pe.sections.push_back(imp.section);
    // The directory size is 0, yet the table is walked: the end comes from an empty descriptor or
    // a limit, not from this size. Equal names are not merged, so 1024 of the 1100 remain.
    pe.dirs[1] = {imp.importRVA, 0};
    EXPECT_EQ(PEInspector::inspect(pe.build())->imports.size(), 1024u);
}

TEST(ExeByteSource, DataReadContract) {
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    auto src = ExeByteSource::fromData(data);
    EXPECT_EQ(src.size, 100);
    // A read past the end is shortened: 50 bytes from 90 give the 10 that exist.
    EXPECT_EQ(src.read(90, 50), Bytes(data.begin() + 90, data.end()));
    EXPECT_EQ(src.read(10, 3), (Bytes{10, 11, 12}));
    for (auto [off, count] : {std::pair<int64_t, int64_t>{100, 1}, {-1, 5}, {0, 0}, {5, -3},
                              {INT64_MAX, 1}, {99, INT64_MAX}}) {
        auto got = src.read(off, count);
        // Here offset plus count does not fit in 64 bits. The count must be limited to the bytes
        // left, which gives one byte, without first adding the two.
        if (off == 99)
            EXPECT_EQ(got, Bytes{99});
        else
            EXPECT_TRUE(got.empty()) << off << " " << count;
    }
}

TEST(ExeByteSource, HandleReadIsShortAtTheRealEnd) {
    std::string path = tempPath("handle-source.bin");
    Bytes data(1000, 7);
    writeFile(path, data);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto src = ExeByteSource::fromHandle(fd, 5000);  // claims more than the file holds
    EXPECT_EQ(src.read(990, 100).size(), 10u);
    // Offset 2000 is within the claimed 5000 bytes but beyond the real 1000, so the system's read
    // finds nothing; 5000 is already outside the claimed size.
    EXPECT_TRUE(src.read(2000, 10).empty());
    EXPECT_TRUE(src.read(5000, 10).empty());
    EXPECT_TRUE(src.read(-1, 10).empty());
    EXPECT_EQ(src.read(0, 4), (Bytes{7, 7, 7, 7}));
    ::close(fd);
    // Nothing may be opened between the close and this read, since the system could hand out the
    // same descriptor number again and the read would reach that file.
    EXPECT_TRUE(src.read(0, 4).empty());  // a closed handle reads nothing, it does not fail
}

TEST(PEInspector, FileThatCannotBeReadIsAbsent) {
    // A path that cannot be read gives the same absent result as a file that is no program,
    // without an exception.
    EXPECT_FALSE(PEInspector::inspectFile(tempPath("no-such-file.exe")));
    EXPECT_FALSE(PEInspector::inspectFile(KELTO_BINARY_DIR));
}
