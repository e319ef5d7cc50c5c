/*
 * Describes an application folder, or a bare executable outside one, through its path and parsed
 * Info.plist. Bundles are made by application() and forExecutable(), and main() caches the one for
 * the running process. The accessors work from the stored path and dictionary, and return nothing
 * where a value is missing or unusable.
 */
#include "platform/workspace/Bundle.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/FileBytes.h"
#include "platform/workspace/PropertyListXML.h"

namespace workspace {
namespace fs = std::filesystem;

namespace {

// The length test turns down a folder called just ".app". displayName relies on this when it cuts
// four characters and still has a name left.
bool isAppFolderName(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

// Absent, non-string and empty values are treated alike, so an empty display name falls through to
// the next candidate.
std::optional<std::string> stringValue(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

bool isRunnable(const std::string& path) {
  std::error_code ec;
  // Directories usually carry the execute permission too, so access() alone would accept them.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

const Bundle& Bundle::main() {
  static const Bundle bundle = [] {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink does not terminate the buffer, hence the explicit length. If it fails, "." leads to
    // a bare bundle with path ".".
    return forExecutable(n > 0 ? std::string(buf, size_t(n)) : std::string("."));
  }();
  return bundle;
}

// Climbs three levels: "/Apps/Foo.app/Contents/MacOS/foo" gives "/Apps/Foo.app". When the names do
// not fit or that folder is no directory, the result is a bare bundle at the executable's own
// folder.
Bundle Bundle::forExecutable(const std::string& executablePath) {
  fs::path exe(executablePath);
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path app = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      isAppFolderName(app.filename().string())) {
    if (auto bundle = application(app.string())) return *bundle;
  }
  Bundle b;
  b.path_ = macos.empty() ? std::string(".") : macos.string();
  b.bareExecutable_ = executablePath;
  return b;
}

std::optional<Bundle> Bundle::application(const std::string& path) {
  std::error_code ec;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Trailing slashes had to go first, since the filename of "Foo.app/" is empty.
  if (!isAppFolderName(fs::path(trimmed).filename().string()) || !fs::is_directory(trimmed, ec))
    return std::nullopt;
  Bundle b;
  b.path_ = trimmed;
  b.application_ = true;
  // A missing or unparsable property list still gives a bundle, but one without an identifier,
  // which registerURL then rejects.
  if (auto bytes = base::readFileBytes(trimmed + "/Contents/Info.plist")) {
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto info = propertyListValue(text); info && info->is_object()) b.info_ = std::move(*info);
  }
  return b;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  return stringValue(info_, "CFBundleIdentifier");
}

std::string Bundle::displayName() const {
  if (auto name = stringValue(info_, "CFBundleDisplayName")) return *name;
  if (auto name = stringValue(info_, "CFBundleName")) return *name;
  std::string base = fs::path(path_).filename().string();
  if (application_) base.resize(base.size() - 4);
  return base;
}

std::optional<std::string> Bundle::contentsPath() const {
  if (!application_) return std::nullopt;
  return path_ + "/Contents";
}

std::optional<std::string> Bundle::executablePath() const {
  if (!application_) return bareExecutable_;
  auto name = stringValue(info_, "CFBundleExecutable");
  // A name is one path component: the information dictionary must not point outside the bundle.
  if (!name || name->find('/') != std::string::npos || *name == "." || *name == "..")
    return std::nullopt;
  // contentsPath() has a value here because application_ was checked above. The file itself is
  // not, so the path may name nothing on disk.
  return *contentsPath() + "/MacOS/" + *name;
}

std::optional<std::string> Bundle::pathForAuxiliaryExecutable(const std::string& name) const {
  auto contents = contentsPath();
  if (!contents || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  // Helpers is tried first and wins when both folders hold a runnable file of that name.
  for (const char* folder : {"/Helpers/", "/MacOS/"}) {
    std::string path = *contents + folder + name;
    if (isRunnable(path)) return path;
  }
  return std::nullopt;
}

}  // namespace workspace
