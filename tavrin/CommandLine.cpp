/*
 * Answers the switches that need no window, writes the icon set, and holds two small helpers for
 * the launch. The switch handler returns an exit status when it has done the work, or none when
 * the launch should go on. Icon export reports its failures by exception, and the handler turns
 * them into a message and a status.
 */
#include "tavrin/CommandLine.h"

#include <filesystem>
#include <system_error>

#include "VMBrand/AppIcon.h"
#include "core/library/KeltoCoreError.h"
#include "networking/NetdClient.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "vmm/runner/identity/ProductIdentity.h"

namespace tavrin {

namespace fs = std::filesystem;

std::string usageText() {
  return "kelto-app — DAVoz sanal makineleri için Kontrol Merkezi\n"
         "Kullanım:\n"
         "  kelto-app                       Kontrol Merkezi'ni açar\n"
         "  kelto-app --print-resources     paket içi parçaların çözülen yollarını yazar\n"
         "  kelto-app --export-icon <dir>   uygulama simgesini <dir> içine .iconset PNG'leri olarak yazar (iconutil için)\n"
         "  kelto-app --help                bu metin\n"
         "Ortam: KELTO_PIVLA, KELTO_FIRMWARE, KELTO_SETUP_ISO, KELTO_TOOLS_ISO (paket içinde bulunamazsa kullanılır);\n"
         "  KELTO_STORE_ROOT=<dizin> ~/kelto-vms yerine başka bir VM kitaplığı (geliştirme/doğrulama)\n";
}

// The status is 0 for success, 1 for a failed export and 2 for a missing folder argument. An
// unknown first argument is no error: it gives none, like no argument at all.
std::optional<int> handleCommandLine(const std::vector<std::string>& arguments, const kelto::ResourceLocator& resources,
                                     std::ostream& out, std::ostream& err) {
  if (arguments.size() < 2) return std::nullopt;
  const std::string& first = arguments[1];
  if (first == "--help" || first == "-h") {
    out << usageText();
    return 0;
  }
  if (first == "--print-resources") {
    out << resources.summary() << "\n";
    out << "ağ yardımcısı: " << (vmnetd::NetdClient::isInstalled(vmnetd::NetdProtocol::socketPath) ? "kurulu" : "kurulu değil")
        << "\n";
    return 0;
  }
  if (first == "--export-icon") {
    if (arguments.size() < 3) {
      err << "--export-icon <dizin>\n";
      return 2;
    }
    // std::system_error is caught first because it also derives from std::exception. File-system
    // errors arrive there too, and only the text of their code is printed.
    try {
      exportIconSet(fs::absolute(arguments[2]).string());
    } catch (const std::system_error& e) {
      err << "simge yazılamadı: " << e.code().message() << "\n";
      return 1;
    } catch (const std::exception& e) {
      err << "simge yazılamadı: " << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  return std::nullopt;
}

std::string iconFileName(int baseSize, int scale) {
  std::string n = std::to_string(baseSize);
  return "icon_" + n + "x" + n + (scale == 1 ? ".png" : "@2x.png");
}

void exportIconSet(const std::string& folder) {
  fs::create_directories(folder);  // throws the file-system error
  // The icon is drawn once at the largest size needed, 512 × 2, and each file is scaled from that
  // picture.
  auto master = vmbrand::AppIcon::render(1024);
  if (!master) throw kelto::KeltoCoreError("bitmap oluşturulamadı (1024 px)");
  for (int n : {16, 32, 128, 256, 512}) {
    for (int scale : {1, 2}) {
      int p = n * scale;
      auto bitmap = graphics::CGBitmapContext::create(p, p, graphics::PixelLayout::premultipliedBGRA);
      if (!bitmap) throw kelto::KeltoCoreError("bitmap oluşturulamadı (" + std::to_string(p) + " px)");
      bitmap->saveGState();
      bitmap->setInterpolationQuality(graphics::CGInterpolationQuality::high);
      // Copy mode puts the picture's pixels, transparency included, in place of the bitmap's
      // instead of blending over them.
      bitmap->setBlendMode(graphics::CGBlendMode::copy);
      bitmap->drawImage(*master, CGRect(0, 0, p, p));
      bitmap->restoreGState();
      auto png = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
      png->addImage(bitmap->makeImage());
      if (!png->finalize()) throw kelto::KeltoCoreError("PNG kodlanamadı");
      const std::string path = (fs::path(folder) / iconFileName(n, scale)).string();
      // The old file is removed so that a new one is created; the error code keeps a missing file
      // from throwing. If the old one cannot be removed, fopen decides whether the export goes on.
      std::error_code ec;
      fs::remove(path, ec);
      FILE* f = std::fopen(path.c_str(), "wb");
      if (!f) throw std::system_error(errno, std::generic_category(), path);
      const auto& data = png->data();
      bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
      // errno is kept before fclose can change it. The file is closed even after a short write,
      // and a failing close counts as a failed write because buffered bytes may reach the disk
      // only then.
      int saved = errno;
      ok = (std::fclose(f) == 0) && ok;
      if (!ok) throw std::system_error(saved ? saved : EIO, std::generic_category(), path);
    }
  }
}

// "config:disk" gives "disk", the text from position 7 on. "config" and "config:" both give
// "genel", and "configure" gives none because the colon is missing.
std::optional<std::string> configDemoPage(const std::optional<std::string>& demo) {
  if (!demo) return std::nullopt;
  if (*demo == "config") return std::string("genel");
  if (demo->rfind("config:", 0) == 0) {
    std::string page = demo->substr(7);
    return page.empty() ? std::string("genel") : page;
  }
  return std::nullopt;
}

std::optional<std::string> migrateLegacyDefaults(const std::optional<std::string>& bundleIdentifier) {
  // Nothing is copied unless the process runs under the product's own bundle identifier, so a bare
  // executable without one leaves the defaults as they are.
  if (!bundleIdentifier || *bundleIdentifier != davoz::ProductIdentity::bundleID) return std::nullopt;
  auto standard = UserDefaults::standard();
  auto legacy = standard->persistentDomainForName(davoz::ProductIdentity::legacyBundleID);
  auto copied = davoz::LegacyDefaultsMigration::run(*standard, davoz::ProductIdentity::bundleID, legacy);
  if (!copied) return std::nullopt;
  return "Tavrin: kelto tercihleri taşındı (" + std::to_string(*copied) + " anahtar)";
}

}  // namespace tavrin
