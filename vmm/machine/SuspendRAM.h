#pragma once
// The guest RAM file ("ram.bin") of a suspend: exactly the RAM's size, guest RAM byte for byte,
// all-zero pages never written (holes on a file system with sparse files), and a summary with
// one checksum per 1 MiB chunk that goes into the suspend image as its "ram" section.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace davoz {

struct SuspendRAM {
  static constexpr uint64_t pageSize = 16384;
  static constexpr uint64_t chunkSize = 1048576;

  struct Summary {
    uint64_t size = 0;
    // 0 for a chunk of which nothing was written; otherwise XXH64 of the chunk with bit 0 set.
    std::vector<uint64_t> chunkHashes;
    uint64_t dataBytes = 0;

    bool operator==(const Summary&) const = default;
    std::vector<uint8_t> encode() const;
    static Summary decode(std::span<const uint8_t> payload);
  };

  // Writes the file (mode 0600) and flushes it to stable storage. SuspendError::io.
  static Summary write(const uint8_t* ram, uint64_t size, const std::string& path);
  // Fills guest RAM from the file, checking every stored chunk before the next; chunks stored as
  // zero are cleared in RAM when they are not zero already. SuspendError::io or corrupt.
  static void read(uint8_t* ram, const Summary& summary, const std::string& path);
};

}  // namespace davoz
