// Launch requests of application shims: the file, the runner's check, where each file goes, and
// the copy of a file into a writable share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/Graphemes.h"
#include "vmm/integration/AppShim.h"
#include "vmm/integration/JSONFields.h"
#include "vmm/integration/OwnedFiles.h"
#include "vmm/integration/TextRules.h"
#include "vmm/sharedfs/SharePathMap.h"

namespace davoz {

// An explicit mode wins. Otherwise files mean open and their absence means launch, so send and url
// have to be asked for by name.
AppShim::Mode AppShim::Request::effectiveMode() const {
  if (mode) return *mode;
  return files && !files->empty() ? Mode::open : Mode::launch;
}

nlohmann::json AppShim::Request::toJSON() const {
  nlohmann::json j = {{"vm", vm}, {"target", target}};
  // An empty list is still written, so absent and empty stay distinct in the file.
  if (files) j["files"] = *files;
  if (mode) j["mode"] = toString(*mode);
  if (created) j["created"] = *created;
  if (urls) j["urls"] = *urls;
  return j;
}

std::optional<AppShim::Request> AppShim::Request::fromJSON(const nlohmann::json& j) {
  using namespace jsonfields;
  auto vm = requiredString(j, "vm");
  auto target = requiredString(j, "target");
  auto files = optionalStrings(j, "files");
  auto modeText = optionalString(j, "mode");
  auto created = optionalNumber(j, "created");
  auto urls = optionalStrings(j, "urls");
  // As with manifests, an empty outer optional is a failed read and an empty inner one an absent
  // field.
  if (!vm || !target || !files || !modeText || !created || !urls) return std::nullopt;
  Request r{*vm, *target, *files, std::nullopt, *created, *urls};
  if (*modeText) {
    r.mode = parseShimMode(**modeText);
    // An unknown mode rejects the request; leaving it unset would let effectiveMode pick open or
    // launch instead.
    if (!r.mode) return std::nullopt;
  }
  return r;
}

std::optional<AppShim::Request> AppShim::Request::decode(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJSON(j);
}

std::string AppShim::Request::write(const std::string& folder, double now) const {
  const std::string data = toJSON().dump();
  // The time is in seconds, so 12.3456 becomes 12345.
  const auto ms = static_cast<int64_t>(std::floor(now * 1000));
  // Two requests of one launcher can fall in the same millisecond (URLs and files of one
  // batch): the later one takes the next free name instead of replacing the first.
  for (int64_t k = 0;; ++k) {
    // A clash moves the number on: if process 41 finds "41-5000" taken, it tries "41-5001".
    const std::string base = std::to_string(::getpid()) + "-" + std::to_string(ms + k);
    try {
      return ownedfiles::writeThenRename(folder, base, data, ".tmp", ".req", /*noReplace=*/true);
    } catch (const std::system_error& e) {
      // Only a taken name is retried. Any other error, or the 1001st clash in a row, goes to the
      // caller.
      if (e.code() != std::errc::file_exists || k >= 1000) throw;
    }
  }
}

std::optional<AppShim::Request> AppShim::Request::readFile(const std::string& path) {
  auto data = ownedfiles::read(path, maxRequestBytes);
  // A file that cannot be read and one that does not decode look the same to the caller.
  if (!data) return std::nullopt;
  return decode(*data);
}

AppShim::RequestCheck AppShim::check(const Request& r, const std::string& vm, double now, double created,
                                     const std::set<std::string>& knownTargets) {
  using C = RequestCheck;
  // Tested first, so that a request meant for another VM is reported as such and not rejected for
  // its age or content.
  if (r.vm != vm) return {C::OtherVM{}};
  // The request's own time is preferred, and the created argument stands in when it has none. An
  // age of exactly 300 seconds still passes.
  const double t = r.created.value_or(created);
  if (now - t > requestMaxAge) return {C::Reject{"eski istek"}};
  const std::vector<std::string> files = r.files.value_or(std::vector<std::string>{});
  if (files.size() > maxFilesPerRequest) return {C::Reject{"geçersiz dosya"}};
  // Paths must be absolute, and a NUL byte is refused because system calls would end the path
  // there.
  for (const auto& f : files)
    if (!textrules::startsWith(f, "/") || f.find('\0') != std::string::npos) return {C::Reject{"geçersiz dosya"}};

  if (r.mode == Mode::url) {
    if (!r.urls || r.urls->empty()) return {C::Reject{"bağlantı yok"}};
    // A URL request carries URLs only: any file or target makes it invalid.
    if (r.urls->size() > maxURLsPerRequest || !files.empty() || !r.target.empty())
      return {C::Reject{"geçersiz bağlantı isteği"}};
    for (const auto& u : *r.urls)
      if (base::graphemeCount(u) > URLSchemePolicy::maxURLLength || u.find(':') == std::string::npos ||
          textrules::hasControlCharacter(u))
        return {C::Reject{"geçersiz bağlantı"}};
    return {C::Accept{}};
  }
  if (r.mode == Mode::open || r.mode == Mode::send) {
    if (files.empty()) return {C::Reject{"dosya yok"}};
  } else if (r.mode == Mode::launch || files.empty()) {
    // A launch needs a target, whether the mode says so or neither mode nor files are given. Files
    // without a mode pass through here, matching effectiveMode, which treats them as open.
    if (r.target.empty()) return {C::Reject{"hedef yok"}};
  }
  if (!r.target.empty()) {
    // The prefix is compared without regard to case, but the lookup in knownTargets needs the
    // exact text. An empty knownTargets skips that lookup.
    if (!textrules::startsWith(textrules::lower(r.target), "shell:appsfolder\\")) return {C::Reject{"bilinmeyen hedef"}};
    if (!knownTargets.empty() && !knownTargets.count(r.target)) return {C::Reject{"listede olmayan hedef"}};
  }
  return {C::Accept{}};
}

AppShim::FileRoute AppShim::route(const std::string& file, Mode mode, const std::vector<ShareSpec>& shares,
                                  const Resolver& resolve) {
  // Sending always copies, even if the guest could reach the file through a share. Otherwise a
  // copy is made only when no share maps the path.
  if (mode == Mode::send) return {FileRoute::Copy{}};
  if (auto guest = SharePathMap::guestPath(file, shares, 'Z', resolve)) return {FileRoute::Guest{*guest}};
  return {FileRoute::Copy{}};
}

std::optional<std::string> AppShim::sendDirectory(const std::vector<ShareSpec>& shares,
                                                  const std::function<bool(const std::string&)>& isDir) {
  auto priority = [](const std::string& name) {
    const std::string n = textrules::lower(name);
    if (n == "downloads") return 0;
    if (n == "desktop") return 1;
    if (n == "documents") return 2;
    return 10;
  };
  // The lowest rank wins, and the share's index breaks ties between shares. Downloads in share 3
  // ranks 3, Desktop in share 0 ranks 1000, any other listed folder of share 0 ranks 10000, and a
  // share without a folder list starts at 12500.
  std::vector<std::pair<int64_t, std::string>> candidates;
  for (size_t i = 0; i < shares.size(); ++i) {
    const ShareSpec& s = shares[i];
    if (s.readOnly) continue;
    if (!s.allowTop) {
      candidates.emplace_back(int64_t(i) + 12500, s.path);
      continue;
    }
    // Trailing slashes are dropped so that the join adds exactly one; for a share of "/" the base
    // counts as empty.
    std::string base = s.path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const auto& top : *s.allowTop)
      candidates.emplace_back(int64_t(i) + priority(top) * 1000, (base == "/" ? "" : base) + "/" + top);
  }
  // Folders of equal rank, such as two other folders of one share, keep the order in which they
  // were added.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, path] : candidates)
    if (isDir(path)) return path;
  return std::nullopt;
}

// Numbers go before the extension and start at 2: "a.txt" becomes "a 2.txt", then "a 3.txt".
std::string AppShim::uniqueName(const std::string& name, const std::function<bool(const std::string&)>& exists) {
  if (!exists(name)) return name;
  const std::string ext = textrules::pathExtension(name);
  const std::string base = textrules::deletingPathExtension(name);
  auto with = [&](const std::string& suffix) { return base + " " + suffix + (ext.empty() ? "" : "." + ext); };
  for (int n = 2; n <= 9999; ++n) {
    std::string candidate = with(std::to_string(n));
    if (!exists(candidate)) return candidate;
  }
  // This last name is not tested with exists; in copyIntoShare the exclusive create catches a
  // clash.
  return with(ownedfiles::uuidString().substr(0, 8));
}

std::string AppShim::copyIntoShare(const std::string& source, const std::string& folder) {
  auto fail = [](const std::string& what) { throw std::system_error(errno, std::generic_category(), what); };
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(source);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    // For a source that is no regular file, such as a directory, fstat itself succeeds and sets no
    // errno, so EINVAL is reported.
    int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    // Closing may change errno, and fail reads it to build the exception, so it is saved before
    // the cleanup and put back after. The later error paths do the same.
    errno = e;
    fail(source);
  }
  // The lookups, the create and the unlink go through this descriptor, so they stay in the same
  // directory even if its path is renamed or replaced meanwhile.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    int e = errno;
    ::close(in);
    errno = e;
    fail(folder);
  }
  // A name is taken when anything, a dangling link included, already stands there.
  auto exists = [&](const std::string& n) {
    struct stat s {};
    return ::fstatat(dir, n.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0;
  };
  const std::string name = textrules::lastComponent(source);
  int out = -1;
  std::string chosen;
  // Another process can take the name between the test and the create. O_EXCL then fails with
  // EEXIST and a new name is picked, up to 100 times, while any other error ends the loop.
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    chosen = uniqueName(name, exists);
    out = ::openat(dir, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int e = errno;
    ::close(in), ::close(dir);
    errno = e;
    fail(folder + "/" + chosen);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) {
        // The unfinished copy is removed before the error is reported, so no partial file stays in
        // the share.
        int e = errno;
        ::close(in), ::close(out), ::unlinkat(dir, chosen.c_str(), 0), ::close(dir);
        errno = e;
        fail(source);
      }
      break;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped until the
    // block is out.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(in), ::close(out), ::unlinkat(dir, chosen.c_str(), 0), ::close(dir);
        errno = e;
        fail(folder + "/" + chosen);
      }
      off += w;
    }
  }
  ::close(in);
  ::close(out);
  ::close(dir);
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return (f == "/" ? "" : f) + "/" + chosen;
}

}  // namespace davoz
