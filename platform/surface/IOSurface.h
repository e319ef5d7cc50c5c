#pragma once
// A shared pixel surface: a width × height picture of bytesPerElement-byte pixels whose rows are
// bytesPerRow apart. The pixels may be touched only between lock and unlock, as on the platform,
// where an unlocked surface may be paged out or in use by the GPU; baseAddress() checks that a
// lock is held (debug builds assert, release builds return null). The use count stands in for the
// window server: it raises it while a surface is on screen, and a producer must not overwrite a
// surface that isInUse() reports.
//
// Thread-safe: the lock state and use count are atomic; the pixels themselves are guarded by the
// surface lock discipline of the callers.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace surface {

// A CPU copy of a picture taken from a surface (the platform's bitmap image): width × height
// pixels of B, G, R and an ignored byte, rows bytesPerRow apart, tagged with a colour space.
struct Image {
  int width = 0;
  int height = 0;
  int bytesPerRow = 0;
  std::string colorSpace;
  std::vector<uint8_t> bytes;
};

class IOSurface {
 public:
  struct Properties {
    int width = 0;
    int height = 0;
    int bytesPerElement = 4;
    int bytesPerRow = 0;   // 0: width × bytesPerElement rounded up to 64
    uint64_t allocSize = 0;  // 0: bytesPerRow × height
    uint32_t pixelFormat = 0;
  };
  static constexpr uint32_t formatBGRA = 0x42475241;  // 'BGRA'
  static constexpr int rowAlignment = 64;

  // None when the properties do not describe a buffer (sizes below 1, rows shorter than a
  // pixel row, an allocation smaller than the rows) or when creation is made to fail.
  static std::shared_ptr<IOSurface> make(const Properties& properties);

  // Test hook: the next n creations fail, as when the system is out of surface memory.
  static void failNextCreations(int n);

  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerElement() const { return bytesPerElement_; }
  int bytesPerRow() const { return bytesPerRow_; }
  uint64_t allocSize() const { return data_.size(); }
  uint32_t pixelFormat() const { return pixelFormat_; }

  // readOnly locks may be held by several users at once; a write lock is exclusive of all.
  // Returns false when the lock cannot be taken (a write lock while any lock is held).
  bool lock(bool readOnly);
  // Returns false when no lock of that kind was held.
  bool unlock(bool readOnly);
  bool isLocked() const { return readers_.load() > 0 || writer_.load(); }
  // Start of the pixels; requires a lock (asserts in debug builds, null otherwise).
  uint8_t* baseAddress();
  const uint8_t* baseAddress() const;

  // Attached values, such as the colour space name.
  void setValue(const std::string& key, const std::string& value);
  std::string value(const std::string& key) const;

  // The simulated window server: raised while the surface is shown.
  void incrementUseCount() { ++useCount_; }
  void decrementUseCount();
  bool isInUse() const { return useCount_.load() > 0; }
  int useCount() const { return useCount_.load(); }  // for tests

  uint64_t seed() const { return seed_.load(); }  // changes on every write unlock

 private:
  friend struct GPUKernels;  // the GPU reaches the pixels without a CPU lock, as on the platform
  IOSurface(int width, int height, int bpe, int bpr, uint64_t alloc, uint32_t format);

  const int width_, height_, bytesPerElement_, bytesPerRow_;
  const uint32_t pixelFormat_;
  std::vector<uint8_t> data_;
  std::atomic<int> readers_{0};
  std::atomic<bool> writer_{false};
  std::atomic<int> useCount_{0};
  std::atomic<uint64_t> seed_{0};
  mutable std::mutex valuesLock_;
  std::map<std::string, std::string> values_;
};

}  // namespace surface
