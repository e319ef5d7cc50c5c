/*
 * Drives RuntimeInstaller end to end on real archives and a web server on the loopback address,
 * and checks what is left on disk after success and after failure. makeArchives writes archives
 * into the served folder; spec() must come after it, since it hashes the finished file; install()
 * then fetches or takes the archive, checks its digest, unpacks it and puts the runtime in place.
 * The fixture collects the progress lines, which show the steps that ran. Further tests cover the
 * catalogue, the digest function and the D3DMetal runtime, a copy of a Wine folder with toolkit
 * files laid over it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "game-launcher/GameLauncherError.h"
#include "game-launcher/RuntimeInstaller.h"
#include "Support.h"

namespace gamelauncher {
namespace {

namespace fs = std::filesystem;
using testing::q;
using testing::readFile;
using testing::ScratchDir;
using testing::shell;
using testing::writeFile;

// Writes gzip tar archives with python's tarfile, all in one run: each entry is
// "name|type|content" where type is f (file), d (folder), l (symbolic link to content) or c
// (character device). Members belong to uid 4242 so that extraction shows whether owners are kept.
void makeArchives(const std::map<std::string, std::vector<std::string>>& archives) {
  ScratchDir spec;
  writeFile(spec / "list.json", nlohmann::json(archives).dump());
  // The quoted 'PY' keeps the shell from expanding anything in the script. Splitting stops after
  // two bars, so content may hold further ones.
  auto r = shell("python3 - " + q(spec / "list.json") + R"( <<'PY'
import io, json, sys, tarfile
for out, entries in json.load(open(sys.argv[1])).items():
  with tarfile.open(out, 'w:gz') as t:
    for line in entries:
        name, kind, content = line.split('|', 2)
        info = tarfile.TarInfo(name)
        info.uid = info.gid = 4242
        info.uname = info.gname = 'someone'
        if kind == 'd':
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            t.addfile(info)
        elif kind == 'l':
            info.type, info.linkname = tarfile.SYMTYPE, content
            t.addfile(info)
        elif kind == 'c':
            info.type, info.devmajor, info.devminor = tarfile.CHRTYPE, 1, 3
            t.addfile(info)
        else:
            data = content.encode()
            info.size, info.mode = len(data), 0o755
            t.addfile(info, io.BytesIO(data))
PY
)");
  ASSERT_EQ(r.status, 0) << r.output;
}

void makeArchive(const Path& archive, const std::vector<std::string>& entries) {
  makeArchives({{archive.string(), entries}});
}

std::string sha256sum(const Path& file) {
  auto r = shell("sha256sum " + q(file));
  return r.output.substr(0, 64);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs f and hands back the GameLauncherError it throws, so a test can compare case, payload or
// text. If nothing is thrown the test is marked as failed, and the value returned then merely
// satisfies the return type. Exceptions of other types pass through and end the test.
template <typename F>
GameLauncherError launcherError(F&& f) {
  try {
    f();
  } catch (const GameLauncherError& e) {
    return e;
  }
  ADD_FAILURE() << "no GameLauncherError";
  return GameLauncherError::rosettaMissing();
}

// Members are initialised in the order written, which matters here: paths needs dir, and installer
// needs paths and reports into lines.
class RuntimeInstallerTest : public ::testing::Test {
 protected:
  ScratchDir dir{"kelto-installer"};
  ScratchDir served{"kelto-served"};
  // Left uncreated, so that a test can see which folders the installer makes by itself.
  GamePaths paths{dir / "root"};
  std::vector<std::string> lines;
  RuntimeInstaller installer{paths, [this](const std::string& l) { lines.push_back(l); }};

  const std::vector<std::string> runtimeEntries{
      "Wine Staging.app|d|", "Wine Staging.app/Contents/Resources/wine/bin/wine|f|#!/bin/sh\n",
      "Wine Staging.app/Contents/Resources/wine/lib/wine/x86_64-windows/kernel32.dll|f|MZ"};

  // Takes the layout of a catalogue entry, above all its root in the archive, and gives it a test
  // id and the real digest of the served file, which must exist by then. Nothing is expected to
  // answer on port 1, so a test that downloads has to set url itself.
  DownloadSpec spec(const std::string& file) {
    DownloadSpec s = *RuntimeCatalog::runtime("wine-staging-11.18");
    s.id = "test-rt";
    s.url = "http://127.0.0.1:1/" + file;
    s.sha256 = RuntimeInstaller::sha256(served / file);  // checked against sha256sum below
    return s;
  }
  std::vector<std::string> rootEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(paths.root)) names.push_back(e.path().filename());
    // Sorted, because a directory listing comes in no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RuntimeInstallerTest, DownloadsVerifiesAndInstallsWithProvenance) {
  makeArchive(served / "wine.tar.gz", runtimeEntries);
  testing::LoopbackHTTPServer server(served.path());
  DownloadSpec s = spec("wine.tar.gz");
  s.url = server.url("wine.tar.gz");
  const Path dest = paths.runtimeDir("test-rt");
  installer.install(s, dest, std::nullopt, false);

  EXPECT_EQ(readFile(dest / "bin/wine"), "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(::stat((dest / "bin/wine").c_str(), &st), 0);
  // An ordinary user can't give files away, so this check has its force when the tests run as
  // root, where tar would by default keep uid 4242.
  EXPECT_EQ(st.st_uid, ::getuid());  // the archive's owner is not kept
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  const std::string prov = readFile(dest / "KELTO-PROVENANCE.txt");
  const std::string head = "id: test-rt\nname: " + s.displayName + "\nurl: " + s.url +
                           "\nsha256: " + s.sha256 + "\nlicense: " + s.license +
                           "\nsource: " + s.sourceURL + "\ninstalled: ";
  // rfind from position 0 is a test for a prefix. It must hold before the next line, as substr
  // throws if the text is shorter than head.
  ASSERT_EQ(prov.rfind(head, 0), 0u) << prov;
  const std::string installed = prov.substr(head.size());
  EXPECT_EQ(installed.size(), 20u) << installed;  // "2024-05-01T10:00:00Z", no line feed
  EXPECT_EQ(installed.back(), 'Z');

  EXPECT_EQ(rootEntries(), (std::vector<std::string>{"Downloads", "Runtimes"}));
  EXPECT_TRUE(fs::is_empty(paths.downloadsDir()));
  std::vector<std::string> runtimes;
  for (const auto& e : fs::directory_iterator(paths.runtimesDir())) runtimes.push_back(e.path().filename());
  EXPECT_EQ(runtimes, (std::vector<std::string>{"test-rt"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"downloading " + s.url, "verifying SHA-256 (publisher digest)",
                                             "extracting\u2026", "installed test-rt \u2192 " + dest.string()}));
}

TEST_F(RuntimeInstallerTest, DigestMismatchKeepsOnlyTheDownloadsFolder) {
  makeArchive(served / "wine.tar.gz", runtimeEntries);
  testing::LoopbackHTTPServer server(served.path());
  DownloadSpec s = spec("wine.tar.gz");
  const std::string actual = s.sha256;
  s.url = server.url("wine.tar.gz");
  s.sha256 = std::string(64, 'a');
  auto e = launcherError([&] { installer.install(s, paths.runtimeDir("test-rt"), std::nullopt, false); });
  EXPECT_EQ(e, GameLauncherError::checksumMismatch(std::string(64, 'a'), actual));
  // Runtimes is absent: the digest is checked before anything is created for unpacking.
  EXPECT_EQ(rootEntries(), (std::vector<std::string>{"Downloads"}));
  EXPECT_TRUE(fs::is_empty(paths.downloadsDir()));

  // A local archive is never deleted, and it is not downloaded; a digest that the publisher
  // did not give is said to be pinned.
  lines.clear();
  s.checksumPublished = false;
  auto local = launcherError([&] { installer.install(s, paths.runtimeDir("test-rt"), served / "wine.tar.gz", false); });
  EXPECT_EQ(local.errorCase(), GameLauncherError::Case::checksumMismatch);
  EXPECT_EQ(lines, (std::vector<std::string>{"verifying SHA-256 (pinned by kelto)"}));
  EXPECT_TRUE(fs::exists(served / "wine.tar.gz"));
  EXPECT_EQ(rootEntries(), (std::vector<std::string>{"Downloads"}));
}

TEST_F(RuntimeInstallerTest, HTTPErrorIsADownloadFailure) {
  testing::LoopbackHTTPServer server(served.path());
  // Taken straight from the catalogue, since spec() would try to hash a file that isn't there.
  DownloadSpec s = *RuntimeCatalog::runtime("wine-staging-11.18");
  s.url = server.url("missing.tar.xz");
  s.sha256 = std::string(64, '0');
  auto e = launcherError([&] { installer.install(s, paths.runtimeDir("x"), std::nullopt, false); });
  // The body of an error reply must not reach the digest check, where it would show up as a
  // mismatch instead.
  EXPECT_EQ(e.description(), "download failed: HTTP 404 for " + s.url);
  EXPECT_TRUE(fs::is_empty(paths.downloadsDir()));
  EXPECT_FALSE(fs::exists(paths.runtimesDir()));
}

TEST_F(RuntimeInstallerTest, MissingRootInArchive) {
  makeArchive(served / "other.tar.gz", {"Something Else/bin/wine|f|x"});
  DownloadSpec s = spec("other.tar.gz");
  s.sha256 = upper(s.sha256);  // stored upper case still matches
  auto e = launcherError([&] { installer.install(s, paths.runtimeDir("test-rt"), served / "other.tar.gz", false); });
  EXPECT_EQ(e.description(), "extract failed: missing Wine Staging.app/Contents/Resources/wine in archive");
  // is_empty throws for a missing folder, so this also shows that Runtimes had been created by the
  // time the install failed.
  EXPECT_TRUE(fs::is_empty(paths.runtimesDir()));  // no staging folder left
}

TEST_F(RuntimeInstallerTest, HostileArchivesAreRefusedBeforeUnpacking) {
  const std::string root = "Wine Staging.app/Contents/Resources/wine";
  // In the second case, four steps up from a root four folders deep end at the archive's top
  // level, and the member is refused all the same. In the last case the name of the package root
  // is there, but as a link to /, and that has to count as missing rather than as a runtime
  // folder.
  struct Case {
    std::vector<std::string> entries;
    std::string textStart;
  } cases[] = {
      {{root + "/bin/wine|f|x", "../../escaped|f|x"}, "extract failed: member outside the archive root"},
      {{root + "/bin/wine|f|x", root + "/../../../../escaped|f|x"}, "extract failed: member outside the archive root"},
      {{"/tmp/kelto-absolute-escape|f|x", root + "/bin/wine|f|x"}, "extract failed: absolute member"},
      {{root + "/bin/wine|f|x", root + "/dev/null|c|"}, "extract failed: special file member"},
      // The package root itself a link planted by the archive.
      {{"Wine Staging.app/Contents/Resources|d|", "Wine Staging.app/Contents/Resources/wine|l|/"},
       "extract failed: missing " + root},
  };
  // All archives come from one run of Python. The number in a file name is the index of its case,
  // which the loop below counts again.
  std::map<std::string, std::vector<std::string>> archives;
  for (size_t i = 0; i < std::size(cases); ++i)
    archives[served / ("hostile" + std::to_string(i) + ".tar.gz")] = cases[i].entries;
  makeArchives(archives);
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = "hostile" + std::to_string(n++) + ".tar.gz";
    DownloadSpec s = spec(file);
    auto e = launcherError([&] { installer.install(s, paths.runtimeDir("test-rt"), served / file, false); });
    EXPECT_EQ(e.description().rfind(c.textStart, 0), 0u) << e.description();
    EXPECT_FALSE(fs::exists(paths.runtimeDir("test-rt")));
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/kelto-absolute-escape"));
    EXPECT_TRUE(fs::is_empty(paths.runtimesDir()));
  }
}

TEST_F(RuntimeInstallerTest, AlreadyInstalledAndForcedReinstall) {
  auto v2Entries = runtimeEntries;
  // Index 1 is the entry for bin/wine; the added line tells the two versions apart after a
  // re-install.
  v2Entries[1] = "Wine Staging.app/Contents/Resources/wine/bin/wine|f|#!/bin/sh\n# v2\n";
  makeArchives({{served / "v1.tar.gz", runtimeEntries},
                {served / "v2.tar.gz", v2Entries},
                {served / "broken.tar.gz", {"unrelated|f|x"}}});
  const Path dest = paths.runtimeDir("test-rt");
  installer.install(spec("v1.tar.gz"), dest, served / "v1.tar.gz", false);
  lines.clear();

  // Nothing is looked at, not even the (missing) archive.
  installer.install(spec("v1.tar.gz"), dest, served / "no-such.tar.gz", false);
  EXPECT_EQ(lines, (std::vector<std::string>{"already installed: " + dest.string()}));

  // A forced re-install whose archive fails keeps the old runtime.
  DownloadSpec bad = spec("v2.tar.gz");
  bad.sha256 = std::string(64, 'b');
  // Two failures at different stages: here the digest is wrong, while with the broken archive
  // below the digest matches but the package root is missing.
  EXPECT_THROW(installer.install(bad, dest, served / "v2.tar.gz", true), GameLauncherError);
  EXPECT_EQ(readFile(dest / "bin/wine"), "#!/bin/sh\n");
  EXPECT_THROW(installer.install(spec("broken.tar.gz"), dest, served / "broken.tar.gz", true), GameLauncherError);
  EXPECT_EQ(readFile(dest / "bin/wine"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::exists(dest / "KELTO-PROVENANCE.txt"));

  installer.install(spec("v2.tar.gz"), dest, served / "v2.tar.gz", true);
  EXPECT_EQ(readFile(dest / "bin/wine"), "#!/bin/sh\n# v2\n");
  EXPECT_NE(readFile(dest / "KELTO-PROVENANCE.txt").find("sha256: " + spec("v2.tar.gz").sha256), std::string::npos);
  std::vector<std::string> runtimes;
  for (const auto& e : fs::directory_iterator(paths.runtimesDir())) runtimes.push_back(e.path().filename());
  EXPECT_EQ(runtimes, (std::vector<std::string>{"test-rt"}));
}

TEST_F(RuntimeInstallerTest, CatalogEntriesWithoutAKnownDigestAreRefused) {
  // The built-in runtimes carry no digest, which is why the other tests fill one in. Once one of
  // them gets a digest, this test has to change with it.
  for (const auto& s : RuntimeCatalog::runtimes()) EXPECT_FALSE(s.hasDigest()) << s.id;
  auto e = launcherError([&] { installer.installRuntime("wine-staging-11.18", std::nullopt, false); });
  EXPECT_EQ(e.description(),
            "download failed: no known SHA-256 digest for wine-staging-11.18; refusing to install an "
            "unverified archive");
  EXPECT_FALSE(fs::exists(paths.root));
  // Runtimes and components are separate lists: an id from one is unknown to the function for the
  // other.
  EXPECT_EQ(launcherError([&] { installer.installRuntime("dxvk-macos-1.10.3", std::nullopt, false); }),
            GameLauncherError::unknownRuntime("dxvk-macos-1.10.3"));
  EXPECT_EQ(launcherError([&] { installer.installComponent("wine-staging-11.18", std::nullopt, false); }),
            GameLauncherError::unknownRuntime("wine-staging-11.18"));
}

TEST(RuntimeCatalog, LookupsAndJSON) {
  EXPECT_EQ(RuntimeCatalog::runtime("wine-staging-11.18"), RuntimeCatalog::runtimes()[0]);
  EXPECT_EQ(RuntimeCatalog::runtime("WINE-STAGING-11.18"), std::nullopt);
  EXPECT_EQ(RuntimeCatalog::runtime("dxvk-macos-1.10.3"), std::nullopt);
  ASSERT_TRUE(RuntimeCatalog::component("dxvk-macos-1.10.3"));
  EXPECT_EQ(RuntimeCatalog::component("dxvk-macos-1.10.3")->rootInArchive,
            "dxvk-macOS-async-v1.10.3-20230507-repack");
  EXPECT_EQ(RuntimeCatalog::runtimes()[1].sizeBytes, 190974384);

  const DownloadSpec s = RuntimeCatalog::runtimes()[0];
  nlohmann::json j = s.toJSON();
  EXPECT_EQ(DownloadSpec::fromJSON(j), s);
  // An unknown key is ignored, while a missing one is an error; sizeBytes has no default.
  j["extra"] = 1;
  EXPECT_EQ(DownloadSpec::fromJSON(j), s);
  j.erase("sizeBytes");
  EXPECT_THROW(DownloadSpec::fromJSON(j), nlohmann::json::exception);
}

TEST(RuntimeInstaller, SHA256MatchesSha256sum) {
  ScratchDir dir;
  // The sizes sit around the edges of a digest piece: nothing, one byte, a byte short of a piece,
  // exactly one piece, and two pieces with 17 bytes over, so that the data ends in a short piece.
  for (size_t size : {size_t{0}, size_t{1}, RuntimeInstaller::kDigestPiece - 1,
                      RuntimeInstaller::kDigestPiece, RuntimeInstaller::kDigestPiece * 2 + 17}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const Path f = dir / ("f" + std::to_string(size));
    writeFile(f, data);
    // An independent tool gives the reference, so the fixture may rely on sha256() for its own
    // specs.
    EXPECT_EQ(RuntimeInstaller::sha256(f), sha256sum(f)) << size;
  }
  EXPECT_THROW(RuntimeInstaller::sha256(dir / "missing"), std::system_error);
}

TEST(RuntimeInstaller, D3DMetalRuntimeIDs) {
  EXPECT_EQ(RuntimeInstaller::d3dMetalRuntimeID("wine-staging-11.18"), "wine-staging-11.18+d3dmetal");
  // For a path the last component is used, with blanks turned into hyphens; a runtime id is kept
  // as it is. Either way the suffix keeps the copy apart from its base in Runtimes.
  EXPECT_EQ(RuntimeInstaller::d3dMetalRuntimeID("/Applications/Wine Devel.app"), "Wine-Devel.app+d3dmetal");
  EXPECT_EQ(RuntimeInstaller::d3dMetalRuntimeID("/opt/wine/"), "wine+d3dmetal");
  EXPECT_EQ(RuntimeInstaller::d3dMetalRuntimeID("~/My Wine"), "My-Wine+d3dmetal");
}

// Follows one D3DMetal runtime through build, reuse, repair and forced rebuild. d3d11.dll exists
// in both trees and must come from the toolkit, kernel32.dll exists just in the base and must
// stay, and bin/wine-link must be copied as a link.
TEST_F(RuntimeInstallerTest, D3DMetalRuntimeIsBuiltOnceAndRebuiltWhenIncomplete) {
  const Path base = dir / "base-wine";
  writeFile(base / "bin/wine", "#!/bin/sh\n", 0755);
  writeFile(base / "lib/wine/x86_64-windows/d3d11.dll", "wine d3d11");
  writeFile(base / "lib/wine/x86_64-windows/kernel32.dll", "wine kernel32");
  fs::create_symlink("wine", base / "bin/wine-link");
  const Path lib = dir / "GPTK/redist/lib";
  writeFile(lib / "external/D3DMetal.framework/Versions/A/D3DMetal", "metal");
  for (const char* dll : {"d3d10.dll", "d3d11.dll", "d3d12.dll", "dxgi.dll"})
    writeFile(lib / "wine/x86_64-windows" / dll, std::string("gptk ") + dll);
  // exists() follows links and is false for a dangling one, so the check below asks
  // symlink_status, which would notice the link itself.
  fs::create_symlink("../no-such.dylib", lib / "external/libd3dshared.dylib");  // dangling
  const GPTKInstall gptk{lib};

  const Path d = installer.makeD3DMetalRuntime(base, "wine-staging-11.18", gptk, false);
  EXPECT_EQ(d, paths.runtimeDir("wine-staging-11.18+d3dmetal"));
  EXPECT_EQ(readFile(d / "lib/wine/x86_64-windows/d3d11.dll"), "gptk d3d11.dll");
  EXPECT_EQ(readFile(d / "lib/wine/x86_64-windows/dxgi.dll"), "gptk dxgi.dll");
  EXPECT_EQ(readFile(d / "lib/wine/x86_64-windows/kernel32.dll"), "wine kernel32");
  EXPECT_EQ(readFile(d / "lib/external/D3DMetal.framework/Versions/A/D3DMetal"), "metal");
  // A dangling link in the toolkit is as absent as a missing file: skipped.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "lib/external/libd3dshared.dylib")));
  EXPECT_EQ(fs::read_symlink(d / "bin/wine-link"), "wine");
  EXPECT_TRUE(fs::status(d / "bin/wine").permissions() == fs::status(base / "bin/wine").permissions());
  EXPECT_EQ(readFile(d / "KELTO-D3DMETAL.txt"),
            "D3DMetal overlay from user's own GPTK at " + lib.string() + "; not redistributable.\n");
  EXPECT_EQ(readFile(base / "lib/wine/x86_64-windows/d3d11.dll"), "wine d3d11");

  // Complete: reused as it is.
  writeFile(d / "lib/wine/x86_64-windows/dxgi.dll", "touched");
  // The edited file tells reuse from a rebuild, which would bring the toolkit's text back.
  EXPECT_EQ(installer.makeD3DMetalRuntime(base, "wine-staging-11.18", gptk, false), d);
  EXPECT_EQ(readFile(d / "lib/wine/x86_64-windows/dxgi.dll"), "touched");

  // Without its marker it is incomplete: rebuilt.
  fs::remove(d / "KELTO-D3DMETAL.txt");
  installer.makeD3DMetalRuntime(base, "wine-staging-11.18", gptk, false);
  EXPECT_EQ(readFile(d / "lib/wine/x86_64-windows/dxgi.dll"), "gptk dxgi.dll");
  EXPECT_TRUE(fs::exists(d / "KELTO-D3DMETAL.txt"));

  // A file that neither tree holds shows that a forced rebuild starts afresh and doesn't just copy
  // over the old folder.
  writeFile(d / "stray", "x");
  installer.makeD3DMetalRuntime(base, "wine-staging-11.18", gptk, true);
  EXPECT_FALSE(fs::exists(d / "stray"));
  std::vector<std::string> runtimes;
  for (const auto& e : fs::directory_iterator(paths.runtimesDir())) runtimes.push_back(e.path().filename());
  EXPECT_EQ(runtimes, (std::vector<std::string>{"wine-staging-11.18+d3dmetal"}));

  EXPECT_EQ(launcherError([&] { installer.makeD3DMetalRuntime(dir / "missing", "m", gptk, false); }).description(),
            "extract failed: cp -cR " + (dir / "missing"));
}

}  // namespace
}  // namespace gamelauncher
