/*
 * Turns a disk image of a known format into a raw disk file. convert drives the whole path:
 * inspect resolves the picked file or package to one disk file, detects its format from its bytes
 * and learns its sizes; a raw source is then copied with its holes, while other formats go block
 * by block from a BlockReader through one buffer to a SparseWriter. Both ways write to a .part
 * file beside the destination, which takes the final name once it is complete, so a failure before
 * that leaves an existing destination as it was.
 */
#include "core/creation/DiskImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/FileBytes.h"
#include "base/Unicode.h"
#include "core/creation/BlockBuffer.h"
#include "core/creation/ExistingDiskImport.h"
#include "core/creation/ParallelsReader.h"
#include "core/creation/Qcow2Reader.h"
#include "core/creation/VHDXReader.h"

namespace kelto::DiskImport {

namespace fs = std::filesystem;

namespace {

using Kind = DiskImportError::Kind;

constexpr int64_t kRawBlockSize = 1048576;
// Zero detection granularity: a page of zeros inside stored data stays a hole, like the
// file-system block it would otherwise occupy.
constexpr size_t kZeroPage = 4096;
constexpr uint64_t kReportIntervalNanos = 200'000'000;
// A Parallels disk descriptor is a few KiB of XML.
constexpr uint64_t kMaxDescriptorBytes = 16 << 20;

bool startsWith(std::span<const uint8_t> buffer, std::string_view pattern) {
  return buffer.size() >= pattern.size() &&
         std::memcmp(buffer.data(), pattern.data(), pattern.size()) == 0;
}

std::string lowercaseASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Gives the extension without its dot: Disk.HDD becomes hdd, and a name with none gives an empty
// string.
std::string lowercaseExtension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return lowercaseASCII(ext);
}

struct ListedEntry {
  fs::path path;
  std::string name;
  // Empty when the size cannot be read; the entry is still listed.
  std::optional<uint64_t> size;
  std::string sortKey;  // the name in NFC
};

// The folder's direct entries, hidden ones included, sorted by name; a listing that fails is
// empty. Names compare in NFC, so one spelled in decomposed form sorts where its composed form
// would; UTF-8 byte order is code point order.
std::vector<ListedEntry> listFolder(const fs::path& folder) {
  std::vector<ListedEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    std::string name = it->path().filename().string();
    ListedEntry entry{it->path(), name, std::nullopt, base::unicode::nfc(name)};
    std::error_code sizeError;
    uint64_t size = fs::file_size(it->path(), sizeError);
    if (!sizeError) entry.size = size;
    entries.push_back(std::move(entry));
  }
  // A listing cut short by an error is dropped whole, not handed on as if it were complete.
  if (ec) return {};
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.sortKey < b.sortKey; });
  return entries;
}

// Keeps the order of the entries, so a sorted listing stays sorted. Extensions must be given in
// lower case without a dot.
std::vector<ListedEntry> withExtension(std::vector<ListedEntry> entries,
                                       std::initializer_list<std::string_view> extensions) {
  std::vector<ListedEntry> kept;
  for (auto& entry : entries) {
    std::string ext = lowercaseExtension(entry.path);
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) {
      kept.push_back(std::move(entry));
    }
  }
  return kept;
}

// Counts without overlap, going on after each match. The needle must not be empty, or the position
// would never advance.
size_t countOccurrences(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

fs::path resolveHdd(const fs::path& folder) {
  auto images = withExtension(listFolder(folder), {"hds"});
  if (images.empty()) throw DiskImportError(Kind::unsupported, "Parallels .hdd içinde .hds yok.");
  size_t imageCount = images.size();
  // Read only when it is a regular file of sane size: a named pipe there would block, a device
  // or a giant would fill memory. Anything else counts as a descriptor that cannot be read.
  const base::RegularFile descriptor =
      base::readRegularFile((folder / "DiskDescriptor.xml").string(), kMaxDescriptorBytes);
  if (descriptor.ok()) {
    // Replacing invalid UTF-8 never touches ASCII bytes, so counting on the bytes is the same.
    imageCount = countOccurrences(std::string(descriptor.bytes.begin(), descriptor.bytes.end()), "<Image>");
  }
  // Either sign is enough: one .hds file with two Image elements in the descriptor is refused, and
  // the message gives the larger count, 2.
  if (images.size() > 1 || imageCount > 1) {
    throw DiskImportError(Kind::unsupported,
                          "Bu Parallels diskinde anlık görüntüler var (" +
                              std::to_string(std::max(images.size(), imageCount)) +
                              " görüntü). Önce Parallels'ta anlık görüntüleri silin ya da diski "
                              "birleştirin.");
  }
  return images.front().path;
}

// weakly_canonical resolves links in the part of the path that exists, so a destination not yet
// created can be compared too. When it fails, the path is just tidied by its text.
fs::path canonicalOrSelf(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// Equal paths settle it at once; device and inode also catch hard links, whose paths differ. If
// either file cannot be examined, as with a destination not there yet, the answer is false.
bool sameFile(const fs::path& a, const fs::path& b) {
  if (canonicalOrSelf(a) == canonicalOrSelf(b)) return true;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// ORs 64 bytes together and tests once per group, then checks the rest singly: 100 bytes are one
// group and 36 single bytes. memcpy reads the words without needing alignment.
bool allZero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t acc = 0;
    for (size_t w = 0; w < 64; w += 8) {
      uint64_t word;
      std::memcpy(&word, p + i + w, 8);
      acc |= word;
    }
    if (acc != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Writes the non-zero pages of the block, each run of them with one write, so zero pages stay
// holes in the destination.
void writeNonZero(SparseWriter& writer, uint64_t destination, const uint8_t* data, size_t n) {
  // With four full pages of which the third is zero, two writes go out: 8192 bytes at 0, then 4096
  // bytes at 12288, the latter after the loop because no zero page ends that run.
  size_t runStart = 0;
  bool inRun = false;
  for (size_t at = 0; at < n; at += kZeroPage) {
    size_t length = std::min(kZeroPage, n - at);
    bool zero = allZero(data + at, length);
    if (!zero && !inRun) {
      runStart = at;
      inRun = true;
    } else if (zero && inRun) {
      writer.write(destination + runStart, {data + runStart, at - runStart});
      inRun = false;
    }
  }
  if (inRun) writer.write(destination + runStart, {data + runStart, n - runStart});
}

// Copies a raw source keeping its holes; throws the errno of the failing call.
void copyRaw(const fs::path& source, const fs::path& target) {
  auto fail = [](int err) { throw std::system_error(err, std::generic_category()); };
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(in);
    fail(err);
  }
  // O_EXCL makes a file already at the target an error, so the copy starts from an empty one. The
  // new file takes the source's permission bits, less the umask.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    fail(err);
  }
  auto closeBoth = [&] {
    ::close(in);
    ::close(out);
  };
  try {
    const off_t size = st.st_size;
    // Setting the full length first makes the whole file a hole; ranges that are skipped then read
    // as zeros, even at the very end.
    if (::ftruncate(out, size) != 0) fail(errno);
    std::vector<uint8_t> buffer;
    off_t position = 0;
    while (position < size) {
      // Each round takes one stretch of data. If data fills the first MiB of 10, the round copies
      // 0 to 1 MiB, and the next SEEK_DATA from there fails with ENXIO and ends the loop.
      off_t data = ::lseek(in, position, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;  // only a hole remains
        if (errno != EINVAL && errno != EOPNOTSUPP) fail(errno);
        data = position;  // no hole support: everything is data
      }
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) hole = size;
      // A source that has grown is copied up to the size seen at the start.
      hole = std::min(hole, size);
      off_t from = data;
      while (from < hole) {
        size_t chunk = static_cast<size_t>(std::min<off_t>(hole - from, 8 << 20));
        off_t inOffset = from, outOffset = from;
        ssize_t copied = ::copy_file_range(in, &inOffset, out, &outOffset, chunk, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                           errno == EOPNOTSUPP)) {
          // The kernel cannot copy between these files itself, so this chunk goes through memory;
          // a short read is fine, since from advances by what was got.
          buffer.resize(chunk);
          ssize_t got = ::pread(in, buffer.data(), chunk, from);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) fail(got < 0 ? errno : EIO);
          size_t put = 0;
          while (put < static_cast<size_t>(got)) {
            ssize_t w = ::pwrite(out, buffer.data() + put, static_cast<size_t>(got) - put,
                                 from + static_cast<off_t>(put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail(w < 0 ? errno : ENOSPC);
            put += static_cast<size_t>(w);
          }
          copied = got;
        } else if (copied < 0) {
          fail(errno);
        } else if (copied == 0) {
          fail(EIO);  // the source shrank under us
        }
        from += copied;
      }
      position = hole;
    }
    // Flushed before convert gives the file its final name, so that name does not come to stand
    // for data not yet on disk.
    if (::fsync(out) != 0) fail(errno);
  } catch (...) {
    closeBoth();
    throw;
  }
  closeBoth();
}

// Moves the finished working file to a destination that did not exist, without replacing one
// that appeared meanwhile.
void moveIntoPlace(const fs::path& work, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  // These two can mean that the kernel or the file system does not support the flag; others, such
  // as EEXIST, are real failures.
  if (errno != EINVAL && errno != ENOSYS) {
    throw std::system_error(errno, std::generic_category());
  }
  // link fails when the destination exists, so this way does not replace a file either; the
  // working name is dropped afterwards.
  if (::link(work.c_str(), destination.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category());
  }
  ::unlink(work.c_str());
}

}  // namespace

// Gives null for raw and for the formats without a reader, so callers deal with those first.
std::shared_ptr<BlockReader> makeReader(DiskImageFormat format, std::shared_ptr<SourceFile> file) {
  switch (format) {
    case DiskImageFormat::qcow2: return std::make_shared<Qcow2Reader>(std::move(file));
    case DiskImageFormat::vhdx: return std::make_shared<VHDXReader>(std::move(file));
    case DiskImageFormat::parallels: return std::make_shared<ParallelsReader>(std::move(file));
    default: return nullptr;
  }
}

DiskImageFormat detectFormat(const fs::path& url) {
  auto file = SourceFile::open(url);
  const uint64_t size = file->size();
  // A file shorter than 512 bytes gives a shorter buffer, and each test below checks the length
  // before comparing.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, 512)));
  file->read(0, buffer, static_cast<int64_t>(buffer.size()));
  static const uint8_t kQcow2Magic[] = {0x51, 0x46, 0x49, 0xFB};
  static const uint8_t kVdiMagic[] = {0x7F, 0x10, 0xDA, 0xBE};
  DiskImageFormat format = DiskImageFormat::raw;
  if (startsWith(buffer, {reinterpret_cast<const char*>(kQcow2Magic), 4})) {
    format = DiskImageFormat::qcow2;
  } else if (startsWith(buffer, "vhdxfile")) {
    format = DiskImageFormat::vhdx;
  } else if (startsWith(buffer, "WithoutFreeSpace") || startsWith(buffer, "WithouFreSpacExt")) {
    format = DiskImageFormat::parallels;
  } else if (startsWith(buffer, "KDMV") || startsWith(buffer, "# Disk DescriptorFile")) {
    format = DiskImageFormat::vmdk;
  } else if (buffer.size() >= 68 && std::memcmp(buffer.data() + 64, kVdiMagic, 4) == 0) {
    format = DiskImageFormat::vdi;
  } else if (startsWith(buffer, "conectix")) {
    format = DiskImageFormat::vhd;
  } else if (size >= 512 && size % 512 == 0) {
    // A fixed VHD keeps its only header as a footer in the last sector.
    uint8_t footer[8];
    file->read(size - 512, footer, 8);
    if (std::memcmp(footer, "conectix", 8) == 0) format = DiskImageFormat::vhd;
  }
  file->close();
  return format;
}

fs::path resolveSource(const fs::path& picked) {
  fs::path url = picked;
  while (url.has_relative_path() && url.filename().empty()) url = url.parent_path();
  std::error_code ec;
  if (!fs::exists(url, ec)) throw DiskImportError(Kind::io, "Bulunamadı: " + picked.string());
  if (!fs::is_directory(url, ec)) return picked;

  const std::string ext = lowercaseExtension(url);
  if (ext == "utm") {
    auto disks = withExtension(listFolder(url / "Data"), {"qcow2", "img", "raw"});
    if (disks.empty()) {
      throw DiskImportError(Kind::unsupported, "UTM paketinde disk yok (Data/*.qcow2|img).");
    }
    // The largest file wins. Entries are sorted by name and the comparison is strict, so of equal
    // sizes the first name stays; a first entry of unknown size counts as 0.
    const ListedEntry* pick = &disks.front();
    for (size_t i = 1; i < disks.size(); ++i) {
      if (disks[i].size && *disks[i].size > pick->size.value_or(0)) pick = &disks[i];
    }
    return pick->path;
  }
  if (ext == "pvm") {
    auto disks = withExtension(listFolder(url), {"hdd"});
    if (disks.empty()) throw DiskImportError(Kind::unsupported, "Parallels paketinde .hdd yok.");
    if (disks.size() > 1) {
      std::string names;
      for (const auto& disk : disks) names += (names.empty() ? "" : ", ") + disk.name;
      throw DiskImportError(Kind::unsupported,
                            "Parallels paketinde birden çok disk var; birini seçin: " + names);
    }
    // The .hdd may be a plain file or a folder; the second call returns the one and hands the
    // other to resolveHdd, so it goes no deeper.
    return resolveSource(disks.front().path);
  }
  if (ext == "hdd") return resolveHdd(url);
  throw DiskImportError(Kind::unsupported,
                        "Klasör bir disk görüntüsü değil: " + url.filename().string());
}

DiskImageInfo inspect(const fs::path& url) {
  const fs::path resolved = resolveSource(url);
  const DiskImageFormat format = detectFormat(resolved);
  auto file = SourceFile::open(resolved);
  // Formats without a reader are recognised only to be refused with their own message.
  if (!isConvertible(format)) throw DiskImportError(Kind::unsupported, ExistingDiskImport::unsupportedMessage(format));
  DiskImageInfo info{resolved, format, 0, kRawBlockSize};
  if (format == DiskImageFormat::raw) {
    info.virtualSize = file->size();
  } else {
    auto reader = makeReader(format, file);
    info.virtualSize = reader->virtualSize();
    info.blockSize = reader->blockSize();
  }
  file->close();
  return info;
}

DiskImageInfo convert(const fs::path& source, const fs::path& destination, bool overwrite,
                      const Progress& progress, base::Clock& clock) {
  const DiskImageInfo info = inspect(source);
  // With overwrite set, the final rename would otherwise replace the source with the copy.
  if (sameFile(info.url, destination)) {
    throw DiskImportError(Kind::io, "Kaynak ve hedef aynı dosya.");
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link to nowhere counts as existing too.
  const bool destinationExisted = fs::exists(fs::symlink_status(destination, ec));
  if (destinationExisted && !overwrite) {
    throw DiskImportError(Kind::exists, "Hedef zaten var: " + destination.string());
  }
  // In the same folder, so that the rename at the end stays within one file system.
  fs::path work = destination;
  work += ".part";
  // A leftover working file would make the O_EXCL open in copyRaw fail.
  removeQuietly(work);

  if (info.format == DiskImageFormat::raw) {
    try {
      copyRaw(info.url, work);
    } catch (const std::system_error& error) {
      removeQuietly(work);
      throw DiskImportError(Kind::io, "Kopyalanamadı: " + std::string(std::strerror(error.code().value())));
    }
    if (progress) progress(info.virtualSize, info.virtualSize);
  } else {
    std::shared_ptr<SourceFile> file;
    std::shared_ptr<SparseWriter> writer;
    try {
      file = SourceFile::open(info.url);
      writer = SparseWriter::create(work, info.virtualSize);
      auto reader = makeReader(info.format, file);
      const uint64_t total = reader->virtualSize();
      const auto blockSize = static_cast<uint64_t>(reader->blockSize());
      // One buffer serves the whole run. Bytes left from an earlier block do no harm: a block
      // without data is not written, and one that was read is used up to n.
      BlockBuffer buffer(static_cast<size_t>(blockSize));
      std::optional<uint64_t> lastReport;
      uint64_t offset = 0;
      for (uint64_t index = 0; offset < total; ++index) {
        // The last block may be short: 2.5 MiB in blocks of 1 MiB gives 1, 1 and 0.5 MiB.
        const uint64_t n = std::min(total - offset, blockSize);
        if (reader->readBlock(index, buffer.span())) writeNonZero(*writer, offset, buffer.data(), n);
        offset += n;
        if (progress) {
          const uint64_t now = clock.nowNanos();
          // Reports go out for the first and the last block, and otherwise when more than 0.2 s
          // have passed since the previous one.
          if (offset >= total || !lastReport || now - *lastReport > kReportIntervalNanos) {
            lastReport = now;
            // A false answer cancels by throwing, so the cleanup below runs as for other failures.
            if (!progress(offset, total)) throw DiskImportError(Kind::cancelled, "İptal edildi.");
          }
        }
      }
      writer->sync();
      writer->close();
      file->close();
    } catch (...) {
      if (file) file->close();
      if (writer) {
        writer->close();
        removeQuietly(work);
      }
      throw;
    }
  }

  if (destinationExisted) {
    // rename swaps the new file in at one step, so the old destination stays in place until then;
    // a symbolic link is itself replaced, not its target.
    if (::rename(work.c_str(), destination.c_str()) != 0) {
      int err = errno;
      removeQuietly(work);
      throw DiskImportError(Kind::io, "Hedef yazılamadı: " + std::string(std::strerror(err)));
    }
  } else {
    // The destination was absent at the start; a file that has appeared since is kept and the
    // conversion fails.
    try {
      moveIntoPlace(work, destination);
    } catch (const std::system_error& error) {
      removeQuietly(work);
      throw DiskImportError(Kind::io,
                            "Hedef yazılamadı: " + std::string(std::strerror(error.code().value())));
    }
  }
  return info;
}

}  // namespace kelto::DiskImport
