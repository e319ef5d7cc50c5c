// Images that qemu-img makes but this system refuses, and qemu-made images damaged by a patch:
// each must fail with its own text and kind, at inspection or (for what only a block read
// reveals) during conversion, and a failed conversion leaves nothing behind.
#include <gtest/gtest.h>

#include <sstream>

#include "core/creation/DiskImport.h"
#include "core/creation/tests/DiskImageTestSupport.h"

namespace kelto {
namespace {

using namespace disktest;
using Kind = DiskImportError::Kind;

// The earliest operation that must fail. For convert, inspection has to succeed first; for
// inspect, both operations are expected to fail alike.
enum class Phase { inspect, convert };

// How to build one bad image and the exact error it must give. Kind separates a sound image using
// something this system doesn't read (unsupported) from one whose contents contradict themselves
// (corrupt).
struct RefusalCase {
  std::string name;
  // Shell commands making {img} (in the scratch folder {dir}), then patch operations.
  std::string make;
  // One operation per element, listed in the order needed: a checksum operation follows the edits
  // it has to cover.
  std::vector<std::string> patch;
  Phase phase;
  Kind kind;
  // "{size}" stands for the damaged file's length.
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) { return out << c.name; }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, since an empty string is found at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class DiskImageRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DiskImageRefusalTest, RefusedWithItsMessage) {
  const RefusalCase& c = GetParam();
  ScratchFolder dir;
  const fs::path image = dir / "image";
  // Both paths are quoted for the shell. In {dir}/base.qcow2 the quoted folder and the rest join
  // into one word.
  const std::string make =
      replaceAll(replaceAll(c.make, "{img}", quote(image.string())), "{dir}", quote(dir.path().string()));
  // qemu-img times its key derivation on the thread's CPU clock, which on a busy machine can
  // show no progress at all; it then gives up. That says nothing about the image: try again.
  std::string output;
  int status = 0;
  // Only that one message leads to another try, at most 20 in all. Other failures leave the loop
  // at once and are reported below with the command and its output.
  for (int attempt = 0; attempt < 20; ++attempt) {
    status = runCommand(make, &output);
    if (status == 0 || output.find("Unable to get accurate CPU usage") == std::string::npos) break;
  }
  ASSERT_EQ(status, 0) << make << "\n" << output;
  if (!c.patch.empty()) patchImage(image, c.patch);
  // patchImage's own fatal assertions end only that function, so a failed patch has to be noticed
  // here.
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The length is read after patching because the truncate operations change it, and the messages
  // quote the damaged file's size.
  const std::string expected = replaceAll(c.message, "{size}", std::to_string(fs::file_size(image)));

  // Runs the operation and requires a DiskImportError whose message(), what() and kind() all
  // match. An exception of another type is not caught here, so GoogleTest reports it as a failure
  // of the test.
  auto expectRefusal = [&](auto&& operation) {
    try {
      operation();
      ADD_FAILURE() << "no error; expected: " << expected;
    } catch (const DiskImportError& error) {
      EXPECT_EQ(error.message(), expected);
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_STREQ(error.what(), expected.c_str());
    }
  };
  if (c.phase == Phase::inspect) {
    expectRefusal([&] { DiskImport::inspect(image); });
  } else {
    // The damage must stay invisible to inspection. If inspect threw here, the exception would
    // leave the test body and fail the case, so a reader that refuses too early is caught as well.
    DiskImageInfo info = DiskImport::inspect(image);
    EXPECT_GT(info.virtualSize, 0u);
  }
  const fs::path destination = dir / "out.raw";
  // Conversion is tried in both phases, so an image refused at inspection can't slip through when
  // convert is called directly. Neither the output nor its .part file may remain.
  expectRefusal([&] { DiskImport::convert(image, destination, false); });
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(dir / "out.raw.part"));
}

const std::string kQcow2 = "qemu-img create -q -f qcow2 {img} 4M";
// The convert-phase cases need an allocated block to damage. In the empty image block 0 has no
// data in the file, so there would be nothing to cut off or corrupt.
const std::string kQcow2Data = kQcow2 + " && qemu-io -f qcow2 -c 'write -P 0x31 0 64k' {img}";
const std::string kVhdx = "qemu-img create -q -f vhdx {img} 4M";
const std::string kVhdxData = kVhdx + " && qemu-io -f vhdx -c 'write -P 0x31 0 64k' {img}";
const std::string kParallels = "qemu-img create -q -f parallels {img} 4M";
const std::string kParallelsData =
    kParallels + " && qemu-io -f parallels -c 'write -P 0x31 0 64k' {img}";
const std::string kSecret = "--object secret,id=sec0,data=geheim -o encrypt.key-secret=sec0";
// The shared end of the messages for foreign formats; each case puts the format's name in front,
// as in "VHD" + kTail.
const std::string kTail =
    " biçimi henüz desteklenmiyor. `qemu-img convert -O raw KAYNAK hedef.raw` ile çevirebilirsiniz.";
// Used in two roles: as the log identity that headers and log entries share, and as an identifier
// the reader doesn't know, written over that of a region or metadata item.
const std::string kGuid = "0D3B6E65-1F51-4C5E-9E0B-3A6E2D8E9A11";
// Shared by the three cases in which the deciding header names a log that still has a matching
// entry.
const std::string kLogPending =
    "VHDX günlüğü oynatılmamış (disk düzgün kapatılmamış). Diski bir kez Windows'ta bağlayıp "
    "çıkarın (Disk Yönetimi > VHD Ekle) ya da `qemu-img check -r all`.";

// Several values sit just outside what is accepted: cluster bits 8 and 22 around the 512-byte and
// 2 MiB clusters that do convert, 70368744177665 as 64 TiB plus one byte, and a file cut to 71
// bytes, one short of the 72-byte version 2 header. The mask 0x21 has bits 0 and 5 set; bit 0
// alone is accepted as the dirty bit, so bit 5 causes the refusal, though the message prints the
// whole mask.
std::vector<RefusalCase> qcow2Refusals() {
  // The needed L1 size in the messages is 1 because one L2 table of 64 KiB clusters maps 512 MiB,
  // far more than the 4 MiB disk. 0x7fff0000 is 2147418112, and the +8 after it is that single
  // 8-byte entry. truncate@qcow2data:0 cuts the file exactly where the cluster begins, so offset
  // and length are equal and the check has to be ≥, not >.
  return {
      {"backing_file",
       "qemu-img create -q -f qcow2 {dir}/base.qcow2 4M && qemu-img create -q -f qcow2 -b "
       "{dir}/base.qcow2 -F qcow2 {img}",
       {}, Phase::inspect, Kind::unsupported,
       "Bu qcow2 bir arka dosyaya (backing file) bağlı; önce `qemu-img convert` ile tek dosyaya "
       "birleştirin."},
      // A short key-derivation time keeps the test fast.
      {"luks_encryption",
       "qemu-img create -q -f qcow2 " + kSecret + " -o encrypt.format=luks,encrypt.iter-time=10 {img} 4M",
       {}, Phase::inspect, Kind::unsupported, "Şifreli qcow2 desteklenmiyor."},
      {"aes_encryption", "qemu-img create -q -f qcow2 " + kSecret + " -o encrypt.format=aes {img} 4M",
       {}, Phase::inspect, Kind::unsupported, "Şifreli qcow2 desteklenmiyor."},
      {"zstd", "qemu-img create -q -f qcow2 -o compression_type=zstd {img} 4M", {}, Phase::inspect,
       Kind::unsupported, "zstd sıkıştırmalı qcow2 desteklenmiyor."},
      {"extended_l2", "qemu-img create -q -f qcow2 -o extended_l2=on {img} 4M", {}, Phase::inspect,
       Kind::unsupported, "Genişletilmiş L2 girdili qcow2 desteklenmiyor."},
      {"external_data_file",
       "qemu-img create -q -f qcow2 -o data_file={dir}/data.raw {img} 4M", {}, Phase::inspect,
       Kind::unsupported, "Harici veri dosyalı qcow2 desteklenmiyor."},
      {"corrupt_bit", kQcow2, {"u64be@72=2"}, Phase::inspect, Kind::corrupt,
       "qcow2 'bozuk' olarak işaretli; önce `qemu-img check -r all`."},
      {"unknown_incompatible_feature", kQcow2, {"u64be@72=0x21"}, Phase::inspect,
       Kind::unsupported, "qcow2 bilinmeyen uyumsuz özellik (0x21)."},
      {"version_4", kQcow2, {"u32be@4=4"}, Phase::inspect, Kind::unsupported,
       "qcow2 sürüm 4 desteklenmiyor."},
      {"cluster_bits_8", kQcow2, {"u32be@20=8"}, Phase::inspect, Kind::corrupt,
       "qcow2 küme boyutu geçersiz (2^8)."},
      {"cluster_bits_22", kQcow2, {"u32be@20=22"}, Phase::inspect, Kind::corrupt,
       "qcow2 küme boyutu geçersiz (2^22)."},
      {"size_above_64TiB", kQcow2, {"u64be@24=70368744177665"}, Phase::inspect, Kind::corrupt,
       "qcow2 disk boyutu geçersiz (70368744177665)."},
      {"l1_too_small", kQcow2, {"u32be@36=0"}, Phase::inspect, Kind::corrupt,
       "qcow2 L1 tablosu disk boyutuna yetmiyor (0 < 1)."},
      {"l1_above_limit", kQcow2, {"u32be@36=33554433"}, Phase::inspect, Kind::corrupt,
       "qcow2 L1 tablosu disk boyutuna yetmiyor (33554433 < 1)."},
      {"l1_outside_file", kQcow2, {"u64be@40=0x7fff0000"}, Phase::inspect, Kind::corrupt,
       "Görüntü kesik ya da bozuk: 2147418112+8 dosya sonunu aşıyor ({size})."},
      {"header_cut", kQcow2, {"truncate@71"}, Phase::inspect, Kind::corrupt, "qcow2 başlığı kesik."},
      {"cluster_past_end", kQcow2Data, {"truncate@qcow2data:0"}, Phase::convert, Kind::corrupt,
       "qcow2 kümesi (blok 0) dosya dışında ({size} ≥ {size})."},
      {"compressed_cluster_past_end",
       kQcow2 + " && qemu-io -f qcow2 -c 'write -c -P 0x31 0 64k' {img}",
       {"truncate@qcow2data:0"}, Phase::convert, Kind::corrupt,
       "qcow2 sıkıştırılmış küme dosya dışında."},
      {"compressed_cluster_damaged",
       kQcow2 + " && qemu-io -f qcow2 -c 'write -c -P 0x31 0 64k' {img}",
       {"hex@qcow2data:0=ffff"}, Phase::convert, Kind::corrupt,
       "qcow2 sıkıştırılmış küme açılamadı (blok 0)."},
  };
}

// Edits to headers and region tables are followed by a crc operation; otherwise the copy would be
// dismissed as damaged and the intended check never reached. Metadata and BAT edits need none. The
// pending log entry sits 8192 bytes into the log, so looking only at its start would miss it. In
// the two sequence cases just one header names the log: the first on a tie of 5 and 5, the second
// when 6 beats 5.
std::vector<RefusalCase> vhdxRefusals() {
  // The unknown region is a third entry, at 16 + 2 * 32 = 80 bytes into the table, with its
  // required flag at 80 + 28 = 108. A metadata length of 0xFFFFFFFF makes offset plus length
  // exceed 32 bits, so the sum needs a wider type. required_item_missing clears the required flag
  // too, or the foreign GUID would be refused as unknown instead. The BAT cases replace only the
  // low byte, which holds the state, and keep the block's file offset.
  return {
      {"both_headers_damaged", kVhdx, {"hex@65536+200=ff", "hex@131072+200=ff"}, Phase::inspect,
       Kind::corrupt, "VHDX başlığı bulunamadı ya da sağlaması bozuk."},
      {"header_version_2", kVhdx,
       {"u16le@65536+66=2", "crc@65536:4096", "u16le@131072+66=2", "crc@131072:4096"},
       Phase::inspect, Kind::corrupt, "VHDX başlığı bulunamadı ya da sağlaması bozuk."},
      {"log_not_replayed", kVhdx,
       {"guid@65584=" + kGuid, "guid@131120=" + kGuid, "crc@65536:4096", "crc@131072:4096",
        "ascii@log+8192=loge", "guid@log+8192+32=" + kGuid},
       Phase::inspect, Kind::unsupported, kLogPending},
      // The valid header with the greater sequence number decides; on a tie, the first copy.
      {"equal_sequence_first_header_decides", kVhdx,
       {"u64le@65544=5", "u64le@131080=5", "guid@65584=" + kGuid, "crc@65536:4096",
        "crc@131072:4096", "ascii@log=loge", "guid@log+32=" + kGuid},
       Phase::inspect, Kind::unsupported, kLogPending},
      {"higher_sequence_second_header_decides", kVhdx,
       {"u64le@65544=5", "u64le@131080=6", "guid@131120=" + kGuid, "crc@65536:4096",
        "crc@131072:4096", "ascii@log=loge", "guid@log+32=" + kGuid},
       Phase::inspect, Kind::unsupported, kLogPending},
      {"both_region_tables_damaged", kVhdx, {"hex@196608+9000=ff", "hex@262144+9000=ff"},
       Phase::inspect, Kind::corrupt, "VHDX bölge tablosu bozuk."},
      {"region_count_2048", kVhdx, {"u32le@196608+8=2048", "crc@196608:65536"}, Phase::inspect,
       Kind::corrupt, "VHDX bölge sayısı geçersiz."},
      {"unknown_required_region", kVhdx,
       {"u32le@196608+8=3", "guid@196608+80=" + kGuid, "u32le@196608+108=1", "crc@196608:65536"},
       Phase::inspect, Kind::unsupported, "VHDX bilinmeyen zorunlu bölge içeriyor."},
      {"metadata_region_too_short", kVhdx, {"u32le@region:META+24=16", "crc@196608:65536"},
       Phase::inspect, Kind::corrupt, "VHDX BAT ya da üst veri bölgesi yok."},
      {"bat_region_missing", kVhdx, {"guid@region:BAT=" + kGuid, "crc@196608:65536"},
       Phase::inspect, Kind::corrupt, "VHDX BAT ya da üst veri bölgesi yok."},
      {"metadata_signature", kVhdx, {"ascii@metaregion=metadaXX"}, Phase::inspect, Kind::corrupt,
       "VHDX üst veri tablosu yok."},
      {"metadata_count_2048", kVhdx, {"u16le@metaregion+10=2048"}, Phase::inspect, Kind::corrupt,
       "VHDX üst veri sayısı geçersiz."},
      {"metadata_item_outside_region", kVhdx, {"u32le@metaentry:PSS+20=0xFFFFFFFF"},
       Phase::inspect, Kind::corrupt, "VHDX üst veri girdisi taşıyor."},
      {"unknown_required_metadata", kVhdx, {"guid@metaentry:P83=" + kGuid}, Phase::inspect,
       Kind::unsupported, "VHDX bilinmeyen zorunlu üst veri içeriyor (fark diski olabilir)."},
      {"required_item_missing", kVhdx,
       {"u32le@metaentry:LSS+24=0", "guid@metaentry:LSS=" + kGuid}, Phase::inspect, Kind::corrupt,
       "VHDX zorunlu üst veri eksik."},
      {"differencing_disk", kVhdx, {"u32le@meta:FP+4=2"}, Phase::inspect, Kind::unsupported,
       "Bu bir VHDX fark (differencing) diski; önce ebeveyniyle birleştirin."},
      {"block_size_not_power_of_two", kVhdx, {"u32le@meta:FP=3145728"}, Phase::inspect,
       Kind::corrupt, "VHDX blok boyutu geçersiz (3145728)."},
      {"block_size_below_1M", kVhdx, {"u32le@meta:FP=524288"}, Phase::inspect, Kind::corrupt,
       "VHDX blok boyutu geçersiz (524288)."},
      {"sector_size_1024", kVhdx, {"u32le@meta:LSS=1024"}, Phase::inspect, Kind::corrupt,
       "VHDX kesim boyutu geçersiz (1024)."},
      {"size_above_64TiB", kVhdx, {"u64le@meta:VDS=70368744177665"}, Phase::inspect, Kind::corrupt,
       "VHDX disk boyutu geçersiz (70368744177665)."},
      {"bat_region_too_small", kVhdx, {"u32le@region:BAT+24=0", "crc@196608:65536"},
       Phase::inspect, Kind::corrupt, "VHDX BAT disk boyutuna yetmiyor."},
      {"partially_present_block", kVhdxData, {"u8@bat:0=7"}, Phase::convert, Kind::unsupported,
       "VHDX kısmen var blok (fark diski) desteklenmiyor."},
      {"bat_state_4", kVhdxData, {"u8@bat:0=4"}, Phase::convert, Kind::corrupt,
       "VHDX BAT girdisi geçersiz (durum 4)."},
      {"bat_state_5", kVhdxData, {"u8@bat:0=5"}, Phase::convert, Kind::corrupt,
       "VHDX BAT girdisi geçersiz (durum 5)."},
      {"block_past_end", kVhdxData, {"truncate@vhdxdata:0"}, Phase::convert, Kind::corrupt,
       "VHDX bloğu 0 dosya dışında ({size} ≥ {size})."},
  };
}

// Limits in numbers: 131073 sectors of 512 bytes are 64 MiB plus one sector, and 137438953473 is
// 2^37 + 1 sectors, one more than 64 TiB. The largest 64-bit count can't be turned into bytes
// without overflowing, so it has to be rejected before that multiplication. A 4 MiB disk with 1
// MiB clusters needs four BAT entries, and the patch leaves three.
std::vector<RefusalCase> parallelsRefusals() {
  return {
      {"in_use", kParallels, {"u32le@44=0x746F6E59"}, Phase::inspect, Kind::unsupported,
       "Parallels diski hâlâ açık ya da düzgün kapatılmamış görünüyor. Parallels'ta VM'i kapatıp "
       "yeniden deneyin."},
      {"version_3", kParallels, {"u32le@16=3"}, Phase::inspect, Kind::unsupported,
       "Parallels disk sürümü 3 desteklenmiyor."},
      {"zero_sectors_per_cluster", kParallels, {"u32le@28=0"}, Phase::inspect, Kind::corrupt,
       "Parallels küme boyutu geçersiz."},
      {"clusters_above_64M", kParallels, {"u32le@28=131073"}, Phase::inspect, Kind::corrupt,
       "Parallels küme boyutu geçersiz."},
      {"size_above_limit", kParallels, {"u64le@36=137438953473"}, Phase::inspect, Kind::corrupt,
       "Parallels disk boyutu geçersiz."},
      {"size_far_above_limit", kParallels, {"u64le@36=0xFFFFFFFFFFFFFFFF"}, Phase::inspect,
       Kind::corrupt, "Parallels disk boyutu geçersiz."},
      {"bat_too_small", kParallels, {"u32le@32=3"}, Phase::inspect, Kind::corrupt,
       "Parallels BAT disk boyutuna yetmiyor."},
      {"header_cut", kParallels, {"truncate@40"}, Phase::inspect, Kind::corrupt,
       "Görüntü kesik ya da bozuk: 0+64 dosya sonunu aşıyor (40)."},
      {"cluster_past_end", kParallelsData, {"truncate@pardata:0"}, Phase::convert, Kind::corrupt,
       "Parallels kümesi (blok 0) dosya dışında ({size} ≥ {size})."},
  };
}

// These formats must be recognized just to be refused by name; taken for raw disks, they would
// convert into garbage. A monolithicFlat VMDK is a text descriptor with its data in another file.
// A fixed VHD begins with plain disk contents and has its signature only in the footer, so
// detection must also look at the end of the file.
std::vector<RefusalCase> foreignRefusals() {
  return {
      {"vmdk", "qemu-img create -q -f vmdk {img} 4M", {}, Phase::inspect, Kind::unsupported,
       "VMDK (VMware)" + kTail},
      {"vmdk_descriptor", "qemu-img create -q -f vmdk -o subformat=monolithicFlat {img} 4M", {},
       Phase::inspect, Kind::unsupported, "VMDK (VMware)" + kTail},
      {"vdi", "qemu-img create -q -f vdi {img} 4M", {}, Phase::inspect, Kind::unsupported,
       "VDI (VirtualBox)" + kTail},
      {"vhd_dynamic", "qemu-img create -q -f vpc {img} 4M", {}, Phase::inspect, Kind::unsupported,
       "VHD" + kTail},
      {"vhd_fixed_footer_only", "qemu-img create -q -f vpc -o subformat=fixed {img} 4M", {},
       Phase::inspect, Kind::unsupported, "VHD" + kTail},
  };
}

// The name becomes the last part of the test's name, for example
// Qcow2/DiskImageRefusalTest.RefusedWithItsMessage/zstd, so a single case can be picked with a
// filter. It must be unique within its list.
std::string refusalName(const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Qcow2, DiskImageRefusalTest, ::testing::ValuesIn(qcow2Refusals()), refusalName);
INSTANTIATE_TEST_SUITE_P(VHDX, DiskImageRefusalTest, ::testing::ValuesIn(vhdxRefusals()), refusalName);
INSTANTIATE_TEST_SUITE_P(Parallels, DiskImageRefusalTest, ::testing::ValuesIn(parallelsRefusals()),
                         refusalName);
INSTANTIATE_TEST_SUITE_P(Foreign, DiskImageRefusalTest, ::testing::ValuesIn(foreignRefusals()),
                         refusalName);

}  // namespace
}  // namespace kelto
