/*
 * Gives each format its short text, its name for messages and the answer whether it can be
 * converted. The switches have no default label, so a compiler can warn when a new enumerator is
 * not handled; the returns after them cover values outside the enumeration.
 */
#include "core/creation/DiskImageFormat.h"

namespace kelto {

std::string_view toString(DiskImageFormat format) {
  switch (format) {
    case DiskImageFormat::raw: return "raw";
    case DiskImageFormat::qcow2: return "qcow2";
    case DiskImageFormat::vhdx: return "vhdx";
    case DiskImageFormat::parallels: return "parallels";
    case DiskImageFormat::vmdk: return "vmdk";
    case DiskImageFormat::vdi: return "vdi";
    case DiskImageFormat::vhd: return "vhd";
  }
  return "raw";
}

std::optional<DiskImageFormat> parseDiskImageFormat(std::string_view text) {
  // A new format must also be in this array, or its text would not be found.
  for (DiskImageFormat format : kAllDiskImageFormats) {
    if (toString(format) == text) return format;
  }
  return std::nullopt;
}

std::string_view title(DiskImageFormat format) {
  switch (format) {
    case DiskImageFormat::raw: return "ham (raw)";
    case DiskImageFormat::qcow2: return "qcow2 (QEMU/UTM)";
    case DiskImageFormat::vhdx: return "VHDX (Hyper-V)";
    case DiskImageFormat::parallels: return "Parallels (.hds)";
    case DiskImageFormat::vmdk: return "VMDK (VMware)";
    case DiskImageFormat::vdi: return "VDI (VirtualBox)";
    case DiskImageFormat::vhd: return "VHD";
  }
  return "";
}

bool isConvertible(DiskImageFormat format) {
  // Apart from raw, a format that gives true here needs a case in DiskImport::makeReader, since
  // inspect uses the reader it returns.
  switch (format) {
    case DiskImageFormat::raw:
    case DiskImageFormat::qcow2:
    case DiskImageFormat::vhdx:
    case DiskImageFormat::parallels: return true;
    case DiskImageFormat::vmdk:
    case DiskImageFormat::vdi:
    case DiskImageFormat::vhd: return false;
  }
  return false;
}

}  // namespace kelto
