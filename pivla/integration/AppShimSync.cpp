#include "pivla/integration/AppShimSync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/Environment.h"
#include "base/Log.h"
#include "base/AtomicFile.h"
#include "base/PathRules.h"
#include "networking/VMHelperLayout.h"
#include "pivla/integration/Images.h"
#include "pivla/integration/IntegrationSupport.h"
#include "pivla/log/RunnerLog.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "platform/workspace/PropertyListXML.h"
#include "vmm/agent/Clipboard.h"
#include "vmm/integration/OwnedFiles.h"

namespace fs = std::filesystem;

namespace pivla {
namespace {

std::string resolvedExecutable(const std::string& executable) {
  std::error_code ec;
  auto real = fs::canonical(executable.empty() ? "/proc/self/exe" : executable, ec);
  return ec ? executable : real.string();
}

// Only ".DS_Store" entries (or nothing) left in a folder that can be listed.
bool onlyFinderLeftovers(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename() != ".DS_Store") return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<AppShimSync> AppShimSync::make(std::string vm, std::optional<std::string> bundlePath,
                                               const IntegrationSettings& settings, Options options) {
  return std::shared_ptr<AppShimSync>(new AppShimSync(std::move(vm), std::move(bundlePath), settings, std::move(options)));
}

AppShimSync::AppShimSync(std::string vm, std::optional<std::string> bundlePath, const IntegrationSettings& settings,
                         Options options)
    : vm_(std::move(vm)), bundlePath_(std::move(bundlePath)), options_(std::move(options)) {
  home_ = options_.home;
  if (home_.empty()) home_ = base::paths::homeFolder();
  root_ = settings.appShimRoot;
  if (root_.empty()) root_ = davoz::AppShim::rootDirectory({}, home_);
  launcher_ = resolveLauncher(settings, options_.executable);
  controlApp_ = resolveControlApp(settings, options_.executable);
  touchLegacy_ = !settings.appShimRootGiven;
  registry_ = options_.registry ? options_.registry : workspace::ApplicationRegistry::shared();
  q_ = runloop::DispatchQueue::makeSerial("pivla.appshims", base::QoS::utility);
}

std::optional<std::string> AppShimSync::resolveLauncher(const IntegrationSettings& settings,
                                                        const std::string& executable) {
  if (const auto& v = settings.launcher; v && isExecutableFile(*v)) return *v;
  auto helpers = settings.helpersFolder(resolvedExecutable(executable));
  auto candidate = (helpers / davoz::AppShim::executableName).string();
  if (isExecutableFile(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> AppShimSync::resolveControlApp(const IntegrationSettings& settings,
                                                          const std::string& executable) {
  if (const auto& v = settings.controlApp) {
    std::error_code ec;
    if (fs::exists(*v, ec)) return *v;
  }
  auto helpers = settings.helpersFolder(resolvedExecutable(executable));
  if (auto app = vmnetd::VMHelperLayout::controlApp(helpers)) return app->string();
  auto candidate = (helpers / "kelto-app").string();
  if (isExecutableFile(candidate)) return candidate;
  return std::nullopt;
}

std::string AppShimSync::vmFolder() const {
  return (fs::path(root_) / davoz::AppShim::vmFolderName(vm_)).string();
}

std::string AppShimSync::legacyFolder() const {
  return (fs::path(home_) / "Applications" / davoz::AppShim::legacyFolderName).string();
}

void AppShimSync::sync(std::vector<Entry> entries, bool enabled, std::vector<davoz::URLShimType> urlTypes,
                       std::function<void(Counts)> completion) {
  if (enabled && !launcher_) {
    base::logInfo(base::LogTag::appShims, "kelto-winapp bulunamadı (KELTO_WINAPP); kısayol yazılmadı");
    return;
  }
  if (!enabled) {
    std::error_code ec;
    if (!fs::exists(vmFolder(), ec) && legacyBundles().empty()) return;
  }
  auto self = shared_from_this();
  q_->async([self, entries = std::move(entries), enabled, urlTypes = std::move(urlTypes),
             completion = std::move(completion)] {
    Counts counts = self->syncNow(entries, enabled, urlTypes);
    if (completion) runloop::DispatchQueue::main()->async([completion, counts] { completion(counts); });
  });
}

void AppShimSync::drain() { q_->sync([] {}); }

AppShimSync::Counts AppShimSync::syncNow(const std::vector<Entry>& entries, bool enabled,
                                         const std::vector<davoz::URLShimType>& urlTypes) {
  using davoz::AppShim;
  const std::string folder = vmFolder();
  std::vector<std::pair<std::string, AppShim::Manifest>> desired;
  std::map<std::string, std::vector<uint8_t>> icons;
  if (enabled) {
    desired.emplace_back(AppShim::fileName(AppShim::openerName),
                         AppShim::Manifest(AppShim::Kind::opener, vm_, bundlePath_, controlApp_, AppShim::openerName,
                                           "", {}, std::nullopt, urlTypes));
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.app.name);
    auto assigned = AppShim::assignNames(names);
    for (size_t i = 0; i < entries.size() && i < assigned.size(); ++i) {
      if (!assigned[i]) continue;
      const auto& e = entries[i];
      std::optional<std::string> hash;
      if (e.icon) hash = AppShim::fnv(davoz::Base64::encode(*e.icon));
      desired.emplace_back(*assigned[i],
                           AppShim::Manifest(AppShim::Kind::app, vm_, bundlePath_, controlApp_, *assigned[i],
                                             e.app.target, AppShim::normalizeExtensions(e.app.exts.value_or(
                                                               std::vector<std::string>{})),
                                             hash, std::nullopt));
      if (e.icon) icons[*assigned[i]] = *e.icon;
    }
    try {
      fs::create_directories(folder);
    } catch (const fs::filesystem_error& e) {
      base::logInfo(base::LogTag::appShims, std::string("klasör oluşturulamadı: ") + e.code().message());
      return {0, 0};
    }
  }

  std::vector<AppShim::Existing> existing;
  for (const auto& name : davoz::ownedfiles::list(folder))
    if (fs::path(name).extension() == ".app") existing.push_back(inspectBundle((fs::path(folder) / name).string()));

  auto plan = AppShim::plan(desired, existing, vm_);
  int64_t written = 0;
  bool openerWritten = false;
  for (const auto& [name, manifest] : plan.write) {
    const std::string bundle = (fs::path(folder) / (name + ".app")).string();
    auto icon = icons.find(name);
    try {
      writeBundle(bundle, manifest, icon == icons.end() ? std::nullopt : std::optional(icon->second));
    } catch (const std::system_error& e) {
      base::logInfo(base::LogTag::appShims, name + ": " + e.code().message());
      continue;
    }
    ++written;
    if (manifest.kind == AppShim::Kind::opener) openerWritten = true;
    registry_->registerURL(bundle, true);
  }
  for (const auto& name : plan.remove) {
    const std::string bundle = (fs::path(folder) / (name + ".app")).string();
    registry_->registerURL(bundle, false);
    std::error_code ec;
    fs::remove_all(bundle, ec);
  }
  const int64_t legacy = removeLegacyBundles();
  if (!enabled && onlyFinderLeftovers(folder)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  // The registry is read afresh by every lookup: there is no services cache to refresh.
  (void)openerWritten;
  const int64_t removed = int64_t(plan.remove.size());
  if (written > 0 || removed > 0 || legacy > 0) {
    std::string line = folder + ": " + std::to_string(written) + " yazıldı, " +
                       std::to_string(removed) + " silindi, " + std::to_string(plan.unchanged.size()) + " aynı";
    if (legacy > 0) line += ", eski klasörden " + std::to_string(legacy) + " silindi";
    base::logInfo(base::LogTag::appShims, line);
  }
  return {written, removed + legacy};
}

void AppShimSync::writeBundle(const std::string& bundle, const davoz::AppShim::Manifest& manifest,
                              const std::optional<std::vector<uint8_t>>& icon) {
  using davoz::AppShim;
  if (!launcher_) throw fs::filesystem_error("kelto-winapp", std::make_error_code(std::errc::no_such_file_or_directory));
  const fs::path b(bundle);
  const fs::path macos = b / "Contents" / "MacOS";
  const fs::path resources = b / "Contents" / "Resources";
  fs::create_directories(macos);
  fs::create_directories(resources);

  const fs::path exe = macos / AppShim::executableName;
  std::error_code ignored;
  fs::remove(exe, ignored);
  // A plain copy of data and permission bits; the file system shares blocks where it can.
  fs::copy_file(*launcher_, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::status(*launcher_).permissions(), fs::perm_options::replace);

  const fs::path iconFile = resources / (AppShim::iconFileName + ".icns");
  std::optional<std::vector<uint8_t>> icns;
  if (icon)
    if (auto image = integration::decodeImage(*icon)) icns = icnsData(*image);
  bool hasIcon = false;
  if (icns) {
    base::writeFileAtomically(iconFile.string(), *icns);
    hasIcon = true;
  } else {
    fs::remove(iconFile, ignored);
  }
  if (manifest.kind == AppShim::Kind::opener && !hasIcon) {
    if (auto own = openerIcon()) {
      base::writeFileAtomically(iconFile.string(), *own);
      hasIcon = true;
    }
  }
  auto plist = AppShim::infoPlist(manifest, hasIcon, [this](const std::string& ext) { return contentTypeIdentifier(ext); });
  base::writeFileAtomically((b / "Contents" / "Info.plist").string(), workspace::propertyListXML(plist));
  base::writeFileAtomically((b / "Contents" / "PkgInfo").string(), std::string_view("APPL????"));
  auto json = manifest.toJSON();  // nlohmann's objects keep their keys sorted
  base::writeFileAtomically((resources / AppShim::manifestName).string(), json.dump(2));
  fs::last_write_time(b, fs::file_time_type::clock::now(), ignored);
}

davoz::AppShim::Existing AppShimSync::inspectBundle(const std::string& bundle) const {
  davoz::AppShim::Existing e;
  e.fileName = fs::path(bundle).stem().string();
  e.manifest = readManifest(bundle);
  e.hasExecutable = isExecutableFile((fs::path(bundle) / "Contents" / "MacOS" / davoz::AppShim::executableName).string());
  return e;
}

std::optional<davoz::AppShim::Manifest> AppShimSync::readManifest(const std::string& bundle) {
  auto text = davoz::ownedfiles::read(
      (fs::path(bundle) / "Contents" / "Resources" / davoz::AppShim::manifestName).string(), maxManifestBytes);
  if (!text) return std::nullopt;
  return davoz::AppShim::Manifest::decode(*text);
}

std::vector<std::string> AppShimSync::legacyBundles() const {
  std::vector<std::string> out;
  if (!touchLegacy_) return out;
  const std::string folder = legacyFolder();
  for (const auto& name : davoz::ownedfiles::list(folder)) {
    if (fs::path(name).extension() != ".app") continue;
    const std::string bundle = (fs::path(folder) / name).string();
    auto owner = davoz::ownedfiles::read((fs::path(bundle) / "Contents" / "Resources" / "vm").string(), 4096);
    if (owner && *owner == vm_) out.push_back(bundle);
  }
  return out;
}

int64_t AppShimSync::removeLegacyBundles() {
  auto bundles = legacyBundles();
  for (const auto& b : bundles) {
    std::error_code ec;
    fs::remove_all(b, ec);
  }
  if (!bundles.empty() && onlyFinderLeftovers(legacyFolder())) {
    std::error_code ec;
    fs::remove_all(legacyFolder(), ec);
  }
  return int64_t(bundles.size());
}

std::optional<std::string> AppShimSync::contentTypeIdentifier(const std::string& ext) const {
  return registry_->contentTypeForExtension(ext);
}

std::optional<std::vector<uint8_t>> AppShimSync::openerIcon() {
  if (!options_.appIcon) return std::nullopt;
  std::shared_ptr<const graphics::CGImage> image;
  auto main = runloop::DispatchQueue::main();
  if (main->isCurrent())
    image = options_.appIcon();
  else
    main->sync([&] { image = options_.appIcon(); });
  return image ? icnsData(*image) : std::nullopt;
}

std::shared_ptr<const graphics::CGImage> AppShimSync::cropToContent(const graphics::CGImage& image) {
  const int w = image.width(), h = image.height();
  if (w < 64 || h < 64) return nullptr;
  std::vector<uint8_t> alpha(size_t(w) * size_t(h));
  const bool opaque = image.layout() == graphics::PixelLayout::bgrx;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) alpha[size_t(y) * w + x] = opaque ? 255 : image.pixel(x, y)[3];
  auto crop = davoz::AppShim::contentCrop(alpha, w, h, 8);
  if (!crop) return nullptr;
  const int cw = std::min(w - crop->x, crop->size), ch = std::min(h - crop->y, crop->size);
  if (cw <= 0 || ch <= 0) return nullptr;
  auto pixels = image.pixels();
  std::vector<uint8_t> out(size_t(cw) * ch * 4);
  for (int y = 0; y < ch; ++y) {
    const size_t from = size_t(crop->y + y) * image.bytesPerRow() + size_t(crop->x) * 4;
    std::copy_n(pixels.begin() + ptrdiff_t(from), size_t(cw) * 4, out.begin() + ptrdiff_t(size_t(y) * cw * 4));
  }
  return graphics::CGImage::create(cw, ch, cw * 4, image.layout(), out);
}

std::optional<std::vector<uint8_t>> AppShimSync::icnsData(const graphics::CGImage& image) {
  auto cropped = cropToContent(image);
  const graphics::CGImage& source = cropped ? *cropped : image;
  std::vector<davoz::AppShim::SizedPNG> pngs;
  for (int side : iconSides) {
    auto bitmap = graphics::CGBitmapContext::create(side, side, graphics::PixelLayout::premultipliedBGRA);
    if (!bitmap) continue;
    bitmap->setInterpolationQuality(graphics::CGInterpolationQuality::high);
    bitmap->drawImage(source, CGRect(0.1 * side, 0.1 * side, 0.8 * side, 0.8 * side));
    auto drawn = bitmap->makeImage();
    auto png = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
    if (!drawn || !png) continue;
    png->addImage(drawn);
    if (!png->finalize()) continue;
    pngs.push_back({side, png->data()});
  }
  if (pngs.empty()) return std::nullopt;
  auto icns = davoz::AppShim::icns(pngs);
  if (icns.empty()) return std::nullopt;
  return icns;
}

}  // namespace pivla
