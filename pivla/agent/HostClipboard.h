#pragma once
// The Mac side of clipboard synchronisation: the pasteboard routines that turn the general
// pasteboard into a `ClipboardContent` and back, and the bounded image conversion every image
// goes through. The bridge calls them on its serial queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vmm/agent/Clipboard.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace pivla {

// What the clipboard routines use of a pasteboard. `generalPasteboard()` is the UI platform's;
// tests may give their own.
class HostPasteboard {
 public:
  static constexpr const char* typeString = "public.utf8-plain-text";
  static constexpr const char* typePNG = "public.png";
  static constexpr const char* typeTIFF = "public.tiff";

  virtual ~HostPasteboard() = default;
  virtual int64_t changeCount() = 0;
  virtual std::optional<std::string> string() = 0;
  virtual std::optional<std::vector<uint8_t>> data(const std::string& type) = 0;
  // The paths of the file URLs on the pasteboard (other URLs are not files).
  virtual std::vector<std::string> fileURLs() = 0;
  virtual void clearContents() = 0;
  virtual void setString(const std::string& text) = 0;
  virtual void setData(const std::vector<uint8_t>& data, const std::string& type) = 0;
  virtual void writeFileURLs(const std::vector<std::string>& paths) = 0;
};

// The general pasteboard of the UI platform. It lives on the main thread: each call from
// another thread waits for the main queue, so use it only where the main loop runs.
std::shared_ptr<HostPasteboard> generalPasteboard();

namespace HostClipboard {

inline constexpr size_t maxSourceImageBytes = size_t(64) << 20;
inline constexpr int64_t maxImagePixels = 16'777'216;

// The shared folders whose files may travel, each root resolved.
std::vector<davoz::ClipboardFiles::Share> shares(const std::vector<davoz::ShareSpec>& specs);

// Text only for an agent without rich clipboard; else text, then files inside a share (when
// there are shares), else one image.
davoz::ClipboardContent readPasteboard(bool rich, HostPasteboard& pasteboard,
                                       const std::vector<davoz::ClipboardFiles::Share>& shares);
davoz::ClipboardContent readHostPasteboard(HostPasteboard& pasteboard,
                                           const std::vector<davoz::ClipboardFiles::Share>& shares);
// Clears the pasteboard and writes the content: existing files inside a share, the text, the
// PNG (and a TIFF made from it when the picture is within the limits).
void writeHostPasteboard(const davoz::ClipboardContent& content, HostPasteboard& pasteboard,
                         const std::vector<davoz::ClipboardFiles::Share>& shares);
// Any PNG or TIFF data as an sRGB RGBA PNG of at most ClipboardContent::maxImageBytes; nothing
// for other data, a picture of more than maxImagePixels (checked from the header, before
// decoding) or an encoded result that is too large.
std::optional<std::vector<uint8_t>> pngFromImageData(std::span<const uint8_t> data);

}  // namespace HostClipboard

}  // namespace pivla
