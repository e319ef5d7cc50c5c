#pragma once
// Reading and writing image files: PNG through libpng and TIFF (every page) through libtiff.
// A file's pixel size is read from its header and checked against the limits before anything
// is decoded, so a small file that claims a huge picture costs nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/graphics/CGImage.h"

namespace graphics {

inline constexpr const char* kUTTypePNG = "public.png";
inline constexpr const char* kUTTypeTIFF = "public.tiff";

struct ImageLimits {
  int maxDimension = 16384;                      // per edge
  int64_t maxPixels = int64_t{16384} * 8192;     // 512 MiB of decoded pixels at most
  int64_t maxFileBytes = int64_t{256} << 20;     // files read from a path
};

class CGImageSource {
 public:
  // Absent when the bytes are neither PNG nor TIFF (by their signature) or the header is
  // unreadable. The bytes are copied.
  static std::shared_ptr<CGImageSource> createWithData(std::span<const uint8_t> data, ImageLimits limits = {});
  // Absent also when the file cannot be read or is larger than the limit.
  static std::shared_ptr<CGImageSource> createWithURL(const std::string& path, ImageLimits limits = {});

  // kUTTypePNG or kUTTypeTIFF.
  const std::string& type() const { return type_; }
  // The number of pictures: 1 for PNG, the number of pages for TIFF.
  size_t count() const { return count_; }
  // The pixel size from the picture's header, without decoding; absent past the count.
  std::optional<std::pair<int, int>> pixelSize(size_t index) const;
  // Premultiplied BGRA when the file has alpha, BGRX otherwise. Absent past the count, when the
  // picture exceeds the limits or when the data is damaged.
  std::shared_ptr<const CGImage> createImageAtIndex(size_t index) const;

 private:
  CGImageSource(std::vector<uint8_t> data, std::string type, size_t count, ImageLimits limits)
      : data_(std::move(data)), type_(std::move(type)), count_(count), limits_(limits) {}
  std::vector<uint8_t> data_;
  std::string type_;
  size_t count_;
  ImageLimits limits_;
};

class CGImageDestination {
 public:
  // Absent for a type other than PNG and TIFF. PNG keeps the first image added; TIFF writes
  // every image as a page.
  static std::shared_ptr<CGImageDestination> createWithData(const std::string& type);
  // Written (atomically) by `finalize`.
  static std::shared_ptr<CGImageDestination> createWithURL(const std::string& path, const std::string& type);

  void addImage(std::shared_ptr<const CGImage> image);
  // Encodes; false without an image, when encoding fails or the file cannot be written.
  bool finalize();
  // The encoded bytes after a successful `finalize`.
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  CGImageDestination(std::string type, std::optional<std::string> path) : type_(std::move(type)), path_(std::move(path)) {}
  std::string type_;
  std::optional<std::string> path_;
  std::vector<std::shared_ptr<const CGImage>> images_;
  std::vector<uint8_t> data_;
};

}  // namespace graphics
