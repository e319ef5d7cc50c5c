/*
 * Runs the shim synchronisation against a scratch home folder and checks what ends up on disk, in
 * the application registry and on stderr. The fixture supplies an executable launcher script and a
 * registry inside that home; make() turns environment settings into a sync object, and syncNow()
 * runs one pass and returns how many bundles were written and removed. The tests then read the
 * bundles back through their manifests, property lists and icon files. Where the asynchronous
 * sync() is used instead, drain() and then a turn of the run loop must follow before the outcome
 * can be checked. The closing tests call the static helpers for manifests, icons and path lookups
 * directly.
 */
#include "pivla/integration/AppShimSync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/FileBytes.h"
#include "base/testing/ScratchDir.h"
#include "pivla/integration/Images.h"
#include "pivla/integration/tests/IntegrationTestSupport.h"
#include "platform/workspace/PropertyListXML.h"
#include "vmm/agent/Clipboard.h"

namespace pivla::integrationtest {
namespace {

namespace fs = std::filesystem;
using davoz::AppShim;

// The support helper yields its PNG as Base64 text, while an entry's icon holds the raw file
// bytes, so the text is decoded here.
std::vector<uint8_t> pngBytes(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  return *davoz::Base64::decode(pngBase64(w, h, r, g, b));
}

// Parent folders are created first because an ofstream does not create them and would fail without
// an exception. The stream is a temporary, so the text is flushed and the file closed before the
// permissions change.
void writeText(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms(0755));
}

// The element types of an icon family file, in order.
std::vector<std::string> icnsTypes(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  // Big-endian read. The casts come before the shifts because a uint8_t promotes to int, and a
  // byte of 0x80 or more shifted left by 24 would not fit a signed int.
  auto be32 = [&](size_t at) {
    return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
  };
  // The header is the magic "icns" and the length of the whole file. A file that is too short, has
  // another magic or states a wrong length gives an empty list, which then fails any comparison
  // with the expected types.
  if (data.size() < 8 || std::string(data.begin(), data.begin() + 4) != "icns" || be32(4) != data.size()) return out;
  // Each element is a four-byte type, a four-byte length and the payload, and the length counts
  // its own 8-byte header. An element with 100 payload bytes states 108, so the next one starts
  // 108 bytes further on.
  for (size_t at = 8; at + 8 <= data.size();) {
    out.emplace_back(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(at) + 4);
    uint32_t len = be32(at + 4);
    // A length below 8 cannot even cover the element's header; a zero would leave the position
    // unchanged and loop forever.
    if (len < 8) break;
    at += len;
  }
  return out;
}

// The icon family slots of 16, 32, 64, 128 and 256 pixels (32, 64 and 256 also serve as the
// double-density forms of the size below).
const std::vector<std::string> kFiveSizes = {"icp4", "ic11", "icp5", "ic12", "icp6", "ic07", "ic13", "ic08"};

class AppShimSyncTest : public ::testing::Test {
 protected:
  AppShimSyncTest() {
    // The launcher is an ordinary file in the scratch home, so a test can delete it to simulate an
    // installation without one.
    launcher = (fs::path(home.path()) / "bin" / "kelto-winapp").string();
    writeText(launcher, "#!/bin/sh\nexit 0\n", true);
    registry = std::make_shared<workspace::ApplicationRegistry>(home.path() + "/registry");
  }
  std::shared_ptr<AppShimSync> make(std::string vm = "Oyun VM", std::map<std::string, std::string> env = {},
                                    std::function<std::shared_ptr<const graphics::CGImage>()> appIcon = {}) {
    // emplace() leaves an existing key alone, so a test that passes its own value for either
    // variable keeps it.
    env.emplace("KELTO_WINAPP", launcher);
    // This folder is never created, so the launcher can come only from KELTO_WINAPP and not from
    // whatever lies near the test binary.
    env.emplace("HV_HELPERS_DIR", home.path() + "/nohelpers");
    AppShimSync::Options options;
    options.home = home.path();
    options.registry = registry;
    options.appIcon = std::move(appIcon);
    return AppShimSync::make(std::move(vm), std::string("/vms/Oyun VM.kelto"),
                             IntegrationSettings::fromEnvironment(env, home.path()), options);
  }
  IntegrationSettings settings(const std::map<std::string, std::string>& env) const {
    return IntegrationSettings::fromEnvironment(env, home.path());
  }
  // The PNG bytes belong to the entry and not to the guest application inside it, whose third
  // field stays empty. No icon and no extensions are the defaults, so most tests name only a
  // program and its target.
  static AppShimSync::Entry entry(std::string name, std::string target, std::optional<std::vector<uint8_t>> icon = {},
                                  std::optional<std::vector<std::string>> exts = {}) {
    return {davoz::GuestApp{std::move(name), std::move(target), std::nullopt, std::move(exts)}, std::move(icon)};
  }
  // The work must have finished logging when it returns, because the capture ends right after it.
  // GoogleTest allows one stderr capture at a time, so calls to this must not be nested.
  std::string captured(const std::function<void()>& work) {
    ::testing::internal::CaptureStderr();
    work();
    return ::testing::internal::GetCapturedStderr();
  }
  // With the error_code overload a missing folder gives an empty set instead of an exception.
  // Every directory entry is listed, not just bundles, so stray files show up in the comparisons
  // too.
  std::set<std::string> bundlesIn(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
  }

  // Declared before the other members, so it exists when the constructor builds paths from it and
  // is destroyed after the registry that lives inside it.
  base::testing::ScratchDir home{"shims-home"};
  std::string launcher;
  std::shared_ptr<workspace::ApplicationRegistry> registry;
};

TEST_F(AppShimSyncTest, FirstSyncWritesOpenerAndApplicationBundlesAndRegistersThem) {
  auto sync = make();
  EXPECT_EQ(sync->vmFolder(), home.path() + "/Applications/kelto Windows Uygulamaları/Oyun VM");
  std::vector<AppShimSync::Entry> entries = {
      entry("Not Defteri", "C:\\Windows\\notepad.exe", std::nullopt, std::vector<std::string>{"TXT", ".log", "exe"}),
      entry("Paint", "C:\\Windows\\mspaint.exe", pngBytes(128, 128, 200, 30, 30)),
  };
  std::string err;
  AppShimSync::Counts counts;
  err = captured([&] { counts = sync->syncNow(entries, true, {}); });
  // Two applications and the opener, which each enabled pass adds by itself, make three written
  // and none removed.
  EXPECT_EQ(counts, (AppShimSync::Counts{3, 0}));
  EXPECT_EQ(err, "[kısayollar] " + sync->vmFolder() + ": 3 yazıldı, 0 silindi, 0 aynı\n");
  EXPECT_EQ(bundlesIn(sync->vmFolder()),
            (std::set<std::string>{"Windows'ta Aç.app", "Not Defteri.app", "Paint.app"}));

  const fs::path paint = fs::path(sync->vmFolder()) / "Paint.app";
  struct stat st {};
  ASSERT_EQ(::stat((paint / "Contents/MacOS/kelto-winapp").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The bundle holds a byte-for-byte copy of the launcher, which also has to keep its executable
  // bit.
  EXPECT_EQ(*base::readFileBytes((paint / "Contents/MacOS/kelto-winapp").string()), *base::readFileBytes(launcher));
  auto pkg = base::readFileBytes((paint / "Contents/PkgInfo").string());
  EXPECT_EQ(std::string(pkg->begin(), pkg->end()), "APPL????");
  auto icns = base::readFileBytes((paint / "Contents/Resources/AppIcon.icns").string());
  ASSERT_TRUE(icns.has_value());
  // The source is 128 pixels wide, yet the 256-pixel slots are filled as well: the set of sizes
  // does not depend on the size of the source.
  EXPECT_EQ(icnsTypes(*icns), kFiveSizes);

  auto plistBytes = base::readFileBytes((paint / "Contents/Info.plist").string());
  auto plist = workspace::propertyListValue(std::string(plistBytes->begin(), plistBytes->end()));
  ASSERT_TRUE(plist.has_value());
  EXPECT_EQ((*plist)["CFBundleIdentifier"], AppShim::bundleID("Oyun VM", "C:\\Windows\\mspaint.exe"));
  EXPECT_EQ((*plist)["CFBundleIconFile"], "AppIcon");

  auto manifest = AppShimSync::readManifest(paint.string());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->kind, AppShim::Kind::app);
  EXPECT_EQ(manifest->target, "C:\\Windows\\mspaint.exe");
  EXPECT_EQ(manifest->bundlePath, std::optional<std::string>("/vms/Oyun VM.kelto"));
  // The hash is taken over the Base64 text of the PNG and not over its raw bytes, so the expected
  // value has to be encoded first.
  EXPECT_EQ(manifest->iconHash, std::optional<std::string>(AppShim::fnv(davoz::Base64::encode(pngBytes(128, 128, 200, 30, 30)))));

  const fs::path notepad = fs::path(sync->vmFolder()) / "Not Defteri.app";
  // Without an icon both halves must be absent: the file here and the CFBundleIconFile key below.
  // A key without its file would name an icon that does not exist.
  EXPECT_FALSE(fs::exists(notepad / "Contents/Resources/AppIcon.icns"));
  auto notepadManifest = AppShimSync::readManifest(notepad.string());
  // Extensions are normalised on the way in: "TXT" becomes "txt" and ".log" loses its dot, while
  // the order of the input is kept.
  EXPECT_EQ(notepadManifest->exts, (std::vector<std::string>{"txt", "log"}));  // exe is blocked
  plistBytes = base::readFileBytes((notepad / "Contents/Info.plist").string());
  plist = workspace::propertyListValue(std::string(plistBytes->begin(), plistBytes->end()));
  EXPECT_FALSE(plist->contains("CFBundleIconFile"));

  auto opener = AppShimSync::readManifest((fs::path(sync->vmFolder()) / "Windows'ta Aç.app").string());
  ASSERT_TRUE(opener.has_value());
  EXPECT_EQ(opener->kind, AppShim::Kind::opener);
  // The opener is not tied to one program, so its target is an empty string rather than a path.
  EXPECT_EQ(opener->target, "");

  // The registry is queried both ways: by bundle path for the application and by bundle identifier
  // for the opener.
  auto record = registry->applicationAt(paint.string());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->bundleID, AppShim::bundleID("Oyun VM", "C:\\Windows\\mspaint.exe"));
  EXPECT_TRUE(registry->applicationForBundleIdentifier(AppShim::openerBundleID("Oyun VM")).has_value());
}

TEST_F(AppShimSyncTest, OpenerCarriesTheRunnersIconOnlyWhenTheRunnerHasOne) {
  const fs::path opener = fs::path("Windows'ta Aç.app") / "Contents";
  struct Case {
    std::string vm;
    std::function<std::shared_ptr<const graphics::CGImage>()> appIcon;
    bool hasIcon;
  };
  int asked = 0;
  // The last two cases take different paths to the same result: an empty std::function must not be
  // called at all, while the other one is called and returns null. Both have to leave out the icon
  // file and the plist key together.
  const std::vector<Case> cases = {
      {"Simgeli VM",
       [&] {
         ++asked;
         return integration::decodeImage(pngBytes(256, 256, 20, 90, 200));
       },
       true},
      {"Simgesiz VM", {}, false},
      {"Boş Simge VM", [] { return std::shared_ptr<const graphics::CGImage>(); }, false},
  };
  for (const auto& c : cases) {
    auto sync = make(c.vm, {}, c.appIcon);
    // The application here has no icon of its own, so the runner's icon can appear only in the
    // opener.
    sync->syncNow({entry("Not Defteri", "notepad.exe")}, true, {});
    const fs::path contents = fs::path(sync->vmFolder()) / opener;
    auto icns = base::readFileBytes((contents / "Resources/AppIcon.icns").string());
    EXPECT_EQ(icns.has_value(), c.hasIcon) << c.vm;
    if (icns) {
      EXPECT_EQ(icnsTypes(*icns), kFiveSizes) << c.vm;
    }
    auto plistBytes = base::readFileBytes((contents / "Info.plist").string());
    ASSERT_TRUE(plistBytes.has_value()) << c.vm;
    auto plist = workspace::propertyListValue(std::string(plistBytes->begin(), plistBytes->end()));
    ASSERT_TRUE(plist.has_value()) << c.vm;
    EXPECT_EQ(plist->contains("CFBundleIconFile"), c.hasIcon) << c.vm;
    if (c.hasIcon) {
      EXPECT_EQ((*plist)["CFBundleIconFile"], "AppIcon");
    }
  }
  // Asked once, for the one opener written; the application shim's own icon does not ask.
  EXPECT_EQ(asked, 1);
}

TEST_F(AppShimSyncTest, IdenticalSecondSyncWritesAndLogsNothingAndAnIconChangeRewritesOneBundle) {
  auto sync = make();
  std::vector<AppShimSync::Entry> entries = {entry("Not Defteri", "notepad.exe"),
                                             entry("Paint", "mspaint.exe", pngBytes(64, 64, 1, 2, 3))};
  sync->syncNow(entries, true, {});
  const auto notepadPlist = fs::path(sync->vmFolder()) / "Not Defteri.app/Contents/Info.plist";
  // The counts alone could hide a rewrite with equal content; an unchanged modification time shows
  // that the file was not touched.
  const auto before = fs::last_write_time(notepadPlist);
  AppShimSync::Counts counts;
  EXPECT_EQ(captured([&] { counts = sync->syncNow(entries, true, {}); }), "");
  EXPECT_EQ(counts, (AppShimSync::Counts{0, 0}));

  // Only Paint changes. It is the one bundle written, and the opener and Not Defteri are the two
  // reported as unchanged.
  entries[1].icon = pngBytes(64, 64, 9, 9, 9);
  EXPECT_EQ(captured([&] { counts = sync->syncNow(entries, true, {}); }),
            "[kısayollar] " + sync->vmFolder() + ": 1 yazıldı, 0 silindi, 2 aynı\n");
  EXPECT_EQ(counts, (AppShimSync::Counts{1, 0}));
  EXPECT_EQ(fs::last_write_time(notepadPlist), before);
}

TEST_F(AppShimSyncTest, BundleWithoutItsLauncherIsRewritten) {
  auto sync = make();
  sync->syncNow({entry("Paint", "mspaint.exe")}, true, {});
  // The manifest in the bundle still matches the entry, so comparing manifests alone would call it
  // up to date. The pass must also look for the launcher file; the opener stays untouched, hence
  // one write.
  fs::remove(fs::path(sync->vmFolder()) / "Paint.app/Contents/MacOS/kelto-winapp");
  EXPECT_EQ(sync->syncNow({entry("Paint", "mspaint.exe")}, true, {}), (AppShimSync::Counts{1, 0}));
}

TEST_F(AppShimSyncTest, UnwantedBundlesOfThisVMGoForeignOnesStay) {
  auto sync = make();
  sync->syncNow({entry("Paint", "mspaint.exe"), entry("Hesap", "calc.exe")}, true, {});
  // Another VM's shim and a bundle without a readable manifest in the same folder.
  auto other = make("Başka VM");
  // Written straight into this VM's folder, so location alone would mark it for removal. What
  // protects it is the VM name in its manifest.
  const fs::path foreign = fs::path(sync->vmFolder()) / "Yabancı.app";
  other->writeBundle(foreign.string(), AppShim::Manifest(AppShim::Kind::app, "Başka VM", std::nullopt, std::nullopt,
                                                         "Yabancı", "x.exe", {}),
                     std::nullopt);
  // A manifest that cannot be parsed does not tell whose bundle it is, and a bundle whose owner is
  // unknown must not be deleted.
  writeText(fs::path(sync->vmFolder()) / "Bozuk.app/Contents/Resources/shim.json", "{not json");
  const std::string hesap = (fs::path(sync->vmFolder()) / "Hesap.app").string();
  ASSERT_TRUE(registry->applicationAt(hesap).has_value());

  // Paint and the opener are unchanged, so nothing is written, and only Hesap, which is this VM's
  // and no longer listed, is removed.
  EXPECT_EQ(sync->syncNow({entry("Paint", "mspaint.exe")}, true, {}), (AppShimSync::Counts{0, 1}));
  EXPECT_EQ(bundlesIn(sync->vmFolder()),
            (std::set<std::string>{"Windows'ta Aç.app", "Paint.app", "Yabancı.app", "Bozuk.app"}));
  // Removal also has to drop the registration, or the registry would go on naming a bundle that is
  // gone.
  EXPECT_FALSE(registry->applicationAt(hesap).has_value());
}

TEST_F(AppShimSyncTest, NamesDifferingInCaseGetTwoBundlesAndAnEmptyVMNameUsesTheFolderVM) {
  // A space and dots leave nothing usable as a folder name, so the fixed name "VM" takes its
  // place.
  auto sync = make(" ...");
  EXPECT_EQ(fs::path(sync->vmFolder()).filename(), "VM");
  // "paint" and "Paint" would collide on a file system that ignores case, so they need names that
  // differ in more than case. The entry named "..." adds no bundle, which leaves two applications
  // and the opener.
  sync->syncNow({entry("paint", "a.exe"), entry("Paint", "b.exe"), entry("...", "c.exe")}, true, {});
  auto names = bundlesIn(sync->vmFolder());
  EXPECT_EQ(names.size(), 3u);  // the opener and two distinct application bundles
  EXPECT_TRUE(names.count("Windows'ta Aç.app"));
  // Either spelling is accepted, because the test does not settle which of the two entries keeps
  // its plain name.
  EXPECT_TRUE(names.count("paint.app") || names.count("Paint.app"));
}

TEST_F(AppShimSyncTest, EmptyListStillKeepsTheOpener) {
  auto sync = make();
  // No application is listed, but the one bundle written is the opener, and it is the one that
  // carries the URL types.
  EXPECT_EQ(sync->syncNow({}, true, {davoz::URLShimType{"spotify", "Spotify"}}), (AppShimSync::Counts{1, 0}));
  auto opener = AppShimSync::readManifest((fs::path(sync->vmFolder()) / "Windows'ta Aç.app").string());
  // Both the manifest and its URL types are optional, so both are checked before the size is read.
  ASSERT_TRUE(opener && opener->urlTypes);
  EXPECT_EQ(opener->urlTypes->size(), 1u);
}

TEST_F(AppShimSyncTest, DisablingRemovesTheBundlesAndTheFolderWhenOnlyFinderLeftoversRemain) {
  runloop::TestLoop loop;
  auto sync = make();
  sync->syncNow({entry("Paint", "mspaint.exe")}, true, {});
  // A leftover of this kind must not keep the folder alive: with the bundles gone, the folder is
  // deleted together with it.
  writeText(fs::path(sync->vmFolder()) / ".DS_Store", "x");
  std::optional<AppShimSync::Counts> done;
  sync->sync({}, false, {}, [&](AppShimSync::Counts c) { done = c; });
  // The order matters: drain() waits for the queued work, and only then can the loop deliver the
  // completion to the callback.
  sync->drain();
  loop.runUntilIdle();
  // Paint and the opener are the two removed; disabling takes the opener away too, unlike an empty
  // list with shims enabled.
  EXPECT_EQ(done, (AppShimSync::Counts{0, 2}));
  EXPECT_FALSE(fs::exists(sync->vmFolder()));

  // Nothing left: no work, and the completion is never called.
  done.reset();
  sync->sync({}, false, {}, [&](AppShimSync::Counts c) { done = c; });
  sync->drain();
  loop.runUntilIdle();
  EXPECT_FALSE(done.has_value());
}

TEST_F(AppShimSyncTest, MissingLauncherWritesNothing) {
  runloop::TestLoop loop;
  // The file goes before make() resolves it. The helpers folder that make() names does not exist
  // either, so no launcher is found.
  fs::remove(launcher);
  auto sync = make();
  EXPECT_EQ(sync->launcher(), std::nullopt);
  bool called = false;
  // The whole asynchronous pass runs inside the capture, so the message is caught whichever of the
  // steps writes it.
  EXPECT_EQ(captured([&] {
              sync->sync({entry("Paint", "mspaint.exe")}, true, {}, [&](AppShimSync::Counts) { called = true; });
              sync->drain();
              loop.runUntilIdle();
            }),
            "[kısayollar] kelto-winapp bulunamadı (KELTO_WINAPP); kısayol yazılmadı\n");
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(sync->vmFolder()));
}

TEST_F(AppShimSyncTest, LegacyBundlesOfThisVMGoOnlyWithoutAShimsFolderSetting) {
  // Older bundles are recognised by a plain text file named "vm" that holds the VM's name, not by
  // a shim.json manifest.
  const fs::path legacy = fs::path(home.path()) / "Applications" / AppShim::legacyFolderName;
  writeText(legacy / "Paint.app/Contents/Resources/vm", "Oyun VM");
  writeText(legacy / "Başka.app/Contents/Resources/vm", "Başka VM");

  // With an explicit shims folder the old location is off limits: it is neither listed nor
  // cleaned, and the pass below leaves Paint.app in place.
  auto custom = make("Oyun VM", {{"HV_APP_SHIMS_DIR", home.path() + "/custom"}});
  EXPECT_FALSE(custom->touchLegacy());
  EXPECT_TRUE(custom->legacyBundles().empty());
  custom->syncNow({}, true, {});
  EXPECT_TRUE(fs::exists(legacy / "Paint.app"));
  // The VM's folder sits directly under the configured one, without the localised folder name that
  // the default location has in between.
  EXPECT_EQ(custom->vmFolder(), home.path() + "/custom/Oyun VM");

  auto sync = make();
  EXPECT_EQ(sync->legacyBundles(), std::vector<std::string>{(legacy / "Paint.app").string()});
  std::string err;
  AppShimSync::Counts counts;
  err = captured([&] { counts = sync->syncNow({}, true, {}); });
  // The removed count includes legacy bundles, while the log line keeps them apart: it says 0
  // removed and then 1 from the old folder. The one written is the opener.
  EXPECT_EQ(counts, (AppShimSync::Counts{1, 1}));
  EXPECT_EQ(err, "[kısayollar] " + sync->vmFolder() + ": 1 yazıldı, 0 silindi, 0 aynı, eski klasörden 1 silindi\n");
  EXPECT_FALSE(fs::exists(legacy / "Paint.app"));
  EXPECT_TRUE(fs::exists(legacy / "Başka.app"));
}

TEST_F(AppShimSyncTest, ManifestAtTheSizeLimitIsReadOneByteMoreIsNot) {
  const fs::path bundle = fs::path(home.path()) / "X.app";
  std::string json = AppShim::Manifest(AppShim::Kind::app, "Oyun VM", std::nullopt, std::nullopt, "X", "x.exe", {})
                         .toJSON()
                         .dump();
  // JSON permits trailing spaces, so padding brings the file to exactly the limit without changing
  // its meaning. The subtraction is unsigned and relies on the manifest being shorter than the
  // limit.
  json.append(AppShimSync::maxManifestBytes - json.size(), ' ');
  writeText(bundle / "Contents/Resources/shim.json", json);
  EXPECT_TRUE(AppShimSync::readManifest(bundle.string()).has_value());
  // The extra space still leaves valid JSON, so only the size can be the reason for the rejection.
  writeText(bundle / "Contents/Resources/shim.json", json + " ");
  EXPECT_FALSE(AppShimSync::readManifest(bundle.string()).has_value());
}

TEST_F(AppShimSyncTest, SmallIconIsNotCroppedButRenderedAtEverySizeWithItsMargin) {
  auto small = integration::decodeImage(pngBytes(48, 48, 0, 0, 255));
  ASSERT_NE(small, nullptr);
  // A null result here means that nothing was cut, not that the image is unusable: the same image
  // still gives a complete icon family below.
  EXPECT_EQ(AppShimSync::cropToContent(*small), nullptr);
  auto icns = AppShimSync::icnsData(*small);
  ASSERT_TRUE(icns.has_value());
  EXPECT_EQ(icnsTypes(*icns), kFiveSizes);
}

TEST_F(AppShimSyncTest, LargeIconIsCutToItsVisibleSquare) {
  // 128 × 128, transparent but for an opaque 40 × 40 block at (30, 50).
  std::vector<uint8_t> px(128 * 128 * 4, 0);
  for (int y = 50; y < 90; ++y)
    for (int x = 30; x < 70; ++x) {
      // Four bytes a pixel in rows of 128: the block's first pixel, at (30, 50), starts at byte
      // (50 * 128 + 30) * 4 = 25720.
      uint8_t* p = &px[size_t(y * 128 + x) * 4];
      // In BGRA order byte 0 is blue and byte 3 is alpha. Full alpha makes the block opaque, so
      // the premultiplied colour equals the plain one.
      p[0] = 255, p[3] = 255;
    }
  // The third argument is the row stride: 128 pixels of 4 bytes are 512.
  auto image = graphics::CGImage::create(128, 128, 512, graphics::PixelLayout::premultipliedBGRA, px);
  auto crop = AppShimSync::cropToContent(*image);
  ASSERT_NE(crop, nullptr);
  EXPECT_EQ(crop->width(), 40);
  EXPECT_EQ(crop->height(), 40);
  // Opaque pixels in both opposite corners show that the crop covers (30, 50) to (69, 89) exactly;
  // a shift by one pixel would bring a transparent edge into a corner.
  EXPECT_EQ(crop->pixel(0, 0)[3], 255);
  EXPECT_EQ(crop->pixel(39, 39)[3], 255);
}

TEST_F(AppShimSyncTest, LauncherAndControlApplicationLookups) {
  const fs::path helpers = fs::path(home.path()) / "Kelto.app/Contents/Helpers";
  writeText(helpers / "kelto-winapp", "#!/bin/sh\n", true);
  writeText(helpers / "pivla", "#!/bin/sh\n", true);
  writeText(fs::path(home.path()) / "Kelto.app/Contents/Info.plist", "");
  // Stands for the path of the running program; the lookups search for neighbours relative to it.
  const std::string exe = (helpers / "pivla").string();
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> launcher;
  };
  // The three outcomes in turn: a configured path that exists wins, a configured path that is
  // missing falls back to the file beside the program, and an explicit helpers folder replaces
  // that neighbour search, so an empty one finds nothing.
  const std::vector<Case> cases = {
      {{{"KELTO_WINAPP", launcher}}, launcher},
      {{{"KELTO_WINAPP", home.path() + "/missing"}}, (helpers / "kelto-winapp").string()},
      {{{"HV_HELPERS_DIR", home.path() + "/empty"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AppShimSync::resolveLauncher(settings(c.env), exe), c.launcher);

  writeText(fs::path(home.path()) / "Tavrin.app/Contents/MacOS/kelto-app", "#!/bin/sh\n", true);
  EXPECT_EQ(AppShimSync::resolveControlApp(settings({{"KELTO_CONTROL_APP", home.path() + "/Tavrin.app"}}), exe),
            std::optional<std::string>(home.path() + "/Tavrin.app"));
  // The configured application does not exist, so the search goes from the program up to the
  // bundle whose Contents/Helpers holds it.
  auto viaHelpers = AppShimSync::resolveControlApp(settings({{"KELTO_CONTROL_APP", home.path() + "/missing.app"}}), exe);
  EXPECT_EQ(viaHelpers, std::optional<std::string>((fs::path(home.path()) / "Kelto.app").string()));
  // Outside a bundle there is no .app to return, so the result is the kelto-app file next to the
  // program. An explicit helpers folder rules that neighbour out, as it does for the launcher.
  const fs::path bare = fs::path(home.path()) / "bare";
  writeText(bare / "kelto-app", "#!/bin/sh\n", true);
  writeText(bare / "pivla", "#!/bin/sh\n", true);
  EXPECT_EQ(AppShimSync::resolveControlApp(settings({}), (bare / "pivla").string()),
            std::optional<std::string>((bare / "kelto-app").string()));
  EXPECT_EQ(AppShimSync::resolveControlApp(settings({{"HV_HELPERS_DIR", home.path() + "/empty"}}), (bare / "pivla").string()),
            std::nullopt);
}

}  // namespace
}  // namespace pivla::integrationtest
