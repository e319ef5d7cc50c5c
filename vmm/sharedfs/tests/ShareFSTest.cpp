// The file server driven with raw FUSE request buffers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>

#include "vmm/sharedfs/tests/ShareTestSupport.h"

namespace davoz::testing {
namespace {

using Op = FUSE::Op;
// These are the numeric values of Linux's open flags, since that is what a guest puts into a raw
// request.
constexpr uint32_t kOWRONLY = 1, kORDWR = 2, kOCREAT = 0x40, kOEXCL = 0x80, kOTRUNC = 0x200;
// The two spellings look alike but differ in length, six bytes here against five below, so a plain
// byte comparison never matches them.
const std::string kNFD = "caf" "e\xCC\x81";  // café, decomposed
const std::string kNFC = "caf" "\xC3\xA9";   // café, composed

// Gives each test a new server over its own temporary folders. Node 1 is the root that lists the
// shares, and shares take ids from 2 in the order given, so with the default setup 2 is writable,
// 3 is read-only and 4 shows only two names. The tests write these ids as literals, so reordering
// the shares breaks them. Errors are compared as negative Linux errno values, for example -2 for
// ENOENT and -30 for EROFS.
class ShareFSTest : public ::testing::Test {
 protected:
  // Replaces the server, so node ids and handles obtained from the previous one mean nothing
  // afterwards. The log is not cleared, so a test that compares the whole log also sees lines from
  // earlier servers.
  void make(std::vector<ShareSpec> specs) {
    // The limit of 1 << 20 bytes comes back in other tests: as max_write=1048576 in the init log
    // line and as the cap on a single read.
    fs = std::make_unique<ShareFS>(specs, 1 << 20, [this](const std::string& s) { log.push_back(s); });
  }
  void SetUp() override {
    make({ShareSpec("Documents", a.path(), false), ShareSpec("RO", b.path(), true),
          ShareSpec("Home", c.path(), false, std::vector<std::string>{"Desktop", "Downloads"})});
  }
  Reply lookup(uint64_t parent, const std::string& name) {
    return call(*fs, Op::lookup, parent, Body().name(name));
  }
  // A successful call is a real lookup and raises the node's count by one, which matters in tests
  // that check nlookup. A failure is recorded without ending the test, and 0 is returned, which is
  // no node's id.
  uint64_t id(uint64_t parent, const std::string& name) {
    auto r = lookup(parent, name);
    EXPECT_EQ(r.error, 0) << name;
    return r.error == 0 ? r.at<uint64_t>(kEntryNode) : 0;
  }
  // Returns 0 for an id that is not in the table, so 0 alone does not prove that the node is gone.
  // Tests that need this ask nodes().count() instead.
  uint64_t nlookup(uint64_t node) {
    auto it = fs->nodes().find(node);
    return it == fs->nodes().end() ? 0 : it->second.nlookup;
  }
  Reply open(uint64_t node, uint32_t flags) { return call(*fs, Op::open, node, Body().u32(flags).u32(0)); }
  // The mode includes the file type bits, as a guest sends it. The umask travels beside it
  // unapplied, so taking its bits out of the mode is the server's work.
  Reply create(uint64_t parent, const std::string& name, uint32_t flags, uint32_t mode = 0100644,
               uint32_t umask = 022) {
    return call(*fs, Op::create, parent, Body().u32(flags).u32(mode).u32(umask).u32(0).name(name));
  }
  // The header names node 0 because the server finds the open file or directory by its handle.
  // Directory reads share this 40-byte layout, so the same helper serves readdir and readdirplus
  // through op.
  Reply read(uint64_t fh, uint64_t off, uint32_t size, Op op = Op::read) {
    return call(*fs, op, 0, Body().u64(fh).u64(off).u32(size).u32(0).u64(0).u32(0).u32(0));
  }
  // The announced size is a separate argument so that a test can make it disagree with the bytes
  // that follow. Fixed fields take 8 + 8 + 4 + 20 = 40 bytes, and the data starts right after
  // them.
  Reply write(uint64_t fh, uint64_t off, const std::string& data, uint32_t size) {
    return call(*fs, Op::write, 0, Body().u64(fh).u64(off).u32(size).zeros(20).raw(data));
  }
  // Sends the full 88-byte body each time. The bits in valid decide which fields count, so values
  // passed for fields without their bit are only filler.
  Reply setattr(uint64_t node, uint32_t valid, uint64_t size, uint32_t mode, uint64_t fh = 0,
                uint64_t mtime = 0) {
    return call(*fs, Op::setattr, node,
                Body().u32(valid).u32(0).u64(fh).u64(size).u64(0).u64(0).u64(mtime).u64(0)
                    .u32(0).u32(0).u32(0).u32(mode).u32(0).u32(0).u32(0).u32(0));
  }
  // The source directory goes into the header as the node and the target directory into the body,
  // followed by the old and then the new name.
  Reply rename2(uint64_t from, const std::string& o, uint64_t to, const std::string& n,
                uint32_t flags) {
    return call(*fs, Op::rename2, from, Body().u64(to).u32(flags).u32(0).name(o).name(n));
  }
  // Unpacks a directory reply into names and offsets. In the plus form an entry record precedes
  // each directory record, and its first eight bytes are the node id, which is appended to nodes.
  // The caller must clear that vector before using it again.
  std::vector<std::pair<std::string, uint64_t>> entries(const Reply& r, bool plus,
                                                        std::vector<uint64_t>* nodes = nullptr) {
    std::vector<std::pair<std::string, uint64_t>> out;
    size_t p = 0;
    while (p < r.payload.size()) {
      if (plus) {
        if (nodes) nodes->push_back(r.at<uint64_t>(p));
        p += FUSE::entryOutSize;
      }
      // A directory record has 24 fixed bytes, with the offset at 8 and the name length at 16, and
      // then the name without a terminator.
      auto off = r.at<uint64_t>(p + 8);
      auto len = r.at<uint32_t>(p + 16);
      out.emplace_back(std::string(r.payload.begin() + static_cast<ptrdiff_t>(p + 24),
                                   r.payload.begin() + static_cast<ptrdiff_t>(p + 24 + len)),
                       off);
      // Names are padded to a multiple of eight: "." takes 24 + 8 = 32 bytes and "Documents", nine
      // letters long, takes 24 + 16 = 40. Advancing by the bare length would misread the next
      // record.
      p += 24 + ((len + 7) / 8) * 8;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the server goes first, while the folders it serves
  // and the log its callback appends to still exist. Keep fs last. No share is ever made from
  // outside, so a change there means the server left its shares.
  TempDir a, b, c, outside;
  std::vector<std::string> log;
  std::unique_ptr<ShareFS> fs;
};

// ---- request entry and dispatch

TEST_F(ShareFSTest, MalformedBufferAnsweredOnlyWhenItCarriesTheUnique) {
  // The request's unique number sits in bytes 8 to 15 of the header. Ten bytes cut it short, so
  // there is nothing to address a reply to and none is returned.
  EXPECT_FALSE(fs->handle(std::vector<uint8_t>(10, 0)).has_value());
  std::vector<uint8_t> twenty(20, 0);
  twenty[0] = 20;  // len below the header size
  // Eight different byte values show that the number comes back whole and in little-endian order:
  // 0x10 at the lowest address becomes the last two digits of the expected value.
  for (int i = 0; i < 8; ++i) twenty[8 + i] = static_cast<uint8_t>(0x10 + i);
  auto r = decode(fs->handle(twenty));
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.error, -22);
  EXPECT_EQ(r.unique, 0x1716151413121110ull);
  EXPECT_TRUE(r.payload.empty());
}

TEST_F(ShareFSTest, UnknownAndUnsupportedOperationsAreLoggedOnce) {
  // The second round must still be answered with ENOSYS but add nothing to the log. Comparing the
  // whole log checks this, and also that each number is remembered separately.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t raw : {7u, 99u, static_cast<uint32_t>(Op::getlk)}) {
      auto r = decode(fs->handle(request(static_cast<Op>(raw), 1, {})));
      EXPECT_EQ(r.error, -38) << raw;
    }
  }
  EXPECT_EQ(log, (std::vector<std::string>{"bilinmeyen FUSE işlemi 7 -> ENOSYS",
                                           "bilinmeyen FUSE işlemi 99 -> ENOSYS",
                                           "desteklenmeyen FUSE işlemi getlk -> ENOSYS"}));
}

// Covers operations whose answer needs no file. The forget family stays silent when well formed,
// even for unknown node 99, but a body too short for what it claims is answered with EINVAL: a
// batch announcing one entry and carrying none, or a forget with four bytes instead of eight.
TEST_F(ShareFSTest, FixedAnswers) {
  struct Case {
    Op op;
    Body body;
    bool reply;
    int32_t error;
    size_t payload;
  };
  const std::vector<Case> cases = {
      {Op::forget, Body().u64(1), false, 0, 0},
      {Op::batchForget, Body().u32(0).u32(0), false, 0, 0},
      {Op::batchForget, Body().u32(1).u32(0).u64(99).u64(1), false, 0, 0},
      {Op::batchForget, Body().u32(1), true, -22, 0},
      {Op::forget, Body().u32(1), true, -22, 0},
      {Op::interrupt, Body().u64(1), false, 0, 0},
      {Op::flush, Body().u64(12345), true, 0, 0},
      {Op::fsyncdir, Body(), true, 0, 0},
      {Op::syncfs, Body(), true, 0, 0},
      {Op::symlink, Body().name("x").name("y"), true, -1, 0},
      {Op::link, Body().u64(2).name("y"), true, -1, 0},
      {Op::setxattr, Body(), true, -95, 0},
      {Op::removexattr, Body(), true, -95, 0},
      {Op::getxattr, Body(), true, -61, 0},
      {Op::listxattr, Body().u32(0).u32(0), true, 0, 8},
      {Op::listxattr, Body().u32(4096).u32(0), true, 0, 0},
      {Op::getattr, Body().u32(0), true, -22, 0},
  };
  for (const auto& c : cases) {
    auto r = call(*fs, c.op, 1, c.body);
    EXPECT_EQ(r.present, c.reply) << FUSE::toString(c.op);
    EXPECT_EQ(r.error, c.error) << FUSE::toString(c.op);
    EXPECT_EQ(r.payload.size(), c.payload) << FUSE::toString(c.op);
    // Only the list of extended attributes asked for with size 0 has this payload. Size 0 asks how
    // much room the list needs, and the answer is zero bytes; asked with 4096, the list itself
    // comes back empty.
    if (c.payload == 8) {
      EXPECT_EQ(r.payload, std::vector<uint8_t>(8, 0));
    }
  }
}

TEST_F(ShareFSTest, InitLogsTheGuestVersionOnlyForMajorSeven) {
  // The first two numbers are the protocol's major and minor version, which is where 7.31 in the
  // log line comes from.
  auto r = call(*fs, Op::init, 0, Body().u32(7).u32(31).u32(65536).u32(0x3ffffb));
  EXPECT_EQ(r.payload.size(), 64u);
  // A different major version gets a shorter reply and leaves no log line.
  auto other = call(*fs, Op::init, 0, Body().u32(8).u32(0).u32(0).u32(0));
  EXPECT_EQ(other.payload.size(), 24u);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "FUSE init: istemci 7.31 bayraklar=0x3ffffb, max_write=1048576"}));
}

// Node numbers below 5 belong to the root and the three shares, so the first file found gets 5,
// both before and after destroy. Handle numbers go on from 1 to 2, so a number handed out before
// destroy does not name a file opened after it.
TEST_F(ShareFSTest, NodeIdsRestartAfterDestroyWhileHandlesKeepCounting) {
  writeFile(a / "f", "x");
  EXPECT_EQ(id(1, "Documents"), 2u);
  EXPECT_EQ(id(1, "RO"), 3u);
  EXPECT_EQ(id(1, "Home"), 4u);
  uint64_t f = id(2, "f");
  EXPECT_EQ(f, 5u);
  EXPECT_EQ(open(f, 0).at<uint64_t>(0), 1u);
  EXPECT_EQ(call(*fs, Op::destroy, 0).error, 0);
  EXPECT_TRUE(fs->files().empty());
  // The share's own node 2 is usable at once after destroy, without being looked up again from the
  // root.
  EXPECT_EQ(id(2, "f"), 5u);
  EXPECT_EQ(open(5, 0).at<uint64_t>(0), 2u);
}

TEST_F(ShareFSTest, MissingShareIsSkippedAndLaterSharesMoveUp) {
  // The server built in SetUp logs nothing, which is why the whole log can be compared with the
  // single line about the skipped share.
  make({ShareSpec("Gone", a / "missing", false), ShareSpec("B", b.path(), false)});
  ASSERT_EQ(fs->shares().size(), 1u);
  EXPECT_EQ(log, (std::vector<std::string>{"paylaşım atlandı: Gone (" + (a / "missing") +
                                           "): No such file or directory"}));
  // Ids are given only to shares that were kept: "Gone" uses none up, and "B" gets 2 although it
  // is second in the list.
  EXPECT_EQ(id(1, "B"), 2u);
  EXPECT_EQ(fs->hostPath(2), fs->shares()[0]->path());
  // The root exists only inside the server and has no folder on the host, so it has no host path.
  EXPECT_FALSE(fs->hostPath(1));
}

TEST_F(ShareFSTest, TraceLineNamesRequestNameOutcomeAndTiming) {
  std::vector<std::string> lines;
  fs->trace = [&](const std::string& s) { lines.push_back(s); };
  lookup(1, "x");
  call(*fs, Op::forget, 1, Body().u64(1));
  // Twelve bytes are too few to hold the unique number, so the trace has no request to name and
  // gives only the length, without timing.
  fs->handle(std::vector<uint8_t>(12, 0));
  ASSERT_EQ(lines.size(), 3u);
  // The timing part: " t=<ms with three decimals> dt=<whole microseconds>us".
  auto timing = [](const std::string& line, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    if (line.rfind(prefix + " t=", 0) != 0) return false;
    // Dropping the prefix and the three characters of " t=" leaves text such as "12.345 dt=67us".
    // There the dot is at 2 and " dt=" at 6, and the difference of 4 proves exactly three
    // decimals.
    std::string rest = line.substr(prefix.size() + 3);
    auto dot = rest.find('.'), dt = rest.find(" dt=");
    unsigned long ms = 0;
    // sscanf returns 1 as soon as the number is read, even if the "us" after it does not match. %n
    // is stored only once the whole pattern has matched, so used stays 0 on a wrong ending and the
    // length comparison fails. The same comparison catches extra text at the end.
    int us = -1, used = 0;
    return dot != std::string::npos && dt == dot + 4 &&
           std::sscanf(rest.c_str(), "%lu.", &ms) == 1 &&
           std::sscanf(rest.c_str() + dt, " dt=%dus%n", &us, &used) == 1 && us >= 0 &&
           static_cast<size_t>(used) == rest.size() - dt;
  };
  EXPECT_TRUE(timing(lines[0], "#7 LOOKUP node=1 'x' -> err=2")) << lines[0];
  EXPECT_TRUE(timing(lines[1], "#7 FORGET node=1 -> (yanıt yok)")) << lines[1];
  EXPECT_EQ(lines[2], "bozuk istek (12 bayt)");
}

// ---- lookup, forget, attributes

TEST_F(ShareFSTest, ShareNamesMatchWithoutCaseAndEachLookupCounts) {
  // Three spellings reach one node, and each successful lookup adds to its count, which gives 3
  // below.
  uint64_t first = id(1, "Documents");
  EXPECT_EQ(id(1, "documents"), first);
  EXPECT_EQ(id(1, "DOCUMENTS"), first);
  EXPECT_EQ(nlookup(first), 3u);
  EXPECT_EQ(lookup(1, "Nothing").error, -2);
}

TEST_F(ShareFSTest, UnacceptableNamesAreAbsent) {
  // This file exists, so "a/ok" would be found if a name with a slash were taken as a path. Lookup
  // answers ENOENT for bad names, while create and unlink answer EINVAL.
  writeFile(a / "ok", "x");
  for (const std::string& name : {std::string(256, 'n'), std::string("\xff\xfe"), std::string("a/ok"),
                                  std::string("/etc/passwd"), std::string("../etc")})
    EXPECT_EQ(lookup(2, name).error, -2) << name;
  EXPECT_EQ(lookup(2, std::string(255, 'n')).error, -2);  // valid but missing
}

TEST_F(ShareFSTest, DotAndDotDotNeverLeaveTheRoot) {
  std::filesystem::create_directories(a / "d/e");
  auto top = lookup(2, "..");
  // Going up from a share's top leads to the root, not to the folder's parent on the host. The
  // root also answers as its own parent.
  ASSERT_EQ(top.error, 0);
  EXPECT_EQ(top.at<uint64_t>(kEntryNode), 1u);
  EXPECT_EQ(top.at<uint32_t>(kEntryAttr + kAttrMode), 040555u);
  EXPECT_EQ(lookup(1, ".").at<uint64_t>(kEntryNode), 1u);
  EXPECT_EQ(lookup(1, "..").at<uint64_t>(kEntryNode), 1u);
  uint64_t d = id(2, "d"), e = id(d, "e");
  EXPECT_EQ(id(e, ".."), d);
  EXPECT_EQ(id(d, "."), d);
  // Even "." needs a known node to start from.
  EXPECT_EQ(lookup(999, ".").error, -2);
}

TEST_F(ShareFSTest, DecomposedHostNameFoundThroughEitherForm) {
  writeFile(a / kNFD, "x");
  uint64_t n1 = id(2, kNFC), n2 = id(2, kNFD);
  EXPECT_EQ(n1, n2);
  // The node keeps the name as the host stores it, whichever spelling the guest asked for, so that
  // paths built from it match the file on disk.
  EXPECT_EQ(fs->nodes().at(n1).comps, (std::vector<std::string>{kNFD}));
}

TEST_F(ShareFSTest, ForgetRemovesANodeOnlyAtZero) {
  writeFile(a / "f", "x");
  uint64_t f = id(2, "f");
  // This second lookup brings the count to 2, so the first forget leaves one and only the next one
  // removes the node.
  id(2, "f");
  call(*fs, Op::forget, f, Body().u64(1));
  EXPECT_EQ(nlookup(f), 1u);
  call(*fs, Op::forget, f, Body().u64(1));
  EXPECT_FALSE(fs->nodes().count(f));
  // A forgotten node's id is not handed out again while the server goes on running: the same file
  // gets a higher one.
  EXPECT_GT(id(2, "f"), f);
  // A share's top survives any forget and keeps its id.
  call(*fs, Op::forget, 2, Body().u64(100));
  // The forget above took off 100, far more than the lookups made of this node, and must neither
  // remove it nor give it another number.
  ASSERT_TRUE(fs->nodes().count(2));
  EXPECT_EQ(id(1, "Documents"), 2u);
}

TEST_F(ShareFSTest, AttributesNameTheRequesterAndMaskReadOnlyShares) {
  writeFile(b / "f", "x");
  ::chmod((b / "f").c_str(), 0644);
  auto r = lookup(3, "f");
  ASSERT_EQ(r.error, 0);
  // The host file has mode 0644. On a read-only share the write bits are taken out of the answer,
  // which leaves 0444.
  EXPECT_EQ(r.at<uint32_t>(kEntryAttr + kAttrMode), 0100444u);
  // The expected owner is a fixed number, so it cannot be the host's owner of the file, which is
  // whoever runs the test.
  EXPECT_EQ(r.at<uint32_t>(kEntryAttr + kAttrUID), 501u);
  EXPECT_EQ(r.at<uint32_t>(kEntryAttr + kAttrGID), 20u);
  auto g = call(*fs, Op::getattr, 1, Body().u32(0).u32(0).u64(0));
  // The attributes start 16 bytes into this reply, and the link count lies 64 bytes into them.
  EXPECT_EQ(g.at<uint32_t>(16 + 64), 5u);  // root nlink: shares + 2
}

TEST_F(ShareFSTest, SetattrAppliesModeThenSizeAndNeverBlocksOnAFifo) {
  writeFile(a / "f", "0123456789");
  uint64_t f = id(2, "f");
  // One request carries both changes, and the reply already shows the new size.
  auto r = setattr(f, FUSE::fattrMode | FUSE::fattrSize, 4, 0600);
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(r.at<uint64_t>(16 + kAttrSize), 4u);
  EXPECT_EQ(std::filesystem::file_size(a / "f"), 4u);
  EXPECT_EQ(setattr(f, FUSE::fattrUID | FUSE::fattrGID, 0, 0).error, 0);
  // An offset is a signed 64-bit number on the host. 1 << 63 is one more than its largest value
  // and is refused with EFBIG.
  EXPECT_EQ(setattr(f, FUSE::fattrSize, uint64_t{1} << 63, 0).error, -27);
  // No reader on the FIFO: a blocking open would hang the server's only worker.
  ASSERT_EQ(::mkfifo((a / "fifo").c_str(), 0644), 0);
  uint64_t fifo = id(2, "fifo");
  // The mode is applied before the size is tried, so a request that fails may still have changed
  // the file.
  EXPECT_EQ(setattr(fifo, FUSE::fattrMode | FUSE::fattrSize, 0, 0600).error, -13);
  struct stat st{};
  ::stat((a / "fifo").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the mode change stays
  // Truncating a directory must fail, but which error it gives is left open.
  EXPECT_NE(setattr(2, FUSE::fattrSize, 0, 0).error, 0);
  // The root is refused as read-only, and so is a file in a read-only share below.
  EXPECT_EQ(setattr(1, FUSE::fattrMode, 0, 0755).error, -30);
  writeFile(b / "r", "x");
  EXPECT_EQ(setattr(id(3, "r"), FUSE::fattrSize, 0, 0).error, -30);
  // Times
  EXPECT_EQ(setattr(f, FUSE::fattrMtime, 0, 0, 0, 1000000000).error, 0);
  ::stat((a / "f").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

// Whatever the guest asks, no file on the host becomes a set-user-ID or set-group-ID program;
// a directory may keep set-group-ID, which only hands its group to new entries.
TEST_F(ShareFSTest, TheGuestNeverMakesASetIDProgramOnTheHost) {
  // Uses lstat so that a symlink would be measured itself, and keeps the bits in 07000 that a mask
  // of 0777 would hide.
  auto modeOf = [&](const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  writeFile(a / "prog", "#!/bin/sh\n");
  // 0106755 is a regular file with both set-ID bits. Only the permissions, 0755, may arrive.
  ASSERT_EQ(setattr(id(2, "prog"), FUSE::fattrMode, 0, 0106755).error, 0);
  EXPECT_EQ(modeOf(a / "prog"), 0755u);
  ASSERT_EQ(::mkdir((a / "dir").c_str(), 0755), 0);
  // 046775 is a directory with both bits. Set-user-ID is dropped and set-group-ID stays, hence
  // 02775.
  ASSERT_EQ(setattr(id(2, "dir"), FUSE::fattrMode, 0, 046775).error, 0);
  EXPECT_EQ(modeOf(a / "dir"), 02775u);

  // The umask is 0 here and in the mknod below, so a missing bit can only have been removed by the
  // set-ID rule.
  ASSERT_EQ(create(2, "created", kOWRONLY | kOCREAT, 0106755, 0).error, 0);
  EXPECT_EQ(modeOf(a / "created"), 0755u);
  ASSERT_EQ(call(*fs, Op::mknod, 2, Body().u32(S_IFREG | 06755).u32(0).u32(0).u32(0).name("node")).error, 0);
  EXPECT_EQ(modeOf(a / "node"), 0755u);

  // A set-ID program already on the host loses the bits once the guest writes into it; without
  // group execute, set-group-ID means locking and stays.
  writeFile(a / "host-prog", "binary");
  ::chmod((a / "host-prog").c_str(), 06755);
  writeFile(a / "locked", "data");
  ::chmod((a / "locked").c_str(), 02644);
  for (const char* name : {"host-prog", "locked"}) {
    uint64_t fh = open(id(2, name), kORDWR).at<uint64_t>(0);
    ASSERT_EQ(write(fh, 0, "X", 1).error, 0) << name;
    EXPECT_EQ(call(*fs, Op::release, 0, Body().u64(fh)).error, 0);
  }
  EXPECT_EQ(modeOf(a / "host-prog"), 0755u);
  EXPECT_EQ(modeOf(a / "locked"), 02644u);
}

TEST_F(ShareFSTest, SetattrRepliesWithTheAttributesAfterTheChange) {
  writeFile(a / "f", "0123456789");
  struct Case {
    uint64_t node;
    uint32_t mode;
  };
  // The two nodes differ in kind: one is a file inside the share, the other the share's own
  // folder, which has no parent directory within the share.
  const Case cases[] = {{id(2, "f"), 0640}, {2, 0750}};  // a file, and the share's top folder
  for (const auto& c : cases) {
    auto r = setattr(c.node, FUSE::fattrMode | FUSE::fattrMtime, 0, c.mode, 0, 1234567890);
    ASSERT_EQ(r.error, 0) << c.node;
    EXPECT_EQ(r.at<uint32_t>(16 + kAttrMode) & 07777, c.mode) << c.node;
    EXPECT_EQ(r.at<uint64_t>(16 + 32), 1234567890u) << c.node;  // mtime
    // The inode number reported to the guest is the node id, not the host's inode.
    EXPECT_EQ(r.at<uint64_t>(16 + kAttrIno), c.node);
  }
}

TEST_F(ShareFSTest, RefusalsLeaveTheNextRequestUnaffected) {
  writeFile(a / "f", "x");
  // Each refusal is followed by a request that must succeed on its own merits.
  EXPECT_EQ(lookup(2, "missing").error, -2);
  EXPECT_NE(id(2, "f"), 0u);
  EXPECT_EQ(call(*fs, Op::getxattr, 1, Body()).error, -61);
  auto g = call(*fs, Op::getattr, 1, Body().u32(0).u32(0).u64(0));
  EXPECT_EQ(g.error, 0);
  EXPECT_EQ(g.payload.size(), FUSE::attrOutSize);
  EXPECT_EQ(call(*fs, Op::link, 1, Body().u64(2).name("y")).error, -1);
  // Handle 1 was never opened in this test. Flush still succeeds, where fsync on an unknown handle
  // gives EBADF.
  EXPECT_EQ(call(*fs, Op::flush, 1, Body().u64(1)).error, 0);
}

TEST_F(ShareFSTest, AccessChecksOnlyWritesAndExistence) {
  writeFile(b / "f", "x");
  writeFile(a / "f", "x");
  // The ids are fetched before the file is removed, which leaves a known node without a file
  // behind it. Access must notice that and not answer from the table.
  uint64_t ro = id(3, "f"), rw = id(2, "f");
  std::filesystem::remove(a / "f");
  struct Case {
    uint64_t node;
    uint32_t mask;
    int32_t error;
  };
  // Mask 4 asks for reading and 2 for writing. Writing is refused at the root and in the read-only
  // share, reading succeeds wherever the entry exists, and unknown node 999 is ENOENT.
  for (auto c : {Case{1, 4, 0}, Case{1, 2, -30}, Case{ro, 2, -30}, Case{ro, 4, 0}, Case{rw, 4, -2},
                 Case{999, 4, -2}})
    EXPECT_EQ(call(*fs, Op::access, c.node, Body().u32(c.mask).u32(0)).error, c.error)
        << c.node << " " << c.mask;
}

TEST_F(ShareFSTest, ReadlinkAndStatfs) {
  std::string target(2000, 't');
  std::filesystem::create_symlink(target, a / "long");
  auto r = call(*fs, Op::readlink, id(2, "long"));
  ASSERT_EQ(r.error, 0);
  // The target has 2000 characters, and the reply is cut at 1024 without an error.
  EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), target.substr(0, 1024));
  EXPECT_EQ(call(*fs, Op::readlink, 1).error, -1);
  EXPECT_EQ(call(*fs, Op::readlink, 2).error, -22);
  auto s = call(*fs, Op::statfs, 1);
  ASSERT_EQ(s.payload.size(), 80u);
  // In this reply the name limit is at offset 44, the block size at 40 and the fragment size at
  // 48, while free and total blocks are at 8 and 0.
  EXPECT_EQ(s.at<uint32_t>(44), 255u);
  EXPECT_EQ(s.at<uint32_t>(40), s.at<uint32_t>(48));
  EXPECT_LE(s.at<uint64_t>(8), s.at<uint64_t>(0));
}

// ---- directory listing

TEST_F(ShareFSTest, RootListsSharesWithStableOffsetsAndInodes) {
  make({ShareSpec("Desktop", a.path(), false), ShareSpec("Documents", b.path(), false)});
  uint64_t fh = call(*fs, Op::opendir, 1).at<uint64_t>(0);
  auto r = read(fh, 0, 4096, Op::readdir);
  auto list = entries(r, false);
  ASSERT_EQ(list.size(), 4u);
  const char* names[] = {".", "..", "Desktop", "Documents"};
  size_t p = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    // Each record's offset is its position plus one, that is, where the next read should begin.
    EXPECT_EQ(list[i], std::make_pair(std::string(names[i]), i + 1));
    // Inode numbers in the listing follow the position in it and differ from the node ids:
    // "Desktop" is node 2 but is listed with 1048579.
    EXPECT_EQ(r.at<uint64_t>(p), 1048577u + i);
    p += 24 + ((std::strlen(names[i]) + 7) / 8) * 8;
  }
}

TEST_F(ShareFSTest, ReaddirPagesBySnapshotPosition) {
  for (int i = 0; i < 8; ++i) writeFile(a / ("f" + std::to_string(i)), "x");
  writeFile(a / kNFD, "x");
  // The listing is fixed when the directory is opened. The changes below come after that, so f0 is
  // still listed and "late" is not, which makes 8 + 1 names and the two dots, 11 in all.
  uint64_t fh = call(*fs, Op::opendir, 2).at<uint64_t>(0);
  std::filesystem::remove(a / "f0");
  writeFile(a / "late", "x");  // after the snapshot
  auto all = entries(read(fh, 0, 4096, Op::readdir), false);
  EXPECT_EQ(all.size(), 11u);
  // The host stores the decomposed name, but the guest is shown the composed one.
  EXPECT_NE(std::find_if(all.begin(), all.end(), [](auto& e) { return e.first == kNFC; }), all.end());
  EXPECT_EQ(std::find_if(all.begin(), all.end(), [](auto& e) { return e.first == "late"; }), all.end());
  struct Case {
    uint64_t offset;
    uint32_t size;
    size_t count;
  };
  // Offset 2 skips the two dots and leaves 9. Offsets at or past the end give an empty reply, not
  // an error. These names all make 32-byte records, so 64 bytes hold exactly two, and 10 bytes
  // hold none.
  for (auto c : {Case{2, 4096, 9}, Case{11, 4096, 0}, Case{100, 4096, 0}, Case{0, 10, 0}, Case{0, 64, 2}})
    EXPECT_EQ(entries(read(fh, c.offset, c.size, Op::readdir), false).size(), c.count)
        << c.offset << "/" << c.size;
  EXPECT_EQ(call(*fs, Op::releasedir, 0, Body().u64(fh)).error, 0);
  EXPECT_EQ(read(fh, 0, 4096, Op::readdir).error, -9);
  // Releasing a handle a second time is accepted, although reading from it gives EBADF.
  EXPECT_EQ(call(*fs, Op::releasedir, 0, Body().u64(fh)).error, 0);
}

TEST_F(ShareFSTest, ReaddirplusLooksUpEachEntry) {
  writeFile(a / "one", "1");
  writeFile(a / "two", "22");
  writeFile(a / "gone", "3");
  uint64_t fh = call(*fs, Op::opendir, 2).at<uint64_t>(0);
  std::filesystem::remove(a / "gone");
  std::vector<uint64_t> nodes;
  auto list = entries(read(fh, 0, 4096, Op::readdirplus), true, &nodes);
  ASSERT_EQ(list.size(), 5u);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& name = list[i].first;
    // These three are listed with node 0 and therefore count as no lookup: the two dots, and the
    // file that vanished after the directory was opened.
    if (name == "." || name == ".." || name == "gone") {
      EXPECT_EQ(nodes[i], 0u) << name;
      continue;
    }
    ASSERT_NE(nodes[i], 0u) << name;
    EXPECT_EQ(nlookup(nodes[i]), 1u) << name;
    // This lookup adds one to the count itself, which is why the next line expects 2.
    EXPECT_EQ(id(2, name), nodes[i]) << name;
    EXPECT_EQ(nlookup(nodes[i]), 2u) << name;
  }
  // Too small for one entry plus its record: nothing, and nothing counted.
  EXPECT_TRUE(read(fh, 2, 150, Op::readdirplus).payload.empty());
  // The root: shares carry their node ids.
  uint64_t rfh = call(*fs, Op::opendir, 1).at<uint64_t>(0);
  // entries() appends, so ids from the listing above would otherwise stay in front.
  nodes.clear();
  entries(read(rfh, 0, 4096, Op::readdirplus), true, &nodes);
  EXPECT_EQ(nodes, (std::vector<uint64_t>{0, 0, 2, 3, 4}));
}

TEST_F(ShareFSTest, RestrictedTopListsOnlyAllowedNames) {
  for (const char* d : {"Desktop", "Downloads", "Music", "Library"}) std::filesystem::create_directories(c / d);
  uint64_t fh = call(*fs, Op::opendir, 4).at<uint64_t>(0);
  auto list = entries(read(fh, 0, 4096, Op::readdir), false);
  // A set leaves the order of the listing open.
  std::set<std::string> names;
  for (auto& e : list) names.insert(e.first);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "Desktop", "Downloads"}));
  // A name outside the list is ENOENT although the folder exists, so lookup tells the guest no
  // more than the listing does.
  EXPECT_EQ(lookup(4, "Music").error, -2);
  EXPECT_EQ(lookup(4, "Desktop").error, 0);
}

// ---- open files and data

TEST_F(ShareFSTest, HandleNumbersAreSharedAcrossFilesAndDirectories) {
  writeFile(a / "f", "x");
  EXPECT_EQ(open(id(2, "f"), 0).at<uint64_t>(0), 1u);
  EXPECT_EQ(call(*fs, Op::opendir, 2).at<uint64_t>(0), 2u);
  auto cr = create(2, "new", kOWRONLY | kOCREAT);
  ASSERT_EQ(cr.error, 0);
  // The reply to create is the 128-byte entry record followed by 16 bytes about the open file,
  // with the handle first. Handle 3 continues the count after the file and the directory opened
  // above.
  ASSERT_EQ(cr.payload.size(), 144u);
  EXPECT_EQ(cr.at<uint64_t>(128), 3u);
}

TEST_F(ShareFSTest, OpenRefusals) {
  writeFile(a / "f", "x");
  writeFile(b / "r", "x");
  std::filesystem::create_symlink("f", a / "link");
  ::mkfifo((a / "fifo").c_str(), 0644);
  uint64_t r = id(3, "r");
  struct Case {
    uint64_t node;
    uint32_t flags;
    int32_t error;
  };
  // In a read-only share, the truncate and create flags are refused even when the access mode is
  // plain reading. A directory may be opened for reading, a symlink gives ELOOP, and a FIFO is
  // refused in both directions.
  const Case cases[] = {
      {1, 0, -21},           {r, 0, 0},           {r, kOWRONLY, -30}, {r, kORDWR, -30},
      {r, kOTRUNC, -30},     {r, kOCREAT, -30},   {2, 0, 0},          {id(2, "link"), 0, -40},
      {id(2, "fifo"), 0, -13}, {id(2, "fifo"), kOWRONLY, -13}, {999, 0, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.node, c.flags).error, c.error) << c.node << " " << c.flags;
}

// A FIFO (like a device node) is refused before it is opened: a host program reading it never
// sees a writer come and go, which the kernel reports as a hang-up.
TEST_F(ShareFSTest, SpecialFilesAreNeverOpened) {
  ASSERT_EQ(::mkfifo((a / "fifo").c_str(), 0644), 0);
  // Without O_NONBLOCK, this open would wait for a writer that never comes.
  const int reader = ::open((a / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const uint64_t fifo = id(2, "fifo");
  EXPECT_EQ(open(fifo, kOWRONLY).error, -13);
  EXPECT_EQ(open(fifo, kORDWR).error, -13);
  EXPECT_EQ(create(2, "fifo", kOWRONLY | kOCREAT).error, -13);
  // After a writer has opened and closed the FIFO, poll reports POLLHUP to the reader at once.
  // Zero ready descriptors with no waiting shows that no writer was there.
  pollfd p{reader, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_EQ(p.revents & POLLHUP, 0);
  ::close(reader);
}

// A caller that keeps one reply buffer gets the very bytes (and trace lines) that the returned
// replies carry, whatever the previous request left in the buffer: a long read before a short
// one, a failure after data, requests without a reply.
TEST_F(ShareFSTest, ReplyBufferCarriesTheSameReplies) {
  std::string content(3 << 20, '\0');
  // The letters step by seven and shift by one more every 4096 bytes, so the data differs from
  // page to page: offset 0 holds 'a' and offset 4096 holds 'v'.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  writeFile(a / "big", content);
  writeFile(a / "small", "0123456789");
  const uint64_t big = open(id(2, "big"), 0).at<uint64_t>(0);
  const uint64_t small = open(id(2, "small"), 0).at<uint64_t>(0);
  const uint64_t dir = call(*fs, Op::opendir, 2).at<uint64_t>(0);
  auto readReq = [](uint64_t fh, uint64_t off, uint32_t size, Op op = Op::read) {
    return request(op, 0, Body().u64(fh).u64(off).u32(size).u32(0).u64(0).u32(0).u32(0).w.data());
  };
  // Twenty bytes still hold the unique number, so this request is answered with an error, while
  // the ten-byte one at the end of the list gets no reply.
  std::vector<uint8_t> shortHeader = request(Op::getattr, 2, {});
  shortHeader.resize(20);
  // Each request runs twice, once per form of handle(), so it must give the same reply both times.
  // A lookup raises a count that the reply does not show, and the forget takes off 0.
  const std::vector<std::vector<uint8_t>> requests = {
      readReq(999, 0, 4096),              // a failure first, into a fresh buffer
      readReq(big, 0, 2 << 20),           // capped at the maximum transfer
      readReq(small, 3, 4096),            // short read after a long one
      readReq(big, 5000, 300000),         // unaligned offset, grows again
      readReq(small, 10, 4096),           // end of file: empty payload
      readReq(big, (3 << 20) - 100, 4096),
      readReq(999, 0, 4096),              // unknown handle after data: EBADF
      readReq(big, uint64_t{1} << 63, 1), // negative offset: EINVAL
      readReq(dir, 0, 4096, Op::readdir),
      request(Op::lookup, 2, Body().name("small").w.data()),
      request(Op::getattr, 2, {}),
      request(Op::getxattr, 2, Body().u32(0).u32(0).name("user.x").w.data()),
      request(static_cast<Op>(99), 2, {}),
      request(Op::forget, 3, Body().u64(0).w.data()),
      shortHeader,
      std::vector<uint8_t>(10, 0),
  };
  std::vector<std::string> lines;
  // The two runs differ in their timings, so the line is cut before them. A line without " t=" is
  // kept whole, because substr accepts npos as a length.
  fs->trace = [&](const std::string& s) { lines.push_back(s.substr(0, s.find(" t="))); };
  ShareFS::ReplyBuffer buffer;
  for (size_t i = 0; i < requests.size(); ++i) {
    auto owned = fs->handle(requests[i]);
    auto inBuffer = fs->handle(requests[i], buffer);
    ASSERT_EQ(owned.has_value(), inBuffer.has_value()) << "request " << i;
    if (owned) {
      EXPECT_EQ(*owned, std::vector<uint8_t>(inBuffer->begin(), inBuffer->end())) << "request " << i;
      // Whole pages for the copy out of the buffer.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(inBuffer->data() + FUSE::outHeaderSize) % 4096, 0u);
    }
    // Both calls must trace equally often, so an odd number means that one of them left out its
    // line.
    ASSERT_EQ(lines.size() % 2, 0u);
    if (!lines.empty()) {
      EXPECT_EQ(lines[lines.size() - 2], lines.back()) << "request " << i;
    }
    lines.clear();
  }
  // The loop only shows that the two forms agree. This compares one reply with the file itself: 2
  // MiB were asked for, and the first 1 MiB is what comes back.
  auto first = decode(fs->handle(requests[1]));
  EXPECT_EQ(std::string(first.payload.begin(), first.payload.end()), content.substr(0, 1 << 20));
}

TEST_F(ShareFSTest, ReadAndWriteSizes) {
  writeFile(a / "small", std::string(100, 's'));
  writeFile(a / "big", std::string(3 << 20, 'b'));
  uint64_t small = open(id(2, "small"), kORDWR).at<uint64_t>(0);
  uint64_t big = open(id(2, "big"), 0).at<uint64_t>(0);
  EXPECT_EQ(read(small, 0, 4096).payload.size(), 100u);
  EXPECT_EQ(read(small, 200, 4096).payload.size(), 0u);
  EXPECT_EQ(read(big, 0, 2 << 20).payload.size(), 1u << 20);
  EXPECT_EQ(read(small, uint64_t{1} << 63, 10).error, -22);
  EXPECT_EQ(read(999, 0, 10).error, -9);

  // The largest write accepted is 4096 bytes above the 1 << 20 limit. One byte more is refused as
  // a whole with EINVAL, not shortened.
  const std::string max(size_t{1 << 20} + 4096, 'w');
  auto w = write(small, 0, max, static_cast<uint32_t>(max.size()));
  ASSERT_EQ(w.error, 0);
  EXPECT_EQ(w.at<uint32_t>(0), max.size());
  EXPECT_EQ(std::filesystem::file_size(a / "small"), max.size());
  EXPECT_EQ(write(small, 0, max + "x", static_cast<uint32_t>(max.size() + 1)).error, -22);
  EXPECT_EQ(write(small, 0, "abc", 4).error, -22);  // fewer bytes than announced
  // The offset itself is still valid, but adding 20 passes the largest signed 64-bit number, so
  // the end of the write has to be checked as well.
  EXPECT_EQ(write(small, (uint64_t{1} << 63) - 10, std::string(20, 'x'), 20).error, -27);
  EXPECT_EQ(write(big, 0, "x", 1).error, -9);  // opened read-only
  EXPECT_EQ(write(small, 5, "HELLO", 5).error, 0);
  // Nine bytes from offset 3 take in two old letters, HELLO at 5 to 9, and two more old letters,
  // which shows that the write touched nothing around it.
  auto back = read(small, 3, 9).payload;
  EXPECT_EQ(std::string(back.begin(), back.end()), "wwHELLOww");
  EXPECT_EQ(call(*fs, Op::release, 0, Body().u64(999)).error, 0);
  EXPECT_EQ(call(*fs, Op::fsync, 0, Body().u64(999).u32(0).u32(0)).error, -9);
  EXPECT_EQ(call(*fs, Op::fsync, 0, Body().u64(small).u32(0).u32(0)).error, 0);
}

TEST_F(ShareFSTest, CreateHonoursModeUmaskAndStoredSpelling) {
  struct Case {
    std::string name;
    uint32_t mode, umask, perms;
  };
  // The permissions are the mode without the umask's bits: 0666 without 077 leaves 0600.
  for (const auto& c : {Case{"p644", 0100644, 022, 0644}, Case{"p600", 0100666, 077, 0600}}) {
    ASSERT_EQ(create(2, c.name, kOWRONLY | kOCREAT, c.mode, c.umask).error, 0);
    struct stat st{};
    ::stat((a / c.name).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, c.perms) << c.name;
  }
  writeFile(a / kNFD, "stored");
  // The composed name must be recognised as the stored decomposed file, otherwise the exclusive
  // create would put a second file beside it.
  EXPECT_EQ(create(2, kNFC, kOWRONLY | kOCREAT | kOEXCL).error, -17);
  auto cr = create(2, kNFC, kORDWR | kOCREAT);
  ASSERT_EQ(cr.error, 0);
  EXPECT_EQ(cr.at<uint64_t>(kEntryNode), id(2, kNFD));
  // On a host where both spellings reach the same file, the composed name may exist but must read
  // "stored". A newly created file would be empty and fail here.
  EXPECT_FALSE(std::filesystem::exists(a / kNFC) && readFile(a / kNFC) != "stored");
  EXPECT_EQ(create(1, "x", kOCREAT).error, -30);
  // Nothing can be created at the top of a restricted share, even under a name it lists.
  EXPECT_EQ(create(4, "Desktop", kOCREAT).error, -13);
  EXPECT_EQ(create(2, std::string(256, 'n'), kOCREAT).error, -22);
  EXPECT_EQ(create(3, "x", kOCREAT).error, -30);
  // An existing FIFO under the name is never opened for writing.
  ::mkfifo((a / "fifo").c_str(), 0644);
  EXPECT_EQ(create(2, "fifo", kOWRONLY | kOCREAT).error, -13);
  EXPECT_EQ(create(2, "fifo", kORDWR | kOCREAT).error, -13);
}

TEST_F(ShareFSTest, FallocateOnlyExtends) {
  writeFile(a / "ten", std::string(10, 'x'));
  writeFile(a / "thousand", std::string(1000, 'x'));
  uint64_t ten = open(id(2, "ten"), kORDWR).at<uint64_t>(0);
  uint64_t thousand = open(id(2, "thousand"), kORDWR).at<uint64_t>(0);
  uint64_t ro = open(id(2, "ten"), 0).at<uint64_t>(0);
  auto fa = [&](uint64_t fh, uint64_t off, uint64_t len, uint32_t mode) {
    return call(*fs, Op::fallocate, 0, Body().u64(fh).u64(off).u64(len).u32(mode).u32(0)).error;
  };
  // The end of the range decides: 100 + 50 gives a size of 150. In the next case 0 + 500 lies
  // inside the thousand bytes, and the file must not shrink.
  EXPECT_EQ(fa(ten, 100, 50, 0), 0);
  EXPECT_EQ(std::filesystem::file_size(a / "ten"), 150u);
  EXPECT_EQ(fa(thousand, 0, 500, 0), 0);
  EXPECT_EQ(std::filesystem::file_size(a / "thousand"), 1000u);
  EXPECT_EQ(fa(ten, 0, 10, 1), -95);
  EXPECT_EQ(fa(ro, 0, 10, 0), -9);
  EXPECT_EQ(fa(999, 0, 10, 0), -9);
  // Here the sum wraps around 64 bits to a small number, so checking the sum alone would let it
  // through.
  EXPECT_EQ(fa(ten, ~uint64_t{0} - 5, 10, 0), -27);
  // This sum does not wrap but comes to exactly 1 << 63, one past the largest signed offset.
  EXPECT_EQ(fa(ten, uint64_t{1} << 62, uint64_t{1} << 62, 0), -27);
}

// ---- creation, removal, renaming

TEST_F(ShareFSTest, MknodMkdirUnlinkRmdir) {
  // Only regular files can be made this way. Sockets, FIFOs and devices are refused with EPERM, so
  // the name is still free for the next call.
  for (uint32_t mode : {uint32_t{S_IFIFO | 0644}, uint32_t{S_IFSOCK | 0644}, uint32_t{S_IFCHR | 0644}})
    EXPECT_EQ(call(*fs, Op::mknod, 2, Body().u32(mode).u32(0).u32(0).u32(0).name("n")).error, -1);
  EXPECT_EQ(call(*fs, Op::mknod, 2, Body().u32(S_IFREG | 0644).u32(0).u32(0).u32(0).name("n")).error, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(a / "n"));
  EXPECT_EQ(call(*fs, Op::mknod, 2, Body().u32(S_IFREG | 0644).u32(0).u32(0).u32(0).name("n")).error, -17);

  auto md = call(*fs, Op::mkdir, 2, Body().u32(0777).u32(022).name("d"));
  ASSERT_EQ(md.error, 0);
  // The process umask can only be read by setting it, which this does after the folder has been
  // made. The request alone gives 0755, and a stricter umask on the host may have removed more.
  EXPECT_EQ(md.at<uint32_t>(kEntryAttr + kAttrMode) & 0777, 0755u & ~::umask(022) & 0777);
  ::umask(022);
  EXPECT_EQ(call(*fs, Op::mkdir, 1, Body().u32(0777).u32(0).name("d")).error, -30);
  EXPECT_EQ(call(*fs, Op::mkdir, 4, Body().u32(0777).u32(0).name("Desktop")).error, -13);
  writeFile(a / "d/inside", "x");
  // The error tells the cases apart: rmdir on a folder with content is ENOTEMPTY, and unlink on
  // any folder is EISDIR.
  EXPECT_EQ(call(*fs, Op::rmdir, 2, Body().name("d")).error, -39);
  EXPECT_EQ(call(*fs, Op::unlink, 2, Body().name("d")).error, -21);
  writeFile(a / kNFD, "x");
  // Removing by the composed name has to delete the file stored under the decomposed one.
  EXPECT_EQ(call(*fs, Op::unlink, 2, Body().name(kNFC)).error, 0);
  EXPECT_FALSE(std::filesystem::exists(a / kNFD));
  EXPECT_EQ(call(*fs, Op::unlink, 2, Body().name("missing")).error, -2);
  EXPECT_EQ(call(*fs, Op::unlink, 2, Body().name("a/b")).error, -22);
  EXPECT_EQ(call(*fs, Op::unlink, 1, Body().name("Documents")).error, -30);
  std::filesystem::create_directories(c / "Desktop");
  // A folder listed for a restricted share cannot be removed through it, and the shares themselves
  // cannot be removed from the root.
  EXPECT_EQ(call(*fs, Op::rmdir, 4, Body().name("Desktop")).error, -13);
}

TEST_F(ShareFSTest, RenamedDirectoryKeepsTheNodeIdsBelowIt) {
  writeFile(a / "dir/a/b", "x");
  // The ids are taken before the rename. Nodes below the folder must follow it to the new path,
  // though the request names only the folder itself.
  uint64_t dir = id(2, "dir"), da = id(dir, "a"), dab = id(da, "b");
  ASSERT_EQ(call(*fs, Op::rename, 2, Body().u64(2).name("dir").name("dir2")).error, 0);
  EXPECT_EQ(id(2, "dir2"), dir);
  EXPECT_EQ(fs->hostPath(dab), fs->shares()[0]->path() + "/dir2/a/b");
  EXPECT_EQ(call(*fs, Op::getattr, dab, Body().u32(0).u32(0).u64(0)).error, 0);
  EXPECT_EQ(lookup(2, "dir").error, -2);
}

TEST_F(ShareFSTest, RenameOntoAnEntryRetiresItsNode) {
  writeFile(a / "x", "X");
  writeFile(a / "y", "Y");
  uint64_t x = id(2, "x"), y = id(2, "y");
  ASSERT_EQ(call(*fs, Op::rename, 2, Body().u64(2).name("x").name("y")).error, 0);
  // The moved file keeps its id under the new name. The replaced file's id then answers ENOENT, so
  // it can't be mistaken for the file now called "y".
  EXPECT_EQ(id(2, "y"), x);
  EXPECT_EQ(call(*fs, Op::getattr, y, Body().u32(0).u32(0).u64(0)).error, -2);
  call(*fs, Op::forget, y, Body().u64(1));
  EXPECT_FALSE(fs->nodes().count(y));
  EXPECT_EQ(readFile(a / "y"), "X");
}

TEST_F(ShareFSTest, ExchangeSwapsNodePathsAndFlagsAreChecked) {
  writeFile(a / "x", "X");
  writeFile(a / "d/y", "Y");
  uint64_t x = id(2, "x"), d = id(2, "d"), y = id(d, "y");
  ASSERT_EQ(rename2(2, "x", d, "y", FUSE::renameExchange).error, 0);
  // The ids keep naming the same files, now at the swapped places.
  EXPECT_EQ(readFile(fs->hostPath(x).value()), "X");
  EXPECT_EQ(readFile(fs->hostPath(y).value()), "Y");
  // After the exchange both names still exist, so the flags decide these results: an unsupported
  // flag is EINVAL, and no-replace on an existing target is EEXIST.
  EXPECT_EQ(rename2(2, "x", d, "y", 4).error, -22);
  EXPECT_EQ(rename2(2, "x", d, "y", FUSE::renameNoReplace).error, -17);
  EXPECT_EQ(rename2(2, "missing", d, "z", 0).error, -2);
  EXPECT_EQ(rename2(2, "x", 3, "x", 0).error, -30);
  // With both shares writable, a move between them gives EXDEV, the error on which tools such as
  // mv copy and delete instead. Building a new server numbers these shares 2 and 3.
  make({ShareSpec("A", a.path(), false), ShareSpec("B", b.path(), false)});
  EXPECT_EQ(rename2(2, "x", 3, "x", 0).error, -18);
}

// ---- escape attempts

TEST_F(ShareFSTest, PlantedSymlinkToOutsideIsNeverTraversed) {
  writeFile(outside / "secret", "secret");
  std::filesystem::create_symlink(outside.path(), a / "out");
  std::filesystem::create_symlink(outside / "secret", a / "file");
  auto link = lookup(2, "out");
  ASSERT_EQ(link.error, 0);
  // Lookup describes the link itself, so the guest sees a symlink and not the folder or file it
  // points to.
  EXPECT_EQ(link.at<uint32_t>(kEntryAttr + kAttrMode) & S_IFMT, uint32_t{S_IFLNK});
  uint64_t out = link.at<uint64_t>(kEntryNode), file = id(2, "file");
  struct Case {
    const char* what;
    Reply reply;
  };
  // The requests run in this order while the array is built, before any result is checked. Each
  // one uses a link as a folder to enter or as a file to open or truncate.
  const Case cases[] = {
      {"opendir", call(*fs, Op::opendir, out)},
      {"lookup below", lookup(out, "secret")},
      {"create below", create(out, "new", kOWRONLY | kOCREAT)},
      {"mkdir below", call(*fs, Op::mkdir, out, Body().u32(0755).u32(0).name("d"))},
      {"unlink below", call(*fs, Op::unlink, out, Body().name("secret"))},
      {"rename into", call(*fs, Op::rename, 2, Body().u64(out).name("file").name("moved"))},
      {"open link", open(file, 0)},
      {"open dir link", open(out, 0)},
      {"truncate link", setattr(file, FUSE::fattrSize, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_NE(c.reply.error, 0) << c.what;
  EXPECT_EQ(cases[0].reply.error, -40);
  EXPECT_EQ(cases[1].reply.error, -40);
  EXPECT_EQ(readFile(outside / "secret"), "secret");
  // Exactly one entry, the secret itself, proves that nothing was created, moved in or deleted
  // outside.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1);
}

TEST_F(ShareFSTest, DirectorySwappedForASymlinkAfterLookupIsNotFollowed) {
  writeFile(a / "d/f", "inside");
  writeFile(outside / "f", "outside");
  // This id is obtained while "d" is still a real folder. The swap that follows shows that each
  // request checks the path anew and does not rely on what lookup saw.
  uint64_t f = id(id(2, "d"), "f");
  std::filesystem::rename(a / "d", a / "old");
  std::filesystem::create_symlink(outside.path(), a / "d");
  EXPECT_EQ(call(*fs, Op::getattr, f, Body().u32(0).u32(0).u64(0)).error, -40);
  EXPECT_EQ(open(f, kORDWR).error, -40);
  EXPECT_EQ(setattr(f, FUSE::fattrSize, 0, 0).error, -40);
  EXPECT_EQ(setattr(f, FUSE::fattrMode, 0, 0777).error, -40);
  EXPECT_EQ(readFile(outside / "f"), "outside");
}

}  // namespace
}  // namespace davoz::testing
