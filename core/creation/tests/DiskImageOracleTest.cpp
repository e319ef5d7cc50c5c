// Converts images that qemu-img and qemu-io made (and some they made and we then patched) and
// checks the result against `qemu-img convert -O raw` of the same file: byte for byte, and with
// no more allocated blocks.
#include <gtest/gtest.h>

#include <sstream>

#include "core/creation/DiskImport.h"
#include "core/creation/tests/DiskImageTestSupport.h"

namespace kelto {
namespace {

using namespace disktest;

// One image to build and how to alter it before both converters read it. The steps run in order,
// so where "oracle" stands among them decides which changes the reference result includes.
struct OracleCase {
  std::string name;
  std::string format;    // qemu's format name
  std::string options;   // -o options of the conversion that makes the image
  bool compressed;       // made with `convert -c`
  uint64_t size;         // virtual size
  // "io:<qemu-io command>", "snapshot:<name>", "patch:<op> <op>...", "oracle" (take the oracle
  // here, before the remaining steps)
  std::vector<std::string> steps;
};

// GoogleTest prints parameters through this operator, so a failure shows the case name instead of
// a dump of the struct.
std::ostream& operator<<(std::ostream& out, const OracleCase& c) { return out << c.name; }

// Written data: pieces of whole and partial pages, a zero page inside data, a tail that ends
// the disk.
void writeBase(const fs::path& raw, uint64_t size) {
  // The file has to exist before truncate gives it its length. Whatever the pieces below don't
  // cover stays a hole that reads as zeros.
  writeAt(raw, 0, {});
  ASSERT_EQ(::truncate(raw.c_str(), static_cast<off_t>(size)), 0);
  struct Piece {
    uint64_t offset, length;
  };
  // The gaps matter as much as the data: 64 to 68 KiB and 1 MiB + 100 KiB to 1 MiB + 104 KiB are
  // single empty pages between written ones, and 3 MiB + 512 fills just one sector of its page.
  // size must be at least 1024, since size - 1024 is unsigned.
  const Piece pieces[] = {{0, 64 * KiB},          {68 * KiB, 4 * KiB},  {1 * MiB, 100 * KiB},
                          {1 * MiB + 104 * KiB, 196 * KiB}, {3 * MiB + 512, 512},
                          {size - 1024, 1024}};
  // Each piece gets its own seed, so data copied from the wrong piece's place shows up as a
  // difference.
  uint64_t seed = 1;
  for (const auto& piece : pieces) {
    if (piece.offset + piece.length > size) continue;
    writeAt(raw, piece.offset, pseudoRandom(piece.length, seed++));
  }
}

std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class DiskImageOracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(DiskImageOracleTest, ConversionMatchesQemuImg) {
  const OracleCase& c = GetParam();
  ScratchFolder dir;
  const fs::path base = dir / "base.raw", image = dir / ("image." + c.format);
  const fs::path oracle = dir / "oracle.raw", ours = dir / "ours.raw";
  writeBase(base, c.size);
  mustRun("qemu-img convert -f raw -O " + c.format + (c.compressed ? " -c" : "") +
          (c.options.empty() ? "" : " -o " + c.options) + " " + quote(base) + " " + quote(image));
  // Reads the image in its current state, so a call before a patch keeps the unpatched contents as
  // the reference.
  auto takeOracle = [&] {
    mustRun("qemu-img convert -f " + c.format + " -O raw " + quote(image) + " " + quote(oracle));
  };
  bool oracleTaken = false;
  for (const auto& step : c.steps) {
    // rfind with position 0 tests for a prefix, and the substr argument is that prefix's length: 3
    // for "io:", 9 for "snapshot:", 6 for "patch:".
    if (step.rfind("io:", 0) == 0) {
      mustRun("qemu-io -f " + c.format + " -c " + quote(step.substr(3)) + " " + quote(image));
    } else if (step.rfind("snapshot:", 0) == 0) {
      mustRun("qemu-img snapshot -c " + quote(step.substr(9)) + " " + quote(image));
    } else if (step.rfind("patch:", 0) == 0) {
      patchImage(image, splitWords(step.substr(6)));
    } else if (step == "oracle") {
      takeOracle();
      oracleTaken = true;
    } else {
      FAIL() << "unknown step " << step;
    }
    // A fatal assertion inside a helper returns only from that helper, so the test has to stop
    // itself here before the next step works on a half-made image.
    ASSERT_FALSE(::testing::Test::HasFailure()) << "at step " << step;
  }
  // Without an "oracle" step the reference is taken after all changes, and qemu-img decides what
  // the altered image contains.
  if (!oracleTaken) takeOracle();
  ASSERT_FALSE(::testing::Test::HasFailure());

  DiskImageInfo info = DiskImport::convert(image, ours, false);
  EXPECT_EQ(info.url, image);
  EXPECT_EQ(toString(info.format), c.format);
  EXPECT_EQ(info.virtualSize, fs::file_size(oracle));
  auto difference = firstDifference(oracle, ours);
  // The streamed text is evaluated only when the expectation fails, so the optional is
  // dereferenced only when it holds an offset.
  EXPECT_FALSE(difference) << "first difference at byte " << *difference;
  // Holes written out as zeros would pass the byte comparison and be caught here. Using fewer
  // blocks than qemu-img is fine.
  EXPECT_LE(allocatedBlocks(ours), allocatedBlocks(oracle));
  EXPECT_FALSE(fs::exists(dir / "ours.raw.part"));
}

std::vector<OracleCase> qcow2Cases() {
  std::vector<OracleCase> cases;
  const uint64_t size = 6 * MiB + 1536;  // the last cluster is partial for every cluster size
  for (std::string compat : {"0.10", "1.1"}) {
    for (uint64_t cluster : {uint64_t{512}, 4 * KiB, 64 * KiB, 2 * MiB}) {
      std::string label = (compat == "0.10" ? "v2_" : "v3_") + std::to_string(cluster);
      // The zero write at 1 MiB lands on base data, so old bytes must not show through. The
      // compressed write is exactly one cluster long; with 2 MiB clusters it covers 4 to 6 MiB,
      // still inside the disk.
      cases.push_back({"qcow2_" + label + "_written_zeroed_compressed", "qcow2",
                       "compat=" + compat + ",cluster_size=" + std::to_string(cluster), false, size,
                       {"io:write -P 0x5a 2M 128k", "io:write -z 1M 64k",
                        "io:write -c -P 0x77 4M " + std::to_string(cluster)}});
    }
    // Here the whole image starts out compressed and a plain write then replaces the data at 64
    // KiB, so one image mixes compressed and ordinary clusters.
    cases.push_back({std::string("qcow2_") + (compat == "0.10" ? "v2" : "v3") + "_compressed_image",
                     "qcow2", "compat=" + compat, true, size,
                     {"io:write -P 0x11 64k 64k", "io:write -z 3M 64k"}});
  }
  // Writes between and after the snapshots leave older versions of the same clusters in the file.
  // The conversion must follow the active tables: the write at 5 MiB belongs to no snapshot.
  cases.push_back({"qcow2_internal_snapshots_current_state", "qcow2", "cluster_size=65536", false,
                   size,
                   {"snapshot:first", "io:write -P 0x22 0 256k", "io:write -z 1M 128k",
                    "snapshot:second", "io:write -P 0x33 5M 4k"}});
  // Offset 72 holds the incompatible-feature bits, and 1 sets the dirty bit. The oracle comes
  // first because the patch changes no guest data: the result must equal that of the unmarked
  // image.
  cases.push_back({"qcow2_dirty_bit_is_read", "qcow2", "compat=1.1", false, size,
                   {"oracle", "patch:u64be@72=1"}});
  cases.push_back({"qcow2_compression_type_field_zlib", "qcow2", "compat=1.1", false, size,
                   {"oracle", "patch:u64be@72=8"}});
  // 5 MiB / 64 KiB = 80, so the cluster just written is number 80. The file is cut 4096 bytes into
  // it, leaving 60 KiB missing, and the oracle, taken afterwards, settles how that part reads.
  cases.push_back({"qcow2_last_cluster_cut_short", "qcow2", "cluster_size=65536", false, size,
                   {"io:write -P 0x44 5M 64k", "patch:truncate@qcow2data:80+4096"}});
  // A 512-byte L2 table has 64 entries and maps 32 KiB, so 6 MiB + 1536 bytes need 193 L1 entries.
  // The patch claims 400; a longer table is accepted, while a shorter one is refused.
  cases.push_back({"qcow2_l1_longer_than_needed", "qcow2", "cluster_size=512", false, size,
                   {"oracle", "patch:u32be@36=400"}});
  return cases;
}

std::vector<OracleCase> vhdxCases() {
  std::vector<OracleCase> cases;
  const uint64_t size = 6 * MiB + 1536;
  for (std::string subformat : {"dynamic", "fixed"}) {
    for (uint64_t block : {1 * MiB, 32 * MiB, 256 * MiB}) {
      // With 32 and 256 MiB blocks the whole disk is smaller than one block, so reading must stop
      // at the disk's end and not at the block's.
      cases.push_back({"vhdx_" + subformat + "_" + std::to_string(block >> 20) + "M", "vhdx",
                       "subformat=" + subformat + ",block_size=" + std::to_string(block), false,
                       size, {"io:write -P 0x5a 2M 128k", "io:write -z 64k 4k"}});
    }
  }
  // 32 MiB blocks with 512-byte sectors: a sector-bitmap entry follows every 128 payload entries.
  cases.push_back({"vhdx_block_after_first_sector_bitmap", "vhdx",
                   "subformat=dynamic,block_size=33554432", false, 4 * GiB + 3 * MiB,
                   {"io:write -P 0x66 4G 1M"}});
  // Both blocks hold base data before the patch. State 2 marks a zero block and 3 an unmapped one,
  // and each must read as zeros although the old data is still in the file.
  cases.push_back({"vhdx_zero_and_unmapped_blocks_are_holes", "vhdx",
                   "subformat=dynamic,block_size=1048576", false, size,
                   {"patch:u64le@bat:0=2 u64le@bat:1=3"}});
  // The changed byte lies inside the 4096 bytes the checksum covers, so this copy becomes invalid
  // and the reader must fall back to the other. The next case damages the second copy instead.
  cases.push_back({"vhdx_damaged_first_header", "vhdx", "subformat=dynamic", false, size,
                   {"oracle", "patch:hex@65536+200=ff"}});
  cases.push_back({"vhdx_damaged_second_header", "vhdx", "subformat=dynamic", false, size,
                   {"oracle", "patch:hex@131072+200=ff"}});
  cases.push_back({"vhdx_damaged_first_region_table", "vhdx", "subformat=dynamic", false, size,
                   {"oracle", "patch:hex@196608+9000=ff"}});
  const std::string guid = "0D3B6E65-1F51-4C5E-9E0B-3A6E2D8E9A11";
  const std::string other = "7E1C4B33-5A1D-4E7C-8F2E-6C0B9D4E1F22";
  // Both headers name a log, but the entry found there carries a different GUID, so there is
  // nothing to replay and the image is readable. The crc operations come after the header edits
  // because the checksums cover the edited fields.
  cases.push_back({"vhdx_log_entry_of_an_older_log", "vhdx", "subformat=dynamic", false, size,
                   {"oracle", "patch:guid@65584=" + guid + " guid@131120=" + guid +
                                  " crc@65536:4096 crc@131072:4096 ascii@log=loge guid@log+32=" +
                                  other}});
  // Equal sequence numbers: the first header is used, so the second one's log does not count.
  cases.push_back({"vhdx_equal_sequence_uses_first_header", "vhdx", "subformat=dynamic", false,
                   size,
                   {"oracle", "patch:u64le@65544=5 u64le@131080=5 guid@131120=" + guid +
                                  " crc@65536:4096 crc@131072:4096 ascii@log=loge guid@log+32=" +
                                  guid}});
  return cases;
}

// In the last case offset 40 is the upper half of the 64-bit sector count at 36. Read in full, the
// count would be 2^32 + 12288 instead of the 12288 sectors of 6 MiB.
std::vector<OracleCase> parallelsCases() {
  const uint64_t size = 6 * MiB;
  return {
      {"parallels_extended_1M", "parallels", "", false, size, {"io:write -P 0x5a 2M 128k"}},
      {"parallels_extended_64K", "parallels", "cluster_size=65536", false, size,
       {"io:write -P 0x5a 2M 128k"}},
      {"parallels_classic", "parallels", "", false, size,
       {"io:write -P 0x5a 2M 128k", "patch:parallels-classic"}},
      // Only the low 32 bits of the classic variant's sector count are meaningful.
      {"parallels_classic_sector_count_high_bits", "parallels", "", false, size,
       {"patch:parallels-classic u32le@40=1"}},
  };
}

// GoogleTest needs names that are unique within a suite and made of letters, digits and
// underscores, which is why the labels say v2 and v3 and not "0.10" and "1.1".
std::string caseName(const ::testing::TestParamInfo<OracleCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Qcow2, DiskImageOracleTest, ::testing::ValuesIn(qcow2Cases()), caseName);
INSTANTIATE_TEST_SUITE_P(VHDX, DiskImageOracleTest, ::testing::ValuesIn(vhdxCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Parallels, DiskImageOracleTest, ::testing::ValuesIn(parallelsCases()),
                         caseName);

}  // namespace
}  // namespace kelto
