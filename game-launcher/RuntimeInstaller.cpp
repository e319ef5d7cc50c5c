#include "game-launcher/RuntimeInstaller.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/AtomicFile.h"
#include "game-launcher/BottleConfig.h"
#include "platform/proc/Process.h"
#include "game-launcher/GameLauncherError.h"
#include "game-launcher/HTTPDownload.h"
#include "game-launcher/HostFiles.h"
#include "game-launcher/Text.h"

namespace gamelauncher {

namespace fs = std::filesystem;

namespace {
void removeQuietly(const Path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The archive's file name in the download cache: the URL's last path segment, unless that
// could name something other than a file in the cache.
std::string cacheName(const DownloadSpec& spec) {
  std::string path = spec.url;
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string last = path.substr(path.find_last_of('/') + 1);
  if (!isSafeRuntimeID(last) || last.find(':') != std::string::npos) return spec.id + ".download";
  return last;
}

// Runs tar with its output captured; returns (status, output).
std::pair<int, std::string> runCaptured(const std::string& program,
                                        const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.executable = program;
  spec.arguments = args;
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::nullDevice();
  proc::RunResult result = proc::runAndWait(spec);
  return {result.termination.status, std::move(result.output)};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Member names must stay inside the staging folder, and only files, folders and links are
// unpacked: no absolute names, no ".." component, no devices, pipes or sockets. Returns the
// reason for refusing, or nothing.
std::optional<std::string> unsafeMember(const Path& archive) {
  // Names as stored (-P keeps a leading "/"), escaped so that every name is one line.
  auto [nameStatus, names] =
      runCaptured("/usr/bin/tar", {"-P", "--quoting-style=escape", "-tf", archive.string()});
  if (nameStatus != 0) return "tar exited " + std::to_string(nameStatus);
  auto [typeStatus, verbose] = runCaptured(
      "/usr/bin/tar", {"-P", "--quoting-style=escape", "--numeric-owner", "-tvf", archive.string()});
  if (typeStatus != 0) return "tar exited " + std::to_string(typeStatus);
  for (const auto& name : lines(names)) {
    if (name.starts_with("/")) return "absolute member " + name;
    std::istringstream parts(name);
    for (std::string part; std::getline(parts, part, '/');)
      if (part == "..") return "member outside the archive root " + name;
  }
  for (const auto& line : lines(verbose)) {
    if (line.empty()) continue;
    char type = line[0];
    if (type != '-' && type != 'd' && type != 'l' && type != 'h')
      return "special file member " + line.substr(line.find_last_of(' ') + 1);
  }
  return std::nullopt;
}

// R and every folder on the way to it from the staging folder must be real folders, not links
// that the archive planted.
bool isPlainFolderBelow(const Path& staging, const std::string& relative) {
  Path cur = staging;
  std::error_code ec;
  for (const auto& part : Path(relative)) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    auto st = fs::symlink_status(cur, ec);
    if (ec || fs::is_symlink(st) || !fs::is_directory(st)) return false;
  }
  return fs::is_directory(fs::symlink_status(cur, ec));
}

std::string provenance(const DownloadSpec& s) {
  return "id: " + s.id + "\nname: " + s.displayName + "\nurl: " + s.url + "\nsha256: " + s.sha256 +
         "\nlicense: " + s.license + "\nsource: " + s.sourceURL +
         "\ninstalled: " + iso8601(std::chrono::system_clock::now());
}

// Replaces `destination` by `ready` (both in the same folder); the old content is kept aside
// until the new one is in place and put back if the swap fails.
void swapInto(const Path& ready, const Path& destination, const std::string& id) {
  std::error_code ec;
  Path aside = destination.parent_path() /
               (".old-" + id + "-" + std::to_string(::getpid()));
  bool hadOld = fs::exists(fs::symlink_status(destination, ec));
  if (hadOld) {
    removeQuietly(aside);
    fs::rename(destination, aside);
  }
  try {
    fs::rename(ready, destination);
  } catch (...) {
    if (hadOld) fs::rename(aside, destination, ec);
    throw;
  }
  if (hadOld) removeQuietly(aside);
}
}  // namespace

void RuntimeInstaller::installRuntime(const std::string& id, const std::optional<Path>& localArchive,
                                      bool force) const {
  auto spec = RuntimeCatalog::runtime(id);
  if (!spec) throw GameLauncherError::unknownRuntime(id);
  install(*spec, paths.runtimeDir(id), localArchive, force);
}

void RuntimeInstaller::installComponent(const std::string& id,
                                        const std::optional<Path>& localArchive, bool force) const {
  auto spec = RuntimeCatalog::component(id);
  if (!spec) throw GameLauncherError::unknownRuntime(id);
  install(*spec, paths.componentDir(id), localArchive, force);
}

void RuntimeInstaller::install(const DownloadSpec& spec, const Path& destination,
                               const std::optional<Path>& localArchive, bool force) const {
  std::error_code ec;
  const bool present = fs::exists(fs::symlink_status(destination, ec));
  if (present && !force) {
    say("already installed: " + destination.string());
    return;
  }
  // A forced re-install keeps the old package until the new one is verified and unpacked.
  if (!spec.hasDigest())
    throw GameLauncherError::downloadFailed("no known SHA-256 digest for " + spec.id +
                                            "; refusing to install an unverified archive");

  fs::create_directories(paths.downloadsDir());
  Path archive;
  const bool downloaded = !localArchive;
  if (localArchive) {
    archive = *localArchive;
  } else {
    say("downloading " + spec.url);
    Path temp = paths.downloadsDir() / (".partial-" + cacheName(spec) + "-" + std::to_string(::getpid()));
    long status;
    try {
      status = downloadToFile(spec.url, temp);
    } catch (...) {
      removeQuietly(temp);
      throw;
    }
    if (status != 0 && (status < 200 || status > 299)) {
      removeQuietly(temp);
      throw GameLauncherError::downloadFailed("HTTP " + std::to_string(status) + " for " + spec.url);
    }
    archive = paths.downloadsDir() / cacheName(spec);
    removeQuietly(archive);
    try {
      fs::rename(temp, archive);
    } catch (...) {
      removeQuietly(temp);
      throw;
    }
  }

  say(std::string("verifying SHA-256 (") +
      (spec.checksumPublished ? "publisher digest" : "pinned by kelto") + ")");
  std::string actual = sha256(archive);
  if (actual != text::asciiLowercased(spec.sha256)) {
    if (downloaded) removeQuietly(archive);
    throw GameLauncherError::checksumMismatch(spec.sha256, actual);
  }

  Path staging = destination.parent_path() /
                 (".staging-" + spec.id + "-" + std::to_string(::getpid()));
  removeQuietly(staging);
  fs::create_directories(staging);
  try {
    say("extracting\u2026");
    if (auto why = unsafeMember(archive)) throw GameLauncherError::extractFailed(*why);
    proc::Spec tar;
    tar.executable = "/usr/bin/tar";
    tar.arguments = {"-xf", archive.string(), "-C", staging.string(), "--no-same-owner",
                     "--no-same-permissions"};
    int status = proc::Child::spawn(tar).wait().status;
    if (status != 0) throw GameLauncherError::extractFailed("tar exited " + std::to_string(status));
    Path root = staging / spec.rootInArchive;
    if (!isPlainFolderBelow(staging, spec.rootInArchive))
      throw GameLauncherError::extractFailed("missing " + spec.rootInArchive + " in archive");
    hostfiles::removeAttributeRecursively(root, kQuarantineAttribute);
    // The provenance file goes in before the package is moved into place, so an installed
    // package always carries it.
    base::writeFileAtomically((root / kProvenanceFile).string(), provenance(spec));
    fs::create_directories(destination.parent_path());
    swapInto(root, destination, spec.id);
  } catch (...) {
    removeQuietly(staging);
    throw;
  }
  if (downloaded) removeQuietly(archive);
  say("installed " + spec.id + " \u2192 " + destination.string());
  removeQuietly(staging);
}

std::string RuntimeInstaller::sha256(const Path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    throw std::runtime_error("SHA-256 is not available");
  }
  std::vector<unsigned char> piece(kDigestPiece);
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "read " + file.string());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string RuntimeInstaller::d3dMetalRuntimeID(const std::string& base) {
  std::string id = base;
  // A path (also one written with "~") names its runtime by its last component; a plain id
  // stays as it is.
  if (base.starts_with("/") || base.starts_with("~")) {
    Path p(base);
    std::string last = p.filename().string();
    if (last.empty()) last = p.parent_path().filename().string();
    id = last;
    for (char& c : id)
      if (c == ' ') c = '-';
  }
  return id + "+d3dmetal";
}

Path RuntimeInstaller::makeD3DMetalRuntime(const Path& baseRoot, const std::string& baseID,
                                           const GPTKInstall& gptk, bool force) const {
  const std::string id = d3dMetalRuntimeID(baseID);
  if (!isSafeRuntimeID(id)) throw GameLauncherError::unknownRuntime(id);
  Path dest = paths.runtimeDir(id);
  std::error_code ec;
  // Only a runtime with its marker is complete; anything else is rebuilt.
  if (!force && fs::exists(dest / kD3DMetalMarker, ec)) return dest;

  fs::create_directories(paths.runtimesDir());
  Path staging = paths.runtimesDir() / (".staging-" + id + "-" + std::to_string(::getpid()));
  removeQuietly(staging);
  try {
    // Copy the runtime itself, not a link to it: the overlay must never write into the base.
    Path source = fs::canonical(baseRoot, ec);
    if (ec) source = baseRoot;
    try {
      hostfiles::cloneCopy(source, staging);
    } catch (const std::system_error&) {
      throw GameLauncherError::extractFailed("cp -cR " + baseRoot.string());
    }
    for (const auto& [from, to] : gptk.overlayCopies(staging)) {
      // What the toolkit lacks, a dangling link included, is left out.
      if (!fs::exists(from, ec)) continue;
      fs::create_directories(to.parent_path());
      removeQuietly(to);
      try {
        hostfiles::cloneCopy(from, to);
      } catch (const std::system_error&) {
        throw GameLauncherError::extractFailed("cp " + from.string());
      }
    }
    base::writeFileAtomically((staging / kD3DMetalMarker).string(),
                              "D3DMetal overlay from user's own GPTK at " + gptk.libDir.string() +
                                  "; not redistributable.\n");
    swapInto(staging, dest, id);
  } catch (...) {
    removeQuietly(staging);
    throw;
  }
  return dest;
}

}  // namespace gamelauncher
