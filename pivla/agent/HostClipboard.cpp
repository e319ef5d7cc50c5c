#include "pivla/agent/HostClipboard.h"

#include <filesystem>

#include "platform/graphics/ImageIO.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"
#include "platform/ui/Pasteboard.h"

namespace pivla {

namespace {

class UIPasteboard final : public HostPasteboard {
 public:
  int64_t changeCount() override {
    return onMain<int64_t>([] { return ui::NSPasteboard::general().changeCount(); });
  }
  std::optional<std::string> string() override {
    return onMain<std::optional<std::string>>([] { return ui::NSPasteboard::general().stringForType(); });
  }
  std::optional<std::vector<uint8_t>> data(const std::string& type) override {
    return onMain<std::optional<std::vector<uint8_t>>>(
        [&] { return ui::NSPasteboard::general().dataForType(type); });
  }
  std::vector<std::string> fileURLs() override {
    return onMain<std::vector<std::string>>([] { return ui::NSPasteboard::general().readFileURLs(); });
  }
  void clearContents() override {
    onMain<int64_t>([] { return ui::NSPasteboard::general().clearContents(); });
  }
  void setString(const std::string& text) override {
    onMain<bool>([&] { return ui::NSPasteboard::general().setString(text); });
  }
  void setData(const std::vector<uint8_t>& bytes, const std::string& type) override {
    onMain<bool>([&] { return ui::NSPasteboard::general().setData(bytes, type); });
  }
  void writeFileURLs(const std::vector<std::string>& paths) override {
    onMain<bool>([&] { return ui::NSPasteboard::general().writeFileURLs(paths); });
  }

 private:
  template <typename T>
  static T onMain(const std::function<T()>& work) {
    if (runloop::isMainThread()) return work();
    return runloop::DispatchQueue::main()->syncValue<T>(work);
  }
};

graphics::ImageLimits imageLimits() {
  graphics::ImageLimits limits;
  limits.maxPixels = HostClipboard::maxImagePixels;
  limits.maxFileBytes = int64_t(HostClipboard::maxSourceImageBytes);
  return limits;
}

// The picture with an alpha channel: opaque pixels get alpha 255.
std::shared_ptr<const graphics::CGImage> withAlpha(const std::shared_ptr<const graphics::CGImage>& image) {
  if (image->layout() == graphics::PixelLayout::premultipliedBGRA) return image;
  std::vector<uint8_t> pixels(size_t(image->width()) * size_t(image->height()) * 4);
  const auto src = image->pixels();
  for (int y = 0; y < image->height(); ++y) {
    const uint8_t* row = src.data() + size_t(y) * size_t(image->bytesPerRow());
    uint8_t* out = pixels.data() + size_t(y) * size_t(image->width()) * 4;
    for (int x = 0; x < image->width(); ++x) {
      out[x * 4] = row[x * 4];
      out[x * 4 + 1] = row[x * 4 + 1];
      out[x * 4 + 2] = row[x * 4 + 2];
      out[x * 4 + 3] = 255;
    }
  }
  return graphics::CGImage::create(image->width(), image->height(), image->width() * 4,
                                   graphics::PixelLayout::premultipliedBGRA, pixels);
}

// The first picture of PNG or TIFF data, refused from its header when it is too large.
std::shared_ptr<const graphics::CGImage> decodeBounded(std::span<const uint8_t> data) {
  if (data.size() > HostClipboard::maxSourceImageBytes) return nullptr;
  auto source = graphics::CGImageSource::createWithData(data, imageLimits());
  if (!source || source->count() < 1) return nullptr;
  const auto size = source->pixelSize(0);
  if (!size || size->first <= 0 || size->second <= 0 ||
      int64_t(size->first) * int64_t(size->second) > HostClipboard::maxImagePixels)
    return nullptr;
  return source->createImageAtIndex(0);
}

std::optional<std::vector<uint8_t>> encode(const std::shared_ptr<const graphics::CGImage>& image,
                                           const char* type) {
  auto destination = graphics::CGImageDestination::createWithData(type);
  if (!destination) return std::nullopt;
  destination->addImage(image);
  if (!destination->finalize()) return std::nullopt;
  return destination->data();
}

}  // namespace

std::shared_ptr<HostPasteboard> generalPasteboard() {
  static const auto board = std::make_shared<UIPasteboard>();
  return board;
}

namespace HostClipboard {

std::vector<davoz::ClipboardFiles::Share> shares(const std::vector<davoz::ShareSpec>& specs) {
  return davoz::ClipboardFiles::shares(specs, davoz::ClipboardFiles::realPath);
}

std::optional<std::vector<uint8_t>> pngFromImageData(std::span<const uint8_t> data) {
  auto image = decodeBounded(data);
  if (!image) return std::nullopt;
  auto rgba = withAlpha(image);
  if (!rgba) return std::nullopt;
  auto png = encode(rgba, graphics::kUTTypePNG);
  if (!png || png->size() > davoz::ClipboardContent::maxImageBytes) return std::nullopt;
  return png;
}

davoz::ClipboardContent readHostPasteboard(HostPasteboard& pasteboard,
                                           const std::vector<davoz::ClipboardFiles::Share>& shares) {
  davoz::ClipboardContent content;
  content.text = pasteboard.string();
  if (!shares.empty()) {
    std::vector<std::string> resolved;
    for (const auto& path : pasteboard.fileURLs()) resolved.push_back(davoz::ClipboardFiles::realPath(path));
    if (!resolved.empty()) {
      auto wire = davoz::ClipboardFiles::toWire(resolved, shares);
      if (!wire.empty()) {
        content.files = std::move(wire);
        return content;
      }
    }
  }
  auto data = pasteboard.data(HostPasteboard::typePNG);
  if (!data) data = pasteboard.data(HostPasteboard::typeTIFF);
  if (data && data->size() <= maxSourceImageBytes) content.png = pngFromImageData(*data);
  return content;
}

davoz::ClipboardContent readPasteboard(bool rich, HostPasteboard& pasteboard,
                                       const std::vector<davoz::ClipboardFiles::Share>& shares) {
  if (rich) return readHostPasteboard(pasteboard, shares);
  davoz::ClipboardContent content;
  content.text = pasteboard.string();
  return content;
}

void writeHostPasteboard(const davoz::ClipboardContent& content, HostPasteboard& pasteboard,
                         const std::vector<davoz::ClipboardFiles::Share>& shares) {
  pasteboard.clearContents();
  if (content.files) {
    std::vector<std::string> existing;
    for (const auto& path : davoz::ClipboardFiles::toHost(*content.files, shares)) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) existing.push_back(path);
    }
    if (!existing.empty()) pasteboard.writeFileURLs(existing);
  }
  if (content.text) pasteboard.setString(*content.text);
  if (content.png) {
    pasteboard.setData(*content.png, HostPasteboard::typePNG);
    // The guest's picture is checked from its header before it is decoded for the TIFF copy.
    if (auto image = decodeBounded(*content.png))
      if (auto tiff = encode(image, graphics::kUTTypeTIFF)) pasteboard.setData(*tiff, HostPasteboard::typeTIFF);
  }
}

}  // namespace HostClipboard

}  // namespace pivla
