// The kelto-exe program on the inspection fixtures (mingw and wixl builds with icons), and the
// command layer of the handler commands over a recording bundle.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/testing/ScratchDir.h"
#include "exe-inspect/ExeIconExtractor.h"
#include "exe-inspect/ExeIconTag.h"
#include "exe-inspect/WindowsFileIcon.h"
#include "helpers/exe/ExeCommandLine.h"
#include "platform/workspace/FileIcon.h"
#include "helpers/exe/tests/ReadText.h"

using namespace keltoexe;
using namespace workspace;
namespace fs = std::filesystem;

namespace {

// The status -1 stands for a run that did not exit normally; no exit status can equal it.
struct Result {
  int status = -1;
  std::string out, err;
};

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

using keltoexe::testfiles::readText;

// Runs the program, as another user when `as` names one ("65534:65534").
// With `noDisplay` the program runs without the display variables, so that the application,
// should it start, prints its alerts instead of waiting on them.
Result run(const std::vector<std::string>& args, const std::string& as = "", bool noDisplay = false) {
  // Output is collected in a scratch folder of its own, away from the folders the commands scan.
  // The shell opens both files before setpriv changes the user, so the other user needs no write
  // access there.
  base::testing::ScratchDir io("exe-io");
  // The time limit ends an application that starts and does not return; timeout then exits with
  // 124, which fails the status checks.
  std::string cmd = noDisplay ? "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 60 " : "";
  if (!as.empty()) {
    // "65534:65534" is split into user and group. The supplementary groups are dropped too, since
    // they could still grant access that the test means to deny.
    auto colon = as.find(':');
    cmd += "setpriv --reuid=" + as.substr(0, colon) + " --regid=" + as.substr(colon + 1) + " --clear-groups ";
  }
  cmd += quote(KELTO_EXE);
  // Quoted one by one, so that a path with spaces or quotes arrives as a single argument.
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " >" + (io / "out") + " 2>" + (io / "err");
  Result r;
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readText(io / "out");
  r.err = readText(io / "err");
  return r;
}

std::string fixture(const std::string& name) { return std::string(EXE_FIXTURES) + "/" + name; }

// The modification time as stat prints it, nanoseconds included.
std::string mtimeOf(const std::string& path) {
  // The times are compared as text, so a difference of one nanosecond is enough to fail a test.
  FILE* p = popen(("stat -c %y " + quote(path)).c_str(), "r");
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  return std::string(buf, n);
}

std::string copyFixture(const std::string& name, const std::string& to) {
  // Parent folders are made on the way, so a test lays out a whole tree just by naming its files.
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(fixture(name), to, fs::copy_options::overwrite_existing);
  // An old, exact time, so that any change would show.
  std::system(("touch -d '2021-03-04 05:06:07.123456789' " + quote(to)).c_str());
  return to;
}

// Uses the same extraction calls as applyIcon. Comparing with it shows that the family reached the
// file unchanged, not that the extraction itself is right. A file without icons gives an empty
// vector.
std::vector<uint8_t> expectedICNS(const std::string& path) {
  auto icons = exeinspect::WindowsFileIcon::iconsOfFile(path);
  if (!icons) return {};
  return exeinspect::ExeIconExtractor::icns(*icons).value_or(std::vector<uint8_t>{});
}

std::string lines(const std::vector<std::string>& l) {
  std::string s;
  for (const auto& x : l) s += x + "\n";
  return s;
}

}  // namespace

TEST(ExeCommandLine, UsageErrorsAndOtherVerdicts) {
  // An empty registry of its own, so that "--is-default" does not depend on the user's.
  base::testing::ScratchDir registry("exe-registry");
  // Set in the test process and inherited by the programs that run() starts, because std::system
  // passes the environment on.
  setenv("KELTO_APP_REGISTRY_DIR", registry.path().c_str(), 1);
  const std::string usage = kUsage;
  // The program writes this text to the error stream as it stands, and the cases below compare the
  // two exactly.
  EXPECT_EQ(usage.back(), '.') << "no line feed at the end";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage;
  };
  // These cover too few and too many arguments, and "--is-default", which ignores extra arguments
  // and prints nothing.
  const std::vector<Case> cases = {
      {{"--apply-icons"}, 2, true},
      {{"--remove-icons", "--quiet", "--recursive"}, 2, true},
      // The flag is taken wherever it stands; then the leading "--" goes, and nothing is left.
      {{"--apply-icons", "--", "--force"}, 2, true},
      {{"--export-icon", fixture("app64.exe")}, 2, true},
      {{"--export-icon", fixture("app64.exe"), "/tmp/a.png", "/tmp/b.png"}, 2, true},
      {{"--is-default"}, 1, false},
      {{"--is-default", "--quiet", "extra"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.usage ? usage : "");
  }
  // A second "--force" is a path; a path that does not exist is named and fails the run.
  Result second = run({"--apply-icons", "--force", "--", "--force"});
  // Trace: the first "--force" is taken as the flag, the "--" now in front is dropped, and the
  // last "--force" remains as a path. No file is found for it, so standard output stays empty.
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "hata: --force: bulunamadı\n");
  // Before "--", anything that looks like an option must be one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--apply-icons", "--recursve", "/tmp"},
                                               {"--remove-icons", "/tmp", "-f"},
                                               {"--export-icon", "--quite", fixture("app64.exe"), "/tmp/x.png"}}) {
    SCOPED_TRACE(args[1]);
    Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The misspelt option stands third in the "--remove-icons" case and second in the other two.
    // Its message comes before the usage text.
    EXPECT_EQ(r.err, "hata: bilinmeyen seçenek: " + args[args[0] == "--remove-icons" ? 2 : 1] + "\n" + usage);
  }
}

// Runs the command layer inside the test process. The handler may be null because these arguments
// are turned down before it is consulted.
TEST(ExeCommandLine, AnythingElseIsTheApplication) {
  std::ostringstream out, err;
  CommandEnvironment env{out, err, nullptr, [] { return std::optional<std::string>("/x"); }};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-psn_0_12345"}, {"/tmp/program.exe"}, {"--force", "--apply-icons"}})
    EXPECT_EQ(runCommandLine(args, env), std::nullopt);
  // Declining has to be silent, since the same process goes on to run as the application.
  EXPECT_EQ(out.str() + err.str(), "");
}

TEST(ExeCommandLine, ApplyAndRemoveIconsRecursivelyKeepTheModificationTime) {
  base::testing::ScratchDir dir("exe-icons");
  const std::string app = copyFixture("app64.exe", dir / "Programs/app64.exe");
  const std::string msi = copyFixture("product.msi", dir / "Programs/Setup/product.msi");
  const std::string arm = copyFixture("arm64.exe", dir / "Programs/Setup/Deep/arm64.exe");
  const std::string tool = copyFixture("tool32.exe", dir / "Programs/tool32.exe");      // a PE with no icon
  const std::string bare = copyFixture("codepage0.msi", dir / "Programs/bare.msi");     // a package with none
  copyFixture("app64.exe", dir / "Programs/.hidden.exe");
  copyFixture("lib64.dll", dir / "Programs/lib64.dll");
  // The hidden file and the DLL are left out on purpose; the exact comparison of the output below
  // fails if either was visited.
  const std::vector<std::string> files = {app, msi, arm, tool, bare};
  std::map<std::string, std::string> before;
  // Recorded before the first run, so that applying and removing are both measured against the
  // untouched state.
  for (const auto& f : files) before[f] = mtimeOf(f);

  Result applied = run({"--apply-icons", "--recursive", dir / "Programs"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  // Entries in byte order of their names, folders where they sort.
  EXPECT_EQ(applied.out, lines({"simge uygulandı: " + arm, "simge uygulandı: " + msi, "simge uygulandı: " + app,
                                "atlandı (PE/.msi değil): " + bare, "atlandı (PE/.msi değil): " + tool}));
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(mtimeOf(f), before[f]);
    auto fingerprint = exeinspect::ExeIconTag::fingerprintOfPath(f);
    ASSERT_TRUE(fingerprint);
    const bool hasIcon = f != tool && f != bare;
    // The fingerprint is computed now, after the run, yet must equal the one stored in the marker.
    // That holds only if the modification time was put back.
    EXPECT_EQ(exeinspect::ExeIconTag::read(f),
              exeinspect::ExeIconTag::value(*fingerprint, hasIcon ? exeinspect::ExeIconTag::State::set
                                                                  : exeinspect::ExeIconTag::State::none));
    EXPECT_EQ(FinderInfo::hasCustomIcon(f), hasIcon);
    if (hasIcon) {
      auto icon = FileIcon::customIcon(f);
      ASSERT_TRUE(icon);
      // The stored icon must match the extracted family byte for byte, and the next check makes
      // sure that it also loads as an image.
      EXPECT_EQ(*icon, expectedICNS(f));
      EXPECT_TRUE(IconImage::fromICNS(*icon));
    }
  }
  EXPECT_FALSE(exeinspect::ExeIconTag::read(dir / "Programs/.hidden.exe"));

  // Nothing changed since: every file is up to date, also without --recursive for the top level.
  Result again = run({"--apply-icons", "--recursive", dir / "Programs"});
  EXPECT_EQ(again.status, 0);
  // The order was checked above, so it is enough here that each file has its line.
  for (const auto& f : files) EXPECT_NE(again.out.find("atlandı (güncel): " + f + "\n"), std::string::npos) << f;
  // Scans the top level only; "--quiet" suppresses the line for each file, which leaves the exit
  // status as the sole result.
  Result shallow = run({"--apply-icons", "--quiet", dir / "Programs"});
  EXPECT_EQ(shallow.status, 0);
  EXPECT_EQ(shallow.out, "");

  Result removed = run({"--remove-icons", "--recursive", dir / "Programs"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_NE(removed.out.find("kaldırıldı: " + f + "\n"), std::string::npos);
    EXPECT_EQ(mtimeOf(f), before[f]);
    EXPECT_FALSE(exeinspect::ExeIconTag::read(f));
    EXPECT_FALSE(FinderInfo::hasCustomIcon(f));
    // An icon takes more than the flag on the file: its sidecar file has to disappear as well.
    EXPECT_FALSE(fs::exists(FileIcon::sidecarPath(f)));
  }
  Result none = run({"--remove-icons", app});
  // The first removal took the marker away, so a second one finds nothing to do and says so.
  EXPECT_EQ(none.out, "atlandı (Tavrin simgesi yok): " + app + "\n");
}

TEST(ExeCommandLine, ChangedFileIsLookedAtAgainAndUserIconsAreKeptUnlessForced) {
  base::testing::ScratchDir dir("exe-user");
  const std::string app = copyFixture("app64.exe", dir / "app.exe");
  // The user's own custom icon: the flag without a marker.
  std::vector<uint8_t> info(32, 0);
  // Byte 8 of the 32-byte record carries the custom icon flag. The 'A' in byte 0 is a sentinel,
  // checked again after the icon is replaced.
  info[8] = FinderInfo::customIcon;
  info[0] = 'A';
  ASSERT_EQ(lsetxattr(app.c_str(), FinderInfo::attribute.c_str(), info.data(), info.size(), 0), 0);
  EXPECT_EQ(run({"--apply-icons", app}).out, "atlandı (kullanıcının özel simgesi var): " + app + "\n");
  // Skipping a user's icon must not leave a marker, or the next run would take that icon for one
  // of its own.
  EXPECT_FALSE(exeinspect::ExeIconTag::read(app));
  // A record of another length does not count.
  ASSERT_EQ(lsetxattr(app.c_str(), FinderInfo::attribute.c_str(), info.data(), 31, 0), 0);
  // Only the length differs from the record accepted before, 31 bytes instead of 32.
  EXPECT_FALSE(FinderInfo::hasCustomIcon(app));
  ASSERT_EQ(lsetxattr(app.c_str(), FinderInfo::attribute.c_str(), info.data(), info.size(), 0), 0);

  EXPECT_EQ(run({"--apply-icons", "--force", app}).out, "simge uygulandı: " + app + "\n");
  // The first forced run left a matching marker, so this second one shows that "--force" also
  // passes over the up-to-date check.
  EXPECT_EQ(run({"--apply-icons", "--force", app}).out, "simge uygulandı: " + app + "\n");
  uint8_t kept[32];
  ASSERT_EQ(lgetxattr(app.c_str(), FinderInfo::attribute.c_str(), kept, sizeof kept), 32);
  EXPECT_EQ(kept[0], 'A') << "the rest of the Finder information is kept";

  // A new modification time makes the marker stale.
  std::system(("touch -d '2022-01-01 00:00:00' " + quote(app)).c_str());
  // The file now has a custom icon and a marker that no longer matches. Because a marker is there,
  // the icon is not taken for the user's and is renewed without "--force".
  EXPECT_EQ(run({"--apply-icons", app}).out, "simge uygulandı: " + app + "\n");
}

TEST(ExeCommandLine, IconsThatMakeNoFamilyAndOversizedFiles) {
  base::testing::ScratchDir dir("exe-nofamily");
  // A 64 x 32 icon only: icons are found, but no icon family can hold it.
  const std::string wide = dir / "wide.exe";
  fs::copy_file(std::string(THUMBNAIL_FIXTURES) + "/wide.exe", wide);
  // An icon this system set earlier, from before the file changed.
  auto family = expectedICNS(fixture("app64.exe"));
  // Together these two lines imitate an earlier run: a real icon, and a marker with the state set
  // whose fingerprint does not belong to this file.
  ASSERT_TRUE(FileIcon::setIcon(IconImage::fromICNS(family), wide));
  ASSERT_TRUE(exeinspect::ExeIconTag::write(wide, "v1:0123:set"));
  const std::string before = mtimeOf(wide);
  Result r = run({"--apply-icons", wide});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "simge yok: " + wide + "\n");
  // The old icon is gone although no new one could take its place; the file must not keep showing
  // an icon it no longer contains.
  EXPECT_FALSE(FinderInfo::hasCustomIcon(wide));
  EXPECT_FALSE(fs::exists(FileIcon::sidecarPath(wide)));
  // The marker stays with the state none, so that the next run can skip the file.
  EXPECT_EQ(exeinspect::ExeIconTag::state(exeinspect::ExeIconTag::read(wide)), exeinspect::ExeIconTag::State::none);
  EXPECT_EQ(mtimeOf(wide), before);
  Result exported = run({"--export-icon", wide, dir / "wide.icns"});
  EXPECT_EQ(exported.status, 1);
  // The export fails for the same reason, but there it is an error with status 1, while applying
  // treats it as a normal outcome.
  EXPECT_EQ(exported.err, "hata: simge yok: " + wide + "\n");

  // Larger than 4 GiB (sparse): skipped without reading the icons.
  const std::string big = dir / "big.exe";
  fs::copy_file(fixture("app64.exe"), big);
  // One byte over 4 GiB. The 64-bit operand is needed because shifting a 32-bit int by 32 is
  // undefined.
  fs::resize_file(big, (uint64_t{1} << 32) + 1);
  EXPECT_EQ(run({"--apply-icons", big}).out, "atlandı (4 GB'tan büyük): " + big + "\n");
  // A file skipped for its size gets no marker.
  EXPECT_FALSE(exeinspect::ExeIconTag::read(big));
}

TEST(ExeCommandLine, ReadOnlyFilesFollowTheOwnerWriteRule) {
  if (geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
  base::testing::ScratchDir dir("exe-ro");
  const std::string folder = dir / "nobody";
  fs::create_directories(folder);
  // The folder belongs to the user the program runs as, so a failure on foreign.msi comes from
  // that file and not from its folder.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  const std::string own = copyFixture("app64.exe", folder + "/own.exe");
  const std::string foreign = copyFixture("product.msi", folder + "/foreign.msi");
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(own.c_str(), 0444), 0);
  ASSERT_EQ(chmod(foreign.c_str(), 0444), 0);  // root's, read-only
  const std::string ownTime = mtimeOf(own);

  Result r = run({"--apply-icons", folder}, "65534:65534");
  // One failing file sets the exit status, although the other one got its icon in the same run.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, lines({"hata (simge yazılamadı): " + foreign, "simge uygulandı: " + own}));
  struct stat st{};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  // own.exe had to become writable for a moment to take the icon; the mode read here shows that
  // withOwnerWrite undid that.
  EXPECT_EQ(st.st_mode & 07777, 0444u) << "the owner's read-only bits come back";
  EXPECT_EQ(mtimeOf(own), ownTime);
  EXPECT_TRUE(FinderInfo::hasCustomIcon(own));
  ASSERT_EQ(stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u) << "another user's file keeps its permissions";
  // Neither the flag nor the sidecar may be left behind by the failed attempt, or the file would
  // look half done.
  EXPECT_FALSE(FinderInfo::hasCustomIcon(foreign));
  EXPECT_FALSE(fs::exists(FileIcon::sidecarPath(foreign)));

  // A file the user cannot read gives no fingerprint.
  const std::string hidden = copyFixture("app64.exe", folder + "/hidden.exe");
  ASSERT_EQ(chmod(hidden.c_str(), 0), 0);
  Result unreadable = run({"--apply-icons", hidden}, "65534:65534");
  EXPECT_EQ(unreadable.status, 1);
  // The error appears on standard output, since it is the status text of the file and not a
  // complaint about the arguments.
  EXPECT_EQ(unreadable.out, "hata (okunamadı): " + hidden + "\n");

  Result removed = run({"--remove-icons", own}, "65534:65534");
  EXPECT_EQ(removed.out, "kaldırıldı: " + own + "\n");
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  // Removal goes through the same temporary write permission, so the mode is checked again after
  // it.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST(ExeCommandLine, ExportIcon) {
  base::testing::ScratchDir dir("exe-export");
  const std::string png = dir / "icon.png";
  Result r = run({"--export-icon", fixture("app64.exe"), png});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto size = fs::file_size(png);
  // The byte count in the message must equal the size of the file on disk. The list names all
  // icons of the program, while the PNG holds only the largest.
  EXPECT_EQ(r.out, png + " (" + std::to_string(size) + " bayt; girdiler: 16x16/32 32x32/32 48x48/32 256x256/32png)\n");
  // An independent tool checks the PNG; pclose returns its exit status, and its report is shown
  // when a check fails.
  FILE* check = popen(("pngcheck " + quote(png)).c_str(), "r");
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, check);
  EXPECT_EQ(pclose(check), 0) << std::string(buf, n);
  EXPECT_NE(std::string(buf, n).find("(256x256, 32-bit RGB+alpha"), std::string::npos) << std::string(buf, n);

  // Capitals still mean ICNS; anything else gets PNG data.
  const std::string icns = dir / "ICON.ICNS";
  EXPECT_EQ(run({"--export-icon", "--quiet", fixture("product.msi"), icns}).status, 0);
  // An icon family begins with the four letters "icns".
  EXPECT_EQ(readText(icns).substr(0, 4), "icns");
  const std::string other = dir / "icon.dat";
  // The command must come first; otherwise the program is the application, which rejects the
  // two files (neither is a Windows program) and writes nothing.
  Result asApplication = run({"--quiet", "--export-icon", fixture("app.ico"), other}, "", true);
  EXPECT_EQ(asApplication.status, 0);
  EXPECT_NE(asApplication.err.find("Windows programı açılamadı: \u201Capp.ico\u201D bir Windows programı değil"),
            std::string::npos)
      << asApplication.err;
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(run({"--export-icon", "--quiet", fixture("app.ico"), other}).status, 0);
  // A PNG file begins with a byte that is not a letter, followed by "PNG", hence the offset of 1.
  EXPECT_EQ(readText(other).substr(1, 3), "PNG");

  Result noIcon = run({"--export-icon", fixture("tool32.exe"), dir / "x.png"});
  EXPECT_EQ(noIcon.status, 1);
  // tool32.exe is a valid program without icons and gets the same message as a file of another
  // format.
  EXPECT_EQ(noIcon.err, "hata: PE/.msi/.ico değil ya da okunamadı: " + fixture("tool32.exe") + "\n");
  Result unwritable = run({"--export-icon", fixture("app64.exe"), dir / "missing/x.png"});
  EXPECT_EQ(unwritable.status, 1);
  // Only the prefix is compared here; the rest contains the path and the system's own error text.
  EXPECT_EQ(unwritable.err.rfind("hata: ", 0), 0u) << unwritable.err;
  EXPECT_FALSE(fs::exists(dir / "x.png"));
}

TEST(ExeCommandLine, ExportNeverReplacesTheProgramItself) {
  base::testing::ScratchDir dir("exe-export-self");
  const std::string program = copyFixture("app64.exe", dir / "app.exe");
  const std::string link = dir / "link.png";
  ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
  const std::string hard = dir / "hard.png";
  // A hard link has no target to resolve: it is a second name for the same inode, so comparing
  // paths would miss it.
  ASSERT_EQ(::link(program.c_str(), hard.c_str()), 0);
  const std::string before = readText(program);
  for (const std::string& output : {program, link, hard}) {
    SCOPED_TRACE(output);
    Result r = run({"--export-icon", program, output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hata: çıktı programın kendisi, yazılmadı: " + output + "\n");
    // The whole content is compared, since a refusal that comes after the write has begun would be
    // too late.
    EXPECT_EQ(readText(program), before);
  }
  struct stat st {};
  // lstat looks at the link itself. Had the output been moved onto this name, a regular file would
  // stand here.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(ExeCommandLine, ExportNamesWhyTheProgramCannotBeRead) {
  base::testing::ScratchDir dir("exe-export-why");
  const std::string loop = dir / "loop.exe";
  // A link that points to itself can be created, but following it fails with ELOOP.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const std::string folder = dir / "folder.exe";
  fs::create_directories(folder);
  const std::string hidden = copyFixture("app64.exe", dir / "hidden.exe");
  // Leaves access to the owner only; the matching case runs as user 65534.
  chmod(hidden.c_str(), 0600);
  struct Case {
    std::string program;
    std::string why;
    std::string as;
  };
  const std::vector<Case> cases = {
      {dir / "missing.exe", "dosya yok", ""},
      {folder, "bir klasör, program değil", ""},
      {loop, "bağlantı döngüsü", ""},
      {hidden, "okunamadı (Permission denied)", "65534:65534"},
      {fixture("tool32.exe"), "PE/.msi/.ico değil ya da okunamadı", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // All cases share one output name because none of them may write it, which the check after the
    // loop confirms.
    Result r = run({"--export-icon", c.program, "/tmp/kelto-export-never.png"}, c.as);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hata: " + c.why + ": " + c.program + "\n");
  }
  EXPECT_FALSE(fs::exists("/tmp/kelto-export-never.png"));
  Result unwritable = run({"--export-icon", fixture("app64.exe"), dir / "missing/x.png"});
  EXPECT_EQ(unwritable.status, 1);
  // The message must name the output path, not the program, because that is what the user has to
  // correct.
  EXPECT_EQ(unwritable.err.rfind("hata: " + (dir / "missing/x.png") + " yazılamadı: ", 0), 0u) << unwritable.err;
}

TEST(ExeCommandLine, ApplyIconsNamesPathsThatDoNotExist) {
  base::testing::ScratchDir dir("exe-apply-missing");
  const std::string program = copyFixture("app64.exe", dir / "app.exe");
  const std::string missing = dir / "nothing-here";
  // The missing path comes first, to show that its error does not end the run before the program
  // is reached.
  Result r = run({"--apply-icons", missing, program});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hata: " + missing + ": bulunamadı\n");
  // The paths that exist are still handled.
  EXPECT_EQ(r.out, "simge uygulandı: " + program + "\n");
}
