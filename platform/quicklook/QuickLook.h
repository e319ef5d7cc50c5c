#pragma once
// The Quick Look provider interfaces that preview and thumbnail extensions implement: requests,
// replies (a data reply with attachments; a thumbnail reply with a drawing block), the error
// object, and the drawing context and image decoding a thumbnail uses (over cairo).
//
// An extension is a shared object that exports a C factory under its principal-class name
// (see QLHost.h); the host creates one provider per extension and hands it requests.
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/geometry/CGGeometry.h"

namespace quicklook {

// Content types as their identifiers.
inline constexpr const char* kUTTypeHTML = "public.html";
inline constexpr const char* kUTTypePNG = "public.png";

// The platform's error object: an error type's name as the domain and its case as the code.
struct QLError {
  std::string domain;
  int64_t code = 0;
  std::string description() const;
  bool operator==(const QLError&) const = default;
};

enum class StringEncoding { utf8 };

struct QLPreviewReplyAttachment {
  std::vector<uint8_t> data;
  std::string contentType;
  bool operator==(const QLPreviewReplyAttachment&) const = default;
};

// A preview given as data of a content type. The data block runs when the host asks for the
// data, once; it may set the attachments the page refers to as "cid:<name>".
class QLPreviewReply {
 public:
  using DataBlock = std::function<std::vector<uint8_t>(QLPreviewReply& reply)>;
  QLPreviewReply(std::string contentType, CGSize contentSize, DataBlock createData);

  const std::string& contentType() const { return contentType_; }
  CGSize contentSize() const { return contentSize_; }
  // Runs the data block (on the first call) and returns its bytes.
  const std::vector<uint8_t>& data();

  std::string title;
  StringEncoding stringEncoding = StringEncoding::utf8;
  std::map<std::string, QLPreviewReplyAttachment> attachments;

 private:
  std::string contentType_;
  CGSize contentSize_;
  DataBlock createData_;
  std::optional<std::vector<uint8_t>> data_;
};

struct QLFilePreviewRequest {
  std::string fileURL;  // a file path
};

class QLPreviewProvider {
 public:
  // Called exactly once, with a reply or an error.
  using Completion = std::function<void(std::shared_ptr<QLPreviewReply>, std::optional<QLError>)>;
  virtual ~QLPreviewProvider() = default;
  virtual void providePreview(const QLFilePreviewRequest& request, Completion handler) = 0;
};

// A decoded picture: 32-bit premultiplied ARGB pixels.
class CGImage {
 public:
  explicit CGImage(cairo_surface_t* surface) : surface_(surface) {}
  ~CGImage() { cairo_surface_destroy(surface_); }
  CGImage(const CGImage&) = delete;
  CGImage& operator=(const CGImage&) = delete;
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }
  cairo_surface_t* surface() const { return surface_; }

 private:
  cairo_surface_t* surface_;
};

// Image I/O: a source over encoded bytes (PNG here) and its images.
class CGImageSource {
 public:
  // Absent when the bytes are not an image format the source reads.
  static std::shared_ptr<CGImageSource> createWithData(std::span<const uint8_t> data);
  size_t count() const { return image_ ? 1 : 0; }
  std::shared_ptr<CGImage> createImageAtIndex(size_t index) const;

 private:
  std::shared_ptr<CGImage> image_;
};

enum class CGInterpolationQuality { defaultQuality, none, low, medium, high };

// A drawing context in points with the origin at the lower left, over a cairo context whose
// user space the host has scaled to points.
class CGContext {
 public:
  CGContext(cairo_t* cr, CGFloat heightInPoints) : cr_(cr), height_(heightInPoints) {}
  void setInterpolationQuality(CGInterpolationQuality quality) { quality_ = quality; }
  CGInterpolationQuality interpolationQuality() const { return quality_; }
  // Draws the whole image scaled into `rect`, right side up. Tiling repeats it at its size.
  void drawImage(const CGImage& image, CGRect rect, bool byTiling = false);

 private:
  cairo_t* cr_;
  CGFloat height_;
  CGInterpolationQuality quality_ = CGInterpolationQuality::defaultQuality;
};

struct QLFileThumbnailRequest {
  std::string fileURL;
  CGSize maximumSize;  // points
  CGFloat scale = 1;
};

class QLThumbnailReply {
 public:
  // The block draws into a context of contextSize points and reports success.
  using DrawingBlock = std::function<bool(CGContext& context)>;
  QLThumbnailReply(CGSize contextSize, DrawingBlock drawingBlock)
      : contextSize_(contextSize), drawingBlock_(std::move(drawingBlock)) {}
  CGSize contextSize() const { return contextSize_; }
  bool draw(CGContext& context) const { return drawingBlock_(context); }

  // Absent: the platform's default badge.
  std::optional<std::string> extensionBadge;

 private:
  CGSize contextSize_;
  DrawingBlock drawingBlock_;
};

class QLThumbnailProvider {
 public:
  using Completion = std::function<void(std::shared_ptr<QLThumbnailReply>, std::optional<QLError>)>;
  virtual ~QLThumbnailProvider() = default;
  virtual void provideThumbnail(const QLFileThumbnailRequest& request, Completion handler) = 0;
};

}  // namespace quicklook
