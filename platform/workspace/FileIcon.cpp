#include "platform/workspace/FileIcon.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/AtomicFile.h"

namespace workspace {

namespace {

std::optional<std::vector<uint8_t>> readFinderInfo(const std::string& path) {
  uint8_t buf[FinderInfo::size + 1];
  ssize_t n = ::lgetxattr(path.c_str(), FinderInfo::attribute.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::vector<uint8_t>(buf, buf + n);
}

uint32_t be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// Sets or clears the flag, keeping the other 31 bytes; a missing or malformed record starts
// from zeros.
bool writeFlag(const std::string& path, bool on) {
  auto info = readFinderInfo(path);
  if (!on && !info) return true;
  std::vector<uint8_t> record = info && info->size() == FinderInfo::size ? *info : std::vector<uint8_t>(FinderInfo::size, 0);
  if (on) record[FinderInfo::flagsByte] |= FinderInfo::customIcon;
  else record[FinderInfo::flagsByte] &= uint8_t(~FinderInfo::customIcon);
  return ::lsetxattr(path.c_str(), FinderInfo::attribute.c_str(), record.data(), record.size(), 0) == 0;
}

}  // namespace

bool FinderInfo::hasCustomIcon(const std::string& path) {
  auto info = readFinderInfo(path);
  return info && info->size() == size && ((*info)[flagsByte] & customIcon) != 0;
}

std::optional<IconImage> IconImage::fromICNS(const std::vector<uint8_t>& data) {
  // "icns", the total length, then elements of a type code and a length that counts its header.
  if (data.size() < 16 || data[0] != 'i' || data[1] != 'c' || data[2] != 'n' || data[3] != 's') return std::nullopt;
  if (be32(data, 4) != data.size()) return std::nullopt;
  for (size_t at = 8; at < data.size();) {
    if (data.size() - at < 8) return std::nullopt;
    uint32_t length = be32(data, at + 4);
    if (length < 8 || length > data.size() - at) return std::nullopt;
    at += length;
  }
  return IconImage{data};
}

std::string FileIcon::sidecarPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".icns";
}

bool FileIcon::setIcon(const std::optional<IconImage>& image, const std::string& path) {
  const std::string sidecar = sidecarPath(path);
  if (!image) {
    if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) return false;
    return writeFlag(path, false);
  }
  // The flag first: it is what needs the file to be writable, and nothing is left behind when
  // it cannot be set.
  const bool hadFlag = FinderInfo::hasCustomIcon(path);
  if (!writeFlag(path, true)) return false;
  try {
    base::writeFileAtomically(sidecar, std::span<const uint8_t>(image->icns));
  } catch (const std::system_error&) {
    if (!hadFlag) writeFlag(path, false);
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> FileIcon::customIcon(const std::string& path) {
  if (!FinderInfo::hasCustomIcon(path)) return std::nullopt;
  std::ifstream f(sidecarPath(path), std::ios::binary);
  if (!f) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace workspace
