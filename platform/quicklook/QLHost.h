#pragma once
// The extension host: loads an extension bundle, creates its provider through the factory the
// shared object exports under the principal-class name, hands it one request and waits for the
// completion. A thumbnail reply is drawn on a cairo surface of the requested pixels.
//
// An extension bundle is a folder "<Name>.appex" holding "Info.json" with
//   {"CFBundleExecutable": "<file>", "NSExtension": {"NSExtensionPointIdentifier": "...",
//    "NSExtensionPrincipalClass": "<class>"}}
// and the shared object <file>, which exports `extern "C" <Provider>* <class>()`.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/quicklook/QuickLook.h"

namespace quicklook {

inline constexpr const char* kPreviewExtensionPoint = "com.apple.quicklook.preview";
inline constexpr const char* kThumbnailExtensionPoint = "com.apple.quicklook.thumbnail";

struct ExtensionInfo {
  std::string bundle;
  std::string executable;
  std::string extensionPoint;
  std::string principalClass;
};

// Absent when the bundle has no readable Info.json with the three entries.
std::optional<ExtensionInfo> readExtensionInfo(const std::string& bundle);

class QLHost {
 public:
  // Loads the shared object; throws std::runtime_error saying why when it cannot.
  static std::shared_ptr<QLPreviewProvider> loadPreviewProvider(const ExtensionInfo& info);
  static std::shared_ptr<QLThumbnailProvider> loadThumbnailProvider(const ExtensionInfo& info);

  using PreviewOutcome = std::variant<std::shared_ptr<QLPreviewReply>, QLError>;
  using ThumbnailOutcome = std::variant<std::shared_ptr<QLThumbnailReply>, QLError>;
  // Waits for the completion; a provider that never completes yields an error of the host's
  // own domain "QLHost" (code 1), one that completes with neither reply nor error code 2.
  static PreviewOutcome preview(QLPreviewProvider& provider, const QLFilePreviewRequest& request,
                                std::chrono::seconds timeout = std::chrono::seconds(30));
  static ThumbnailOutcome thumbnail(QLThumbnailProvider& provider, const QLFileThumbnailRequest& request,
                                    std::chrono::seconds timeout = std::chrono::seconds(30));

  struct Drawn {
    bool drawn = false;  // what the drawing block reported
    int pixelWidth = 0, pixelHeight = 0;
    std::vector<uint8_t> png;
  };
  // Draws the reply on a transparent surface of context size times scale pixels (rounded up).
  static Drawn draw(const QLThumbnailReply& reply, CGFloat scale);
};

}  // namespace quicklook
