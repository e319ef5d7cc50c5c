/*
 * Builds the handler application bundle on disk and connects it with the application registry.
 * install validates the opener binary, prepares the three files of the bundle in memory and
 * compares them with the installed ones; only when one differs does it write a complete staging
 * bundle and move that into place. infoPlist derives the declared document types from docTypes,
 * the same list that makeDefaultHandler claims and isDefaultHandler checks, so a type added there
 * reaches all three. The registry calls act on the bundle identifier or path and do not look at
 * the files themselves.
 */
#include "helpers/exe/ExeHandlerBundle.h"

#include "base/PathRules.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/FileBytes.h"
#include "exe-inspect/WindowsDocIcon.h"
#include "platform/workspace/PropertyListXML.h"

namespace keltoexe {
namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Equal when the file can be read and holds exactly `bytes`.
bool fileEquals(const std::string& path, const std::vector<uint8_t>& bytes) {
  auto existing = base::readFileBytes(path);
  return existing && *existing == bytes;
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  // Tested after close, because buffered data may reach the disk only then and a full disk shows
  // up late. A failed open is caught here as well, since the stream stays in its failed state.
  if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

}  // namespace

// Each type gets a document entry that ties it to this application; a type the system does not
// declare also needs an imported declaration, which links its identifier to the file extensions.
nlohmann::json ExeHandlerBundle::infoPlist(const std::string& version) {
  auto documents = nlohmann::json::array();
  auto imported = nlohmann::json::array();
  // The name goes into the dictionary without an extension; install appends ".icns" to the same
  // constant for the file, so the two stay in step.
  const std::string& icon = exeinspect::WindowsDocIcon::fileName;
  for (const auto& t : docTypes()) {
    // The JSON library makes an object of a braced list of string-keyed pairs and an array of
    // other lists, so {t.uti} becomes an array with one element.
    documents.push_back({{"CFBundleTypeName", t.title},
                         {"CFBundleTypeRole", "Viewer"},
                         {"LSHandlerRank", "Default"},
                         {"LSItemContentTypes", {t.uti}},
                         {"CFBundleTypeIconFile", icon}});
    if (!t.systemDeclared)
      imported.push_back({{"UTTypeIdentifier", t.uti},
                          {"UTTypeDescription", t.title},
                          {"UTTypeConformsTo", {"public.data", "public.item"}},
                          {"UTTypeTagSpecification", {{"public.filename-extension", t.exts}}}});
  }
  return {{"CFBundleIdentifier", kBundleID},
          {"CFBundleName", name},
          {"CFBundleDisplayName", name},
          {"CFBundleExecutable", executableName},
          {"CFBundlePackageType", "APPL"},
          {"CFBundleShortVersionString", version},
          {"CFBundleVersion", version},
          {"CFBundleInfoDictionaryVersion", "6.0"},
          {"LSMinimumSystemVersion", "15.0"},
          {"LSUIElement", true},
          {"NSHighResolutionCapable", true},
          {"CFBundleDocumentTypes", documents},
          {"UTImportedTypeDeclarations", imported}};
}

bool ExeHandlerBundle::isProgramImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t b[4];
  ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  if (n != 4) return false;
  if (b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') return true;
  // Put together lowest byte first whatever the machine's byte order, which is why each number is
  // listed both ways: the bytes CF FA ED FE give 0xFEEDFACF, and FE ED FA CF give 0xCFFAEDFE.
  uint32_t magic = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return magic == 0xFEEDFACF || magic == 0xCFFAEDFE || magic == 0xCAFEBABE || magic == 0xBEBAFECA;
}

ExeHandlerBundle::ExeHandlerBundle(std::shared_ptr<workspace::ApplicationRegistry> registry)
    : registry_(std::move(registry)) {}

std::string ExeHandlerBundle::defaultLocation() const {
  return base::paths::homeFolder() + "/Applications/" + name + ".app";
}

HandlerBundle::Installed ExeHandlerBundle::install(const std::string& binary, const std::string& folder) {
  // Static, so that it covers all instances in the process. The staging name varies only with the
  // process ID, and two threads installing at once into one folder would build in the same place.
  static std::mutex lock;
  std::lock_guard guard(lock);

  struct stat st;
  // The execute bit alone is not enough: a shell script may have it, but isProgramImage refuses it
  // by its first bytes.
  if (::stat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(binary.c_str(), X_OK) != 0 ||
      !isProgramImage(binary))
    throw std::runtime_error("geçersiz ikili: " + binary);

  fs::path target(folder);
  fs::path bundle = target / (name + ".app");
  std::string plistText = workspace::propertyListXML(infoPlist("1.0"));
  std::vector<uint8_t> plist(plistText.begin(), plistText.end());
  std::vector<uint8_t> icon = exeinspect::WindowsDocIcon::icns();
  // Held in memory as a whole, so that the bytes compared with the installed copy are the same
  // ones written later.
  auto program = base::readFileBytes(binary);
  if (!program) throw fs::filesystem_error("cannot read", binary, std::make_error_code(std::errc::io_error));

  const std::string iconName = exeinspect::WindowsDocIcon::fileName + ".icns";
  if (fileEquals(bundle / "Contents/Info.plist", plist) &&
      fileEquals(bundle / "Contents/Resources" / iconName, icon) &&
      fileEquals(bundle / "Contents/MacOS" / executableName, *program))
    return {bundle.string(), false};

  // Created only after the checks above, so an invalid binary leaves no new folder behind.
  fs::create_directories(target);
  // Built beside its final place, so that the swap below is a rename within one file system.
  fs::path staging = target / (".com.kelto.exe." + std::to_string(::getpid()) + ".staging.app");
  std::error_code ignored;
  // Clears what an earlier process with the same ID may have left. An error is ignored because
  // mkdir then fails on whatever remains.
  fs::remove_all(staging, ignored);
  // Created exclusively: a folder or link that appeared under the name since the removal is
  // not built into.
  if (::mkdir(staging.c_str(), 0755) != 0)
    throw fs::filesystem_error("cannot create", staging, std::error_code(errno, std::generic_category()));
  try {
    fs::create_directories(staging / "Contents/MacOS");
    fs::create_directories(staging / "Contents/Resources");
    fs::path exe = staging / "Contents/MacOS" / executableName;
    writeFile(exe, *program);
    // A file created through a stream gets no execute permission, so it is set here.
    fs::permissions(exe, fs::perms(0755));
    writeFile(staging / "Contents/Resources" / iconName, icon);
    writeFile(staging / "Contents/Info.plist", plist);
    // An exchange needs both names to exist, so a first installation takes the plain rename
    // instead.
    if (fs::exists(bundle)) {
      // Exchanged in one step: a reader sees the old bundle or the new one, never a mixture.
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
        throw fs::filesystem_error("cannot replace", staging, bundle,
                                   std::error_code(errno, std::generic_category()));
    } else {
      fs::rename(staging, bundle);
    }
  } catch (...) {
    // The error code variant does not throw, so a failed cleanup cannot take the place of the
    // exception being passed on.
    fs::remove_all(staging, ignored);
    throw;
  }
  // After an exchange the staging name holds the old bundle.
  fs::remove_all(staging, ignored);
  return {bundle.string(), true};
}

int32_t ExeHandlerBundle::registerBundle(const std::string& bundle) {
  return registry_->registerURL(bundle, true);
}

// A refused type does not stop the loop: the others are still claimed, and the caller gets the
// full list of failures.
std::vector<std::string> ExeHandlerBundle::makeDefaultHandler() {
  std::vector<std::string> failed;
  for (const auto& t : docTypes())
    if (registry_->setDefaultHandlerForContentType(t.uti, kBundleID) != workspace::ApplicationRegistry::kOK)
      failed.push_back(t.uti);
  return failed;
}

bool ExeHandlerBundle::isDefaultHandler() {
  for (const auto& t : docTypes()) {
    auto handler = registry_->defaultHandlerForContentType(t.uti);
    // A type without a handler counts like one held by another application. Letter case is
    // ignored, so "COM.Kelto.Exe" is recognised as this bundle.
    if (!handler || lower(*handler) != kBundleID) return false;
  }
  return true;
}

}  // namespace keltoexe
