#pragma once
// The thumbnail of a Windows program or installer: its own icon, centred and scaled to fit a
// square, drawn without smoothing when a small icon is blown up three times or more; installer
// packages carry the badge "MSI".
#include <cstdint>

#include "platform/quicklook/QuickLook.h"

namespace keltoql {

class ExeThumbnailProvider : public quicklook::QLThumbnailProvider {
 public:
  enum class Failure { noIcon };
  static quicklook::QLError toError(Failure failure);

  static constexpr int64_t kSmallIconWidth = 48;
  static constexpr double kCrispFactor = 3;

  // Handled on the calling thread; completes before returning.
  void provideThumbnail(const quicklook::QLFileThumbnailRequest& request, Completion handler) override;

  // The square's side in points: the smaller of the maximum width and height, at least 1.
  static CGFloat side(CGSize maximumSize);
  // The side in pixels at the request's scale (at least 1), rounded up.
  static int64_t pixels(CGFloat side, CGFloat scale);
  static bool usesNearestNeighbour(int64_t iconWidth, int64_t pixels);
  // Where an image of the given pixel size goes in the side x side square: fitted, centred.
  static CGRect drawRect(CGFloat side, int64_t imageWidth, int64_t imageHeight);
};

}  // namespace keltoql
