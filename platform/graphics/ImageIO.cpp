/*
 * Turns PNG and TIFF bytes into CGImage bitmaps and back. A source is recognised by its signature,
 * keeps its own copy of the bytes and parses them anew on each size or decode call, so no libpng
 * or libtiff handle lives between calls. Decoding checks the header's size against the limits,
 * then allocates, then converts to blue-first bytes. libtiff works through callbacks on a
 * MemoryFile that borrows a byte vector. A destination collects images; finalize encodes them,
 * writes the file if there is a path, and only then publishes the bytes.
 */
#include "platform/graphics/ImageIO.h"

#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/FileBytes.h"

namespace graphics {

namespace {

bool isPNG(std::span<const uint8_t> d) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return d.size() >= 8 && std::memcmp(d.data(), sig, 8) == 0;
}

// The two byte orders of classic TIFF: II stores the number 42 low byte first, MM high byte first.
// BigTIFF, which carries 43 there, is not matched.
bool isTIFF(std::span<const uint8_t> d) {
  return d.size() >= 8 && ((d[0] == 'I' && d[1] == 'I' && d[2] == 42 && d[3] == 0) ||
                           (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && d[3] == 42));
}

// The edges are checked first and the arithmetic is 64-bit, so the product cannot overflow. Under
// the default pixel limit 16384 by 8192 just fits and 16384 by 8193 does not, although
// maxDimension allows both edges.
bool withinLimits(int64_t w, int64_t h, const ImageLimits& limits) {
  return w >= 1 && h >= 1 && w <= limits.maxDimension && h <= limits.maxDimension &&
         w <= CGImage::kMaxDimension && h <= CGImage::kMaxDimension && w * h <= limits.maxPixels;
}

// Straight RGBA bytes → premultiplied B, G, R, A.
void premultiplyToBGRA(const uint8_t* rgba, uint8_t* out, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, rgba += 4, out += 4) {
    unsigned a = rgba[3];
    // Adding 127 rounds to the nearest value instead of down. Red 200 at alpha 128 gives (25600 +
    // 127) / 255 = 100; at alpha 255 a channel comes out unchanged.
    out[0] = static_cast<uint8_t>((rgba[2] * a + 127) / 255);
    out[1] = static_cast<uint8_t>((rgba[1] * a + 127) / 255);
    out[2] = static_cast<uint8_t>((rgba[0] * a + 127) / 255);
    out[3] = static_cast<uint8_t>(a);
  }
}

// One pixel of an image → straight R, G, B, A.
std::array<uint8_t, 4> straightRGBA(const CGImage& image, int x, int y) {
  auto p = image.pixel(x, y);
  if (image.layout() == PixelLayout::bgrx) return {p[2], p[1], p[0], 255};
  unsigned a = p[3];
  // Alpha 0 leaves no colour to recover, and the division below needs a nonzero alpha.
  if (a == 0) return {0, 0, 0, 0};
  // Undoes the premultiplication, rounding to nearest. A stored 100 at alpha 128 gives (25500 +
  // 64) / 128 = 199, so a 200 that went through premultiplyToBGRA can come back one lower. The cap
  // covers a channel larger than its alpha, which would otherwise pass 255 and wrap in the cast.
  auto un = [a](unsigned c) { return static_cast<uint8_t>(std::min(255u, (c * 255 + a / 2) / a)); };
  return {un(p[2]), un(p[1]), un(p[0]), static_cast<uint8_t>(a)};
}

// ---- PNG (libpng's simplified interface: it keeps its own error recovery) ----

std::optional<std::pair<int, int>> pngSize(std::span<const uint8_t> data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  std::pair<int, int> size{static_cast<int>(std::min<png_uint_32>(image.width, INT32_MAX)),
                           static_cast<int>(std::min<png_uint_32>(image.height, INT32_MAX))};
  // Only the header was read, so no finishing call will release the reader; it has to be freed
  // here.
  png_image_free(&image);
  return size;
}

std::shared_ptr<const CGImage> decodePNG(std::span<const uint8_t> data, const ImageLimits& limits) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return nullptr;
  // The size is known by now but no pixel is decoded, so refusing here keeps the allocations below
  // within the limits.
  if (!withinLimits(image.width, image.height, limits)) {
    png_image_free(&image);
    return nullptr;
  }
  // Has to be read before format is overwritten: it tells whether the file itself had alpha, which
  // picks the layout at the end. Every PNG is then requested as RGBA; one without alpha arrives
  // with 255 there, so premultiplying leaves its colours alone.
  bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  size_t w = image.width, h = image.height;
  std::vector<uint8_t> rgba(w * h * 4);
  if (!png_image_finish_read(&image, nullptr, rgba.data(), static_cast<png_int_32>(w * 4), nullptr)) {
    png_image_free(&image);
    return nullptr;
  }
  std::vector<uint8_t> bgra(rgba.size());
  premultiplyToBGRA(rgba.data(), bgra.data(), w * h);
  return CGImage::create(static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4),
                         alpha ? PixelLayout::premultipliedBGRA : PixelLayout::bgrx, bgra);
}

std::optional<std::vector<uint8_t>> encodePNG(const CGImage& src) {
  bool alpha = src.layout() == PixelLayout::premultipliedBGRA;
  // A BGRX picture is written as RGB: copy_n below takes just the first three straight values and
  // drops the fourth.
  int channels = alpha ? 4 : 3;
  std::vector<uint8_t> rows(static_cast<size_t>(src.width()) * src.height() * channels);
  uint8_t* out = rows.data();
  for (int y = 0; y < src.height(); ++y)
    for (int x = 0; x < src.width(); ++x) {
      auto p = straightRGBA(src, x, y);
      std::copy_n(p.begin(), channels, out);
      out += channels;
    }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(src.width());
  image.height = static_cast<png_uint_32>(src.height());
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_int_32 stride = src.width() * channels;
  // Without a buffer this call only works out the encoded size. The second call fills a buffer of
  // that size and sets size to the bytes used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rows.data(), stride, nullptr)) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rows.data(), stride, nullptr)) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

// ---- TIFF over memory ----

struct MemoryFile {
  // Borrowed: the vector must outlive the TIFF handle that works on it.
  std::vector<uint8_t>* bytes;
  uint64_t pos = 0;
  bool writable = false;
};

tmsize_t tiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n < 0 || f->pos >= f->bytes->size()) return 0;
  // Reads near the end come up short: with 100 bytes and pos 96, a request for 8 returns 4 and the
  // next one 0.
  uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), f->bytes->size() - f->pos);
  std::memcpy(buf, f->bytes->data() + f->pos, take);
  f->pos += take;
  return static_cast<tmsize_t>(take);
}

tmsize_t tiffWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (!f->writable || n < 0) return -1;
  // Grows the vector but never shrinks it, because libtiff goes back to patch offsets in bytes
  // already written and what follows them must stay. After a seek past the end, resize fills the
  // gap with zeros.
  if (f->pos + static_cast<uint64_t>(n) > f->bytes->size()) f->bytes->resize(f->pos + static_cast<uint64_t>(n));
  std::memcpy(f->bytes->data() + f->pos, buf, static_cast<size_t>(n));
  f->pos += static_cast<uint64_t>(n);
  return n;
}

toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->bytes->size() : 0;
  // The offset is unsigned, so a backward move relies on wrap-around: pos 100 with an offset of -4
  // gives 96.
  uint64_t target = base + off;
  // A reader may not move past the end; a writer fills the gap when it writes.
  if (!f->writable && target > f->bytes->size()) return static_cast<toff_t>(-1);
  f->pos = target;
  return target;
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes->size(); }
// Returning 0 says mapping is unavailable, so libtiff reads through tiffRead.
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}
// Returning 1 marks the message as handled, which keeps libtiff from passing it on to its global
// handler.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff talks through per-handle handlers here, so a damaged file prints nothing.
TIFF* openTIFF(MemoryFile& file, const char* mode, int64_t maxAlloc) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiffQuiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiffQuiet, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(maxAlloc));
  TIFF* tif = TIFFClientOpenExt("memory", mode, &file, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                tiffUnmap, opts);
  // The options are needed only while opening. The MemoryFile is different: the handle keeps its
  // address until it is closed.
  TIFFOpenOptionsFree(opts);
  return tif;
}

// Four bytes per allowed pixel, but at least 1 MiB so that small limits leave libtiff room for its
// tables: 1000 pixels would give 4000 bytes and are raised to 1048576.
int64_t tiffAllocLimit(const ImageLimits& limits) { return std::max<int64_t>(limits.maxPixels * 4, 1 << 20); }

struct TIFFReader {
  std::vector<uint8_t> copy;
  // Points at the member above, so a reader has to stay where it was built; a copied or moved one
  // would still refer to the old object's vector.
  MemoryFile file{&copy};
  TIFF* tif = nullptr;
  TIFFReader(std::span<const uint8_t> data, const ImageLimits& limits) : copy(data.begin(), data.end()) {
    tif = openTIFF(file, "rm", tiffAllocLimit(limits));
  }
  ~TIFFReader() {
    if (tif) TIFFClose(tif);
  }
};

std::optional<std::pair<int64_t, int64_t>> tiffDirSize(TIFF* tif) {
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) return std::nullopt;
  return std::pair<int64_t, int64_t>{w, h};
}

std::shared_ptr<const CGImage> decodeTIFF(std::span<const uint8_t> data, size_t index, const ImageLimits& limits) {
  TIFFReader r(data, limits);
  if (!r.tif || index > UINT16_MAX || !TIFFSetDirectory(r.tif, static_cast<tdir_t>(index))) return nullptr;
  auto size = tiffDirSize(r.tif);
  if (!size || !withinLimits(size->first, size->second, limits)) return nullptr;
  // libtiff writes its reason for refusing here and expects 1024 bytes; the text is not passed on.
  char emsg[1024] = {0};
  if (!TIFFRGBAImageOK(r.tif, emsg)) return nullptr;
  uint16_t extra = 0;
  uint16_t* extraTypes = nullptr;
  bool alpha = TIFFGetField(r.tif, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes) && extra > 0;
  size_t w = static_cast<size_t>(size->first), h = static_cast<size_t>(size->second);
  std::vector<uint32_t> raster(w * h);
  // Asks for the top row first, the order of CGImage rows; the plain TIFFReadRGBAImage puts the
  // bottom row first.
  if (!TIFFReadRGBAImageOriented(r.tif, static_cast<uint32_t>(w), static_cast<uint32_t>(h), raster.data(),
                                 ORIENTATION_TOPLEFT, 0))
    return nullptr;
  // Each word holds R, G, B, A from the low byte up, colours already premultiplied.
  std::vector<uint8_t> bgra(w * h * 4);
  for (size_t i = 0; i < w * h; ++i) {
    uint32_t v = raster[i];
    // The macros take bytes out of the word by value: 0x80402010 holds red 0x10, green 0x20, blue
    // 0x40 and alpha 0x80, and is stored as 40 20 10 80.
    bgra[i * 4 + 0] = static_cast<uint8_t>(TIFFGetB(v));
    bgra[i * 4 + 1] = static_cast<uint8_t>(TIFFGetG(v));
    bgra[i * 4 + 2] = static_cast<uint8_t>(TIFFGetR(v));
    bgra[i * 4 + 3] = alpha ? static_cast<uint8_t>(TIFFGetA(v)) : 255;
  }
  return CGImage::create(static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4),
                         alpha ? PixelLayout::premultipliedBGRA : PixelLayout::bgrx, bgra);
}

std::optional<std::vector<uint8_t>> encodeTIFF(const std::vector<std::shared_ptr<const CGImage>>& images) {
  std::vector<uint8_t> bytes;
  MemoryFile file{&bytes, 0, true};
  TIFF* tif = openTIFF(file, "w", int64_t{1} << 30);
  if (!tif) return std::nullopt;
  bool ok = true;
  for (const auto& img : images) {
    bool alpha = img->layout() == PixelLayout::premultipliedBGRA;
    uint16_t spp = alpha ? 4 : 3;
    // Tags belong to one page and TIFFWriteDirectory starts the next one afresh, so the whole set
    // is written for each image.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(img->width()));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(img->height()));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // Comes after the size and sample tags because libtiff derives the strip height from the
    // length of a row.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (alpha) {
      // Associated alpha is exactly our premultiplied layout.
      uint16_t kind = EXTRASAMPLE_ASSOCALPHA;
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    std::vector<uint8_t> row(static_cast<size_t>(img->width()) * spp);
    for (int y = 0; y < img->height() && ok; ++y) {
      for (int x = 0; x < img->width(); ++x) {
        auto p = img->pixel(x, y);
        row[x * spp + 0] = p[2];
        row[x * spp + 1] = p[1];
        row[x * spp + 2] = p[0];
        if (alpha) row[x * spp + 3] = p[3];
      }
      ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) == 1;
    }
    ok = ok && TIFFWriteDirectory(tif) == 1;
    if (!ok) break;
  }
  // Closes on the failure path too, and before bytes is returned, since libtiff may still write
  // through the callbacks until then.
  TIFFClose(tif);
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace

std::shared_ptr<CGImageSource> CGImageSource::createWithData(std::span<const uint8_t> data, ImageLimits limits) {
  if (isPNG(data)) {
    // A readable header is the whole test. The limits are not applied here, so an oversized
    // picture still gets a source and a pixelSize, and createImageAtIndex refuses it.
    if (!pngSize(data)) return nullptr;
    return std::shared_ptr<CGImageSource>(
        new CGImageSource(std::vector<uint8_t>(data.begin(), data.end()), kUTTypePNG, 1, limits));
  }
  if (isTIFF(data)) {
    TIFFReader r(data, limits);
    if (!r.tif) return nullptr;
    // Counted before the reader's bytes are moved into the source below, because the move leaves
    // the open handle with an empty vector.
    size_t pages = TIFFNumberOfDirectories(r.tif);
    if (pages == 0) return nullptr;
    return std::shared_ptr<CGImageSource>(new CGImageSource(std::move(r.copy), kUTTypeTIFF, pages, limits));
  }
  return nullptr;
}

std::shared_ptr<CGImageSource> CGImageSource::createWithURL(const std::string& path, ImageLimits limits) {
  struct stat st;
  // Checked before reading, so a directory, a pipe or an oversized file is never loaded. The size
  // is compared again afterwards because the file can grow in between.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limits.maxFileBytes) return nullptr;
  auto bytes = base::readFileBytes(path);
  if (!bytes || static_cast<int64_t>(bytes->size()) > limits.maxFileBytes) return nullptr;
  return createWithData(*bytes, limits);
}

std::optional<std::pair<int, int>> CGImageSource::pixelSize(size_t index) const {
  if (index >= count_) return std::nullopt;
  if (type_ == kUTTypePNG) return pngSize(data_);
  TIFFReader r(data_, limits_);
  if (!r.tif || index > UINT16_MAX || !TIFFSetDirectory(r.tif, static_cast<tdir_t>(index))) return std::nullopt;
  auto s = tiffDirSize(r.tif);
  // A TIFF edge beyond the int range makes the size absent, whereas pngSize clamps it.
  if (!s || s->first > INT32_MAX || s->second > INT32_MAX) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(s->first), static_cast<int>(s->second)};
}

std::shared_ptr<const CGImage> CGImageSource::createImageAtIndex(size_t index) const {
  if (index >= count_) return nullptr;
  if (type_ == kUTTypePNG) return decodePNG(data_, limits_);
  return decodeTIFF(data_, index, limits_);
}

std::shared_ptr<CGImageDestination> CGImageDestination::createWithData(const std::string& type) {
  if (type != kUTTypePNG && type != kUTTypeTIFF) return nullptr;
  return std::shared_ptr<CGImageDestination>(new CGImageDestination(type, std::nullopt));
}

std::shared_ptr<CGImageDestination> CGImageDestination::createWithURL(const std::string& path,
                                                                      const std::string& type) {
  if (type != kUTTypePNG && type != kUTTypeTIFF) return nullptr;
  return std::shared_ptr<CGImageDestination>(new CGImageDestination(type, path));
}

void CGImageDestination::addImage(std::shared_ptr<const CGImage> image) {
  if (image) images_.push_back(std::move(image));
}

bool CGImageDestination::finalize() {
  if (images_.empty()) return false;
  auto bytes = type_ == kUTTypePNG ? encodePNG(*images_.front()) : encodeTIFF(images_);
  if (!bytes) return false;
  if (path_) {
    try {
      // Only a std::system_error becomes a false result; other exceptions reach the caller.
      base::writeFileAtomically(*path_, std::span<const uint8_t>(*bytes));
    } catch (const std::system_error&) {
      return false;
    }
  }
  // Set last, so a failed encode or write leaves data() as it was. The images are kept, and a
  // second finalize encodes them again.
  data_ = std::move(*bytes);
  return true;
}

}  // namespace graphics
