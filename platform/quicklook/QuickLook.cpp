/*
 * Decodes PNG bytes into cairo surfaces, paints them into a context whose y axis points up, and
 * holds the data of a preview reply until it is asked for. An image source feeds its bytes to
 * cairo through a read callback and keeps at most one image. Drawing maps that image into a
 * rectangle with the height and interpolation quality stored in the context.
 */
#include "platform/quicklook/QuickLook.h"

#include <cmath>
#include <cstring>

namespace quicklook {

std::string QLError::description() const {
  return "The operation couldn’t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

QLPreviewReply::QLPreviewReply(std::string contentType, CGSize contentSize, DataBlock createData)
    : contentType_(std::move(contentType)), contentSize_(contentSize), createData_(std::move(createData)) {}

// The optional records that the block ran, so a block that returns no bytes is not run again.
// Attachments set by the block appear only after the first call. Without a block the data is
// empty.
const std::vector<uint8_t>& QLPreviewReply::data() {
  if (!data_) data_ = createData_ ? createData_(*this) : std::vector<uint8_t>{};
  return *data_;
}

namespace {

struct Reader {
  std::span<const uint8_t> data;
  size_t at = 0;
};

cairo_status_t readBytes(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  // `at` never passes the end, so the subtraction cannot wrap. With 10 bytes and `at` at 8, a
  // request for 4 fails and copies nothing.
  if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data.data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::shared_ptr<CGImageSource> CGImageSource::createWithData(std::span<const uint8_t> data) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 8 || std::memcmp(data.data(), signature, 8) != 0) return nullptr;
  Reader reader{data};
  // cairo reads the stream before it returns, so a reader on the stack is enough.
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readBytes, &reader);
  auto source = std::shared_ptr<CGImageSource>(new CGImageSource());
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    // The CGImage now owns the surface and destroys it.
    source->image_ = std::make_shared<CGImage>(surface);
  } else {
    // A PNG that does not decode is a source without images.
    cairo_surface_destroy(surface);
  }
  return source;
}

std::shared_ptr<CGImage> CGImageSource::createImageAtIndex(size_t index) const {
  return index == 0 ? image_ : nullptr;
}

void CGContext::drawImage(const CGImage& image, CGRect rect, bool byTiling) {
  rect = rect.standardized();
  if (rect.isEmpty() || image.width() < 1 || image.height() < 1) return;
  cairo_save(cr_);
  // Lower-left origin: the rectangle's top edge in cairo's downward y.
  const double top = height_ - rect.maxY();
  // With a height of 8, a rectangle from y 0 to 4 gets top 4 and covers 4 to 8 downward. The clip
  // is set before the translation and scaling because it is given in context points.
  cairo_rectangle(cr_, rect.minX(), top, rect.width(), rect.height());
  cairo_clip(cr_);
  cairo_translate(cr_, rect.minX(), top);
  if (!byTiling) cairo_scale(cr_, rect.width() / image.width(), rect.height() / image.height());
  cairo_set_source_surface(cr_, image.surface(), 0, 0);
  cairo_pattern_t* pattern = cairo_get_source(cr_);
  // Padding repeats the edge pixels, so smoothing does not fade the picture's border into
  // transparency.
  cairo_pattern_set_extend(pattern, byTiling ? CAIRO_EXTEND_REPEAT : CAIRO_EXTEND_PAD);
  cairo_filter_t filter = CAIRO_FILTER_GOOD;
  switch (quality_) {
    case CGInterpolationQuality::none: filter = CAIRO_FILTER_NEAREST; break;
    case CGInterpolationQuality::low: filter = CAIRO_FILTER_FAST; break;
    case CGInterpolationQuality::high: filter = CAIRO_FILTER_BEST; break;
    case CGInterpolationQuality::medium:
    case CGInterpolationQuality::defaultQuality: filter = CAIRO_FILTER_GOOD; break;
  }
  cairo_pattern_set_filter(pattern, filter);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

}  // namespace quicklook
