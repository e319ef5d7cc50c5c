// Guest paths into host paths: Windows paths on the share drive through SharePathMap::hostPath,
// and clipboard wire paths through ClipboardFiles::toHost, over a real folder tree with symbolic
// links that lead out of a share and back into it. Beyond "no crash": every host path given
// out lies, once its links are resolved, inside one of the shares, and a host path maps back to
// a guest path that gives the same host path again.
//
// Input: byte 0 picks the share set (0 one share, 1 nested shares, 2 a share limited to one top
// folder) and, with bit 2, the clipboard instead of the share drive; the rest is the path (for
// the clipboard, paths separated by newlines).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vmm/agent/Clipboard.h"
#include "vmm/sharedfs/SharePathMap.h"

using namespace davoz;

namespace {

std::string root;
std::vector<std::vector<ShareSpec>> shareSets;

void removeTree() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void check(bool ok, const char* what, const std::string& path) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", what, path.c_str());
    std::abort();
  }
}

bool under(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// The path with its links resolved; for a path that does not exist yet, its resolved folder and
// its name.
std::string resolved(const std::string& path) {
  if (auto r = SharePathMap::realPath(path)) return *r;
  std::filesystem::path p(path);
  if (auto parent = SharePathMap::realPath(p.parent_path().string()))
    return *parent + "/" + p.filename().string();
  return path;
}

bool insideAShare(const std::string& host, const std::vector<ShareSpec>& shares) {
  const std::string r = resolved(host);
  for (const auto& s : shares) {
    if (under(r, s.path)) return true;
  }
  return false;
}

void write(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "x";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/share-paths-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  root = SharePathMap::realPath(dir).value();
  std::atexit(removeTree);
  write(root + "/Users/u/Documents/a.txt");
  write(root + "/Users/u/Documents/Sub Folder/b.txt");
  write(root + "/Users/u/Desktop/a");
  write(root + "/Users/u/Library/x");
  write(root + "/outside/secret");
  namespace fs = std::filesystem;
  fs::create_symlink(root + "/outside", root + "/Users/u/Documents/escape");
  fs::create_symlink("../../../outside/secret", root + "/Users/u/Documents/rel");
  fs::create_symlink(root + "/Users/u/Documents/Sub Folder", root + "/Users/u/Documents/inner");
  fs::create_symlink(root + "/Users/u/Library", root + "/Users/u/Desktop/lib");
  fs::create_symlink("missing", root + "/Users/u/Documents/dangling");
  shareSets = {
      {ShareSpec("Docs", root + "/Users/u/Documents", false)},
      {ShareSpec("User", root + "/Users/u", false),
       ShareSpec("Docs", root + "/Users/u/Documents", true)},
      {ShareSpec("Home", root + "/Users/u", false, std::vector<std::string>{"Desktop"})},
  };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const auto& shares = shareSets[(data[0] & 3) % shareSets.size()];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 4) {
    std::vector<std::string> wire;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos && wire.size() < 16;
         start = nl + 1) {
      wire.push_back(text.substr(start, nl - start));
    }
    wire.push_back(text.substr(start));
    const auto clip = ClipboardFiles::shares(shares, ClipboardFiles::realPath);
    for (const auto& host : ClipboardFiles::toHost(wire, clip)) {
      check(insideAShare(host, shares), "a clipboard path left its share", host);
    }
    return 0;
  }
  const auto host = SharePathMap::hostPath(text, shares, 'Z', SharePathMap::realPath);
  if (!host) return 0;
  check(insideAShare(*host, shares), "a share-drive path left its share", *host);
  const auto guest = SharePathMap::guestPath(*host, shares, 'Z', SharePathMap::realPath);
  check(guest.has_value(), "a host path given out has no guest path", *host);
  check(SharePathMap::hostPath(*guest, shares, 'Z', SharePathMap::realPath) == host,
        "a guest path maps back to another host path", *guest);
  return 0;
}
