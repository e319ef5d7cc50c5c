#pragma once
// The guest side of virtio-gpu for tests: request builders for the control commands, a driver
// that puts requests on a control queue in guest RAM, kicks the device and reads the replies,
// scattered 4 KiB page lists for backings and blobs, and guest RAM backed by a memfd (as the
// machine's is) so that guest pages can be mapped a second time.
//
//   VirtioGPUDriver gpu(ram, queue, [&] { driver.kick(0); });
//   auto pages = gpu.scatteredPages(width * height * 4);
//   gpu.run(VirtioGPUDriver::attachBacking(1, pages));
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/display/virtiogpu/GuestBlobView.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/VirtioDriver.h"

namespace davoz::testsupport {

// Guest RAM in a memfd mapped shared, page-aligned, like the machine's.
class MemfdGuestRAM : public GuestMemory, public GuestRAMFileSource {
 public:
  MemfdGuestRAM(uint64_t base, size_t size);
  ~MemfdGuestRAM() override;
  MemfdGuestRAM(const MemfdGuestRAM&) = delete;
  MemfdGuestRAM& operator=(const MemfdGuestRAM&) = delete;
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override;
  GuestRAMFile ramFile() const override { return {fd_, bytes_, size_}; }
  uint64_t base() const { return base_; }

 private:
  uint64_t base_;
  size_t size_;
  int fd_ = -1;
  uint8_t* bytes_ = nullptr;
};

class VirtioGPUDriver {
 public:
  using Entry = gpu::MemEntry;
  struct Reply {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t fenceID = 0;
    uint32_t ctxID = 0;
    uint8_t ringIdx = 0;
    std::vector<uint8_t> body;  // after the header, as long as the used length says
    uint32_t usedLength = 0;
  };

  VirtioGPUDriver(GuestRAM& ram, VirtQueueDriver& control, std::function<void()> kick)
      : ram_(&ram), queue_(&control), kick_(std::move(kick)) {}

  // Posts a request with `responseSize` writable bytes and kicks; the completion is read later.
  uint16_t post(std::span<const uint8_t> request, uint32_t responseSize = 1056);
  // The next completed request, or nothing.
  std::optional<Reply> take();
  // post, then take: the reply of a request the device completes at once (fails the test
  // otherwise).
  Reply run(std::span<const uint8_t> request, uint32_t responseSize = 1056);
  uint32_t status(std::span<const uint8_t> request) { return run(request).type; }

  // `size` bytes as 4 KiB pages in shuffled order across guest RAM.
  std::vector<Entry> scatteredPages(uint64_t size);
  // Writes bytes at a backing offset through a page list.
  void writeThrough(const std::vector<Entry>& entries, uint64_t offset,
                    std::span<const uint8_t> bytes);

  // Request builders. `withHeader` sets flags, fence and context of any request.
  static std::vector<uint8_t> header(uint32_t type);
  static std::vector<uint8_t> withHeader(std::vector<uint8_t> request, uint32_t flags,
                                         uint64_t fenceID, uint32_t ctxID, uint8_t ringIdx = 0);
  static std::vector<uint8_t> getDisplayInfo() { return header(gpu::GET_DISPLAY_INFO); }
  static std::vector<uint8_t> getEDID(uint32_t scanout = 0);
  static std::vector<uint8_t> create2D(uint32_t id, uint32_t format, uint32_t width,
                                       uint32_t height);
  static std::vector<uint8_t> unref(uint32_t id);
  static std::vector<uint8_t> setScanout(uint32_t id, gpu::Rect r, uint32_t scanout = 0);
  static std::vector<uint8_t> flush(uint32_t id, gpu::Rect r);
  static std::vector<uint8_t> transfer(uint32_t id, gpu::Rect r, uint64_t offset);
  static std::vector<uint8_t> attachBacking(uint32_t id, const std::vector<Entry>& entries);
  static std::vector<uint8_t> detachBacking(uint32_t id);
  static std::vector<uint8_t> createBlob(uint32_t id, const std::vector<Entry>& entries,
                                         uint64_t size, uint32_t blobMem = gpu::BLOB_MEM_GUEST,
                                         uint32_t flags = 0, uint64_t blobID = 0);
  struct BlobScanout {
    uint32_t id = 0, width = 0, height = 0, format = 1, stride = 0, offset = 0;
    gpu::Rect r{};
    uint32_t scanout = 0;
  };
  static std::vector<uint8_t> setScanoutBlob(const BlobScanout& b);

 private:
  GuestRAM* ram_;
  VirtQueueDriver* queue_;
  std::function<void()> kick_;
  std::map<uint16_t, VirtQueueDriver::Buffer> responses_;
  std::vector<uint64_t> freePages_;
};

}  // namespace davoz::testsupport
