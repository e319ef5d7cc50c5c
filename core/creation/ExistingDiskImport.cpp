/*
 * Turns a picked path into a decision, and that decision plus the free space of a volume into the
 * message to show. classify does the file access: it resolves the path to one disk file, detects
 * the format from the bytes and hands plain values to decision, which applies the rules without
 * touching the disk. issue then takes the decision with a free-space figure and lets spaceIssue
 * speak first for conversions. Errors thrown while resolving, detecting or inspecting end as
 * refusals with a text for the user.
 */
#include "core/creation/ExistingDiskImport.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/creation/DiskImport.h"
#include "core/library/VMStore.h"

namespace kelto::ExistingDiskImport {

namespace fs = std::filesystem;

// Wider than what can be used: vmdk, vdi and vhd are listed too, and choosing one leads to a
// refusal that names a conversion command.
const std::vector<std::string> pickerExtensions = {"raw", "img", "qcow2", "qcow", "vhdx", "hds",
                                                   "hdd", "pvm", "utm",   "vmdk", "vdi",  "vhd"};
const std::set<std::string> rawExtensions = {"raw", "img"};

namespace {

constexpr uintmax_t kSectorBytes = 512;

// Names that promise a container format. They matter only once the bytes were detected as raw,
// which then means the expected header was not recognised.
const std::set<std::string> kForeignExtensions = {"qcow2", "qcow", "vhdx", "vmdk", "vdi", "vhd", "hds", "hdd"};

std::string lowercaseASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Drops the leading dot and keeps the case: "disk.IMG" gives "IMG", which decision lowers before
// comparing.
std::string extensionOf(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  return ext;
}

// The volume's allocation for the file (below its length when sparse), else its length, else 0.
uint64_t occupiedBytes(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  // st_blocks counts 512-byte units whatever block size the file system uses, so 8 blocks are 4096
  // bytes.
  if (st.st_blocks > 0) return static_cast<uint64_t>(st.st_blocks) * 512;
  return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Clamps at the maximum instead of wrapping, because a huge virtual size taken from an image
// header would otherwise wrap to a small sum and pass the space check.
uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::string sizeText(uint64_t bytes) {
  // Divides by 2^30, so 1610612736 bytes become "1.5 GB" and 10.5 GiB, rounded to a whole number,
  // becomes "11 GB".
  double g = static_cast<double>(bytes) / 1073741824.0;
  char buffer[64];
  if (g >= 10) {
    // std::round rounds halves away from zero.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::round(g), std::chars_format::fixed, 0);
    return std::string(buffer, end) + " GB";
  }
  // to_chars never looks at the locale, so the separator is always a point.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, g, std::chars_format::fixed, 1);
  return std::string(buffer, end) + " GB";
}

std::string unsupportedMessage(DiskImageFormat format) {
  return std::string(title(format)) +
         " biçimi henüz desteklenmiyor. `qemu-img convert -O raw KAYNAK hedef.raw` ile çevirebilirsiniz.";
}

// The format found in the bytes decides first; the extension counts only for raw, which has no
// header to confirm it. Raw bytes named "IMG" are used in place, raw bytes named "qcow2" are
// refused as a damaged header, and raw bytes without an extension get the general refusal.
ExistingDiskDecision decision(DiskImageFormat format, const std::string& pathExtension, uint64_t virtualSize,
                              uint64_t sourceBytes) {
  switch (format) {
    case DiskImageFormat::qcow2:
    case DiskImageFormat::vhdx:
    case DiskImageFormat::parallels:
      if (virtualSize > 0) return ExistingDiskDecision::convert(format, virtualSize, sourceBytes);
      return ExistingDiskDecision::refuse(std::string(title(format)) +
                                          " diskinin sanal boyutu 0 görünüyor; görüntü bozuk olabilir.");
    case DiskImageFormat::vmdk:
    case DiskImageFormat::vdi:
    case DiskImageFormat::vhd:
      return ExistingDiskDecision::refuse(unsupportedMessage(format));
    case DiskImageFormat::raw:
      break;
  }
  std::string ext = lowercaseASCII(pathExtension);
  if (rawExtensions.count(ext)) return ExistingDiskDecision::useInPlace();
  if (kForeignExtensions.count(ext))
    return ExistingDiskDecision::refuse("Disk görüntüsü tanınamadı (." + ext +
                                        " uzantılı ama başlığı geçersiz ya da bozuk).");
  return ExistingDiskDecision::refuse("Bir .raw disk görüntüsü ya da qcow2 / VHDX / Parallels / UTM diski seçin.");
}

ExistingDiskDecision classify(const fs::path& url) {
  std::error_code ec;
  if (!fs::exists(url, ec)) return ExistingDiskDecision::refuse("Dosya bulunamadı: " + url.filename().string());
  try {
    fs::path resolved = DiskImport::resolveSource(url);
    DiskImageFormat format = DiskImport::detectFormat(resolved);
    switch (format) {
      case DiskImageFormat::raw:
      case DiskImageFormat::vmdk:
      case DiskImageFormat::vdi:
      case DiskImageFormat::vhd: {
        // For a package the disk inside it decides, not the package's own extension.
        std::string ext = resolved != url ? extensionOf(resolved) : extensionOf(url);
        // Both sizes are passed as 0 because the branches for these four formats never read them.
        ExistingDiskDecision d = decision(format, ext, 0, 0);
        // A disk without one whole sector holds nothing to start; the firmware would wait for ever.
        if (d.kind == ExistingDiskDecision::Case::useInPlace && fs::file_size(resolved) < kSectorBytes)
          return ExistingDiskDecision::refuse("Disk boş ya da bir sektörden (512 bayt) küçük: " +
                                              resolved.filename().string());
        return d;
      }
      case DiskImageFormat::qcow2:
      case DiskImageFormat::vhdx:
      case DiskImageFormat::parallels: {
        // Only the convertible formats are opened by inspect, since their virtual size is stored
        // inside the image and differs from the file's length.
        DiskImageInfo info = DiskImport::inspect(resolved);
        return decision(format, extensionOf(url), info.virtualSize, occupiedBytes(resolved));
      }
    }
    return ExistingDiskDecision::refuse("Disk okunamadı: " + url.filename().string());
  } catch (const DiskImportError& error) {
    return ExistingDiskDecision::refuse(error.message());
  } catch (const std::system_error& error) {
    // Also receives std::filesystem::filesystem_error, for example from file_size above, because
    // it derives from std::system_error. This handler must stay ahead of the std::exception one,
    // which would otherwise catch it first.
    return ExistingDiskDecision::refuse("Disk okunamadı: " + error.code().message());
  } catch (const std::exception& error) {
    return ExistingDiskDecision::refuse(std::string("Disk okunamadı: ") + error.what());
  }
}

// Checks two limits, each with reserveBytes (1 GiB) on top. For a source occupying 20 GiB with a
// virtual size of 64 GiB, less than 21 GiB free is an error, 21 up to just under 65 GiB is a
// warning, and 65 GiB or more gives no issue. An unknown free size gives none either.
std::optional<ValidationIssue> spaceIssue(uint64_t virtualSize, uint64_t sourceBytes, std::optional<int64_t> freeBytes) {
  if (!freeBytes) return std::nullopt;
  // A negative figure counts as no free space; cast directly, it would become an enormous unsigned
  // number.
  uint64_t free = *freeBytes > 0 ? static_cast<uint64_t>(*freeBytes) : 0;
  uint64_t need = saturatingAdd(sourceBytes, reserveBytes);
  if (free < need)
    return ValidationIssue::error("Yeterli boş alan yok: çevirme için en az " + sizeText(need) + " gerekir, bu birimde " +
                                  sizeText(free) + " boş. " +
                                  "Yer açın ya da diski başka bir yere taşıyıp yeniden deneyin.");
  if (free >= saturatingAdd(virtualSize, reserveBytes)) return std::nullopt;
  return ValidationIssue::warning("Ham disk en çok " + sizeText(virtualSize) + " olabilir; bu birimde " + sizeText(free) +
                                  " boş. " + "Disk doluysa çevirme yarıda kalabilir.");
}

std::optional<ValidationIssue> issue(const ExistingDiskDecision& d, std::optional<int64_t> freeBytes) {
  switch (d.kind) {
    case ExistingDiskDecision::Case::refuse:
      return ValidationIssue::error(d.message);
    case ExistingDiskDecision::Case::useInPlace:
      return std::nullopt;
    case ExistingDiskDecision::Case::convert:
      // A space problem replaces the general notice below, so a conversion yields exactly one
      // issue, and it yields a warning even when there is plenty of room.
      if (auto space = spaceIssue(d.virtualSize, d.sourceBytes, freeBytes)) return space;
      return ValidationIssue::warning(std::string(title(d.format)) + " diski yeni VM paketinin içine ham diske (" +
                                      sizeText(d.virtualSize) + " sanal) çevrilecek; " + "özgün dosyaya dokunulmaz.");
  }
  return std::nullopt;
}

std::optional<int64_t> freeBytes(const fs::path& url) {
  std::error_code absoluteError;
  fs::path path = fs::absolute(url, absoluteError).lexically_normal();
  std::error_code ec;
  // Climbs until something exists, since the target folder may not have been created yet: for
  // "/vms/new/disk" with only "/vms" present it stops at "/vms". The comparison with the parent
  // ends the loop at a root, which is its own parent.
  while (!fs::exists(path, ec) && path != "/" && path.has_parent_path() && path.parent_path() != path) {
    path = path.parent_path();
  }
  return VMStore::freeDiskSpace(path.string());
}

}  // namespace kelto::ExistingDiskImport
