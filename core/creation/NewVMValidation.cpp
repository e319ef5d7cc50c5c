/*
 * Judges the fields of a new VM one at a time, each check returning the first problem it meets or
 * nullopt when it finds none. Blocking errors are tested ahead of warnings, so a mere hint never
 * hides a reason to refuse the value. Nothing is remembered between calls: limits, taken names and
 * free space come in as arguments, and the source check also looks at the chosen file. The
 * starting resources are derived from the same host figures that the CPU and memory checks use.
 */
#include "core/creation/NewVMValidation.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/creation/ExistingDiskImport.h"
#include "core/creation/InstallerImage.h"
#include "core/library/LibraryText.h"
#include "base/PathRules.h"

namespace kelto::NewVMValidation {

namespace {

constexpr int64_t GiB = int64_t{1} << 30;

// The newline set: LF, VT, FF, CR, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
bool hasLineBreak(const std::string& text) {
  // The first four are the adjacent codes 0x0A to 0x0D. Bytes of multi-byte UTF-8 characters lie
  // outside that range whether char is signed or not.
  for (char c : text)
    if (c >= '\n' && c <= '\r') return true;
  // The other three take several bytes in UTF-8, so they are searched for as whole sequences.
  return text.find("\xC2\x85") != std::string::npos || text.find("\xE2\x80\xA8") != std::string::npos ||
         text.find("\xE2\x80\xA9") != std::string::npos;
}

}  // namespace

std::optional<ValidationIssue> name(const std::string& typed, const std::set<std::string>& existing) {
  // The rules apply to the trimmed name, so " Win" collides with an existing "Win".
  std::string trimmed = text::trimWhitespace(typed);
  if (trimmed.empty()) return ValidationIssue::error("Ad boş olamaz.");
  if (trimmed.find('/') != std::string::npos || trimmed.starts_with("."))
    return ValidationIssue::error("Ad '/' içeremez ve '.' ile başlayamaz.");
  if (trimmed.find(':') != std::string::npos) return ValidationIssue::error("Ad ':' içeremez.");
  if (static_cast<int64_t>(text::graphemeCount(trimmed)) > maxNameLength)
    return ValidationIssue::error("Ad en fazla " + std::to_string(maxNameLength) + " karakter olabilir.");
  if (hasLineBreak(trimmed)) return ValidationIssue::error("Ad satır sonu içeremez.");
  if (existing.count(trimmed)) return ValidationIssue::error("Bu adda bir sanal makine zaten var.");
  // Comes last because only one issue is returned: trimming is worth mentioning only once the name
  // is otherwise acceptable.
  if (typed != trimmed) return ValidationIssue::warning("Baştaki/sondaki boşluklar kaldırılacak.");
  return std::nullopt;
}

std::optional<ValidationIssue> diskGB(int64_t gb, bool windows, std::optional<int64_t> freeBytes) {
  if (gb < minDiskGB) return ValidationIssue::error("Disk boyutu en az " + std::to_string(minDiskGB) + " GB olmalı.");
  if (gb > maxDiskGB) return ValidationIssue::error("Disk boyutu en çok " + std::to_string(maxDiskGB) + " GB olabilir.");
  // Takes precedence over the space warning: 60 GB for Windows with 10 GB free reports only the
  // Windows minimum.
  if (windows && gb < windowsMinDiskGB)
    return ValidationIssue::warning("Windows 11 kurulumu en az " + std::to_string(windowsMinDiskGB) + " GB ister.");
  // The range checks above keep the product at or below 4096 * 2^30 = 2^42, so it cannot overflow.
  // Unknown free space skips the check.
  if (freeBytes && gb * GiB > *freeBytes)
    // Whole GiB, rounded down: the figure must never promise more room than there is.
    return ValidationIssue::warning("Seyrek disk dolarsa bu birimdeki " +
                                    std::to_string(std::max<int64_t>(*freeBytes, 0) / GiB) +
                                    " GB boş alan yetmeyebilir.");
  return std::nullopt;
}

std::optional<ValidationIssue> cpus(int64_t n, const HostResources& host) {
  if (n < 1) return ValidationIssue::error("En az 1 çekirdek gerekir.");
  if (n > host.maxCPUs())
    return ValidationIssue::error("Bu Mac için en çok " + std::to_string(host.maxCPUs()) + " çekirdek verilebilir.");
  // Reached only when the host's maximum allows as many CPUs as it has cores.
  if (n == host.cores) return ValidationIssue::warning("Tüm çekirdekleri vermek Mac'i yavaşlatabilir.");
  return std::nullopt;
}

std::optional<ValidationIssue> memoryMB(int64_t mb, const HostResources& host) {
  if (mb < 2048) return ValidationIssue::error("Bellek en az 2 GB olmalı.");
  // The limit the library holds every VM of this host to.
  if (auto tooMuch = host.memoryRange().error(mb)) return ValidationIssue::error(*tooMuch);
  // Values from 2048 to 4095 that the host's range accepts end here, 3072 for instance.
  if (mb < 4096) return ValidationIssue::warning("Windows 11 için en az 4 GB önerilir.");
  return std::nullopt;
}

std::optional<ValidationIssue> source(const std::optional<NewVMSource>& source) {
  if (!source) return ValidationIssue::error("Bir kaynak seçin.");
  // Must precede stat, which would fail on the empty path of a blank source.
  if (source->kind == NewVMSource::Kind::blank) return std::nullopt;
  struct stat st {};
  if (::stat(source->path.c_str(), &st) != 0)
    return ValidationIssue::error("Dosya bulunamadı: " + base::paths::lastComponent(source->path));
  // An existing disk is judged by its classification; the extension rules below are for installer
  // images only.
  if (source->kind == NewVMSource::Kind::existingDisk)
    return ExistingDiskImport::issue(ExistingDiskImport::classify(source->path), std::nullopt);
  // Lowercased once for both tests below, so "WIN11.ISO" passes them like "win11.iso".
  std::string file = text::lowercased(base::paths::lastComponent(source->path));
  std::string ext = std::filesystem::path(file).extension().string();
  if (ext != ".iso" && ext != ".img") return ValidationIssue::error("Bir .iso ya da .img görüntüsü seçin.");
  // A Linux installer is recognised by its own volume label (a Debian DVD is not named "win…").
  if (file.find("win") == std::string::npos && !InstallerImage::isLinuxInstaller(source->path))
    return ValidationIssue::warning("İşletim sistemi tanınamadı; bu bir Windows kurulum görüntüsü olmayabilir.");
  return std::nullopt;
}

VMResources recommended(const HostResources& host) {
  // Half the host's memory, rounded down to whole GiB and held between 2 and 8 GiB: 16384 MB gives
  // 8192, 6000 MB gives 2 * 1024 = 2048, and 32768 MB is capped at 8192.
  return VMResources{std::min<int64_t>(host.maxCPUs(), 4),
                     std::clamp<int64_t>((host.memoryMB / 2048) * 1024, 2048, 8192), 128};
}

}  // namespace kelto::NewVMValidation
