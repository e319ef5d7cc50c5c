// The VM store on a loop-mounted XFS volume: listing, creating sparse disks, renames with their
// roll-back, clones that share extents, deletion into the trash, and names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Trash.h"
#include "core/library/CloneSupport.h"
#include "core/library/VMStore.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

// Stands in for the outside records and keeps each call as one line of text, with "-" for a
// missing path. Tests can then compare both the arguments and the number of calls, and an empty
// list proves that nothing was reported.
struct RecordingReferences : VMNameReferences {
  std::vector<std::string> calls;
  Outcome removeVM(const std::string& name, const std::optional<std::string>& bundlePath) override {
    calls.push_back("remove " + name + " " + bundlePath.value_or("-"));
    return {};
  }
  Outcome renameVM(const std::string& from, const std::string& to, const std::optional<std::string>& oldPath,
                   const std::optional<std::string>& newPath) override {
    calls.push_back("rename " + from + " " + to + " " + oldPath.value_or("-") + " " + newPath.value_or("-"));
    return {};
  }
};

// The first 4 MiB, where the test VMs keep their data, and the length.
std::string readHead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Four MiB, the same amount vmWithData writes, so the comparison covers all the random data
  // without reading the whole disk.
  std::string head(4 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cuts the buffer to what was really read, so a short file is not padded with zeros.
  head.resize(static_cast<size_t>(in.gcount()));
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The length goes in front because two disks could agree in their first 4 MiB and still differ
  // in size.
  return std::to_string(st.st_size) + ":" + head;
}

// Gives each test its own XFS volume, library folder, trash and recorders, so renames, clones and
// deletions run against a real file system without touching the user's files.
class VMStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    volume = LoopVolume::make("xfs", why);
    // Skipping in SetUp also keeps the test body from running, so no test meets the store pointer
    // while it is still empty.
    if (!volume) GTEST_SKIP() << why;
    root = *volume / "vms";
    ::mkdir(root.c_str(), 0755);
    references = std::make_shared<RecordingReferences>();
    trashHome = *volume / "share";
    // The trash function is bound to this volume's share folder, and the last argument records the
    // paths reported to the dock. Both lambdas capture the fixture, so the store must not outlive
    // it.
    store = std::make_unique<VMStore>(
        root, references, [this](const std::string& p) { base::Trash::trashItem(p, trashHome); },
        [this](const std::string& vmPath) { dockCalls.push_back(vmPath); });
  }

  VMConfig config(const std::string& name) {
    VMConfig c;
    c.name = name;
    return c;
  }

  // A VM whose disk holds data, so that shared extents can be seen.
  VMBundle vmWithData(const std::string& name) {
    VMBundle b = store->create(config(name), 1);
    // notrunc keeps the 1 GiB length that create gave the file; without it dd would cut the disk
    // to 4 MiB. Real data is needed because the holes of a sparse file have no extents to share.
    mustRun("dd if=/dev/urandom of=" + quote(b.diskURL()) + " bs=1M count=4 conv=notrunc status=none");
    return b;
  }

  // Declared first and therefore destroyed last, after the store that works on it.
  std::unique_ptr<LoopVolume> volume;
  std::string root, trashHome;
  std::shared_ptr<RecordingReferences> references;
  std::vector<std::string> dockCalls;
  std::unique_ptr<VMStore> store;
};

TEST(VMStoreRoot, ARelativeRootIsTakenFromTheWorkingFolder) {
  const std::string here = std::filesystem::current_path().string();
  // Dot segments and a trailing slash are resolved away, an absolute path is kept, and an empty
  // root stays empty instead of becoming the working folder.
  const std::pair<std::string, std::string> cases[] = {
      {"vms", here + "/vms"}, {"./a/../vms/", here + "/vms"}, {"/abs/vms", "/abs/vms"}, {"", ""}};
  for (const auto& [given, meant] : cases) EXPECT_EQ(VMStore::absoluteRoot(given), meant) << given;
  VMStore relative("göreli-kitaplık", nullptr, nullptr);
  EXPECT_EQ(relative.root(), here + "/göreli-kitaplık");
}

TEST_F(VMStoreTest, ListKeepsOnlyDecodableBundlesInFinderOrder) {
  // One usable bundle among four that must be passed over: c.vm has no configuration, d.vm gets
  // one without a name, b.vm is a plain file and notes.txt has the wrong ending. None of them may
  // make the listing fail.
  mustRun("cd " + quote(root) + " && mkdir a.vm c.vm d.vm && touch b.vm notes.txt");
  writeFile(root + "/a.vm/config.json", R"({"name":"A"})");
  writeFile(root + "/d.vm/config.json", R"({"cpus":2})");
  auto listed = store->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].url, root + "/a.vm");
  EXPECT_EQ(listed[0].config.name, "A");

  // Saved directly and not through create, so these bundles have no disks; the listing needs only
  // the configuration. The names test numbers compared by value, case ignored, and Ç placed after
  // C.
  for (const char* name : {"VM 10", "vm 2", "VM 1", "Ç", "C"}) VMBundle(store->bundleURL(name), config(name)).save();
  std::vector<std::string> names;
  for (const auto& b : store->list()) names.push_back(b.config.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "Ç", "VM 1", "vm 2", "VM 10"}));
  // A library folder that does not exist yet is an empty library, not an error.
  EXPECT_TRUE(VMStore(*volume / "missing", nullptr, nullptr).list().empty());
}

TEST_F(VMStoreTest, CreateMakesASparseDiskOfWholeGiB) {
  VMBundle b = store->create(config("Win"), 64);
  EXPECT_EQ(b.url, root + "/Win.vm");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/Win.vm/disk.raw").c_str(), &st), 0);
  // 64 GiB is 64 × 1,073,741,824 bytes.
  EXPECT_EQ(st.st_size, 68719476736);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so this compares
  // the space really allocated with 1 MiB.
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "almost nothing allocated";
  EXPECT_EQ(VMBundle::load(b.url), b);
}

TEST_F(VMStoreTest, CreateRefusals) {
  // Turns a refusal into its text and success into "(created)", so each case is one comparison.
  // Exceptions of other types pass through and fail the test.
  auto message = [&](const VMConfig& c, int64_t gb) {
    try {
      store->create(c, gb);
    } catch (const KeltoCoreError& e) {
      return e.description();
    }
    return std::string("(created)");
  };
  EXPECT_EQ(message(config("Zero"), 0), "Disk boyutu 0'dan büyük olmalı.");
  // The size is checked before anything is made, so this refusal leaves no folder, unlike the disk
  // failures further down.
  EXPECT_FALSE(exists(root + "/Zero.vm"));
  EXPECT_EQ(message(config(".x"), 1), "Ad '/' içeremez ve '.' ile başlayamaz.");
  // The explicit length of ten carries the text after the NUL. The slash there is still found, so
  // the check reads the whole string, and the slash rule answers before the control character
  // rule.
  EXPECT_EQ(message(config(std::string("a\0/../../x", 10)), 1), "Ad '/' içeremez ve '.' ile başlayamaz.");
  EXPECT_EQ(message(config(std::string("evil\0", 5)), 1), "Ad denetim karakteri içeremez.");
  // A plain file is enough to occupy the name; it does not have to be a bundle.
  writeFile(root + "/Taken.vm", "");
  EXPECT_EQ(message(config("Taken"), 1), "Bu adda bir VM zaten var: Taken");

  writeFile(*volume / "existing.raw", "data");
  VMConfig abs = config("Abs");
  abs.diskPath = *volume / "existing.raw";
  // The bundle is written before the disk is made, so a disk that cannot be created leaves the
  // configuration in place. The file already at that path is not overwritten.
  EXPECT_EQ(message(abs, 1), "Dosya zaten var: " + (*volume / "existing.raw"));
  EXPECT_TRUE(exists(root + "/Abs.vm/config.json")) << "the bundle stays";
  EXPECT_EQ(readFile(*volume / "existing.raw"), "data");

  VMConfig nowhere = config("Nowhere");
  nowhere.diskPath = *volume / "missing-folder/disk.raw";
  EXPECT_EQ(message(nowhere, 1), "Disk oluşturulamadı: " + (*volume / "missing-folder/disk.raw") + " (errno " +
                                     std::to_string(ENOENT) + ")");
  EXPECT_TRUE(exists(root + "/Nowhere.vm/config.json")) << "the bundle stays";

  VMConfig huge = config("Huge");
  // That many GiB would be 2 to the power of 70 bytes, more than a 64-bit size can hold. The
  // refusal is reported as errno 27, which is EFBIG on Linux.
  EXPECT_EQ(message(huge, int64_t(1) << 40), "Disk boyutlandırılamadı (errno 27)");
  EXPECT_EQ(message(config("NoDir"), 1), "(created)");
}

TEST_F(VMStoreTest, ImportsAndTheDefaultImport) {
  std::string home = *volume / "home";
  mustRun("mkdir -p " + quote(home + "/kelto-disks") + " && touch " + quote(home + "/kelto-disks/win11-vars.fd"));
  EXPECT_FALSE(store->importDefaultWin11IfNeeded(home)) << "only the variable store exists";
  // An empty file will do, since the import looks for the two files and does not judge what is in
  // them.
  writeFile(home + "/kelto-disks/win11.raw", "");
  auto imported = store->importDefaultWin11IfNeeded(home);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->url, root + "/Windows 11.vm");
  // The configuration points at the files in the home folder by absolute path, so the import does
  // not turn them into relative ones inside the bundle.
  EXPECT_EQ(imported->config, VMConfig("Windows 11", 2, 4096, home + "/kelto-disks/win11.raw",
                                       home + "/kelto-disks/win11-vars.fd", {}, VMNetworkMode::none, {}));
  EXPECT_FALSE(store->importDefaultWin11IfNeeded(home)) << "the library is no longer empty";
  try {
    store->importExisting("Windows 11", "/d.raw", "/v.fd", 2, 4096, {}, VMNetworkMode::none);
    FAIL();
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "Bu adda bir VM zaten var: Windows 11");
  }
  // Nine processors break the range of 1 to 8, so an import goes through validation too.
  EXPECT_THROW(store->importExisting("X", "/d.raw", "/v.fd", 9, 4096, {}, VMNetworkMode::none), KeltoCoreError);
}

// Covers three paths through save: the same name rewrites the file in place, a new name moves the
// folder and then informs the dock and the name records, and a taken name or an invalid value is
// refused.
TEST_F(VMStoreTest, SaveRenamesTheFolderAndTellsTheOutsideRecords) {
  VMBundle b = store->create(config("Old"), 1);
  VMConfig same = b.config;
  same.cpus = 4;
  VMBundle saved = store->save(b, same);
  EXPECT_EQ(saved.url, b.url);
  EXPECT_EQ(VMBundle::load(b.url).config.cpus, 4);
  // Without a rename nothing outside the bundle has to change, so neither recorder may hear of the
  // save.
  EXPECT_TRUE(references->calls.empty() && dockCalls.empty());

  VMConfig renamed = same;
  renamed.name = "New";
  saved = store->save(saved, renamed);
  EXPECT_EQ(saved.url, root + "/New.vm");
  EXPECT_FALSE(exists(root + "/Old.vm"));
  EXPECT_EQ(VMBundle::load(root + "/New.vm").config, renamed);
  // The disk travels with the folder, and its relative path in the configuration stays right
  // without an edit.
  EXPECT_TRUE(exists(root + "/New.vm/disk.raw"));
  EXPECT_EQ(dockCalls, std::vector<std::string>{root + "/Old.vm"});
  EXPECT_EQ(references->calls, std::vector<std::string>{"rename Old New " + root + "/Old.vm " + root + "/New.vm"});

  store->create(config("Other"), 1);
  VMConfig clash = renamed;
  clash.name = "Other";
  try {
    store->save(saved, clash);
    FAIL();
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "Bu adda bir VM zaten var: Other");
  }
  EXPECT_TRUE(exists(root + "/New.vm/config.json"));
  VMConfig invalid = renamed;
  invalid.memoryMB = 1;
  EXPECT_THROW(store->save(saved, invalid), KeltoCoreError);
}

TEST_F(VMStoreTest, SaveMovesTheFolderBackWhenTheConfigurationCannotBeWritten) {
  VMBundle b = store->create(config("Old"), 1);
  // A folder where "config.json" should be: the atomic rename over it fails after the move.
  ::unlink(b.configURL().c_str());
  // The child makes the folder non-empty as well, so no rename can replace it with a file.
  mustRun("mkdir -p " + quote(b.configURL() + "/x"));
  VMConfig renamed = b.config;
  renamed.name = "New";
  EXPECT_ANY_THROW(store->save(b, renamed));
  EXPECT_TRUE(exists(root + "/Old.vm/disk.raw"));
  EXPECT_FALSE(exists(root + "/New.vm"));
  // Both recorders stay empty because they are told only once the new configuration is written;
  // otherwise they would point at a name that was rolled back.
  EXPECT_TRUE(references->calls.empty());
  EXPECT_TRUE(dockCalls.empty());
}

TEST_F(VMStoreTest, DeleteMovesTheBundleToTheTrash) {
  VMBundle b = store->create(config("Gone"), 1);
  store->deleteVM(b);
  EXPECT_FALSE(exists(b.url));
  // A separate tool reads the trash, which shows that the entry follows the common trash layout
  // and remembers its origin. The space and line break around the path make sure that the whole
  // path matches.
  std::string listed = mustRun("XDG_DATA_HOME=" + quote(trashHome) + " /usr/bin/trash-list");
  EXPECT_NE(listed.find(" " + b.url + "\n"), std::string::npos) << listed;
  EXPECT_TRUE(exists(trashHome + "/Trash/files/Gone.vm/disk.raw"));
  EXPECT_EQ(dockCalls, std::vector<std::string>{b.url});
  EXPECT_EQ(references->calls, std::vector<std::string>{"remove Gone " + b.url});
}

TEST_F(VMStoreTest, DeleteThatTheTrashRefusesChangesNothing) {
  VMBundle b = store->create(config("Stays"), 1);
  // A second store on the same folder, whose trash always throws. The error must reach the caller
  // unchanged, and the dock and the name records may be told only after the trash has taken the
  // bundle.
  VMStore refusing(root, references, [](const std::string&) { throw std::runtime_error("trash full"); },
                   [this](const std::string& p) { dockCalls.push_back(p); });
  EXPECT_THROW(refusing.deleteVM(b), std::runtime_error);
  EXPECT_TRUE(exists(b.url));
  EXPECT_TRUE(dockCalls.empty());
  EXPECT_TRUE(references->calls.empty());
}

TEST_F(VMStoreTest, CloneNames) {
  store->create(config("Win"), 1);
  std::string eighty;
  // Each letter takes two bytes, so the name is 160 bytes long but has 80 characters, which is
  // exactly the limit.
  for (int i = 0; i < 80; ++i) eighty += "ğ";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  \t", "Ad boş olamaz."},
      {"a/b", "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {"a:b", "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {".a", "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {std::string("a\0b", 3), "Ad denetim karakteri içeremez."},
      {eighty, std::nullopt},
      {eighty + "x", "Ad en fazla 80 karakter olabilir."},
      {"Win", "Bu adda bir VM zaten var."},
      {"win", "Bu adda bir VM zaten var."},  // a case-sensitive volume: only the name list catches it
      {" Win Kopya ", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(store->cloneNameError(name), expected) << name;

  // An existing copy ending is taken off before a new one is added, so "Win Kopya 2" leads to "Win
  // Kopya 3" and not to a second ending. "Win Kopya3" and a bare "Kopya" do not count as having
  // one. Numbers start at 2, taken names match without case, and a blank source gets a fixed name.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> suggestions = {
      {"Win", {"Win"}, "Win Kopya"},
      {"Win", {"Win", "win kopya"}, "Win Kopya 2"},
      {"Win Kopya 2", {"Win", "Win Kopya", "Win Kopya 2"}, "Win Kopya 3"},
      {"Win Kopya 3", {}, "Win Kopya"},
      {"   ", {}, "Sanal Makine Kopya"},
      {"", {"sanal makine kopya"}, "Sanal Makine Kopya 2"},
      {"Kopya", {}, "Kopya Kopya"},
      {"Win Kopya3", {}, "Win Kopya3 Kopya"},
  };
  for (const auto& [source, existing, expected] : suggestions)
    EXPECT_EQ(VMStore::suggestedCloneName(source, existing), expected) << source;
}

TEST_F(VMStoreTest, CloneSharesExtentsAndGetsItsOwnAddress) {
  VMBundle source = vmWithData("Win");
  writeFile(source.varsURL(), std::string(65536, 'v'));
  writeFile(source.previewURL(), "png");
  VMConfig c = source.config;
  // The network address must not be copied, or two VMs would share it; the trace setting shows
  // that the other entries are kept.
  c.extraEnv = {{"HV_NET_MAC", "52:54:00:aa:bb:cc"}, {"HV_TRACE", "1"}};
  c.cpus = 6;
  source = store->save(source, c);
  std::vector<std::string> warmed;
  // The hook is set for the whole class and refers to a local variable, so it has to be cleared
  // before this test ends.
  VMBundle::setDiskWarmer([&](const std::vector<std::string>& files) { warmed = files; });

  // The spaces around the name are trimmed before it becomes both the folder name and the
  // configured name.
  VMBundle copy = store->clone(source, "  Win Kopya ");
  VMBundle::setDiskWarmer(nullptr);
  EXPECT_EQ(copy.url, root + "/Win Kopya.vm");
  EXPECT_EQ(copy.config.name, "Win Kopya");
  EXPECT_EQ(copy.config.extraEnv, (std::map<std::string, std::string>{{"HV_TRACE", "1"}}));
  EXPECT_EQ(copy.config.cpus, 6);
  EXPECT_EQ(copy.config.diskPath, "disk.raw");
  EXPECT_EQ(VMBundle::load(copy.url), copy);
  EXPECT_EQ(readHead(copy.diskURL()), readHead(source.diskURL()));
  EXPECT_EQ(readFile(copy.varsURL()), readFile(source.varsURL()));
  EXPECT_EQ(readFile(copy.previewURL()), "png");
  // filefrag marks extents that several files use. Equal contents alone would not tell a clone
  // from a full copy.
  EXPECT_NE(mustRun("/usr/sbin/filefrag -v " + quote(copy.diskURL())).find("shared"), std::string::npos);
  // Both disks are handed to the warmer, the copy first.
  EXPECT_EQ(warmed, (std::vector<std::string>{copy.diskURL(), source.diskURL()}));

  // Without a variable store the clone has none, yet names one.
  ::unlink(source.varsURL().c_str());
  VMBundle second = store->clone(source, "Win Kopya 2");
  EXPECT_FALSE(exists(second.url + "/vars.fd"));
  EXPECT_EQ(second.config.varsPath, "vars.fd");
}

TEST_F(VMStoreTest, FailedClonesLeaveNothing) {
  VMBundle source = store->create(config("Src"), 1);
  ::unlink(source.diskURL().c_str());
  try {
    store->clone(source, "Dst");
    FAIL();
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "Kaynak disk bulunamadı: " + source.diskURL());
  }
  // The target folder must be gone after the failure, or the name would stay taken for the next
  // attempt.
  EXPECT_FALSE(exists(root + "/Dst.vm"));
}

// ext4 cannot share extents between files. Creating a VM works there, but cloning must fail with
// an explanation, not fall back to a full copy, and must remove the half-made folder while the
// source stays.
TEST(VMStoreRefusalTest, CloneOnExt4RefusesAndCleansUp) {
  std::string why;
  auto ext4 = LoopVolume::make("ext4", why);
  if (!ext4) GTEST_SKIP() << why;
  VMStore store(*ext4 / "vms", nullptr, nullptr, [](const std::string&) {});
  VMConfig c;
  c.name = "Win";
  VMBundle source = store.create(c, 1);
  try {
    store.clone(source, "Copy");
    FAIL();
  } catch (const KeltoCoreError& e) {
    EXPECT_EQ(e.description(), "Dosya klonu başarısız: disk.raw → " + (*ext4 / "vms/Copy.vm/disk.raw") +
                                   " (Operation not supported). " + CloneSupport::unsupportedText);
  }
  EXPECT_FALSE(exists(*ext4 / "vms/Copy.vm"));
  EXPECT_TRUE(exists(source.diskURL()));
}

TEST(VMStoreFreeSpaceTest, AnswersForMountedVolumesOnly) {
  base::testing::ScratchDir dir("kelto-store");
  auto free = VMStore::freeDiskSpace(dir.path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0);
  // A volume that is not mounted gives no value, not the free space of whatever disk holds the
  // parent folder.
  EXPECT_FALSE(VMStore::freeDiskSpace("/Volumes/kelto-not-mounted/x"));
}

TEST(VMStoreDefaultsTest, OnlyTheDefaultLibraryTouchesTheUsersRecords) {
  base::testing::ScratchDir home("kelto-home");
  // Copied into a string before setenv, because the pointer from getenv may no longer be valid
  // after the change.
  std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  auto made = std::make_shared<RecordingReferences>();
  std::string seenHome;
  // The registration is shared by the whole process and captures locals of this test, so it is
  // undone at the end, as is the changed HOME.
  VMNameReferences::registerStandard([&](const std::map<std::string, std::string>&, const std::string& h) {
    seenHome = h;
    return made;
  });
  EXPECT_EQ(VMStore::defaultRoot(), home.path() + "/kelto-vms");
  // The trailing slash does not stop this root from being recognised as the default library, so
  // the store asks for the standard records.
  EXPECT_EQ(VMStore(home.path() + "/kelto-vms/", nullptr, nullptr).nameReferences(), made);
  EXPECT_EQ(seenHome, home.path());
  // A library anywhere else gets no standard records, so working in it cannot alter entries that
  // belong to the user's own VMs.
  EXPECT_EQ(VMStore(home.path() + "/other", nullptr, nullptr).nameReferences(), nullptr);
  auto given = std::make_shared<RecordingReferences>();
  // Records passed in by the caller are used whatever the root is.
  EXPECT_EQ(VMStore(home.path() + "/other", given, nullptr).nameReferences(), given);
  VMNameReferences::registerStandard(nullptr);
  ::setenv("HOME", oldHome.c_str(), 1);
}

// A full volume: the configuration cannot be written, and the name stays free.
TEST(VMStoreFullVolumeTest, AFailedImportOrCreateLeavesNoBundleBehind) {
  std::string why;
  auto volume = LoopVolume::make("tmpfs", why);
  if (!volume) GTEST_SKIP() << why;
  const std::string root = *volume / "vms";
  // Made before the volume is filled, so the attempts fail on writing the bundle and not on a
  // missing library.
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  const std::string filler = *volume / "filler";
  // dd runs until no block is left and then reports failure, hence runCommand and not mustRun.
  runCommand("dd if=/dev/zero of=" + quote(filler) + " bs=4k 2>/dev/null");  // ends with ENOSPC
  VMStore store(root, nullptr, [](const std::string&) {});
  VMConfig fresh;
  fresh.name = "New";
  struct Attempt {
    const char* what;
    std::function<void()> run;
  };
  const Attempt attempts[] = {
      {"import", [&] { store.importExisting("Work", "/d.raw", "/v.fd", 2, 4096, {}, VMNetworkMode::none); }},
      {"create", [&] { store.create(fresh, 1); }},
  };
  for (const auto& attempt : attempts) {
    try {
      attempt.run();
      ADD_FAILURE() << attempt.what << " succeeded on a full volume";
    } catch (const std::system_error& e) {
      // The original system error must come through, so a caller can tell a full disk from a
      // refusal.
      EXPECT_EQ(e.code(), std::errc::no_space_on_device) << attempt.what << ": " << e.what();
    }
  }
  // Hidden entries are listed too, so a leftover temporary file would also show.
  EXPECT_EQ(mustRun("ls -A " + quote(root)), "");
  EXPECT_TRUE(store.list().empty());
  ::unlink(filler.c_str());
  // The same name works once there is room, which shows that the failed attempt did not reserve
  // it. The disk and variable store named here need not exist for an import.
  auto imported = store.importExisting("Work", "/d.raw", "/v.fd", 2, 4096, {}, VMNetworkMode::none);
  EXPECT_EQ(VMBundle::load(imported.url).config.name, "Work");
  EXPECT_EQ(store.list().size(), 1u);
}

}  // namespace
}  // namespace kelto
