/*
 * Saves guest RAM to a sparse file and loads it back, working in chunks that each have one hash in
 * a Summary. write skips zero pages and returns the Summary; encode and decode carry it through
 * the suspend image, and read uses it to decide which chunks to load, verify or clear. A chunk
 * hash of 0 is the marker both directions share for "all zero, nothing in the file". Errors are
 * thrown as SuspendError, and the FD guard closes the file on the way out.
 */
#include "vmm/machine/SuspendRAM.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/FileBytes.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/XXH64.h"

namespace davoz {

namespace {

std::string systemError(int error) { return std::strerror(error); }

bool allZero(const uint8_t* p, uint64_t n) {
  // Word-wise with an early exit per 256 bytes: idle guest pages are mostly zero, busy ones
  // usually differ in their first words.
  uint64_t i = 0;
  for (; i + 256 <= n; i += 256) {
    uint64_t acc = 0;
    for (uint64_t j = 0; j < 256; j += 8) {
      uint64_t w;
      // memcpy loads the word without requiring p to be 8-byte aligned.
      std::memcpy(&w, p + i + j, 8);
      acc |= w;
    }
    if (acc) return false;
  }
  // Handles the last n % 256 bytes, so a length that is no multiple of 256 is still checked in
  // full.
  for (; i < n; ++i) {
    if (p[i]) return false;
  }
  return true;
}

struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// Rounds up so that a partial last chunk counts: 1048576 bytes give 1 chunk, 1048577 give 2, and 0
// gives 0.
uint64_t chunkCount(uint64_t size) { return (size + SuspendRAM::chunkSize - 1) / SuspendRAM::chunkSize; }

}  // namespace

std::vector<uint8_t> SuspendRAM::Summary::encode() const {
  StateWriter w;
  w.u64(size);
  w.u64(chunkSize);
  w.u64(dataBytes);
  w.u64s(chunkHashes);
  return std::move(w.data);
}

SuspendRAM::Summary SuspendRAM::Summary::decode(std::span<const uint8_t> payload) {
  StateReader r(payload, "ram");
  Summary s;
  s.size = r.u64();
  const uint64_t storedChunk = r.u64();
  s.dataBytes = r.u64();
  s.chunkHashes = r.u64s();
  // The chunk size is compared first because the count check below, and the offsets in read,
  // assume this build's chunkSize.
  if (storedChunk != chunkSize) {
    throw SuspendError::unsupportedVersion("RAM parça boyutu " + std::to_string(storedChunk));
  }
  if (s.chunkHashes.size() != chunkCount(s.size)) {
    throw SuspendError::corrupt("RAM parça sayısı " + std::to_string(s.chunkHashes.size()));
  }
  return s;
}

// RAM must not change during the call: each chunk is hashed after its pages are written, so a
// change in between would make read reject the file.
SuspendRAM::Summary SuspendRAM::write(const uint8_t* ram, uint64_t size, const std::string& path) {
  ::unlink(path.c_str());  // a stale file would keep its old blocks where RAM is now zero
  FD f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f.fd < 0) throw SuspendError::io(path + " açılamadı: " + systemError(errno));
  // Sets the full length at once, so pages skipped below read back as zeros and a zero tail does
  // not shorten the file.
  if (::ftruncate(f.fd, static_cast<off_t>(size)) != 0) {
    throw SuspendError::io("ftruncate: " + systemError(errno));
  }
  Summary s;
  s.size = size;
  s.chunkHashes.reserve(chunkCount(size));
  for (uint64_t start = 0; start < size; start += chunkSize) {
    const uint64_t end = std::min(start + chunkSize, size);
    bool written = false;
    uint64_t page = start;
    while (page < end) {
      // std::min keeps the test within RAM when the last page is partial. The step may carry page
      // past end, which simply finishes the chunk.
      if (allZero(ram + page, std::min(pageSize, end - page))) {
        page += pageSize;
        continue;
      }
      // A run of non-zero pages, never crossing the chunk's end.
      uint64_t runEnd = std::min(page + pageSize, end);
      // Joins neighbouring non-zero pages into one write. If only pages 2 and 3 of the first chunk
      // hold data, 32768 bytes go out at offset 32768.
      while (runEnd < end && !allZero(ram + runEnd, std::min(pageSize, end - runEnd)))
        runEnd = std::min(runEnd + pageSize, end);
      uint64_t at = page;
      while (at < runEnd) {
        ssize_t n = ::pwrite(f.fd, ram + at, runEnd - at, static_cast<off_t>(at));
        if (n <= 0) {
          // A write of nothing has no error number of its own: the device is full.
          throw SuspendError::io("RAM yazılamadı: " + systemError(n == 0 ? ENOSPC : errno));
        }
        at += static_cast<uint64_t>(n);
      }
      s.dataBytes += runEnd - page;
      written = true;
      page = runEnd;
    }
    // The hash covers the whole chunk, zero pages included, because read checks it over the whole
    // chunk. Setting bit 0 keeps a real hash from ever being 0, the value reserved for a chunk
    // with nothing written.
    s.chunkHashes.push_back(written ? XXH64::hash(ram + start, end - start) | 1 : 0);
  }
  if (::fsync(f.fd) != 0) throw SuspendError::io("fsync: " + systemError(errno));
  const int fd = f.fd;
  // The guard gives up the descriptor before the explicit close, whose result matters here;
  // otherwise it would be closed twice.
  f.fd = -1;
  if (::close(fd) != 0) throw SuspendError::io("RAM yazılamadı: " + systemError(errno));
  return s;
}

// The caller's buffer must hold at least summary.size bytes. A throw midway leaves RAM partly
// overwritten, so the guest must not run on it.
void SuspendRAM::read(uint8_t* ram, const Summary& summary, const std::string& path) {
  FD f;
  // Never blocks on a named pipe put in its place; a device or a folder is no RAM file.
  f.fd = base::openRegularFile(path);
  if (f.fd < 0) {
    throw SuspendError::io(path + " açılamadı: " +
                           (errno == EINVAL ? std::string("düzenli dosya değil") : systemError(errno)));
  }
  struct stat st {};
  const bool known = ::fstat(f.fd, &st) == 0;
  const uint64_t length = known ? static_cast<uint64_t>(st.st_size) : 0;
  if (!known || length != summary.size) {
    throw SuspendError::corrupt("RAM dosyası boyutu " + std::to_string(length) + " ≠ " +
                                std::to_string(summary.size));
  }
  // Repeats decode's check for a Summary built another way; with too few hashes the tail of RAM
  // would silently stay unloaded.
  if (summary.chunkHashes.size() != chunkCount(summary.size)) {
    throw SuspendError::corrupt("RAM parça sayısı " + std::to_string(summary.chunkHashes.size()));
  }
  for (uint64_t i = 0; i < summary.chunkHashes.size(); ++i) {
    const uint64_t start = i * chunkSize;
    const uint64_t end = std::min(start + chunkSize, summary.size);
    const uint64_t hash = summary.chunkHashes[i];
    // The file is not read for such a chunk. Testing before clearing avoids writing to memory that
    // is already zero.
    if (hash == 0) {
      // Guest RAM that is not fresh must still end up as saved.
      if (!allZero(ram + start, end - start)) std::memset(ram + start, 0, end - start);
      continue;
    }
    uint64_t at = start;
    while (at < end) {
      ssize_t n = ::pread(f.fd, ram + at, end - at, static_cast<off_t>(at));
      if (n <= 0) {
        // A read of 0 bytes means the file ended early, although its length matched above; it has
        // no errno, so EIO stands in.
        throw SuspendError::io("RAM okunamadı (" + std::to_string(at) +
                               "): " + systemError(n == 0 ? EIO : errno));
      }
      at += static_cast<uint64_t>(n);
    }
    // The same bit is set as in write, otherwise about half of all intact chunks would fail to
    // match.
    if ((XXH64::hash(ram + start, end - start) | 1) != hash) {
      char where[32];
      std::snprintf(where, sizeof where, "%llx", static_cast<unsigned long long>(start));
      throw SuspendError::corrupt("RAM parçası " + std::to_string(i) + " (0x" + where +
                                  ") sağlaması tutmuyor");
    }
  }
}

}  // namespace davoz
