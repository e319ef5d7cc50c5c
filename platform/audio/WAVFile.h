#pragma once
// RIFF WAVE files: a float32 writer for the output sink and a reader of 16-bit PCM or float32
// files for the input source. Samples are interleaved in the file.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace audio {

class WAVWriter {
 public:
  // Fails (returns none) when the file cannot be created.
  static std::optional<WAVWriter> create(const std::string& path, uint32_t sampleRate,
                                         uint32_t channels);
  WAVWriter(WAVWriter&& other) noexcept;
  WAVWriter& operator=(WAVWriter&& other) noexcept;
  ~WAVWriter();
  // Appends interleaved frames; no allocation.
  void write(const float* interleaved, uint64_t frames);
  // Fixes the header's lengths and closes the file.
  void close();
  uint64_t framesWritten() const { return frames_; }

 private:
  WAVWriter(std::FILE* file, uint32_t channels) : file_(file), channels_(channels) {}
  std::FILE* file_;
  uint32_t channels_;
  uint64_t frames_ = 0;
};

struct WAVData {
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;  // interleaved, full scale +-1.0
};

// 16-bit PCM and 32-bit float files; none for anything else or a damaged file.
std::optional<WAVData> readWAV(const std::string& path);

}  // namespace audio
