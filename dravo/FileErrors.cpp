#include "dravo/FileErrors.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace dravo {

std::string fileErrorReason(int err) {
  switch (err) {
    case ENOSPC: return "diskte yer kalmadı";
    case EDQUOT: return "disk kotası doldu";
    case ENAMETOOLONG: return "ad çok uzun";
    case EACCES:
    case EPERM: return "izin yok";
    case EROFS: return "dosya sistemi salt okunur";
    case ENOENT: return "böyle bir dosya ya da klasör yok";
    case EEXIST: return "zaten var";
    case ENOTDIR: return "yolun bir parçası klasör değil";
    case EISDIR: return "bir klasör";
    case ENOTEMPTY: return "klasör boş değil";
    case EXDEV: return "başka bir birimde";
    case EIO: return "giriş/çıkış hatası";
    case EMFILE:
    case ENFILE: return "açık dosya sınırına ulaşıldı";
    default: return std::strerror(err);
  }
}

std::optional<std::string> fileErrorMessage(const std::exception& e) {
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    std::string path = fe->path1().string();
    return (path.empty() ? std::string() : path + ": ") + fileErrorReason(fe->code().value());
  }
  const auto* se = dynamic_cast<const std::system_error*>(&e);
  if (!se || (se->code().category() != std::generic_category() && se->code().category() != std::system_category()))
    return std::nullopt;
  // The library's own file errors read "<step> <path>: <system text>"; the path is kept.
  std::string what = se->what();
  const std::string suffix = ": " + se->code().message();
  if (what.size() >= suffix.size() && what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0)
    what.resize(what.size() - suffix.size());
  if (auto slash = what.find(" /"); slash != std::string::npos) what = what.substr(slash + 1);
  return (what.empty() ? std::string() : what + ": ") + fileErrorReason(se->code().value());
}

std::optional<std::string> bundleNameError(const std::string& root, const std::string& name) {
  long limit = ::pathconf(root.c_str(), _PC_NAME_MAX);
  if (limit <= 0) limit = 255;
  const size_t bytes = name.size() + 3;  // "<name>.vm"
  if (bytes <= static_cast<size_t>(limit)) return std::nullopt;
  return "VM adı çok uzun: paket klasörünün adı en çok " + std::to_string(limit) + " bayt olabilir (bu adla " +
         std::to_string(bytes) + " bayt)";
}

}  // namespace dravo
