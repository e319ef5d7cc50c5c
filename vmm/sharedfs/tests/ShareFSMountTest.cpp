// The real Linux kernel as the client: shares mounted through /dev/fuse, real programs run
// against the mount, and the host tree checked afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "vmm/sharedfs/tests/KernelBridge.h"
#include "vmm/sharedfs/tests/ShareTestSupport.h"

namespace davoz::testing {
namespace {

// rc stays -1 when the shell could not be started or did not exit normally, so it never equals an
// expected exit status of 0.
struct Run {
  int rc = -1;
  std::string out;
};

// The parentheses make 2>&1 cover the whole command: in "cd x && find . | sort" the errors of cd
// and find land in out as well. Output is read to its end before pclose, because a child blocked
// on a full pipe would never exit.
Run sh(const std::string& cmd) {
  Run r;
  FILE* p = ::popen(("(" + cmd + ") 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each test gets its own host directories, a ShareFS over them and a kernel mount of that server
// at mnt. Paths from m() go through the kernel and the server, while rw / "..." reaches the same
// files directly on the host, so a test can act on one side and check the other.
class ShareFSMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(rw / "hello.txt", "hello world\n");
    writeFile(rw / "sub/inner.txt", "inner\n");
    writeFile(ro / "readme.txt", "read only\n");
    writeFile(other / "x.txt", "x\n");
    // Home allows Desktop and Documents. Desktop exists and is allowed, Library exists but is not
    // allowed, and Documents is allowed but missing, which gives the tests one folder of each
    // kind.
    std::filesystem::create_directories(home / "Desktop");
    std::filesystem::create_directories(home / "Library");
    writeFile(home / "Desktop/note.txt", "note\n");
    std::filesystem::create_directories(mnt.path());
    std::vector<ShareSpec> specs = {
        ShareSpec("rw", rw.path(), false),
        ShareSpec("ro", ro.path(), true),
        ShareSpec("other", other.path(), false),
        ShareSpec("Home", home.path(), false, std::vector<std::string>{"Desktop", "Documents"}),
    };
    fs = std::make_unique<ShareFS>(specs, 1 << 20, [](const std::string&) {});
    std::string why;
    bridge = KernelBridge::mount(*fs, mnt.path(), why);
    // Skipping in SetUp also skips the test body, so tests may use bridge and the mount without
    // checking. TearDown still runs, with bridge null.
    if (!bridge) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // The bridge goes first: its destructor unmounts and joins the thread that calls into *fs
    // through a reference. Freeing fs earlier would leave that thread using a dead server.
    bridge.reset();
    fs.reset();
  }
  std::string m(const std::string& rel) const { return mnt / rel; }

  TempDir rw, ro, other, home, mnt, fixture;
  std::unique_ptr<ShareFS> fs;
  std::unique_ptr<KernelBridge> bridge;
};

TEST_F(ShareFSMountTest, ListingAndStatusToolsSeeTheShares) {
  auto ls = sh("ls -la " + m(""));
  ASSERT_EQ(ls.rc, 0) << ls.out;
  for (const char* share : {"rw", "ro", "other", "Home"}) EXPECT_NE(ls.out.find(share), std::string::npos);

  auto st = sh("stat -c '%s %a %F' " + m("rw/hello.txt"));
  // 12 is the byte length of "hello world" plus its newline.
  EXPECT_EQ(st.out, "12 644 regular file\n");
  auto stRo = sh("stat -c '%a' " + m("ro/readme.txt"));
  EXPECT_EQ(stRo.out, "444\n");  // write bits cleared on a read-only share
  auto statfs = sh("stat -f -c '%l' " + m("rw"));
  EXPECT_EQ(statfs.rc, 0);
  // %l prints the longest file name the file system reports.
  EXPECT_EQ(statfs.out, "255\n");

  // Both listings are sorted because the order of directory entries may differ between the mount
  // and the host. The relative "." keeps the two prefixes equal.
  auto found = sh("cd " + m("rw") + " && find . | sort");
  auto expected = sh("cd " + rw.path() + " && find . | sort");
  EXPECT_EQ(found.out, expected.out);
  // The restricted share shows only its allowed top-level folders that exist.
  EXPECT_EQ(sh("ls " + m("Home")).out, "Desktop\n");
}

TEST_F(ShareFSMountTest, CopyTreeInAndCompareBack) {
  writeFile(fixture / "a.txt", "alpha\n");
  writeFile(fixture / "empty", "");
  writeFile(fixture / "deep/er/c.txt", "deep\n");
  // 3 * 1048576 + 123 = 3145851 bytes, so the copy takes several requests and does not end on a
  // block boundary. The fixed seed gives the same bytes on each run, and random content shows
  // misplaced blocks that zeros would hide.
  std::string big(3 * 1024 * 1024 + 123, '\0');
  std::mt19937 rng(42);
  for (auto& c : big) c = static_cast<char>(rng());
  writeFile(fixture / "deep/big.bin", big);
  ::chmod((fixture / "a.txt").c_str(), 0600);
  ::chmod((fixture / "deep/er").c_str(), 0750);
  // The time is set after the content is written, since a later write would replace it.
  ASSERT_EQ(sh("touch -d '2001-02-03 04:05:06' " + (fixture / "deep/big.bin")).rc, 0);

  // rw/copy must not exist yet: cp would otherwise put the tree in a subdirectory of it, and the
  // paths compared below would not match.
  auto cp = sh("cp -a " + fixture.path() + " " + m("rw/copy"));
  ASSERT_EQ(cp.rc, 0) << cp.out;
  auto diffMount = sh("diff -r " + fixture.path() + " " + m("rw/copy"));
  EXPECT_EQ(diffMount.rc, 0) << diffMount.out;
  // The second comparison bypasses the mount. Reading back through it alone could be answered from
  // the kernel's cache, or hide an error made the same way in both directions.
  auto diffHost = sh("diff -r " + fixture.path() + " " + (rw / "copy"));
  EXPECT_EQ(diffHost.rc, 0) << diffHost.out;
  // cp -a kept modes and times on the host files.
  EXPECT_EQ(sh("stat -c '%a' " + (rw / "copy/a.txt")).out, "600\n");
  // Directory modes are checked apart from file modes because cp can only set the final mode of a
  // directory once its contents are in place.
  EXPECT_EQ(sh("stat -c '%a' " + (rw / "copy/deep/er")).out, "750\n");
  EXPECT_EQ(sh("stat -c '%Y' " + (rw / "copy/deep/big.bin")).out,
            sh("stat -c '%Y' " + (fixture / "deep/big.bin")).out);
}

TEST_F(ShareFSMountTest, ChangingProgramsReachTheHost) {
  struct Case {
    std::string command;
    std::string check;  // run on the host afterwards; must print "yes"
  };
  // The order matters, since each command starts from what the earlier ones left. mv needs the new
  // directory, and rm -r later removes it with the moved folder inside. hello.txt goes from 12 to
  // 12345 bytes, then fallocate extends it to 100000, and appending "appended" with its newline
  // adds 9, giving 100009. The touch case names UTC so that the expected seconds do not depend on
  // the machine's time zone.
  const std::vector<Case> cases = {
      {"mkdir " + m("rw/newdir"), "test -d " + (rw / "newdir") + " && echo yes"},
      {"mv " + m("rw/sub") + " " + m("rw/newdir/moved"),
       "test -f " + (rw / "newdir/moved/inner.txt") + " && test ! -e " + (rw / "sub") + " && echo yes"},
      {"truncate -s 12345 " + m("rw/hello.txt"),
       "test $(stat -c %s " + (rw / "hello.txt") + ") = 12345 && echo yes"},
      {"fallocate -l 100000 " + m("rw/hello.txt"),
       "test $(stat -c %s " + (rw / "hello.txt") + ") = 100000 && echo yes"},
      {"touch -d '2003-04-05 06:07:08 UTC' " + m("rw/hello.txt"),
       "test $(stat -c %Y " + (rw / "hello.txt") + ") = 1049522828 && echo yes"},
      {"echo appended >> " + m("rw/hello.txt"),
       "test $(stat -c %s " + (rw / "hello.txt") + ") = 100009 && echo yes"},
      {"rm -r " + m("rw/newdir"), "test ! -e " + (rw / "newdir") + " && echo yes"},
  };
  for (const auto& c : cases) {
    auto r = sh(c.command);
    // The exit status shows what the program was told, and the check below shows what really
    // happened on the host. A failed case does not stop the loop, so later cases can fail as a
    // result of it.
    EXPECT_EQ(r.rc, 0) << c.command << ": " << r.out;
    EXPECT_EQ(sh(c.check).out, "yes\n") << c.command;
  }
  // Links are refused, and nothing appears on the host.
  EXPECT_NE(sh("ln -s hello.txt " + m("rw/link")).rc, 0);
  EXPECT_NE(sh("ln " + m("rw/hello.txt") + " " + m("rw/hard")).rc, 0);
  // symlink_status looks at the link itself, so even a link with a missing target would be
  // noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rw / "link")));
  EXPECT_FALSE(std::filesystem::exists(rw / "hard"));
}

// A python3 client checks the errno values a program sees.
TEST_F(ShareFSMountTest, ProgramsSeeTheRightErrnoValues) {
  // The links are planted directly on the host because the share refuses to create them for a
  // client.
  std::filesystem::create_symlink("/etc/passwd", rw / "planted");
  std::filesystem::create_symlink("/etc", rw / "planteddir");
  writeFile(rw / "a.txt", "A");
  writeFile(rw / "b.txt", "B");
  // Created on the host in decomposed form.
  writeFile(rw.path() + "/caf" + "e\xCC\x81" + ".txt", "nfd");
  const std::string script = R"PY(
import ctypes, errno, json, os, sys
m = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
def rename2(a, b, flags):
    r = libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), flags)
    return "ok" if r == 0 else errno.errorcode[ctypes.get_errno()]
def attempt(fn):
    try:
        fn()
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]
out = {}
out["ro_write"] = attempt(lambda: open(m + "/ro/readme.txt", "w"))
out["ro_create"] = attempt(lambda: open(m + "/ro/new.txt", "w"))
out["ro_mkdir"] = attempt(lambda: os.mkdir(m + "/ro/d"))
out["root_mkdir"] = attempt(lambda: os.mkdir(m + "/newshare"))
out["top_mkdir_allowed_name"] = attempt(lambda: os.mkdir(m + "/Home/Documents"))
out["top_create"] = attempt(lambda: open(m + "/Home/x.txt", "w"))
out["top_hidden"] = attempt(lambda: os.stat(m + "/Home/Library"))
out["top_allowed"] = attempt(lambda: os.stat(m + "/Home/Desktop/note.txt"))
out["cross_share"] = attempt(lambda: os.rename(m + "/rw/a.txt", m + "/other/a.txt"))
out["link_nofollow"] = attempt(lambda: os.open(m + "/rw/planted", os.O_RDONLY | os.O_NOFOLLOW))
out["link_readlink"] = os.readlink(m + "/rw/planted")
out["symlink"] = attempt(lambda: os.symlink("a.txt", m + "/rw/s"))
out["excl"] = attempt(lambda: os.open(m + "/rw/a.txt", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
out["noreplace"] = rename2(m + "/rw/a.txt", m + "/rw/b.txt", 1)
out["exchange"] = rename2(m + "/rw/a.txt", m + "/rw/b.txt", 2)
out["exchanged"] = open(m + "/rw/a.txt").read() + open(m + "/rw/b.txt").read()
out["whiteout"] = rename2(m + "/rw/a.txt", m + "/rw/c.txt", 4)
out["rmdir_full"] = attempt(lambda: os.rmdir(m + "/rw/sub"))
out["nfc_lookup"] = open(m + "/rw/caf\u00e9.txt").read()
out["nfc_listed"] = "caf\u00e9.txt" in os.listdir(m + "/rw")
print(json.dumps(out))
)PY";
  writeFile(fixture / "errnos.py", script);
  auto r = sh("python3 " + (fixture / "errnos.py") + " " + mnt.path());
  // Stop here on failure: sh merges stderr into the output, and a Python traceback would not parse
  // as JSON.
  ASSERT_EQ(r.rc, 0) << r.out;
  auto got = nlohmann::json::parse(r.out);
  const std::map<std::string, nlohmann::json> expected = {
      {"ro_write", "EROFS"},
      {"ro_create", "EROFS"},
      {"ro_mkdir", "EROFS"},
      {"root_mkdir", "EROFS"},
      {"top_mkdir_allowed_name", "EACCES"},
      {"top_create", "EACCES"},
      {"top_hidden", "ENOENT"},
      {"top_allowed", "ok"},
      {"cross_share", "EXDEV"},
      {"link_nofollow", "ELOOP"},
      {"link_readlink", "/etc/passwd"},
      {"symlink", "EPERM"},
      {"excl", "EEXIST"},
      {"noreplace", "EEXIST"},
      {"exchange", "ok"},
      {"exchanged", "BA"},
      {"whiteout", "EINVAL"},
      {"rmdir_full", "ENOTEMPTY"},
      {"nfc_lookup", "nfd"},
      {"nfc_listed", true},
  };
  // got[key] adds a null for a key the script did not print, so a missing answer shows up as a
  // mismatch under its own name.
  for (const auto& [key, value] : expected) EXPECT_EQ(got[key], value) << key;
  // The exchange happened on the host too, and nothing was created in the read-only share.
  EXPECT_EQ(readFile(rw / "a.txt"), "B");
  EXPECT_FALSE(std::filesystem::exists(ro / "new.txt"));
  // Being on the allowed list makes a top-level name visible but does not let a client create it.
  EXPECT_FALSE(std::filesystem::exists(home / "Documents"));
}

}  // namespace
}  // namespace davoz::testing
