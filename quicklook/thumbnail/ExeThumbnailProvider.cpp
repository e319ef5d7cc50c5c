/*
 * Draws a file's best icon, centred and with its proportions kept, into a square thumbnail.
 * provideThumbnail works on the caller's thread: it sizes the square, picks and decodes an icon
 * for that many pixels, and calls the handler once, with a reply or with noIcon. The drawing
 * itself waits in the reply's closure.
 */
#include "quicklook/thumbnail/ExeThumbnailProvider.h"

#include <algorithm>
#include <cmath>

#include "exe-inspect/ExeSummary.h"

namespace keltoql {

quicklook::QLError ExeThumbnailProvider::toError(Failure failure) {
  return {"ExeThumbnailProvider.Failure", static_cast<int64_t>(failure)};
}

CGFloat ExeThumbnailProvider::side(CGSize maximumSize) {
  // An empty size still gives a side of 1.
  return std::max<CGFloat>(1, std::min(maximumSize.width, maximumSize.height));
}

int64_t ExeThumbnailProvider::pixels(CGFloat side, CGFloat scale) {
  // A scale below 1 counts as 1; a side of 85 at 1.5 is 127.5, rounded up to 128.
  return static_cast<int64_t>(std::ceil(side * std::max<CGFloat>(1, scale)));
}

bool ExeThumbnailProvider::usesNearestNeighbour(int64_t iconWidth, int64_t pixels) {
  return iconWidth <= kSmallIconWidth &&
         double(pixels) / double(std::max<int64_t>(1, iconWidth)) >= kCrispFactor;
}

CGRect ExeThumbnailProvider::drawRect(CGFloat side, int64_t imageWidth, int64_t imageHeight) {
  // With a side of 100, a 64 by 32 image has ratio 2 and lands at (0, 25) as 100 by 50.
  const CGFloat ratio = CGFloat(imageWidth) / CGFloat(std::max<int64_t>(1, imageHeight));
  CGFloat width = side, height = side;
  if (ratio >= 1) height = side / ratio;
  else width = side * ratio;
  return CGRect((side - width) / 2, (side - height) / 2, width, height);
}

void ExeThumbnailProvider::provideThumbnail(const quicklook::QLFileThumbnailRequest& request, Completion handler) {
  const CGFloat squareSide = side(request.maximumSize);
  const int64_t pixelCount = pixels(squareSide, request.scale);
  auto fail = [&] { handler(nullptr, toError(Failure::noIcon)); };

  auto summary = exeinspect::ExeSummaryReader::summaryOfFile(request.fileURL);
  if (!summary) return fail();
  auto icon = summary->bestIcon(pixelCount);
  if (!icon) return fail();
  auto source = quicklook::CGImageSource::createWithData(icon->png);
  std::shared_ptr<quicklook::CGImage> image = source ? source->createImageAtIndex(0) : nullptr;
  if (!image) return fail();

  const bool nearest = usesNearestNeighbour(icon->width, pixelCount);
  // The closure shares ownership of the image, so it outlives this call.
  auto reply = std::make_shared<quicklook::QLThumbnailReply>(
      CGSize{squareSide, squareSide}, [nearest, squareSide, image](quicklook::CGContext& context) {
        context.setInterpolationQuality(nearest ? quicklook::CGInterpolationQuality::none
                                                : quicklook::CGInterpolationQuality::high);
        context.drawImage(*image, drawRect(squareSide, image->width(), image->height()), false);
        return true;
      });
  if (summary->kind.kind == exeinspect::ExeSummary::Kind::Case::msi) reply->extensionBadge = "MSI";
  handler(reply, std::nullopt);
}

}  // namespace keltoql
