#pragma once
// Reads and sets the firmware's "PlatformConfig" variable (its initial display resolution) inside
// an EDK2 authenticated variable store image held in memory, so the firmware starts in the size
// the user chose. Every other byte of the image stays as it was.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vmm/display/policies/UEFIVarStoreResolution.h"

namespace davoz::UEFIVarStore {

enum class Failure { notAVarStore, full };
// "notAVarStore" or "full".
const char* toString(Failure failure);

// Thrown by the two image operations.
struct Error {
  Failure failure;
};

// The last live "PlatformConfig" with at least 8 data bytes. Throws Error{notAVarStore}.
std::optional<Resolution> platformConfig(std::span<const uint8_t> image);

// The image with the variable set (the old one marked deleted, the new one appended); the input
// itself when it already holds that value. Throws Error{notAVarStore} or Error{full}.
std::vector<uint8_t> settingPlatformConfig(std::span<const uint8_t> image, uint32_t width,
                                           uint32_t height);

}  // namespace davoz::UEFIVarStore
