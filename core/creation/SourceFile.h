#pragma once
// Positioned, bounds-checked reads from a foreign disk image, and the sparse destination file.
// Every offset and count a reader passes comes from the image, so each read is checked against
// the file length before anything is allocated or read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace kelto {

class SourceFile {
 public:
  // Opens read-only; throws DiskImportError (io).
  static std::shared_ptr<SourceFile> open(const std::filesystem::path& url);
  // Takes over an open descriptor (fuzzing and tests over memory files); fstat gives the size.
  static std::shared_ptr<SourceFile> adopt(int fd, const std::string& name);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  int fd() const { return fd_; }
  uint64_t size() const { return size_; }
  void close();

  // Throws corrupt when [offset, offset + count) is not inside the file or count is negative.
  void checkRange(uint64_t offset, int64_t count) const;
  // Reads exactly count bytes into the start of the buffer.
  void read(uint64_t offset, std::span<uint8_t> into, int64_t count);
  // For data near the end of a file that was cut short: reads what the file holds of the range
  // and zero-fills the rest up to count; a range that starts at or past the end is corrupt.
  void readPadded(uint64_t offset, std::span<uint8_t> into, int64_t count, const std::string& label);

 private:
  SourceFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// The destination of a conversion: created exclusively and sized up front, so it starts as one
// hole of the disk's full size.
class SparseWriter {
 public:
  static std::shared_ptr<SparseWriter> create(const std::filesystem::path& url, uint64_t size);
  ~SparseWriter();
  SparseWriter(const SparseWriter&) = delete;
  SparseWriter& operator=(const SparseWriter&) = delete;

  int fd() const { return fd_; }
  // Writes the whole range, continuing after short writes; throws io. Large ranges go in pieces,
  // and the disk is kept busy behind them (see noteWritten).
  void write(uint64_t offset, std::span<const uint8_t> bytes);
  void sync();
  void close();

  static constexpr size_t kPieceBytes = 1 << 20;
  static constexpr uint64_t kWritebackStepBytes = 8 << 20;

 private:
  explicit SparseWriter(int fd) : fd_(fd) {}
  // Every kWritebackStepBytes written, starts the disk writing them and waits for the step
  // before: the page cache streams instead of filling up with dirty pages that stall later
  // writes and leave all the work to the final sync. Failures here surface at sync().
  void noteWritten(uint64_t offset, uint64_t length);

  struct Range {
    uint64_t from = UINT64_MAX, to = 0;
    bool empty() const { return to <= from; }
  };
  int fd_;
  Range dirty_;      // written since writeback was last started
  uint64_t dirtyBytes_ = 0;
  Range inFlight_;   // writeback started, not yet waited for
};

}  // namespace kelto
