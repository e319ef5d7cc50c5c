// Suspend state of the file server: tables saved and restored, open files re-opened by path,
// and crafted images refused without touching anything outside the share.
#include <gtest/gtest.h>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/sharedfs/tests/ShareTestSupport.h"

namespace davoz::testing {
namespace {

using Op = FUSE::Op;

// Node 1 is the root, and the shares follow in the order of the list, so the tests use 2 for
// Documents and 3 for RO without looking them up. A suspend and resume is played by saving one
// server and restoring the bytes into another over the same host directories.
class ShareFSSuspendTest : public ::testing::Test {
 protected:
  std::unique_ptr<ShareFS> server(std::vector<ShareSpec> specs) {
    return std::make_unique<ShareFS>(specs, 1 << 20, [](const std::string&) {});
  }
  void SetUp() override {
    writeFile(docs / "f.txt", "0123456789");
    writeFile(docs / "dir/g.txt", "g");
    writeFile(ro / "r.txt", "r");
    specs = {ShareSpec("Documents", docs.path(), false), ShareSpec("RO", ro.path(), true)};
    fs = server(specs);
  }
  // A value-returning helper cannot use ASSERT, so a failed lookup is recorded and the test
  // carries on with whatever the reply holds. The node id is the first field of the reply.
  uint64_t lookup(ShareFS& s, uint64_t parent, const std::string& name) {
    auto r = call(s, Op::lookup, parent, Body().name(name));
    EXPECT_EQ(r.error, 0) << name;
    return r.at<uint64_t>(0);
  }
  // The flags are the Linux open flags: 0 opens for reading and 2 for reading and writing. The
  // result is the file handle, which is numbered apart from the nodes.
  uint64_t open(ShareFS& s, uint64_t node, uint32_t flags) {
    auto r = call(s, Op::open, node, Body().u32(flags).u32(0));
    EXPECT_EQ(r.error, 0);
    return r.at<uint64_t>(0);
  }
  std::vector<uint8_t> save(ShareFS& s) {
    StateWriter w;
    s.snapshotSave(w);
    return w.data;
  }
  // An empty result means success, so ASSERT_FALSE(restore(...)) demands a restore that worked.
  // Only SuspendError is turned into a value; any other exception fails the test.
  std::optional<SuspendError> restore(ShareFS& s, const std::vector<uint8_t>& blob) {
    StateReader r(blob, "virtio-fs");
    try {
      s.snapshotRestore(r);
    } catch (const SuspendError& e) {
      return e;
    }
    return std::nullopt;
  }
  // Node 0 is passed on purpose: the server must find the file by its handle alone, as it has to
  // after a restore.
  std::string readVia(ShareFS& s, uint64_t fh, uint64_t off, uint32_t n) {
    auto r = call(s, Op::read, 0, Body().u64(fh).u64(off).u32(n).u32(0).u64(0).u32(0).u32(0));
    EXPECT_EQ(r.error, 0);
    return std::string(r.payload.begin(), r.payload.end());
  }

  TempDir docs, ro, elsewhere, outside;
  std::vector<ShareSpec> specs;
  std::unique_ptr<ShareFS> fs;
};

TEST_F(ShareFSSuspendTest, TablesSurviveARestoreIntoAFreshServer) {
  uint64_t dir = lookup(*fs, 2, "dir"), g = lookup(*fs, dir, "g.txt");
  // The same name is looked up twice, so the saved table holds a node the client has referenced
  // more than once.
  lookup(*fs, dir, "g.txt");
  uint64_t dh = call(*fs, Op::opendir, dir).at<uint64_t>(0);
  auto blob = save(*fs);
  // No open file: shares, counters and nodes only (plus the directory handle).
  auto fresh = server(specs);
  ASSERT_FALSE(restore(*fresh, blob));
  // Saving again must give the same bytes, which covers fields that no accessor below exposes and
  // needs the tables to be written in a stable order.
  EXPECT_EQ(save(*fresh), blob);
  EXPECT_EQ(fresh->nodes(), fs->nodes());
  EXPECT_EQ(fresh->dirs(), fs->dirs());
  EXPECT_EQ(fresh->nextNode(), fs->nextNode());
  EXPECT_EQ(fresh->nextFH(), fs->nextFH());
  // Equal tables are not enough: the old node id and directory handle must also work in requests
  // to the new server.
  EXPECT_EQ(call(*fresh, Op::getattr, g, Body().u32(0).u32(0).u64(0)).error, 0);
  EXPECT_EQ(call(*fresh, Op::readdir, 0, Body().u64(dh).u64(0).u32(4096).u32(0).u64(0).u32(0).u32(0)).error, 0);
  // New ids and handles continue from the saved counters.
  EXPECT_EQ(lookup(*fresh, 2, "f.txt"), fs->nextNode());
}

TEST_F(ShareFSSuspendTest, DeletedOpenFileBlocksTheSuspend) {
  open(*fs, lookup(*fs, 2, "dir"), 0);  // handle 1: a directory opened as a file resolves too
  uint64_t fh = open(*fs, lookup(*fs, 2, "f.txt"), 0);
  // The same handles are fine while the file exists, so the refusal below comes from the deletion
  // alone.
  EXPECT_FALSE(fs->snapshotBlocker());
  std::filesystem::remove(docs / "f.txt");
  const std::string text = "virtio-fs: açık dosya tanıtıcısı " + std::to_string(fh) +
                           " paylaşım içinde bir yola çözülemiyor (silinmiş dosya?)";
  EXPECT_EQ(fs->snapshotBlocker(), text);
  StateWriter w;
  try {
    fs->snapshotSave(w);
    ADD_FAILURE() << "save succeeded";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e, SuspendError::refused(text));
  }
  // The check has to come before the first write, so a refused save leaves no partial state in the
  // writer.
  EXPECT_TRUE(w.data.empty());
}

TEST_F(ShareFSSuspendTest, RenamedOpenFileIsReopenedUnderItsNewPathForReadAndWrite) {
  uint64_t fh = open(*fs, lookup(*fs, 2, "f.txt"), 2);
  // The rename happens on the host, unknown to the server. The node still carries the old name, so
  // the saved path must be found from the open file itself.
  std::filesystem::rename(docs / "f.txt", docs / "dir/moved.txt");
  auto blob = save(*fs);
  auto fresh = server(specs);
  ASSERT_FALSE(restore(*fresh, blob));
  ASSERT_TRUE(fresh->files().count(fh));
  EXPECT_TRUE(fresh->files().at(fh).writable);
  // Four bytes from offset 3 of "0123456789" are "3456".
  EXPECT_EQ(readVia(*fresh, fh, 3, 4), "3456");
  // 8 + 8 + 4 + 20 bytes make up the 40-byte FUSE write header, and the data follows it. Three
  // bytes at offset 8 replace "89" and extend the file from 10 to 11 bytes.
  auto w = call(*fresh, Op::write, 0, Body().u64(fh).u64(8).u32(3).zeros(20).raw("XYZ"));
  EXPECT_EQ(w.error, 0);
  EXPECT_EQ(readFile(docs / "dir/moved.txt"), "01234567XYZ");
}

TEST_F(ShareFSSuspendTest, ShareListChanges) {
  uint64_t f = lookup(*fs, 2, "f.txt");
  lookup(*fs, 3, "r.txt");
  // The two images differ only in the open file. A removed share is tolerated when the image
  // merely names nodes in it, but not when a handle is open there.
  auto onlyNodes = save(*fs);
  open(*fs, f, 0);
  auto withFile = save(*fs);

  // A share added in front: old ids still reach the old shares by name.
  auto grown = server({ShareSpec("New", elsewhere.path(), false), specs[0], specs[1]});
  ASSERT_FALSE(restore(*grown, withFile));
  // Documents moved from index 0 to index 1, so the restore has to translate the share index in
  // the image by name. The node id held by the client stays as it was.
  EXPECT_EQ(grown->hostPath(f), grown->shares()[1]->path() + "/f.txt");
  EXPECT_EQ(readVia(*grown, 1, 0, 3), "012");

  struct Case {
    const char* what;
    std::vector<ShareSpec> now;
    const std::vector<uint8_t>* blob;
    std::optional<SuspendError> expected;
  };
  const std::string docsPath = fs->shares()[0]->path(), roPath = fs->shares()[1]->path();
  const std::vector<Case> cases = {
      {"moved", {ShareSpec("Documents", elsewhere.path(), false), specs[1]}, &onlyNodes,
       SuspendError::mismatch("virtio-fs paylaşımı değişti: Documents (" + docsPath + ")")},
      {"became read-only", {ShareSpec("Documents", docs.path(), true)}, &onlyNodes,
       SuspendError::mismatch("virtio-fs paylaşımı değişti: Documents (" + docsPath + ")")},
      {"removed, ids only", {specs[0]}, &onlyNodes, std::nullopt},
      {"removed with an open file", {specs[1]}, &withFile,
       SuspendError::mismatch("virtio-fs paylaşımı kaldırıldı ama konukta açık tanıtıcı var: Documents (" +
                              docsPath + ")")},
  };
  // Each case restores into a new server, so the result depends only on its share list and the
  // image.
  for (const auto& c : cases) EXPECT_EQ(restore(*server(c.now), *c.blob), c.expected) << c.what;

  // A directory handle on a removed share blocks the restore too.
  auto dirs = server(specs);
  ASSERT_EQ(call(*dirs, Op::opendir, 3).error, 0);
  EXPECT_EQ(restore(*server({specs[0]}), save(*dirs)),
            SuspendError::mismatch("virtio-fs paylaşımı kaldırıldı ama konukta açık tanıtıcı var: RO (" + roPath + ")"));
  // The nodes of a removed share are dropped silently.
  auto shrunk = server({specs[0]});
  ASSERT_FALSE(restore(*shrunk, onlyNodes));
  for (const auto& [id, n] : shrunk->nodes()) EXPECT_NE(n.comps, (std::vector<std::string>{"r.txt"}));
}

TEST_F(ShareFSSuspendTest, FailedRestoreKeepsTheEarlierState) {
  open(*fs, lookup(*fs, 2, "f.txt"), 0);
  auto blob = save(*fs);
  auto other = server(specs);
  // This handle gets the same number as the one in the image, since both servers start counting
  // afresh. A half-applied restore could therefore replace or close it.
  uint64_t mine = open(*other, lookup(*other, 2, "dir"), 0);
  lookup(*other, 3, "r.txt");
  auto nodesBefore = other->nodes();
  // Deleting the file after the save leaves the image well formed, so the restore gets as far as
  // re-opening files before it fails.
  std::filesystem::remove(docs / "f.txt");
  EXPECT_EQ(restore(*other, blob),
            SuspendError::mismatch("virtio-fs: açık dosya yeniden açılamadı: Documents/f.txt"));
  EXPECT_EQ(other->nodes(), nodesBefore);
  ASSERT_TRUE(other->files().count(mine));
  // fcntl returns -1 for a closed descriptor, so this also proves that the failed restore did not
  // close the earlier file.
  EXPECT_EQ(::fcntl(other->files().at(mine).fd, F_GETFD), FD_CLOEXEC);  // still open
}

// A hand-built image: one share, the root node, and the given file handles.
struct Image {
  // Must equal the path of the server's share, or the restore stops with a mismatch before it
  // looks at the handles.
  std::string path;
  bool readOnly = false;
  struct File {
    // Index into the image's own share list. build writes a single share, so 0 is the only valid
    // value.
    uint32_t share = 0;
    bool writable = false;
    uint32_t flags = 0;
    std::vector<std::string> comps;
  };
  std::vector<File> files;
  bool root = true;
  uint64_t nextNode = 10, nextFH = 10;
  // Writes the fields in the order snapshotRestore reads them: shares, the two counters, nodes,
  // file handles, directory handles. A change to the saved format must be repeated here, or the
  // tests built on it fail for the wrong reason.
  std::vector<uint8_t> build() const {
    StateWriter w;
    w.u32(1);
    w.string("Documents");
    w.string(path);
    w.boolean(readOnly);
    w.u64(nextNode);
    w.u64(nextFH);
    w.u32(root ? 1 : 0);
    if (root) {
      // The root has id 1, belongs to no share (-1) and has no path components (the final 0).
      w.u64(1);
      w.integer(-1);
      w.u64(1);
      w.u32(0);
    }
    w.u32(static_cast<uint32_t>(files.size()));
    // Handles are numbered from 1 in the order of files, so a test knows the number of each one.
    uint64_t fh = 1;
    for (const auto& f : files) {
      w.u64(fh++);
      w.u32(f.share);
      w.boolean(f.writable);
      w.u32(f.flags);
      w.u32(static_cast<uint32_t>(f.comps.size()));
      for (const auto& c : f.comps) w.string(c);
    }
    w.u32(0);
    return w.data;
  }
};

TEST_F(ShareFSSuspendTest, CraftedImagesCannotEscapeTheShare) {
  writeFile(outside / "secret", "secret");
  std::filesystem::create_symlink(outside.path(), docs / "link");
  ::mkfifo((docs / "fifo").c_str(), 0644);
  const std::string path = fs->shares()[0]->path();
  // Only the handle's path and mode vary. The share is the real one, so a refusal can only come
  // from the handle.
  auto image = [&](std::vector<std::string> comps, uint32_t flags = 0, bool writable = false) {
    Image i;
    i.path = path;
    i.files.push_back({0, writable, flags, std::move(comps)});
    return i.build();
  };
  const auto corruptHandle = SuspendError::corrupt("virtio-fs dosya tanıtıcısı");
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    SuspendError expected;
  };
  // The first five paths are malformed and are reported as corrupt. The others are well formed but
  // lead through a link, to a link or to a FIFO, so they fail as files that cannot be re-opened.
  // The FIFO matters because a plain open of one can wait for its other end and hang the restore.
  const std::vector<Case> cases = {
      {"dot-dot", image({"..", "..", "etc", "passwd"}), corruptHandle},
      {"slashes", image({"a/../../x"}), corruptHandle},
      {"absolute", image({"/etc/passwd"}), corruptHandle},
      {"empty component", image({"dir", "", "g.txt"}), corruptHandle},
      {"no components", image({}), corruptHandle},
      {"through a link", image({"link", "secret"}, 2, true),
       SuspendError::mismatch("virtio-fs: açık dosya yeniden açılamadı: Documents/link/secret")},
      {"the link itself", image({"link"}),
       SuspendError::mismatch("virtio-fs: açık dosya yeniden açılamadı: Documents/link")},
      {"a FIFO for reading", image({"fifo"}, 2, true),
       SuspendError::mismatch("virtio-fs: açık dosya yeniden açılamadı: Documents/fifo")},
      {"a FIFO for writing", image({"fifo"}, 1, true),
       SuspendError::mismatch("virtio-fs: açık dosya yeniden açılamadı: Documents/fifo")},
  };
  // All cases use the same server, so a refused image must also leave it able to judge the next
  // one.
  for (const auto& c : cases) EXPECT_EQ(restore(*fs, c.blob), c.expected) << c.what;
  EXPECT_EQ(readFile(outside / "secret"), "secret");

  // Extra open flags in an image (here creation and truncation bits) are ignored.
  ASSERT_FALSE(restore(*fs, image({"f.txt"}, 0x2 | 0x200 | 0x400, true)));
  // Had the truncation bit been passed on, the file would now be empty.
  EXPECT_EQ(readFile(docs / "f.txt"), "0123456789");
  EXPECT_FALSE(std::filesystem::exists(docs / "f.txt.new"));

  // The image contradicts itself: the flags ask for writing while the writable field denies it.
  // The restore must judge the flags too, or a read-only share would get a writable descriptor.
  Image roImage;
  roImage.path = fs->shares()[1]->path();
  roImage.readOnly = true;
  roImage.files.push_back({0, false, 2, {"r.txt"}});  // read-write mode, "not writable"
  auto roFS = server({ShareSpec("Documents", ro.path(), true)});
  EXPECT_EQ(restore(*roFS, roImage.build()),
            SuspendError::corrupt("virtio-fs salt okunur paylaşımda yazılabilir tanıtıcı"));

  Image badShare;
  badShare.path = path;
  // Index 5 with one share in the list would read past its end if it were not checked.
  badShare.files.push_back({5, false, 0, {"f.txt"}});
  EXPECT_EQ(restore(*fs, badShare.build()), SuspendError::corrupt("virtio-fs düğüm paylaşımı"));
  Image noRoot;
  noRoot.path = path;
  noRoot.root = false;
  EXPECT_EQ(restore(*fs, noRoot.build()), SuspendError::corrupt("virtio-fs kök düğümü yok"));
}

// Both counters say 1, a number already used by the root node and by the restored handle. The
// restore has to move them past the highest number in use, or the next lookup or open would
// overwrite an entry.
TEST_F(ShareFSSuspendTest, CountersBehindTheImagesNumbersNeverHandOutATakenOne) {
  Image i;
  i.path = fs->shares()[0]->path();
  i.nextNode = 1;
  i.nextFH = 1;
  i.files.push_back({0, false, 0, {"f.txt"}});  // handle 1
  ASSERT_FALSE(restore(*fs, i.build()));
  // The image holds no node but the root, so the share is looked up by name instead of using id 2.
  const uint64_t node = lookup(*fs, 1, "Documents");
  EXPECT_GT(node, 1u);
  EXPECT_EQ(fs->nodes().at(1).share, -1);  // the root stays the root
  const uint64_t fh = open(*fs, lookup(*fs, node, "dir"), 0);
  EXPECT_GT(fh, 1u);
  EXPECT_EQ(readVia(*fs, 1, 0, 4), "0123");  // the restored handle still reads its own file
}

TEST_F(ShareFSSuspendTest, FileOpenOnTheWholeDiskShareIsSavedAndReopened) {
  // The "Mac" share is the host's root directory, whose path already ends in "/".
  auto mac = server({ShareSpec("Mac", "/", true)});
  // The canonical path has no links in it, and each lookup below needs a real directory to descend
  // into.
  const std::string file = std::filesystem::canonical(docs / "f.txt").string();
  uint64_t node = lookup(*mac, 1, "Mac");
  // relative_path drops the leading "/", so each part is one name to look up, starting at the
  // share that stands for "/".
  for (const auto& part : std::filesystem::path(file).relative_path())
    node = lookup(*mac, node, part.string());
  // Joining "/" and the components must not produce a double slash.
  EXPECT_EQ(mac->hostPath(node), file);
  const uint64_t fh = open(*mac, node, 0);
  EXPECT_EQ(mac->snapshotBlocker(), std::nullopt);
  auto blob = save(*mac);
  auto fresh = server({ShareSpec("Mac", "/", true)});
  ASSERT_EQ(restore(*fresh, blob), std::nullopt);
  EXPECT_EQ(readVia(*fresh, fh, 2, 3), "234");
}

TEST_F(ShareFSSuspendTest, OpenFileRenamedToANameThatIsNotUTF8BlocksTheSuspend) {
  const uint64_t fh = open(*fs, lookup(*fs, 2, "f.txt"), 0);
  // The byte FF cannot occur in UTF-8, so the name has no valid string form in the image. The file
  // still exists, but is refused with the same message as a deleted one.
  std::filesystem::rename(docs / "f.txt", docs / "f\xFF.txt");
  const std::string why = "virtio-fs: açık dosya tanıtıcısı " + std::to_string(fh) +
                          " paylaşım içinde bir yola çözülemiyor (silinmiş dosya?)";
  EXPECT_EQ(fs->snapshotBlocker(), why);
  StateWriter w;
  EXPECT_THROW(fs->snapshotSave(w), SuspendError);
  EXPECT_TRUE(w.data.empty());
}

TEST_F(ShareFSSuspendTest, DamagedBlobsFailWithTheReadersErrors) {
  open(*fs, lookup(*fs, 2, "f.txt"), 0);
  auto blob = save(*fs);
  // The cuts leave nothing, part of the first 4-byte count, half the image, and all but the last
  // byte. Even the last one must fail, since the image ends in a field that has to be read whole.
  for (size_t cut : {size_t{0}, size_t{3}, blob.size() / 2, blob.size() - 1}) {
    auto err = restore(*fs, std::vector<uint8_t>(blob.begin(), blob.begin() + static_cast<ptrdiff_t>(cut)));
    ASSERT_TRUE(err) << cut;
    EXPECT_EQ(err->errorCase(), SuspendError::Case::truncated) << cut << ": " << err->description();
  }
  // The read-only flag of the first share sits after its two strings.
  auto bad = blob;
  size_t nameLen = 9, pathLen = fs->shares()[0]->path().size();
  // The flag follows the 4-byte share count and two strings, each with an 8-byte length in front.
  // With a path of 20 bytes its offset is 4 + 8 + 9 + 8 + 20 = 49. The value 7 is neither 0 nor 1,
  // so it is rejected instead of being taken as true.
  bad[4 + 8 + nameLen + 8 + pathLen] = 7;
  auto err = restore(*fs, bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->errorCase(), SuspendError::Case::corrupt);
  // After five failed restores the file opened at the start is still the only one in the table.
  EXPECT_EQ(fs->files().size(), 1u);
}

}  // namespace
}  // namespace davoz::testing
