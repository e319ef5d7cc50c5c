#include "core/creation/UEFIVariableImport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/PropertyList.h"

namespace kelto {
using base::PropertyList;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFreshWarning =
    R"(Önyükleme girdileri ve Secure Boot durumu kaynaktan gelmez; firmware diski \EFI\BOOT\BOOTAA64.EFI üzerinden açar (Windows bunu ESP'ye koyar).)";
constexpr const char* kHyperVNote =
    "Hyper-V NVRAM'i VM konuk durumu dosyasında (.vmgs, kapalı biçim)";
// A package's config.plist is a few KiB; anything this large is not one.
constexpr uintmax_t kMaxPlistSize = 16 * 1024 * 1024;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The extension without its dot, in lower case.
std::string extensionOf(const fs::path& p) {
  std::string e = p.extension().string();
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  return lower(e);
}

fs::path standardised(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path n = abs.lexically_normal();
  // A folder given with a trailing slash has an empty last component.
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}
bool isFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<std::string> readSmallFile(const fs::path& p, uintmax_t limit) {
  std::error_code ec;
  uintmax_t size = fs::file_size(p, ec);
  if (ec || size > limit) return std::nullopt;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != size) return std::nullopt;
  return out;
}

EFIVarsLocation locateUTM(const fs::path& package) {
  PropertyList config;
  if (auto text = readSmallFile(package / "config.plist", kMaxPlistSize))
    if (auto parsed = PropertyList::parseXML(*text))
      config = std::move(*parsed);  // anything but a dictionary answers no key: counts as empty
  using K = PropertyList::Kind;
  if (auto* backend = config.value("Backend");
      backend && backend->kind == K::string && lower(backend->text) == "apple")
    return {"UTM", std::nullopt,
            "UTM Apple Sanallaştırma arka ucu: NVRAM Apple biçiminde (VZEFIVariableStore), "
            "taşınmaz"};
  if (auto* system = config.value("System"); system && system->kind == K::dictionary)
    if (auto* arch = system->value("Architecture");
        arch && arch->kind == K::string && lower(arch->text) != "aarch64")
      return {"UTM", std::nullopt,
              "UTM VM'i " + arch->text + " mimarisinde; NVRAM'i ARM64 firmware'ına taşınmaz"};
  if (auto* qemu = config.value("QEMU"); qemu && qemu->kind == K::dictionary)
    if (auto* uefi = qemu->value("UEFIBoot"); uefi && uefi->kind == K::boolean && !uefi->boolean)
      return {"UTM", std::nullopt, "UTM VM'inde UEFI kapalı (BIOS önyükleme); NVRAM yok"};
  fs::path vars = package / "Data" / "efi_vars.fd";
  if (pathExists(vars)) return {"UTM", vars, std::nullopt};
  return {"UTM", std::nullopt, "UTM paketinde Data/efi_vars.fd yok"};
}

EFIVarsImportReport fresh(std::optional<std::string> origin, std::optional<fs::path> source,
                          const std::string& reason) {
  EFIVarsImportReport r;
  r.outcome = EFIVarsImportReport::Outcome::fresh;
  r.origin = std::move(origin);
  r.source = std::move(source);
  r.message = "NVRAM taşınmadı, yeni NVRAM kullanılacak: " + reason;
  r.warnings = {kFreshWarning};
  return r;
}

// Writes `bytes` to a fresh file at `path`; on failure returns errno.
int writeWhole(const fs::path& path, std::span<const uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace

std::string EFIVarsImportReport::toString(Outcome outcome) {
  switch (outcome) {
    case Outcome::copied: return "copied";
    case Outcome::rebuilt: return "rebuilt";
    case Outcome::fresh: return "fresh";
  }
  return "";
}

std::optional<EFIVarsImportReport::Outcome> EFIVarsImportReport::parseOutcome(std::string_view t) {
  if (t == "copied") return Outcome::copied;
  if (t == "rebuilt") return Outcome::rebuilt;
  if (t == "fresh") return Outcome::fresh;
  return std::nullopt;
}

namespace EFIVarsImport {

std::optional<EFIVarsLocation> locate(const fs::path& chosen) {
  const fs::path p = standardised(chosen);
  const std::string ext = extensionOf(p);
  const std::string last = lower(p.filename().string());

  if (isFile(p) && (ext == "fd" || last == "nvram.dat")) return EFIVarsLocation{"dosya", p, {}};
  if (isFolder(p) && ext == "utm") return locateUTM(p);
  if (isFolder(p) && ext == "pvm") {
    fs::path nvram = p / "NVRAM.dat";
    if (pathExists(nvram)) return EFIVarsLocation{"Parallels", nvram, {}};
    return EFIVarsLocation{"Parallels", {}, "Parallels paketinde NVRAM.dat yok"};
  }
  const std::string vmgsNote = std::string(kHyperVNote) + "; taşınmaz";
  if (ext == "vmgs") return EFIVarsLocation{"Hyper-V", {}, vmgsNote};
  if (ext == "vhdx" || ext == "vhd") {
    bool found = false;
    std::error_code ec;
    for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = lower(it->path().filename().string());
      if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".vmgs") == 0) {
        found = true;
        break;
      }
    }
    if (found) return EFIVarsLocation{"Hyper-V", {}, vmgsNote};
    return EFIVarsLocation{"Hyper-V", {},
                           std::string(kHyperVNote) + "; .vmgs da bulunamadı" + "; taşınmaz"};
  }

  // A disk inside another product's package, up to four folders deep.
  fs::path folder = p.parent_path();
  for (int level = 0; level < 4 && !folder.empty(); ++level) {
    const std::string folderExt = extensionOf(folder);
    if (folderExt == "utm" || folderExt == "pvm") return locate(folder);
    if (folder == folder.root_path()) break;
    folder = folder.parent_path();
  }

  const fs::path beside = p.parent_path();
  for (const fs::path& candidate :
       {beside / (p.stem().string() + "-vars.fd"), beside / "efi_vars.fd"}) {
    if (pathExists(candidate)) return EFIVarsLocation{"diskin yanındaki dosya", candidate, {}};
  }
  return std::nullopt;
}

EFIVarsPlan plan(const EFIVarStoreInfo& info, int64_t sourceSize, const EFIVarsLayout& layout) {
  if (info.blockSize == layout.blockSize && info.numBlocks == layout.numBlocks &&
      info.headerLength == layout.headerLength && info.storeSize == layout.storeSize() &&
      info.hasFTWHeader && sourceSize >= layout.fvLength() && sourceSize <= layout.fileSize)
    return EFIVarsPlan::copy();
  const int64_t room = layout.storeSize() - 28;
  const int64_t live = info.liveBytes();
  if (room >= live + minFreeAfterRebuild) return EFIVarsPlan::rebuild();
  return EFIVarsPlan::incompatible("değişkenler sığmıyor (" + std::to_string(live / 1024) +
                                   " KiB; depomuz " + std::to_string(room / 1024) + " KiB, " +
                                   std::to_string(minFreeAfterRebuild / 1024) +
                                   " KiB boş pay gerekir)");
}

Conversion convert(std::span<const uint8_t> source, const EFIVarsLayout& layout) {
  Conversion out;
  try {
    out.info = EFIVarStore::parse(source, layout.storeRegion);
  } catch (const EFIVarStoreError& e) {
    out.plan = EFIVarsPlan::incompatible(e.description());
    return out;
  }
  out.plan = plan(*out.info, static_cast<int64_t>(source.size()), layout);
  switch (out.plan.kind) {
    case EFIVarsPlan::Case::copy: {
      std::vector<uint8_t> bytes(source.begin(), source.end());
      // A copied source covers the whole volume, so the rest of a blank store is zero bytes.
      if (static_cast<int64_t>(bytes.size()) < layout.fileSize) bytes.resize(layout.fileSize, 0);
      out.bytes = std::move(bytes);
      break;
    }
    case EFIVarsPlan::Case::rebuild:
      out.bytes = EFIVarStore::rebuild(*out.info, layout);
      if (!out.bytes) out.plan = EFIVarsPlan::incompatible("değişkenler sığmıyor");
      break;
    case EFIVarsPlan::Case::incompatible:
      break;
  }
  return out;
}

EFIVarsImportReport importVars(const fs::path& chosen, const fs::path& destination,
                               const EFIVarsLayout& layout, bool overwrite) {
  auto location = locate(chosen);
  if (!location) return fresh(std::nullopt, std::nullopt, "Kaynakta UEFI NVRAM bulunamadı");
  if (!location->url)
    return fresh(location->origin, std::nullopt, location->note.value_or("NVRAM yok"));
  return importVars(*location->url, location->origin, destination, layout, overwrite);
}

EFIVarsImportReport importVars(const fs::path& source, const std::optional<std::string>& origin,
                               const fs::path& destination, const EFIVarsLayout& layout,
                               bool overwrite) {
  if (!overwrite && pathExists(destination))
    return fresh(origin, source,
                 "Hedef NVRAM zaten var, dokunulmadı: " + destination.string());

  const std::string unreadable = "NVRAM okunamadı ya da boyutu beklenmedik: " + source.string();
  std::error_code ec;
  const uintmax_t size = fs::file_size(source, ec);
  if (ec || size == 0 || size > 2 * static_cast<uintmax_t>(layout.fileSize))
    return fresh(origin, source, unreadable);
  auto text = readSmallFile(source, size);
  if (!text || text->size() != size) return fresh(origin, source, unreadable);
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());

  const std::string who = origin.value_or("Kaynak");
  Conversion conversion = convert(bytes, layout);
  if (!conversion.bytes)
    return fresh(origin, source, who + " NVRAM'i uyumsuz: " + conversion.plan.reason);
  text.reset();

  // Written beside the destination and renamed over it, so a failure at any step leaves the
  // old store in place.
  const fs::path part = destination.string() + ".part";
  ::unlink(part.c_str());
  int err = writeWhole(part, *conversion.bytes);
  if (err == 0 && ::rename(part.c_str(), destination.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(part.c_str());
    return fresh(origin, source, std::string("NVRAM yazılamadı: ") + std::strerror(err));
  }

  const EFIVarStoreInfo& info = *conversion.info;
  const bool copied = conversion.plan.kind == EFIVarsPlan::Case::copy;
  EFIVarsImportReport r;
  r.outcome = copied ? EFIVarsImportReport::Outcome::copied : EFIVarsImportReport::Outcome::rebuilt;
  r.origin = origin;
  r.source = source;
  r.variableCount = static_cast<int64_t>(info.live().size());
  r.bootEntries = info.bootEntries();
  r.message = who + " NVRAM'i " + (copied ? "kopyalandı" : "bizim düzene çevrildi") + ": " +
              std::to_string(r.variableCount) + " değişken";
  std::string boot;
  for (const auto& entry : r.bootEntries) {
    if (!entry.shortForm) continue;
    if (!boot.empty()) boot += ", ";
    boot += entry.description;
  }
  if (!boot.empty()) r.message += "; önyükleme: " + boot;
  auto keys = info.secureBootKeys();
  if (!keys.empty()) {
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
    r.warnings.push_back("Secure Boot anahtarları (" + joined + ") taşındı, ancak " +
                         "firmware'ımızda kimlikli değişken desteği yok; Secure Boot uygulanmaz "
                         "(Windows 'kapalı' görür).");
  }
  return r;
}

}  // namespace EFIVarsImport
}  // namespace kelto
