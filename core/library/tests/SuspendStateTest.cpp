// Suspend bookkeeping: refusal, exit and topology tables, and the header of a suspend image
// written by an independent writer (python's struct module) as the format lays it out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/library/SuspendState.h"
#include "core/library/VMBundle.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;
using namespace SuspendState;
using S = RunnerProcessState;

// Feeds the SuspendState functions fixed inputs and compares whole results, so a changed word in a
// user message fails here. The table tests need no files. The image test builds up one bundle
// directory in steps: nothing there, ram.bin alone, a pipe, then a series of state.bin files, each
// overwriting the one before. Its closing checks read the image left by the last row, so the order
// of the rows matters.
TEST(SuspendStateTest, RefusalTable) {
  const std::string old = "pakette eski bir askı kaydı duruyor (suspend.vmstate); VM'yi kapatıp kaydı silin";
  const std::string disposable = "Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)";
  struct Row {
    RunnerProcessState state;
    bool disposable, saved;
    std::optional<std::string> reason;
  };
  // The rows also fix which reason wins when several apply. A VM that is shutting down reports
  // that even with both flags set, and a running one with both set reports the disposable mode
  // before the old record.
  const Row rows[] = {
      {S::external, false, false, "VM bu uygulama dışında başlatıldı (dravo ile askıya alın: dravo suspend)"},
      {S::shuttingDown, true, true, "VM kapanıyor"},
      {S::restarting, false, false, "VM yeniden başlatılıyor"},
      {S::stopped, false, true, "VM çalışmıyor"},
      {S::running, true, true, disposable},
      {S::paused, false, true, old},
      {S::running, false, true, old},
      {S::running, false, false, std::nullopt},
      {S::paused, false, false, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal(r.state, r.disposable, r.saved), r.reason) << static_cast<int>(r.state);

  // A record on disk makes a VM suspended only while it is stopped. In these other states the same
  // record is just a leftover, the case refusal reports as old.
  for (auto state : {S::running, S::external, S::paused, S::shuttingDown, S::restarting})
    EXPECT_FALSE(isSuspended(state, true));
  EXPECT_TRUE(isSuspended(S::stopped, true));
  EXPECT_FALSE(isSuspended(S::stopped, false));
  // The path comes back only for true followed by false; either flag the other way means there is
  // nothing to resume from.
  EXPECT_EQ(resumePath(true, false, "/b/suspend.vmstate"), "/b/suspend.vmstate");
  EXPECT_EQ(resumePath(true, true, "/b/suspend.vmstate"), std::nullopt);
  EXPECT_EQ(resumePath(false, false, "/b/suspend.vmstate"), std::nullopt);
}

TEST(SuspendStateTest, ExitAndMessages) {
  // Both conditions must hold before a record is thrown away: the flag is set and the status is 4.
  // A status of 0 or no status at all leaves the record alone.
  EXPECT_EQ(exitAction(true, 4), ExitAction::discardAndColdBoot);
  EXPECT_EQ(exitAction(false, 4), ExitAction::none);
  EXPECT_EQ(exitAction(true, 0), ExitAction::none);
  EXPECT_EQ(exitAction(true, std::nullopt), ExitAction::none);
  EXPECT_EQ(discardNotice("Win"),
            "Win: askı kaydı geçersizdi (askıdan sonra yapılandırma ya da disk değişmiş); kayıt atıldı, VM normal açılıyor.");
  struct Row {
    std::string text, reason;
  };
  // The text is trimmed, the lower-case prefix is cut off, and the rest is trimmed again. When
  // nothing is left the fallback reason is used. The prefix match is case sensitive, so the
  // capitalised row comes back whole.
  const Row rows[] = {
      {"  askıya alınamaz:    disk değişti\n", "disk değişti"},
      {"askıya alınamaz: ", "bilinmeyen neden"},
      {"", "bilinmeyen neden"},
      {" \n ", "bilinmeyen neden"},
      {"GPU meşgul", "GPU meşgul"},
      {"Askıya alınamaz: büyük harf", "Askıya alınamaz: büyük harf"},
  };
  for (const auto& r : rows) EXPECT_EQ(refusalReason(r.text), r.reason) << r.text;
  // The prefix is stripped here as well, so the sentence about the failure does not say the same
  // thing twice.
  EXPECT_EQ(refusalMessage("Win", "askıya alınamaz: GPU meşgul"),
            "Win askıya alınamadı; VM çalışmaya devam ediyor.\n\nNeden: GPU meşgul");
}

TEST(SuspendStateTest, TopologyRules) {
  // Three answers are possible. Without an mmio part there is no opinion, even if vdisplay is
  // named under pci; with one, the result says whether vdisplay is in it.
  EXPECT_EQ(vdisplayForResume(std::nullopt), std::nullopt);
  EXPECT_EQ(vdisplayForResume("pci:virtio-gpu,vdisplay"), std::nullopt);
  EXPECT_EQ(vdisplayForResume("mmio:vdisplay"), true);
  EXPECT_EQ(vdisplayForResume("mmio:virtio-blk"), false);
  struct Row {
    std::optional<std::string> topology;
    bool other, transfer;
    TransferShare expected;
  };
  // The share changes only when the saved pci list and the present setup disagree. Saved with
  // virtio-fs and nothing providing it now gives add; saved without it while transfer is on gives
  // remove. A text lacking the pci: part, like the last row, counts as unknown and gives keep.
  const Row rows[] = {
      {std::nullopt, false, false, TransferShare::keep},  {std::nullopt, false, true, TransferShare::keep},
      {"pci:virtio-fs", true, false, TransferShare::keep}, {"pci:virtio-fs", false, false, TransferShare::add},
      {"pci:virtio-fs", false, true, TransferShare::keep}, {"pci:virtio-blk", false, true, TransferShare::remove},
      {"pci:virtio-blk", false, false, TransferShare::keep}, {"virtio-fs", false, false, TransferShare::keep},
  };
  for (const auto& r : rows)
    EXPECT_EQ(transferShareForResume(r.topology, r.other, r.transfer), r.expected) << r.topology.value_or("-");

  VMConfig config;
  EXPECT_FALSE(virtioFSIndependentOfTransfer(config));
  // Neither entry counts yet: the first is the transfer share itself and the second is not
  // enabled.
  config.sharedFolders = {{"dravo-transfer", "/t", false, true}, {"Belgeler", "/d", false, false}};
  EXPECT_FALSE(virtioFSIndependentOfTransfer(config));
  config.sharedFolders[1].enabled = true;
  EXPECT_TRUE(virtioFSIndependentOfTransfer(config));
  // Drops Belgeler again, so that the home folder setting alone must give the next result.
  config.sharedFolders.resize(1);
  config.shareHomeFolders = true;
  EXPECT_TRUE(virtioFSIndependentOfTransfer(config));
  config.shareHomeFolders = false;
  // The value is compared as text, not as a number: "00" changes nothing, while "0" does.
  config.extraEnv["HV_VIRTIOFS"] = "00";
  EXPECT_FALSE(virtioFSIndependentOfTransfer(config));
  config.extraEnv["HV_VIRTIOFS"] = "0";
  EXPECT_TRUE(virtioFSIndependentOfTransfer(config));
}

// Writes "state.bin" with python: magic, version, declared length, the text bytes (handed over in
// a file), then padding.
void writeImage(const std::string& path, const std::string& magic, int version, const std::string& text,
                uint64_t declared, int padding) {
  std::string textFile = path + ".text";
  writeFile(textFile, text);
  // The '<' in the format means little-endian without alignment gaps, so the header is 8 + 4 + 8 =
  // 20 bytes for an eight-letter magic. The declared length is passed apart from the text so that
  // a header can disagree with what follows it.
  mustRun("python3 -c " +
          quote("import struct,sys; t=open(sys.argv[3],'rb').read(); open(sys.argv[1],'wb').write(sys.argv[2].encode() + "
                "struct.pack('<IQ', int(sys.argv[4]), int(sys.argv[5])) + t + b'\\0'*int(sys.argv[6]))") +
          " " + quote(path) + " " + quote(magic) + " " + quote(textFile) + " " + std::to_string(version) + " " +
          std::to_string(declared) + " " + std::to_string(padding));
  ::unlink(textFile.c_str());
}

TEST(SuspendStateTest, SavedTopologyFromTheImageHeader) {
  base::testing::ScratchDir dir("kelto-suspend");
  VMBundle bundle(dir / "Win.vm", VMConfig());
  EXPECT_FALSE(bundle.hasSuspendState());
  EXPECT_EQ(bundle.suspendDirectory(), dir / "Win.vm/suspend.vmstate");
  mustRun("mkdir -p " + quote(bundle.suspendDirectory()));
  writeFile(bundle.suspendDirectory() + "/ram.bin", "ram");
  EXPECT_FALSE(bundle.hasSuspendState()) << "ram.bin alone is no saved state";
  EXPECT_EQ(savedTopologyIn(bundle.suspendDirectory()), std::nullopt);
  // A pipe at the name would block the open until a writer came: it reads as no image.
  ASSERT_EQ(::mkfifo((bundle.suspendDirectory() + "/state.bin").c_str(), 0600), 0);
  // The pipe has to go before the first writeImage, whose open for writing would wait for a
  // reader.
  EXPECT_EQ(savedTopologyIn(bundle.suspendDirectory()), std::nullopt);
  ::unlink((bundle.suspendDirectory() + "/state.bin").c_str());

  // The last word has a letter that takes two bytes in UTF-8, so lengths here are counted in bytes
  // and not in characters.
  std::string topology = "cpus=2;pci:virtio-fs;mmio:vdisplay;ağ";
  std::string state = bundle.suspendDirectory() + "/state.bin";
  struct Row {
    std::string magic;
    int version;
    std::string text;
    long declared;  // -1: the text's own length
    int padding;
    std::optional<std::string> expected;
  };
  // Padding must not leak into the result, and an empty text is a valid answer distinct from none.
  // A length one byte past the end of the file, a huge length and bytes that are not UTF-8 are all
  // refused. With the 20-byte header, a text of 65516 bytes ends exactly at 65536 and one more
  // byte is too many.
  const Row rows[] = {
      {"KELTOSUS", 1, topology, -1, 4096, topology},
      {"KELTOSUS", 1, "", -1, 0, ""},
      {"KELTOSUS", 2, topology, -1, 0, std::nullopt},
      {"KELTOSUX", 1, topology, -1, 0, std::nullopt},
      {"KELTOSUS", 1, topology, static_cast<long>(topology.size()) + 1, 0, std::nullopt},
      {"KELTOSUS", 1, "\xff\xfe", -1, 0, std::nullopt},
      {"KELTOSUS", 1, topology, static_cast<long>(1) << 62, 0, std::nullopt},
      // Header and text past the first 64 KiB are not read.
      {"KELTOSUS", 1, std::string(65536 - 20, 't'), -1, 0, std::string(65536 - 20, 't')},
      {"KELTOSUS", 1, std::string(65536 - 19, 't'), -1, 0, std::nullopt},
  };
  for (const auto& r : rows) {
    writeImage(state, r.magic, r.version, r.text, r.declared < 0 ? r.text.size() : static_cast<uint64_t>(r.declared),
               r.padding);
    auto got = savedTopologyIn(bundle.suspendDirectory());
    EXPECT_EQ(got.has_value(), r.expected.has_value()) << r.magic << " " << r.version << " " << r.declared;
    if (got && r.expected) {
      // EXPECT_TRUE keeps a mismatch from printing two texts of up to 64 KiB.
      EXPECT_TRUE(*got == *r.expected) << r.text.size();
    }
  }
  // The last image was just refused by savedTopologyIn, yet the bundle still counts as suspended:
  // these checks do not depend on a readable topology.
  EXPECT_TRUE(bundle.hasSuspendState());
  EXPECT_TRUE(hasSavedState(bundle.url));

  std::string bytes = readFile(state);
  // One byte short of the 20-byte header.
  EXPECT_EQ(savedTopology(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), 19)), std::nullopt);
  EXPECT_TRUE(savedTopology(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) ==
              std::string(65536 - 19, 't'))
      << "the span reader has no 64 KiB limit of its own";
}

}  // namespace
}  // namespace kelto
