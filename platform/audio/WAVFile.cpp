/*
 * Writes and parses RIFF files byte by byte in little-endian order. The writer puts down a fixed
 * 58-byte header with zero lengths, appends samples, and on closing seeks back to fill in three
 * length fields, so their offsets must match the header layout. The reader loads the whole file,
 * walks its chunks and returns at the first data chunk that follows a format chunk.
 */
#include "platform/audio/WAVFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace audio {

namespace {
// Lowest byte first, n at most 4: put(f, 18, 4) writes 12 00 00 00 in hex.
void put(std::FILE* f, uint32_t v, int n) {
  uint8_t b[4];
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  std::fwrite(b, 1, static_cast<size_t>(n), f);
}
uint32_t get(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}
}  // namespace

std::optional<WAVWriter> WAVWriter::create(const std::string& path, uint32_t sampleRate,
                                           uint32_t channels) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::nullopt;
  // Header with zero lengths; close() fills them in.
  std::fwrite("RIFF", 1, 4, f);
  put(f, 0, 4);
  std::fwrite("WAVEfmt ", 1, 8, f);
  // An 18-byte body: the 16 basic bytes and a zero extension size. Changing it moves every offset
  // used in close().
  put(f, 18, 4);
  put(f, 3, 2);  // IEEE float
  put(f, channels, 2);
  put(f, sampleRate, 4);
  put(f, sampleRate * channels * 4, 4);
  put(f, channels * 4, 2);
  put(f, 32, 2);
  put(f, 0, 2);
  std::fwrite("fact", 1, 4, f);
  put(f, 4, 4);
  put(f, 0, 4);
  std::fwrite("data", 1, 4, f);
  put(f, 0, 4);
  return WAVWriter(f, channels);
}

WAVWriter::WAVWriter(WAVWriter&& other) noexcept
    : file_(other.file_), channels_(other.channels_), frames_(other.frames_) {
  // Ownership moves with the pointer; the emptied source then ignores write() and close().
  other.file_ = nullptr;
}

WAVWriter& WAVWriter::operator=(WAVWriter&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.file_;
    channels_ = other.channels_;
    frames_ = other.frames_;
    other.file_ = nullptr;
  }
  return *this;
}

WAVWriter::~WAVWriter() { close(); }

void WAVWriter::write(const float* interleaved, uint64_t frames) {
  if (!file_) return;
  // Little-endian host: floats go out as they are.
  std::fwrite(interleaved, sizeof(float) * channels_, frames, file_);
  frames_ += frames;
}

void WAVWriter::close() {
  if (!file_) return;
  uint64_t dataBytes = frames_ * channels_ * 4;
  std::fseek(file_, 4, SEEK_SET);
  // The RIFF length leaves out the first 8 bytes: the 58-byte header gives 50, plus the samples.
  // The offsets 46 and 54 below are the frame count in "fact" and the length in "data".
  put(file_, static_cast<uint32_t>(4 + 26 + 12 + 8 + dataBytes), 4);
  std::fseek(file_, 46, SEEK_SET);
  put(file_, static_cast<uint32_t>(frames_), 4);
  std::fseek(file_, 54, SEEK_SET);
  put(file_, static_cast<uint32_t>(dataBytes), 4);
  std::fclose(file_);
  file_ = nullptr;
}

std::optional<WAVData> readWAV(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  WAVData out;
  uint32_t format = 0, bits = 0;
  bool haveFormat = false;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    uint32_t size = get(&b[pos + 4], 4);
    size_t body = pos + 8;
    // A length running past the end is cut to the bytes present, so a truncated data chunk still
    // yields its samples.
    if (size > b.size() - body) size = static_cast<uint32_t>(b.size() - body);
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && size >= 16) {
      format = get(&b[body], 2);
      out.channels = get(&b[body + 2], 2);
      out.sampleRate = get(&b[body + 4], 4);
      bits = get(&b[body + 14], 2);
      // The extensible format keeps the real format code in the first two bytes of its subformat
      // field, at offset 24.
      if (format == 0xFFFE && size >= 26) format = get(&b[body + 24], 2);  // extensible
      haveFormat = true;
    } else if (std::memcmp(&b[pos], "data", 4) == 0 && haveFormat && out.channels > 0) {
      if (format == 1 && bits == 16) {
        for (size_t i = 0; i + 1 < size; i += 2) {
          // The cast restores the sign: 0x8000 becomes -32768 and then -1.0, 0x4000 becomes 0.5.
          out.samples.push_back(static_cast<int16_t>(get(&b[body + i], 2)) / 32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        for (size_t i = 0; i + 3 < size; i += 4) {
          uint32_t raw = get(&b[body + i], 4);
          float f;
          std::memcpy(&f, &raw, 4);
          out.samples.push_back(f);
        }
      } else {
        return std::nullopt;
      }
      // Drops an incomplete last frame: 7 stereo samples become 6.
      out.samples.resize(out.samples.size() / out.channels * out.channels);
      return out;
    }
    // Chunks are padded to even length: a 5-byte body advances by 6.
    pos = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace audio
