// Taking, reverting and deleting snapshot folders on a reflink file system (loop-mounted XFS):
// every snapshot file shares its extents with the live file it came from, and a failure part way
// leaves neither a half-made folder nor a temporary behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "core/library/KeltoCoreError.h"
#include "core/library/SnapshotTree.h"
#include "core/library/tests/SnapshotTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

// Caps the size of any file this process writes; a write past the cap fails with EFBIG instead
// of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  // The previous limit is read first because it supplies the hard limit used below and is what the
  // destructor puts back.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // The signal is ignored before the limit drops. Otherwise an oversized write in between could
    // end the process instead of failing with EFBIG.
    previousSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    // Lowering the soft limit alone keeps the hard one, so the destructor can raise it again
    // without special rights.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse order: the limit goes back up before the signal regains its old handling.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousSignal_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousSignal_ = SIG_DFL;
};

class SnapshotFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xfs = LoopVolume::make("xfs", why);
    // Without a loop-mounted volume the test is skipped with the reason given, and the bundle
    // stays empty. TearDown still runs, so it must not rely on anything set up below this line.
    if (!xfs) GTEST_SKIP() << why;
    VMConfig config;
    config.name = "Win";
    bundle = VMBundle(*xfs / "Win.vm", config);
    bundle.save();
    // The contents are kept in memory for later comparison. The sizes are in MiB: 4 for the disk
    // and 1 for the variable store.
    disk = randomFile(bundle.diskURL(), 4);
    vars = randomFile(bundle.varsURL(), 1);
    // The warmer is shared by the whole class and this one refers to the fixture, so TearDown has
    // to remove it before the fixture is gone. Recording the calls shows which files were warmed
    // and how often.
    VMBundle::setDiskWarmer([this](const std::vector<std::string>& files) { warmed.push_back(files); });
  }
  void TearDown() override { VMBundle::setDiskWarmer(nullptr); }

  // One snapshot per day at the same hour gives distinct folder names that are easy to predict:
  // at(1) becomes "2025-03-01_10-00-00".
  SnapshotTime at(int day) const { return utc(2025, 3, day, 10, 0, 0); }

  // Pins the time zone so that the folder names do not depend on the machine's setting.
  ScopedTimeZone zone{"UTC"};
  std::unique_ptr<LoopVolume> xfs;
  VMBundle bundle;
  std::string disk, vars;
  std::vector<std::vector<std::string>> warmed;
};

TEST_F(SnapshotFoldersTest, TakeClonesAndRecords) {
  writeFile(bundle.previewURL(), "png");
  // The title is stored trimmed, as "İlk", which the check of the saved information below relies
  // on.
  auto first = bundle.takeSnapshot(at(1), "", " İlk \n", "not");
  EXPECT_EQ(first, VMSnapshot("2025-03-01_10-00-00", bundle.snapshotsURL() + "/2025-03-01_10-00-00"));
  EXPECT_EQ(readFile(first.url + "/disk.raw"), disk);
  EXPECT_EQ(readFile(first.url + "/vars.fd"), vars);
  EXPECT_TRUE(allExtentsShared(first.url + "/disk.raw"));
  EXPECT_TRUE(allExtentsShared(first.url + "/vars.fd"));
  // The snapshot also keeps the configuration as it was encoded at the time of the take.
  EXPECT_EQ(readFile(first.url + "/config.json"), bundle.config.encode());
  EXPECT_EQ(readFile(first.url + "/preview.png"), "png");
  // The fields are title, notes, time, parent and disk length. The first snapshot has no parent.
  EXPECT_EQ(SnapshotInfo::load(first.url), (SnapshotInfo{"İlk", "not", at(1), std::nullopt, disk.size()}));
  EXPECT_EQ(bundle.currentSnapshotName(), first.name);
  // Taking a snapshot warms the live disk once, and neither the variable store nor the copy.
  EXPECT_EQ(warmed, (std::vector<std::vector<std::string>>{{bundle.diskURL()}}));
  // 4 MiB of disk and 1 MiB of variables make the 5 MiB, although the clones take hardly any new
  // space.
  EXPECT_GE(first.allocatedSize(), 5 * 1024 * 1024) << "shared blocks count in full";

  // Without a variable store, and with the first as parent.
  ::unlink(bundle.varsURL().c_str());
  ::unlink(bundle.previewURL().c_str());
  // The suffix ends up in the folder name, the missing title stays missing, and the parent is the
  // snapshot that was current before this take.
  auto second = bundle.takeSnapshot(at(2), VMSnapshot::autoSuffix, std::nullopt, "");
  EXPECT_EQ(second.name, "2025-03-02_10-00-00-otomatik");
  EXPECT_FALSE(exists(second.url + "/vars.fd"));
  EXPECT_FALSE(exists(second.url + "/preview.png"));
  EXPECT_EQ(SnapshotInfo::load(second.url), (SnapshotInfo{std::nullopt, "", at(2), first.name, disk.size()}));

  // The same time gives the same folder name, so the take is refused. The existing snapshot must
  // keep its title, and the current marker must stay on the second one.
  EXPECT_EQ(errorOf([&] { bundle.takeSnapshot(at(1), "", "Başka", ""); }), "Anlık görüntü zaten var: 2025-03-01_10-00-00");
  EXPECT_EQ(SnapshotInfo::load(first.url)->displayName, "İlk");
  EXPECT_EQ(bundle.currentSnapshotName(), second.name);
  EXPECT_EQ(VMSnapshot("x", *xfs / "nowhere").allocatedSize(), 0);
}

TEST_F(SnapshotFoldersTest, FailedTakeLeavesNoFolder) {
  auto first = bundle.takeSnapshot(at(1), "", std::nullopt, "");
  // The variable store on another file system: the disk clone succeeds, the second one cannot.
  base::testing::ScratchDir elsewhere("kelto-snapshot-vars");
  writeFile(elsewhere / "vars.fd", "vars");
  // A copy of the bundle with a foreign variable store: it shares the folder and disk with the
  // original, whose own configuration stays unchanged. Blocks cannot be shared between two file
  // systems.
  VMBundle split = bundle;
  split.config.varsPath = elsewhere / "vars.fd";
  std::string error = errorOf([&] { split.takeSnapshot(at(2), "", std::nullopt, ""); });
  // Searching backwards from position 0 tests for a prefix. The system's reason after the bracket
  // is left open.
  EXPECT_EQ(error.rfind("Dosya klonu başarısız: vars.fd → " + bundle.snapshotsURL() + "/2025-03-02_10-00-00/vars.fd (", 0), 0u)
      << error;
  // The disk had already been cloned into this folder, so the failure has to clear away finished
  // work too.
  EXPECT_FALSE(exists(bundle.snapshotsURL() + "/2025-03-02_10-00-00"));
  EXPECT_EQ(bundle.currentSnapshotName(), first.name);

  ::unlink(bundle.diskURL().c_str());
  EXPECT_EQ(errorOf([&] { bundle.takeSnapshot(at(3), "", std::nullopt, ""); }),
            "Dosya klonu başarısız: disk.raw → " + bundle.snapshotsURL() + "/2025-03-03_10-00-00/disk.raw (No such file or directory)");
  EXPECT_EQ(bundle.snapshots().size(), 1u);
  // The one entry comes from the first, successful take; a failed one warms nothing.
  EXPECT_EQ(warmed.size(), 1u);
}

TEST_F(SnapshotFoldersTest, TakeFailsWhenTheMetadataCannotBeWritten) {
  auto first = bundle.takeSnapshot(at(1), "", "Eski", "");
  // Emptied so that a warming caused by one of the failing takes below would be noticed.
  warmed.clear();
  // A title and notes that cannot be kept fail the take: the encoder refuses text that is not
  // UTF-8, and a file-size cap lets the disk clone and "config.json" through but not notes
  // larger than the cap.
  const size_t cap = disk.size() + (1u << 20);
  struct Case {
    const char* what;
    std::string notes;
    bool capped;
  } cases[] = {
      {"notes that are not UTF-8", "not \xff\xfe", false},
      {"notes past the file-size cap", std::string(2 * cap, 'n'), true},
  };
  int day = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = VMSnapshot::folderName(at(day), "");
    bool threw = false;
    {
      // The limit lives in this inner block so that it is lifted before the checks, which read
      // files and may write test output.
      std::optional<ScopedFileSizeLimit> limit;
      if (c.capped) limit.emplace(cap);
      try {
        bundle.takeSnapshot(at(day), "", "Başlık", c.notes);
      } catch (const std::exception&) {
        threw = true;
      }
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(exists(bundle.snapshotsURL() + "/" + name)) << "no half-made folder";
    EXPECT_EQ(bundle.snapshots(), std::vector<VMSnapshot>{first});
    EXPECT_EQ(bundle.currentSnapshotName(), first.name);
    EXPECT_TRUE(warmed.empty());
    // A new day for each case gives each take its own folder name, so none can fail merely because
    // a folder exists.
    ++day;
  }
  // The same take with notes that fit goes through.
  auto taken = bundle.takeSnapshot(at(day), "", "Başlık", "kısa");
  // The parent is still the first snapshot: the failed takes have left no trace in the chain.
  EXPECT_EQ(SnapshotInfo::load(taken.url), (SnapshotInfo{"Başlık", "kısa", at(day), first.name, disk.size()}));
}

TEST_F(SnapshotFoldersTest, RevertSwapsInFreshClones) {
  auto snapshot = bundle.takeSnapshot(at(1), "", std::nullopt, "");
  auto other = bundle.takeSnapshot(at(2), "", std::nullopt, "");
  // Both live files get new contents, so finding the old ones afterwards proves that the revert
  // replaced them.
  randomFile(bundle.diskURL(), 4);
  randomFile(bundle.varsURL(), 1);
  // A leftover from an interrupted revert. It has to be cleared away, or the new clone could not
  // use that name.
  writeFile(*xfs / "Win.vm/.disk.raw.geri-donus", "stale");
  warmed.clear();

  bundle.revert(snapshot);
  EXPECT_EQ(readFile(bundle.diskURL()), disk);
  EXPECT_EQ(readFile(bundle.varsURL()), vars);
  // The live files must be clones of the snapshot's files and not the files themselves, so that
  // the snapshot remains usable for the second revert below.
  EXPECT_TRUE(allExtentsShared(bundle.diskURL()));
  EXPECT_TRUE(allExtentsShared(bundle.varsURL()));
  EXPECT_FALSE(exists(*xfs / "Win.vm/.disk.raw.geri-donus"));
  EXPECT_FALSE(exists(*xfs / "Win.vm/.vars.fd.geri-donus"));
  EXPECT_EQ(bundle.currentSnapshotName(), snapshot.name);
  EXPECT_EQ(warmed, (std::vector<std::vector<std::string>>{{bundle.diskURL()}}));
  EXPECT_EQ(readFile(snapshot.url + "/disk.raw"), disk) << "the snapshot is never changed";
  bundle.revert(snapshot);
  EXPECT_EQ(readFile(bundle.diskURL()), disk);

  // A snapshot without a variable store removes the live one.
  ::unlink((other.url + "/vars.fd").c_str());
  bundle.revert(other);
  EXPECT_FALSE(exists(bundle.varsURL()));
  EXPECT_EQ(bundle.currentSnapshotName(), other.name);

  ::unlink((snapshot.url + "/disk.raw").c_str());
  // The disk gets contents that no snapshot has, so the check after the refused revert shows that
  // it was not touched.
  randomFile(bundle.diskURL(), 1);
  std::string live = readFile(bundle.diskURL());
  EXPECT_EQ(errorOf([&] { bundle.revert(snapshot); }), "Anlık görüntüde disk.raw yok.");
  EXPECT_EQ(readFile(bundle.diskURL()), live);
}

// A snapshot disk cut short after the take (to 1 MiB here) is refused before anything of the
// VM changes; a snapshot from before the length was kept reverts as it always did.
TEST_F(SnapshotFoldersTest, RevertRefusesASnapshotDiskOfAnotherLengthThanTaken) {
  auto snapshot = bundle.takeSnapshot(at(1), "", std::nullopt, "");
  // This moves the current marker away from the revert's target, so a marker changed by the
  // refused revert would be seen.
  auto current = bundle.takeSnapshot(at(2), "", std::nullopt, "");
  const auto info = SnapshotInfo::load(snapshot.url);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->diskBytes, disk.size());
  const std::string live = randomFile(bundle.diskURL(), 2);
  // 1 << 20 is the 1048576 bytes named in the message, against the 4 MiB recorded at the take.
  ASSERT_EQ(::truncate((snapshot.url + "/disk.raw").c_str(), 1 << 20), 0);
  EXPECT_EQ(errorOf([&] { bundle.revert(snapshot); }),
            "Anlık görüntünün disk.raw dosyası bozuk: 1048576 bayt, alındığında " + std::to_string(disk.size()) +
                " bayttı. VM'nin diski değiştirilmedi.");
  EXPECT_EQ(readFile(bundle.diskURL()), live);
  EXPECT_EQ(readFile(bundle.varsURL()), vars);
  EXPECT_EQ(bundle.currentSnapshotName(), current.name);

  SnapshotInfo legacy = *info;
  // Without a recorded length there is nothing to compare with, so the revert goes ahead and the
  // live disk becomes the shortened copy, its first MiB.
  legacy.diskBytes.reset();
  legacy.save(snapshot.url);
  bundle.revert(snapshot);
  EXPECT_EQ(readFile(bundle.diskURL()), disk.substr(0, 1 << 20));
}

TEST_F(SnapshotFoldersTest, RevertFailingAtAnyStepChangesNothing) {
  auto snapshot = bundle.takeSnapshot(at(1), "", std::nullopt, "");
  auto current = bundle.takeSnapshot(at(2), "", std::nullopt, "");
  auto withoutVars = bundle.takeSnapshot(at(3), "", std::nullopt, "");
  ::unlink((withoutVars.url + "/vars.fd").c_str());
  // The last take had made its own snapshot current. The marker is set back so that it differs
  // from both targets used in the table.
  bundle.setCurrentSnapshotName(current.name);
  const std::string liveDisk = randomFile(bundle.diskURL(), 2);
  const std::string liveVars = randomFile(bundle.varsURL(), 1);
  // The clones are prepared next to the files they will replace, under a hidden name, so putting
  // one in place is a rename within one folder.
  const std::string diskTemporary = *xfs / "Win.vm/.disk.raw.geri-donus";
  const std::string varsTemporary = *xfs / "Win.vm/.vars.fd.geri-donus";
  // An immutable file cannot be renamed, replaced or removed, even by root, which makes a chosen
  // step fail while the file can still be read.
  auto immutable = [](const std::string& path, bool on) { mustRun(std::string("chattr ") + (on ? "+i " : "-i ") + quote(path)); };
  // A temporary that cannot be cleared away: a folder with something in it.
  auto blockTemporary = [](const std::string& path) {
    ::mkdir(path.c_str(), 0755);
    writeFile(path + "/x", "");
  };
  auto unblockTemporary = [](const std::string& path) {
    ::unlink((path + "/x").c_str());
    ::rmdir(path.c_str());
  };
  struct Case {
    const char* step;
    VMSnapshot target;
    std::function<void()> inject, undo;
    // The last case leaves this empty, and an empty prefix matches any message, so there the
    // failure itself is what counts.
    std::string error;  // the start of the message
  } cases[] = {
      {"disk clone", snapshot, [&] { blockTemporary(diskTemporary); }, [&] { unblockTemporary(diskTemporary); },
       "Dosya klonu başarısız: disk.raw → " + diskTemporary + " (File exists)"},
      {"variable-store clone", snapshot, [&] { blockTemporary(varsTemporary); }, [&] { unblockTemporary(varsTemporary); },
       "Dosya klonu başarısız: vars.fd → " + varsTemporary + " (File exists)"},
      {"disk put in place", snapshot, [&] { immutable(bundle.diskURL(), true); }, [&] { immutable(bundle.diskURL(), false); },
       "Geri dönüş yazılamadı: " + bundle.diskURL() + " (Operation not permitted)"},
      {"variable store put in place", snapshot, [&] { immutable(bundle.varsURL(), true); },
       [&] { immutable(bundle.varsURL(), false); },
       "Geri dönüş yazılamadı: " + bundle.varsURL() + " (Operation not permitted)"},
      {"old variable store removed", withoutVars, [&] { immutable(bundle.varsURL(), true); },
       [&] { immutable(bundle.varsURL(), false); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    warmed.clear();
    // The obstacle goes in just before the revert and is removed right after it, ahead of the
    // checks, so a failed expectation cannot leave an immutable file for the next case.
    c.inject();
    bool threw = false;
    std::string error;
    try {
      bundle.revert(c.target);
    } catch (const KeltoCoreError& e) {
      threw = true;
      error = e.description();
    } catch (const std::exception& e) {
      threw = true;
      error = e.what();
    }
    c.undo();
    EXPECT_TRUE(threw);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // Comparing inside EXPECT_TRUE keeps a failure to one short line; EXPECT_EQ would try to print
    // megabytes of random bytes.
    EXPECT_TRUE(readFile(bundle.diskURL()) == liveDisk) << "the live disk changed";
    EXPECT_TRUE(readFile(bundle.varsURL()) == liveVars) << "the live variable store changed";
    EXPECT_FALSE(exists(diskTemporary));
    EXPECT_FALSE(exists(varsTemporary));
    EXPECT_EQ(bundle.currentSnapshotName(), current.name);
    EXPECT_TRUE(warmed.empty());
  }

  // A folder in the variable store's place: the disk is swapped back as well.
  VMBundle blocked = bundle;
  // The relative path is resolved inside the bundle. Renaming a file over a folder fails, and by
  // then the disk has been replaced, so this case needs the disk to be put back.
  blocked.config.varsPath = "vars-dir";
  ::mkdir((*xfs / "Win.vm/vars-dir").c_str(), 0755);
  EXPECT_EQ(errorOf([&] { blocked.revert(snapshot); }),
            "Geri dönüş yazılamadı: " + (*xfs / "Win.vm/vars-dir") + " (Is a directory)");
  EXPECT_TRUE(readFile(bundle.diskURL()) == liveDisk) << "the live disk changed";
  EXPECT_FALSE(exists(*xfs / "Win.vm/.vars-dir.geri-donus"));
  EXPECT_FALSE(exists(diskTemporary));

  // Nothing is left behind that keeps the next revert from going through.
  bundle.revert(snapshot);
  EXPECT_TRUE(readFile(bundle.diskURL()) == disk);
  EXPECT_TRUE(readFile(bundle.varsURL()) == vars);
  EXPECT_EQ(bundle.currentSnapshotName(), snapshot.name);
}

TEST_F(SnapshotFoldersTest, DeleteRelinksAndRefusesForeignFolders) {
  auto a = bundle.takeSnapshot(at(1), "", std::nullopt, "");
  auto b = bundle.takeSnapshot(at(2), "", std::nullopt, "");
  auto c = bundle.takeSnapshot(at(3), "", std::nullopt, "");

  // Another VM on the same volume, with a snapshot folder of the same name as the first one here.
  // The refusal must therefore rest on the path and not on the name.
  VMBundle other(*xfs / "Other.vm", bundle.config);
  auto foreign = makeSnapshotFolder(other, "2025-03-01_10-00-00");
  EXPECT_EQ(errorOf([&] { bundle.deleteSnapshot(foreign); }),
            "Bu VM'ye ait olmayan anlık görüntü silinemez: " + foreign.url);
  // A path deeper inside one of the VM's own snapshots is refused as well; a snapshot must lie
  // directly in the snapshots folder.
  VMSnapshot nested("disk.raw", b.url + "/disk.raw");
  EXPECT_EQ(errorOf([&] { bundle.deleteSnapshot(nested); }), "Bu VM'ye ait olmayan anlık görüntü silinemez: " + nested.url);
  // Different spellings of the VM's own folder are accepted, here through ".." and in the next
  // line through ".", so paths are compared after normalising.
  VMSnapshot dotted(a.name, bundle.snapshotsURL() + "/../snapshots/" + a.name);
  bundle.deleteSnapshot(VMSnapshot(b.name, bundle.snapshotsURL() + "/./" + b.name));
  EXPECT_TRUE(exists(foreign.url));
  EXPECT_TRUE(exists(c.url));
  EXPECT_FALSE(exists(b.url));
  // With b gone its child c is attached to b's parent a, which keeps the chain whole. Once a is
  // deleted too, c becomes a root.
  EXPECT_EQ(SnapshotInfo::load(c.url)->parent, a.name);
  EXPECT_EQ(bundle.currentSnapshotName(), c.name);
  bundle.deleteSnapshot(dotted);
  EXPECT_FALSE(exists(a.url));
  EXPECT_EQ(SnapshotInfo::load(c.url)->parent, std::nullopt);
}

TEST_F(SnapshotFoldersTest, DeletionStoppedPartWayNeverLeavesADiskWithoutItsVariableStore) {
  // A folder whose variable store comes before its disk in the listing of its entries.
  auto snapshot = makeSnapshotFolder(bundle, "2025-03-01_10-00-00");
  // The variable store is written first so that a deletion following the listing would reach it
  // before the disk.
  writeFile(snapshot.url + "/vars.fd", "snapshot vars");
  writeFile(snapshot.url + "/disk.raw", "snapshot disk");
  writeFile(snapshot.url + "/config.json", "{}");
  mustRun("chattr +i " + quote(snapshot.url + "/disk.raw"));
  EXPECT_THROW(bundle.deleteSnapshot(snapshot), std::exception);
  mustRun("chattr -i " + quote(snapshot.url + "/disk.raw"));
  EXPECT_EQ(readFile(snapshot.url + "/vars.fd"), "snapshot vars") << "nothing goes before the disk";
  EXPECT_TRUE(exists(snapshot.url + "/config.json"));

  // With the disk gone first, a removal stopped later leaves a snapshot a revert refuses.
  mustRun("chattr +i " + quote(snapshot.url + "/vars.fd"));
  EXPECT_THROW(bundle.deleteSnapshot(snapshot), std::exception);
  mustRun("chattr -i " + quote(snapshot.url + "/vars.fd"));
  // The second attempt removed the disk and then stopped at the variable store. What remains
  // cannot be mistaken for a complete snapshot.
  EXPECT_FALSE(exists(snapshot.url + "/disk.raw"));
  EXPECT_EQ(errorOf([&] { bundle.revert(snapshot); }), "Anlık görüntüde disk.raw yok.");
  EXPECT_TRUE(readFile(bundle.varsURL()) == vars);
  // Deleting again finishes the job, so a missing disk must not stop a deletion.
  bundle.deleteSnapshot(snapshot);
  EXPECT_FALSE(exists(snapshot.url));
}

TEST_F(SnapshotFoldersTest, SubtreeDeletionAndItsFirstError) {
  auto a = bundle.takeSnapshot(at(1), "", std::nullopt, "");
  auto b = bundle.takeSnapshot(at(2), "", std::nullopt, "");
  auto c = bundle.takeSnapshot(at(3), "", std::nullopt, "");
  // Moving the marker back to b makes the next take a child of b. The tree is then a, b below it,
  // c and d below b, and e below d.
  bundle.setCurrentSnapshotName(b.name);
  auto d = bundle.takeSnapshot(at(4), "", std::nullopt, "");  // a second child of b
  auto e = bundle.takeSnapshot(at(5), "", std::nullopt, "");  // under d, current

  // The order is c, e, d, b. e's folder cannot be removed: c goes, then the loop stops at e.
  mustRun("chattr +i " + quote(e.url + "/disk.raw"));
  EXPECT_THROW(bundle.deleteSnapshotSubtree(b), std::exception);
  mustRun("chattr -i " + quote(e.url + "/disk.raw"));
  EXPECT_FALSE(exists(c.url));
  EXPECT_TRUE(exists(b.url) && exists(d.url) && exists(e.url));
  // The marker had been on e. It climbs to the parent first, so a removal that stops part way
  // cannot leave it on a damaged snapshot.
  EXPECT_EQ(bundle.currentSnapshotName(), d.name) << "relinked before the removal failed";

  // d cannot be removed: e goes, d stops the loop.
  mustRun("chattr +i " + quote(d.url + "/disk.raw"));
  EXPECT_THROW(bundle.deleteSnapshotSubtree(b), std::exception);
  mustRun("chattr -i " + quote(d.url + "/disk.raw"));
  EXPECT_FALSE(exists(e.url));
  EXPECT_TRUE(exists(d.url) && exists(b.url));

  auto names = bundle.deleteSnapshotSubtree(b);
  // The names come back in the order of removal, children before parents; c and e went in the
  // earlier attempts and are not reported again.
  EXPECT_EQ(names, (std::vector<std::string>{d.name, b.name}));
  EXPECT_EQ(bundle.snapshots(), std::vector<VMSnapshot>{a});
  EXPECT_EQ(bundle.currentSnapshotName(), a.name) << "the marker climbs to the subtree root's parent";

  // A subtree root that no longer exists gives an empty list and no error.
  EXPECT_TRUE(bundle.deleteSnapshotSubtree(b).empty());
  EXPECT_EQ(bundle.deleteSnapshotSubtree(a), std::vector<std::string>{a.name});
  // When the last snapshot is gone the marker file stays, with empty contents.
  EXPECT_EQ(readFile(bundle.currentSnapshotMarkerURL()), "");
}

}  // namespace
}  // namespace kelto
