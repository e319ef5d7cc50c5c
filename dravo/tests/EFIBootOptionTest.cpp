// A first boot option written into the published firmware's variable store reads back through
// the variable-store library as the firmware will see it, and a GPT disk made by sgdisk gives the
// partition the option names.
#include "dravo/EFIBootOption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/FileBytes.h"
#include "base/testing/ScratchDir.h"
#include "core/creation/UEFIBootOptions.h"
#include "core/creation/UEFIVariableStore.h"
#include "dravo/tests/DravoTestSupport.h"

namespace dravo {
namespace {

constexpr const char* kPublishedStore = "/usr/share/AAVMF/AAVMF_VARS.fd";

GPTPartition somePartition() {
  GPTPartition p;
  p.number = 1;
  p.firstLBA = 2048;
  p.lastLBA = 262110;
  for (size_t i = 0; i < p.uniqueGUID.size(); ++i) p.uniqueGUID[i] = static_cast<uint8_t>(0xA0 + i);
  return p;
}

TEST(EFIBootOption, TheOptionIsFirstInTheOrderAndDecodesAsWritten) {
  // The published store is unformatted: it starts as an empty store.
  const auto store = base::readFileBytes(kPublishedStore);
  ASSERT_TRUE(store) << kPublishedStore;
  const auto option = efiLoadOption("Debian", somePartition(), "\\kernel.efi", "initrd=\\initrd console=ttyAMA0");
  uint16_t first = 0xFFFF;
  const auto once = withFirstBootOption(*store, option, first);
  EXPECT_EQ(once.size(), store->size());

  const kelto::EFIVarStoreInfo info = kelto::EFIVarStore::parse(once);
  ASSERT_FALSE(info.bootOrder().empty());
  EXPECT_EQ(info.bootOrder().front(), first);
  const auto entries = info.bootEntries();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.number == first; });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->description, "Debian");
  EXPECT_EQ(it->filePath, std::optional<std::string>("\\kernel.efi"));
  EXPECT_TRUE(it->shortForm) << "a partition node, found by the firmware on any controller";
  EXPECT_TRUE(it->active);
  // The load options follow the device path whole, as UTF-16.
  char name[9];
  std::snprintf(name, sizeof name, "Boot%04X", first);
  const auto live = info.live();
  const auto record = std::find_if(live.begin(), live.end(), [&](const auto& v) { return v.name == name; });
  ASSERT_NE(record, live.end());
  static const char kUTF16[] =
      "i\0n\0i\0t\0r\0d\0=\0\\\0i\0n\0i\0t\0r\0d\0 \0c\0o\0n\0s\0o\0l\0e\0=\0t\0t\0y\0A\0M\0A\0000\0\0\0";
  const std::string wanted(kUTF16, sizeof kUTF16 - 1);
  const std::string data(record->data.begin(), record->data.end());
  ASSERT_GE(data.size(), wanted.size());
  EXPECT_EQ(data.substr(data.size() - wanted.size()), wanted);

  // A second option takes another number and goes before the first; nothing else is lost.
  uint16_t second = 0xFFFF;
  const auto twice = withFirstBootOption(once, option, second);
  const kelto::EFIVarStoreInfo again = kelto::EFIVarStore::parse(twice);
  EXPECT_NE(second, first);
  ASSERT_GE(again.bootOrder().size(), 2u);
  EXPECT_EQ(again.bootOrder()[0], second);
  EXPECT_EQ(again.bootOrder()[1], first);
  EXPECT_EQ(again.live().size(), info.live().size() + 1);
}

TEST(EFIBootOption, WhatIsNotAStoreIsRefused) {
  const auto option = efiLoadOption("x", somePartition(), "\\a", "");
  uint16_t number = 0;
  EXPECT_THROW(withFirstBootOption(std::vector<uint8_t>(4096, 0x5A), option, number), kelto::EFIVarStoreError);
  // Zero bytes are an unformatted store only at the store's own size.
  EXPECT_THROW(withFirstBootOption(std::vector<uint8_t>(4096, 0), option, number), std::runtime_error);
}

TEST(EFIBootOption, ThePartitionOfARealGPTDiskAndRefusalsOfOtherFiles) {
  base::testing::ScratchDir dir("efi-boot");
  const std::string disk = dir.path() + "/disk.img";
  const auto made = dravotest::sh("truncate -s 64M '" + disk + "' && sgdisk -o -n 1:2048:0 -t 1:EF00 -u 1:" +
                                   "01234567-89ab-cdef-0123-456789abcdef '" + disk + "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  std::string why;
  const auto p = readGPTPartition(disk, 1, why);
  ASSERT_TRUE(p) << why;
  EXPECT_EQ(p->firstLBA, 2048u);
  EXPECT_EQ(p->lastLBA, 64u * 2048 - 34) << "sgdisk leaves the backup table's 33 sectors";
  // The GUID's first three fields are stored little-endian.
  const std::array<uint8_t, 16> guid{0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0xcd,
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(p->uniqueGUID, guid);

  EXPECT_FALSE(readGPTPartition(disk, 2, why));
  EXPECT_EQ(why, "bölüm 2 boş");
  EXPECT_FALSE(readGPTPartition(disk, 0, why));
  std::ofstream(dir.path() + "/plain") << "not a disk";
  EXPECT_FALSE(readGPTPartition(dir.path() + "/plain", 1, why));
  EXPECT_EQ(why, "GPT başlığı yok");
  EXPECT_FALSE(readGPTPartition(dir.path() + "/missing", 1, why));
}

}  // namespace
}  // namespace dravo
