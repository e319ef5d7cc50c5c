/*
 * Wraps the two descriptors of a disk conversion: the image being read and the sparse file being
 * written. Reads are checked against the length taken when the descriptor was wrapped, then
 * repeated until complete. Writes go out in pieces, each reported to the writeback bookkeeping,
 * which keeps at most one earlier step in flight. Each object owns its descriptor and closes it
 * once; the writer's close does not flush, so sync has to come before it when the data must be on
 * disk.
 */
#include "core/creation/SourceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "base/FileBytes.h"
#include "core/creation/DiskImportError.h"

namespace kelto {

namespace {

using Kind = DiskImportError::Kind;

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

std::shared_ptr<SourceFile> SourceFile::open(const std::filesystem::path& url) {
  // A disk is a regular file: a named pipe in its place (inside a package, say) would block the
  // open until a writer came, and a device has no length to convert.
  int fd = base::openRegularFile(url.string());
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    throw DiskImportError(Kind::io, "Açılamadı: " + url.string() + " (" + errnoText(err) + ")");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw DiskImportError(Kind::io, "fstat: " + url.string());
  }
  return std::shared_ptr<SourceFile>(new SourceFile(fd, static_cast<uint64_t>(st.st_size)));
}

// Owns the descriptor from the call on: it is closed even when fstat fails, so the caller must not
// close it again.
std::shared_ptr<SourceFile> SourceFile::adopt(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw DiskImportError(Kind::io, "fstat: " + name);
  }
  return std::shared_ptr<SourceFile>(new SourceFile(fd, static_cast<uint64_t>(st.st_size)));
}

SourceFile::~SourceFile() { close(); }

// May be called repeatedly: -1 marks the descriptor as gone, so the destructor cannot close a
// number the system has since given to another file.
void SourceFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void SourceFile::checkRange(uint64_t offset, int64_t count) const {
  uint64_t end = 0;
  // Without the overflow test, offset 2^64 - 1 with count 2 would wrap to an end of 1 and pass. An
  // empty range exactly at the end of the file is accepted.
  if (count < 0 || __builtin_add_overflow(offset, static_cast<uint64_t>(count), &end) ||
      end > size_) {
    throw DiskImportError(Kind::corrupt, "Görüntü kesik ya da bozuk: " + std::to_string(offset) +
                                             "+" + std::to_string(count) +
                                             " dosya sonunu aşıyor (" + std::to_string(size_) +
                                             ").");
  }
}

void SourceFile::read(uint64_t offset, std::span<uint8_t> into, int64_t count) {
  checkRange(offset, count);
  if (into.size() < static_cast<uint64_t>(count)) {
    // A buffer too small for the request is reported like a range past the end.
    throw DiskImportError(Kind::corrupt, "Görüntü kesik ya da bozuk: " + std::to_string(offset) +
                                             "+" + std::to_string(count) +
                                             " dosya sonunu aşıyor (" + std::to_string(size_) +
                                             ").");
  }
  uint64_t done = 0;
  auto want = static_cast<uint64_t>(count);
  while (done < want) {
    // pread takes its own offset and may return less than asked, so the loop continues from what
    // has arrived.
    ssize_t got = ::pread(fd_, into.data() + done, want - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw DiskImportError(Kind::io, "Okuma hatası: " + errnoText(errno));
    }
    // The range was inside the file when its size was taken, so this means the file has shrunk
    // since; looping on would never finish.
    if (got == 0) throw DiskImportError(Kind::corrupt, "Beklenmedik dosya sonu.");
    done += static_cast<uint64_t>(got);
  }
}

void SourceFile::readPadded(uint64_t offset, std::span<uint8_t> into, int64_t count,
                            const std::string& label) {
  // Also keeps size_ - offset below from wrapping around.
  if (offset >= size_) {
    throw DiskImportError(Kind::corrupt, label + " dosya dışında (" + std::to_string(offset) +
                                             " ≥ " + std::to_string(size_) + ").");
  }
  if (count < 0) count = 0;
  // In a file of 1000 bytes, offset 900 with count 512 reads 100 bytes and zeroes the other 412.
  // The buffer must hold all of count, as read only checks it against the available part.
  int64_t available = static_cast<int64_t>(std::min<uint64_t>(size_ - offset, static_cast<uint64_t>(count)));
  read(offset, into, available);
  if (available < count) {
    std::memset(into.data() + available, 0, static_cast<size_t>(count - available));
  }
}

std::shared_ptr<SparseWriter> SparseWriter::create(const std::filesystem::path& url, uint64_t size) {
  // O_EXCL makes an existing file an error, so a conversion never overwrites one.
  int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    throw DiskImportError(Kind::io, "Oluşturulamadı: " + url.string() + " (" + errnoText(err) + ")");
  }
  // The size is compared first because a larger value would turn negative as off_t. Extending with
  // ftruncate allocates no data, so unwritten parts read as zeros.
  if (size > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Chosen before close and unlink, which may overwrite errno.
    int err = size > static_cast<uint64_t>(INT64_MAX) ? EFBIG : errno;
    ::close(fd);
    // The file is ours (O_EXCL) and the caller never sees a writer for it: remove it here.
    ::unlink(url.c_str());
    throw DiskImportError(Kind::io, "Boyutlandırılamadı (" + std::to_string(size) +
                                        " bayt): " + errnoText(err));
  }
  return std::shared_ptr<SparseWriter>(new SparseWriter(fd));
}

SparseWriter::~SparseWriter() { close(); }

void SparseWriter::write(uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // Pieces of at most 1 MiB let writeback start while a large range is still being written.
    const size_t pieceEnd = std::min(bytes.size(), done + kPieceBytes);
    const size_t pieceStart = done;
    while (done < pieceEnd) {
      ssize_t put = ::pwrite(fd_, bytes.data() + done, pieceEnd - done, static_cast<off_t>(offset + done));
      if (put < 0) {
        if (errno == EINTR) continue;
        throw DiskImportError(Kind::io, "Yazma hatası: " + errnoText(errno));
      }
      // No progress without an error is treated as a full disk; otherwise the loop could spin
      // forever.
      if (put == 0) throw DiskImportError(Kind::io, "Yazma hatası: " + errnoText(ENOSPC));
      done += static_cast<size_t>(put);
    }
    noteWritten(offset + pieceStart, pieceEnd - pieceStart);
  }
}

void SparseWriter::noteWritten(uint64_t offset, uint64_t length) {
  // The range spans everything written since the last step, including gaps between writes, while
  // dirtyBytes_ counts only real bytes. Scattered small writes therefore do not trigger a step
  // early.
  dirty_.from = std::min(dirty_.from, offset);
  dirty_.to = std::max(dirty_.to, offset + length);
  dirtyBytes_ += length;
  // With full 1 MiB pieces, every eighth one goes past this line.
  if (dirtyBytes_ < kWritebackStepBytes) return;
  const auto span = [](const Range& r) {
    return std::pair{static_cast<off_t>(r.from), static_cast<off_t>(r.to - r.from)};
  };
  // The new step is started before the old one is waited for, so the disk has work during the
  // wait.
  auto [from, count] = span(dirty_);
  ::sync_file_range(fd_, from, count, SYNC_FILE_RANGE_WRITE);
  // Empty on the first step, when there is nothing to wait for yet.
  if (!inFlight_.empty()) {
    auto [wasFrom, wasCount] = span(inFlight_);
    ::sync_file_range(fd_, wasFrom, wasCount,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
  inFlight_ = dirty_;
  dirty_ = Range{};
  dirtyBytes_ = 0;
}

void SparseWriter::sync() {
  // Covers the tail that never filled a step, and the file's metadata, which sync_file_range does
  // not write.
  if (::fsync(fd_) != 0) throw DiskImportError(Kind::io, "fsync başarısız.");
}

void SparseWriter::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kelto
