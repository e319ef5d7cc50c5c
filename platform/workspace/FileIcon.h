#pragma once
// Custom file icons as the Finder keeps them, on this machine: the custom-icon flag in the
// file's Finder information ("user." + "com.apple.FinderInfo", 32 bytes, bit 0x04 of byte 8)
// and the icon's ICNS data in a hidden file beside it, since a Linux extended attribute holds
// at most one file-system block and an icon family is larger.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace workspace {

namespace FinderInfo {
inline const std::string attribute = "user.com.apple.FinderInfo";
constexpr size_t size = 32;
constexpr size_t flagsByte = 8;      // high byte of the big-endian Finder flags
constexpr uint8_t customIcon = 0x04;  // kHasCustomIcon in that byte

// True when the file's Finder information (read without following a symbolic link) is exactly
// 32 bytes long and has the custom-icon flag.
bool hasCustomIcon(const std::string& path);
}  // namespace FinderInfo

// An image made from ICNS data: present only when the data is a well-formed icon family.
struct IconImage {
  std::vector<uint8_t> icns;
  static std::optional<IconImage> fromICNS(const std::vector<uint8_t>& data);
};

namespace FileIcon {
// "<folder>/.<name>.icns" for "<folder>/<name>"; names beginning with "." are never scanned.
std::string sidecarPath(const std::string& path);
// Sets the file's custom icon, or with no image clears it; true on success. The file itself
// must be writable for its Finder information to change.
bool setIcon(const std::optional<IconImage>& image, const std::string& path);
// The ICNS data of the file's custom icon, absent when it has none.
std::optional<std::vector<uint8_t>> customIcon(const std::string& path);
}  // namespace FileIcon

}  // namespace workspace
