/*
 * Builds a throwaway VM library on disk for the demonstration scenes. makeDemoStoreIfRequested
 * passes the requested scene through demoStoreScene, starts from an emptied folder and creates the
 * fixture bundles through the store, drawing previews on the way. A snapmgr scene also gets a
 * snapshot history from addDemoSnapshots, and a wizard scene fills the process-wide list behind
 * demoISOList. A bundle or snapshot that throws is skipped, so the scene still opens with what
 * could be made.
 */
#include "tavrin/DemoLibrary.h"

#include <filesystem>
#include <fstream>

#include "core/creation/NewVMRequest.h"
#include "core/library/VMSnapshot.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "platform/text/Text.h"

namespace tavrin {

namespace fs = std::filesystem;
using graphics::CGColor;

namespace {
// The system colours of the fixtures' previews.
const CGColor kBlue = CGColor::rgb(0.0, 0.478, 1.0), kIndigo = CGColor::rgb(0.345, 0.337, 0.839),
              kOrange = CGColor::rgb(1.0, 0.584, 0.0), kPurple = CGColor::rgb(0.686, 0.322, 0.871),
              kPink = CGColor::rgb(1.0, 0.176, 0.333), kRed = CGColor::rgb(1.0, 0.231, 0.188),
              kTeal = CGColor::rgb(0.188, 0.690, 0.780), kGreen = CGColor::rgb(0.204, 0.780, 0.349);

// The fixed POSIX locale keeps the user's regional settings out of the parsing. Text that does not
// parse gives the current time, so the snapshot is still taken.
kelto::VMBundle::Time demoDate(const std::string& text) {
  auto t = text::parseDate(text, "yyyy-MM-dd HH:mm", "en_US_POSIX");
  return t ? *t : std::chrono::system_clock::now();
}
}  // namespace

// Returns a reference to one static value, so an assignment here is seen by later callers. It
// stays nullopt until a wizard scene fills it, which differs from a filled but empty list.
std::optional<std::vector<std::string>>& demoISOList() {
  static std::optional<std::vector<std::string>> list;
  return list;
}

std::optional<std::string> demoStoreScene(const std::optional<std::string>& demo) {
  if (!demo) return std::nullopt;
  // rfind with position 0 is a starts-with test. The whole string is returned, so "cc-empty"
  // matches "cc" and keeps the ending that makeDemoStoreIfRequested compares later.
  for (const char* prefix : {"cc", "wizard", "snapmgr", "prefs", "sendkeys"})
    if (demo->rfind(prefix, 0) == 0) return demo;
  return std::nullopt;
}

bool drawDemoPreview(const std::string& path, const std::string& label, CGColor start, CGColor end) {
  auto cg = graphics::CGBitmapContext::create(1280, 800, graphics::PixelLayout::premultipliedBGRA);
  if (!cg) return false;
  if (auto gradient = graphics::CGGradient::create({start, end})) {
    // −60 degrees across the whole picture.
    const double a = -60 * M_PI / 180, r = 760;
    // The ends lie 760 units either side of the centre: cos is 0.5 and sin about -0.866, so the
    // line runs from about (260, 1058) to (1020, -258), past the picture's height at both ends.
    cg->drawLinearGradient(*gradient, CGPoint{640 - r * std::cos(a), 400 - r * std::sin(a)},
                           CGPoint{640 + r * std::cos(a), 400 + r * std::sin(a)}, {true, true});
  }
  graphics::CGPath window;
  window.addRoundedRect(CGRect(260, 220, 760, 440), 16, 16);
  cg->setFillColor(CGColor::white(1, 0.85));
  cg->beginPath();
  cg->addPath(window);
  cg->fillPath();
  cg->setFillColor(CGColor::black(0.12));
  // This strip fills y 620 to 660, the last 40 units of the window, which spans 220 to 660.
  cg->fillRect(CGRect(260, 620, 760, 40));
  cg->setFillColor(CGColor::white(1, 0.6));
  cg->fillRect(CGRect(0, 0, 1280, 56));
  auto font = graphics::NSFont::systemFont(56, graphics::NSFont::Weight::semibold);
  auto size = graphics::textSize(label, font);
  // Half the measured width is taken off the centre, so a label 200 wide starts at x 540.
  cg->drawText(label, CGPoint{640 - size.width / 2, 400}, font, CGColor::white(0.2));
  auto png = graphics::CGImageDestination::createWithURL(path, graphics::kUTTypePNG);
  if (!png) return false;
  png->addImage(cg->makeImage());
  return png->finalize();
}

namespace {
// Settles the bundle's preview file first and takes the snapshot afterwards. Without colours the
// file is removed, so the picture of the step before is not still in the bundle.
std::optional<kelto::VMSnapshot> takeDemoSnapshot(const std::string& date, const std::optional<std::string>& name,
                                                  const std::string& notes, bool automatic,
                                                  std::optional<std::pair<CGColor, CGColor>> colors,
                                                  const std::string& label, const kelto::VMBundle& bundle) {
  if (colors) {
    drawDemoPreview(bundle.previewURL(), label, colors->first, colors->second);
  } else {
    // The error_code overload does not throw when the file cannot be removed.
    std::error_code ec;
    fs::remove(bundle.previewURL(), ec);
  }
  try {
    return bundle.takeSnapshot(demoDate(date), automatic ? kelto::VMSnapshot::autoSuffix : "", name, notes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
}  // namespace

// The order matters: the calls share one bundle and one preview file, and the dates rise from the
// first snapshot to the last.
void addDemoSnapshots(const kelto::VMBundle& bundle) {
  auto clean = takeDemoSnapshot("2026-10-01 09:00", "Temiz kurulum",
                                "Windows 11 24H2 kuruldu; Tavrin sürücüleri ve misafir ajanı yüklü. Güncellemeler kapalı.",
                                false, std::pair{kBlue, kIndigo}, "Temiz kurulum", bundle);
  takeDemoSnapshot("2026-10-05 21:00", std::nullopt, "", true, std::nullopt, "", bundle);
  takeDemoSnapshot("2026-10-08 14:30", "Office kuruldu", "Microsoft 365 ve Teams. Etkinleştirme yapılmadı.", false,
                   std::pair{kOrange, kRed}, "Office", bundle);
  // The two later snapshots follow a return to the first one instead of continuing from the Office
  // state. If the first failed there is nothing to return to, and a failed revert does not stop
  // the rest.
  if (clean) {
    try {
      bundle.revert(*clean);
    } catch (const std::exception&) {
    }
  }
  takeDemoSnapshot("2026-10-12 10:15", "Geliştirici araçları",
                   "Visual Studio 2026, Git ve WSL 2 (Ubuntu). Derleme önbelleği temizlendi.", false,
                   std::pair{kTeal, kGreen}, "Geliştirici araçları", bundle);
  takeDemoSnapshot("2026-10-20 03:00", std::nullopt, "", true, std::pair{kPurple, kBlue}, "Gece yedeği", bundle);
  // The last snapshot left its own picture in the bundle, so the one from the fixture table is
  // drawn again.
  drawDemoPreview(bundle.previewURL(), "Windows 11", kBlue, kIndigo);
}

std::optional<kelto::VMStore> makeDemoStoreIfRequested(const std::optional<std::string>& demo,
                                                       const std::string& temporaryFolder, int pid) {
  auto scene = demoStoreScene(demo);
  if (!scene) return std::nullopt;
  // The pid gives processes running at the same time separate folders. A folder left under the
  // same number is cleared next.
  const std::string root = (fs::path(temporaryFolder) / ("kelto-cc-demo-" + std::to_string(pid))).string();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  kelto::VMStore store(root, nullptr, kelto::VMStore::systemTrash());
  // Leaves before the fixtures are made: the caller gets a store on an empty folder, not nullopt.
  if (*scene == "cc-empty") return store;
  struct Fixture {
    const char* name;
    int64_t cpus, memoryMB;
    const char* iso;
    std::optional<std::pair<CGColor, CGColor>> preview;
  };
  const Fixture fixtures[] = {
      {"Windows 11", 4, 8192, "Win11_24H2_Turkish_Arm64.iso", std::pair{kBlue, kIndigo}},
      {"Ubuntu 24.04", 2, 4096, "ubuntu-24.04-desktop-arm64.iso", std::pair{kOrange, kPurple}},
      {"Windows 10 Test", 2, 4096, "Win10_22H2_arm64.iso", std::nullopt},
      {"Fedora Workstation", 2, 4096, "Fedora-Workstation-41-aarch64.iso", std::pair{kPurple, kPink}},
  };
  for (const auto& f : fixtures) {
    kelto::VMConfig config(f.name, f.cpus, f.memoryMB, "disk.raw", "vars.fd", {f.iso}, kelto::VMNetworkMode::none, {});
    try {
      auto bundle = store.create(config, 1);
      if (f.preview) drawDemoPreview(bundle.previewURL(), f.name, f.preview->first, f.preview->second);
      // The snapshots need the finished bundle, and they end by redrawing its preview.
      if (std::string(f.name) == "Windows 11" && scene->rfind("snapmgr", 0) == 0) addDemoSnapshots(bundle);
    } catch (const std::exception&) {
    }
  }
  if (scene->rfind("wizard", 0) == 0) {
    const std::string downloads = (fs::path(root) / "Downloads").string();
    fs::create_directories(downloads, ec);
    // The files are empty. Each temporary stream closes at the end of its statement, so both names
    // exist before detectISOs is given the folder.
    for (const char* iso : {"Win11_24H2_Turkish_Arm64.iso", "Win11_25H2_English_Arm64.iso"})
      std::ofstream(fs::path(downloads) / iso).flush();
    demoISOList() = kelto::detectISOs(downloads);
  }
  return store;
}

}  // namespace tavrin
