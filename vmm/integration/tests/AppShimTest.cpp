/*
 * Pins down the AppShim functions that turn values into values: hashes and identifiers, file
 * names, extension lists, settings, manifest JSON, property lists, the sync plan and the icon
 * crop. No bundle is written here. The type lookup, the list of existing bundles and the pixel
 * bytes are passed in by the tests. A Manifest is what ties several of them together: it is stored
 * as JSON, turned into a property list, and compared with the ones on disk to plan a sync.
 */
#include "vmm/integration/AppShim.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using M = AppShim::Manifest;

TEST(AppShim, FNVVariantAndIdentifiers) {
  EXPECT_EQ(AppShim::fnv(""), "14650fb0739d0383");
  EXPECT_EQ(AppShim::fnv("abc"), "e16801510db89efd");
  // This hash has 15 digits: leading zeros are not printed, so names built from a hash vary in
  // length.
  EXPECT_EQ(AppShim::fnv("daa"), "cbacc5126437817");
  // VM name and target are hashed together with a newline between them, so the same target in two
  // VMs gets two identifiers. The opener belongs to the VM as a whole and hashes its name alone.
  EXPECT_EQ(AppShim::bundleID("W", "T"), "com.kelto.winapp." + AppShim::fnv("W\nT"));
  EXPECT_EQ(AppShim::openerBundleID("W"), "com.kelto.winapp.open." + AppShim::fnv("W"));
  EXPECT_EQ(AppShim::aliveFileName("W"), "vm-" + AppShim::fnv("W") + ".pid");
}

TEST(AppShim, FileNames) {
  // The outer blanks and the leading dots go, then the slash and the colon become dashes, which
  // leaves My-App-1.
  EXPECT_EQ(AppShim::fileName("  ..My/App:1  "), "My-App-1");
  // A name made of dots alone leaves nothing. The empty result is passed on as it is here, while
  // vmFolderName puts "VM" in its place.
  EXPECT_EQ(AppShim::fileName("..."), "");
  // The literal is split after \x7F because a hex escape takes in all hex digits that follow, and
  // c is one.
  EXPECT_EQ(AppShim::fileName("a\tb\x7F" "c\x01"), "abc") << "control characters are dropped";
  std::string hundred(100, 'x');
  // The blank is the 80th character. The name is first cut to 80 and then trimmed again, so it
  // ends up 79 long; trimming only before the cut would leave a blank at the end.
  hundred[79] = ' ';
  EXPECT_EQ(AppShim::fileName(hundred), std::string(79, 'x'));
  EXPECT_EQ(AppShim::vmFolderName("///"), "---");
  EXPECT_EQ(AppShim::vmFolderName("..."), "VM");
}

// Names clash regardless of case, and the opener's own name is reserved from the start, so an app
// called "Windows'ta Aç" gets (2). "NOTEPAD" finds both the plain name and (2) taken and gets (3),
// and the later "notepad (2)" clashes with an assigned name and becomes "notepad (2) (2)". Results
// stay in input order, with an empty entry for an empty name.
TEST(AppShim, AssignNamesIsCaseInsensitiveAndReservesTheOpener) {
  auto names = AppShim::assignNames({"Notepad", "notepad", "", "Windows'ta Aç", "NOTEPAD", "notepad (2)"});
  const std::vector<std::optional<std::string>> expected = {"Notepad",           "notepad (2)",
                                                            std::nullopt,        "Windows'ta Aç (2)",
                                                            "NOTEPAD (3)",       "notepad (2) (2)"};
  EXPECT_EQ(names, expected);
}

TEST(AppShim, NormalizeExtensions) {
  // Blanks, a leading "*" and the dot are removed and letters lowered, so " .TXT" gives txt and
  // the later "txt" is a duplicate. The entries exe, tar.gz and "a b" are dropped, and the order
  // of first appearance is kept.
  EXPECT_EQ(AppShim::normalizeExtensions({" .TXT", "*.jpeg", "exe", "tar.gz", "txt", "c++", "a b"}),
            (std::vector<std::string>{"txt", "jpeg", "c++"}));
  // An extension may have 16 characters; a longer one is dropped, not shortened.
  EXPECT_TRUE(AppShim::normalizeExtensions({std::string(17, 'a')}).empty());
  EXPECT_EQ(AppShim::normalizeExtensions({std::string(16, 'a')}).size(), 1u);
  std::vector<std::string> many;
  // Of 200 entries the first 96 are kept, so the last one is e95.
  for (int i = 0; i < 200; ++i) many.push_back("e" + std::to_string(i));
  auto kept = AppShim::normalizeExtensions(many);
  ASSERT_EQ(kept.size(), 96u);
  EXPECT_EQ(kept.back(), "e95");
}

TEST(AppShim, FoldersAndSetting) {
  // A relative folder is ignored in favour of the default under the home directory; an absolute
  // one is taken as given.
  EXPECT_EQ(AppShim::rootDirectory(std::optional<std::string>("shims"), "/home/u"),
            "/home/u/Applications/kelto Windows Uygulamaları");
  EXPECT_EQ(AppShim::rootDirectory(std::optional<std::string>("/tmp/s"), "/home/u"), "/tmp/s");
  EXPECT_EQ(AppShim::requestDirectory("/home/u/"), "/home/u/Library/Application Support/kelto/launch");
  // Only the exact texts "1" and "0" count. Anything else, even with a blank in front, is no
  // setting at all and not false.
  EXPECT_EQ(AppShim::enabledSetting(std::optional<std::string>("1")), true);
  EXPECT_EQ(AppShim::enabledSetting(std::optional<std::string>("0")), false);
  EXPECT_EQ(AppShim::enabledSetting(std::optional<std::string>("true")), std::nullopt);
  EXPECT_EQ(AppShim::enabledSetting(std::optional<std::string>(" 1")), std::nullopt);
  EXPECT_EQ(AppShim::enabledSetting({}), std::nullopt);
}

TEST(AppShim, ManifestJSON) {
  M m(AppShim::Kind::opener, "W", std::nullopt, "/Apps/Tavrin.app", "Windows'ta Aç", "", {}, std::nullopt,
      std::vector<URLShimType>{});
  EXPECT_FALSE(m.urlTypes) << "an empty list is stored as absent";
  auto j = m.toJSON();
  EXPECT_FALSE(j.contains("urlTypes"));
  EXPECT_FALSE(j.contains("bundlePath"));
  EXPECT_EQ(M::fromJSON(j), m);
  // The constructor turns an empty list into an absent one, but decoding keeps it as a present,
  // empty list. The two manifests are therefore unequal although neither has a URL type.
  auto withEmpty = j;
  withEmpty["urlTypes"] = nlohmann::json::array();
  auto decoded = M::fromJSON(withEmpty);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->urlTypes && decoded->urlTypes->empty());
  EXPECT_NE(*decoded, m);
  // Each of these keys is required: taking out a single one must fail the decode.
  for (const char* key : {"version", "kind", "vm", "name", "target", "exts"}) {
    auto missing = j;
    missing.erase(key);
    EXPECT_FALSE(M::fromJSON(missing)) << key;
  }
  auto bad = j;
  bad["kind"] = "tool";
  EXPECT_FALSE(M::fromJSON(bad));
  bad = j;
  // An entry with nothing but a scheme is incomplete, and it fails the whole manifest instead of
  // being skipped.
  bad["urlTypes"] = nlohmann::json::array({{{"scheme", "x"}}});
  EXPECT_FALSE(M::fromJSON(bad));
}

TEST(AppShim, OpenerInfoPlist) {
  M m(AppShim::Kind::opener, "Win11", "/v.vm", std::nullopt, "Windows'ta Aç", "", {});
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto p = AppShim::infoPlist(m, false, none);
  // The count comes before the lookups below because indexing a missing key would add it and
  // change the size. A key added to the opener's property list has to be counted here.
  EXPECT_EQ(p.size(), 15u);
  EXPECT_EQ(p["CFBundleName"], "kelto-winapp");
  EXPECT_EQ(p["CFBundleIdentifier"], AppShim::openerBundleID("Win11"));
  EXPECT_EQ(p["CFBundleGetInfoString"], "Win11 — Windows");
  EXPECT_EQ(p["NSServices"][0]["NSMenuItem"]["default"], "Windows'ta Aç (Win11)");
  EXPECT_EQ(p["NSServices"][1]["NSMessage"], "sendToWindows");
  EXPECT_EQ(p["NSServices"][1].size(), 5u);
  EXPECT_EQ(AppShim::infoPlist(m, true, none)["CFBundleIconFile"], "AppIcon");
  m.urlTypes = std::vector<URLShimType>{{"zoommtg", "Zoom"}, {"steam", "Steam"}};
  auto withURLs = AppShim::infoPlist(m, false, none);
  EXPECT_EQ(withURLs["CFBundleURLTypes"].size(), 2u);
  EXPECT_EQ(withURLs["CFBundleURLTypes"][0]["CFBundleURLName"], "Zoom (Win11)");
}

TEST(AppShim, ApplicationInfoPlistDocumentTypes) {
  auto uti = [](const std::string& ext) -> std::optional<std::string> {
    if (ext == "txt") return "public.plain-text";
    if (ext == "jpg" || ext == "jpeg") return "public.jpeg";
    return "dyn.ah62d4rv4ge80";
  };
  std::string longName(70, 'N');
  M m(AppShim::Kind::app, "W", std::nullopt, std::nullopt, longName, "shell:AppsFolder\\X", {"txt", "jpg", "jpeg", "zzq"},
      std::nullopt, std::vector<URLShimType>{{"a", "b"}});
  auto p = AppShim::infoPlist(m, false, uti);
  // The short name is cut to 60 characters while the display name keeps all 70.
  EXPECT_EQ(p["CFBundleName"], std::string(60, 'N'));
  EXPECT_EQ(p["CFBundleDisplayName"], longName);
  EXPECT_EQ(p["CFBundleIdentifier"], AppShim::bundleID("W", "shell:AppsFolder\\X"));
  // Known types go into one entry with duplicates merged, so txt, jpg and jpeg give two types. An
  // extension with a "dyn." type goes into a second entry and is listed by its extension.
  ASSERT_EQ(p["CFBundleDocumentTypes"].size(), 2u);
  EXPECT_EQ(p["CFBundleDocumentTypes"][0]["LSItemContentTypes"],
            nlohmann::json::array({"public.plain-text", "public.jpeg"}));
  EXPECT_EQ(p["CFBundleDocumentTypes"][1]["CFBundleTypeName"], longName + " belgesi (diğer)");
  EXPECT_EQ(p["CFBundleDocumentTypes"][1]["CFBundleTypeExtensions"], nlohmann::json::array({"zzq"}));
  EXPECT_FALSE(p.contains("NSServices"));
  // The manifest does carry a URL type, but it is of the app kind, and in these tests only the
  // opener's property list declares them.
  EXPECT_FALSE(p.contains("CFBundleURLTypes"));
  m.exts.clear();
  EXPECT_FALSE(AppShim::infoPlist(m, false, uti).contains("CFBundleDocumentTypes"));
}

TEST(AppShim, SyncPlan) {
  M note(AppShim::Kind::app, "W", std::nullopt, std::nullopt, "Notepad", "shell:appsfolder\\n", {});
  M paint(AppShim::Kind::app, "W", std::nullopt, std::nullopt, "Paint", "shell:appsfolder\\p", {});
  M foreign = paint;
  foreign.vm = "Other";
  using E = AppShim::Existing;
  // The bundle on disk matches although its case differs, and the plan reports the wanted
  // spelling, "Notepad". The last field of an existing entry says whether its launcher is there.
  auto p = AppShim::plan({{"Notepad", note}}, {E{"notepad", note, true}}, "W");
  EXPECT_EQ(p.unchanged, std::vector<std::string>{"Notepad"});
  EXPECT_TRUE(p.write.empty());
  p = AppShim::plan({{"Notepad", note}}, {E{"notepad", note, false}}, "W");
  EXPECT_EQ(p.write.size(), 1u) << "launcher missing";
  M changed = note;
  changed.iconHash = "abc";
  p = AppShim::plan({{"Notepad", changed}}, {E{"Notepad", note, true}}, "W");
  EXPECT_EQ(p.write.size(), 1u);
  // An equal, empty plan means the bundle is neither written, removed nor counted as unchanged,
  // even though its name is wanted.
  p = AppShim::plan({{"Paint", paint}}, {E{"Paint", std::nullopt, true}}, "W");
  EXPECT_EQ(p, AppShim::SyncPlan{}) << "unreadable manifest: left alone";
  p = AppShim::plan({{"Paint", paint}}, {E{"Paint", foreign, true}}, "W");
  EXPECT_EQ(p, AppShim::SyncPlan{}) << "another VM's bundle: left alone";
  // Nothing is wanted, so this VM's own bundles go, including c, whose launcher is missing. The
  // foreign one and the one without a readable manifest stay. The result is sorted and not in the
  // input order b, A, c.
  p = AppShim::plan({}, {E{"b", note, true}, E{"A", note, true}, E{"c", paint, false}, E{"d", foreign, true},
                         E{"e", std::nullopt, true}},
                    "W");
  EXPECT_EQ(p.remove, (std::vector<std::string>{"A", "b", "c"}));
}

TEST(AppShim, ContentCrop) {
  std::vector<uint8_t> a(256 * 256, 0);
  // Fills columns 100 to 139 and rows 110 to 129, a box 40 wide and 20 high. The crop starts at
  // its top left corner and is a square with the longer side, 40.
  for (int y = 110; y <= 129; ++y)
    for (int x = 100; x <= 139; ++x) a[y * 256 + x] = 255;
  EXPECT_EQ(AppShim::contentCrop(a, 256, 256, 8), (AppShim::Crop{100, 110, 40}));
  // A pixel counts only when it is above the threshold, so with 255 not even the full pixels are
  // left.
  EXPECT_EQ(AppShim::contentCrop(a, 256, 256, 255), std::nullopt);
  std::vector<uint8_t> wide(100 * 100, 0);
  // Here 51 of 100 columns are filled, just over half, and no crop is offered.
  for (int x = 0; x < 51; ++x) wide[50 * 100 + x] = 200;
  EXPECT_EQ(AppShim::contentCrop(wide, 100, 100, 8), std::nullopt);
  EXPECT_EQ(AppShim::contentCrop(a, 0, 256, 8), std::nullopt);
  // Ten bytes cannot hold 4 by 4 pixels; the size is checked so that nothing is read past the end.
  EXPECT_EQ(AppShim::contentCrop(std::vector<uint8_t>(10), 4, 4, 8), std::nullopt);
}

}  // namespace
}  // namespace davoz
