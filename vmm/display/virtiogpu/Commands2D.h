#pragma once
// The 2D command set both virtio GPUs answer the same way: display information, creating,
// backing, filling and dropping resources, setting scan-out 0 and flushing. Each device is a
// Commands2DTarget that says what it shows and what a scan-out change or a flush does there;
// commands beyond these (EDID, blobs, 3D) stay with the device.
//
// Every request is guest input: fields are read only after the request's length is checked,
// and every refusal is a response type, never a throw. Called with the device's lock held.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vmm/display/virtiogpu/Resources2D.h"

namespace davoz::gpu {

class Commands2DTarget {
 public:
  struct DisplayInfo {
    int width = 0;
    int height = 0;
    // False for a function without a scan-out: it is reported disabled and SET_SCANOUT refused.
    bool enabled = true;
  };

  virtual ~Commands2DTarget() = default;
  virtual Resources2D& resources2D() = 0;
  virtual GuestMemory& guestMemory() = 0;
  virtual DisplayInfo displayInfo() = 0;
  // The resource scan-out 0 shows; 0 when disabled.
  virtual uint32_t scanoutResource() = 0;
  // A checked scan-out: the rectangle lies inside the resource; resource 0 disables it.
  virtual void setScanout(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) = 0;
  // A checked flush of a rectangle of an existing resource.
  virtual void flushed(uint32_t resource, uint32_t x, uint32_t y, uint32_t w, uint32_t h) = 0;
  // An id taken by another of the device's tables, so RESOURCE_CREATE_2D refuses it.
  virtual bool idTakenElsewhere(uint32_t /*id*/) { return false; }
  // A TRANSFER_TO_HOST_2D copied `bytes` bytes.
  virtual void transferred(int64_t /*bytes*/) {}
};

struct Answer {
  uint32_t type = 0;
  std::vector<uint8_t> body;  // after the response header
};

// The answer to one of the 2D commands; nothing for any other command type (or a request
// shorter than the control header).
std::optional<Answer> execute2D(std::span<const uint8_t> request, Commands2DTarget& target);

}  // namespace davoz::gpu
