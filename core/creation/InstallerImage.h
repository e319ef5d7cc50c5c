#pragma once
// What an installer image says about itself: the volume label of an ISO 9660 image ("Debian
// 12.8.0 arm64 1", "CCCOMA_A64FRE_EN-US_DV9"), and from it whether the image installs a Linux
// system. Only the volume descriptors are read, each at a fixed place; nothing in the image is
// trusted beyond them.
#include <optional>
#include <string>

namespace kelto {

class InstallerImage {
 public:
  // The label of the primary volume descriptor, without its padding; nothing for a file that is
  // no ISO 9660 image or cannot be read.
  static std::optional<std::string> volumeLabel(const std::string& path);
  // Whether the label names a Linux distribution, by the words the guest-system guess knows.
  static bool isLinuxInstaller(const std::string& path);
};

}  // namespace kelto
