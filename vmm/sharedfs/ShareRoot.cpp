/*
 * Resolves and opens one share's root, then reaches entries below it through that descriptor.
 * openDir and the header's withLeaf check names and the allowTop list before opening, and hostName
 * turns a guest's spelling into the one stored on disk, listing the folder only when direct
 * lookups fail. Host errors and refused access surface as FSError, whereas the name checks just
 * return a negative result.
 */
#include "vmm/sharedfs/ShareRoot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vmm/sharedfs/HostFS.h"
#include "base/Unicode.h"

namespace davoz {

using namespace hostfs;

ShareRoot::ShareRoot(const ShareSpec& spec) : name_(spec.name), readOnly_(spec.readOnly) {
  if (spec.allowTop) {
    allowTop_.emplace();
    // Stored folded by nfcLower; allowsTop must fold its argument the same way or lookups would
    // miss.
    for (const auto& n : *spec.allowTop) allowTop_->insert(base::unicode::nfcLower(n));
  }
  std::string expanded = expandTilde(spec.path);
  char* real = ::realpath(expanded.c_str(), nullptr);
  if (!real) throwErrno();
  path_ = real;
  std::free(real);
  // Opened last: a constructor that throws does not run the destructor, so a throw after this
  // point would leak the descriptor.
  rootFD_ = openAt(AT_FDCWD, path_, kORDONLY | kODIRECTORY | kOCLOEXEC);
}

ShareRoot::~ShareRoot() { closeFD(rootFD_); }

// Runs when withLeaf's body returns or throws, so the body must not keep the directory descriptor
// beyond its call.
ShareRoot::LeafDir::~LeafDir() { closeFD(fd); }

// The limit of 255 counts bytes, not characters. A backslash or colon passes here, though
// SharePathMap::isWindowsComponent refuses both.
std::optional<std::string> ShareRoot::validName(std::span<const uint8_t> raw) {
  if (raw.empty() || raw.size() > 255) return std::nullopt;
  for (uint8_t b : raw)
    if (b == 0 || b == '/') return std::nullopt;
  std::string s(raw.begin(), raw.end());
  if (s == "." || s == "..") return std::nullopt;
  if (!base::unicode::isValidUTF8(raw)) return std::nullopt;
  return s;
}

// An empty list is valid and stands for the share root; callers that need a real entry test for
// that themselves.
bool ShareRoot::validComponents(const Components& comps) {
  for (const auto& c : comps)
    if (!validName(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size())))
      return false;
  return true;
}

// No list allows every name, while a list that is present but empty allows none.
bool ShareRoot::allowsTop(const std::string& n) const {
  return !allowTop_ || allowTop_->count(base::unicode::nfcLower(n)) != 0;
}

void ShareRoot::topCheck(const Components& comps) const {
  if (allowTop_ && !comps.empty() && !allowsTop(comps.front())) throw FSError(herr::kENOENT);
}

int ShareRoot::openDir(const Components& comps) const {
  if (!validComponents(comps)) throw FSError(herr::kEINVAL);
  topCheck(comps);
  // Opening "." gives a descriptor with its own read position; a dup of rootFD_ would share one
  // between callers.
  if (comps.empty()) return openAt(rootFD_, ".", kORDONLY | kODIRECTORY | kOCLOEXEC);
  std::string rel;
  for (const auto& c : comps) {
    if (!rel.empty()) rel += '/';
    rel += c;
  }
  // Plain O_NOFOLLOW looks at the last component only, and rel may hold several.
  return openAt(rootFD_, rel, kORDONLY | kODIRECTORY | kOCLOEXEC | kONOFOLLOWANY);
}

struct stat ShareRoot::lstat(const Components& comps) const {
  if (comps.empty()) return fstatFD(rootFD_);
  return withLeaf(comps, [](int dir, const std::string& leaf) { return fstatAt(dir, leaf); });
}

// Tries the guest's spelling, then NFC, then NFD, and the first that exists wins. A guest "é" in
// one code point thus finds an entry stored as "e" plus a combining accent. Without a match the
// NFC form comes back with exists false.
ShareRoot::HostName ShareRoot::hostName(int dirfd, const std::string& guest) {
  std::vector<std::string> candidates{guest};
  for (const auto& c : {base::unicode::nfc(guest), base::unicode::nfd(guest)})
    if (std::find(candidates.begin(), candidates.end(), c) == candidates.end())
      candidates.push_back(c);
  HostName found;
  for (const auto& c : candidates)
    if (::fstatat(dirfd, c.c_str(), &found.st, AT_SYMLINK_NOFOLLOW) == 0) {
      found.name = c;
      found.exists = found.statted = true;
      return found;
    }
  // Only three characters outside ASCII decompose to ASCII (U+212A KELVIN SIGN to K, U+037E
  // GREEK QUESTION MARK to ';', U+1FEF GREEK VARIA to '`'). An ASCII name without K, ';' and
  // '`' is therefore its only canonically equivalent spelling, and listing the folder after
  // its lstat failed cannot find it: new names skip the listing.
  if (base::unicode::isASCII(guest) && guest.find_first_of("K;`") == std::string::npos)
    return {guest, false};
  try {
    const std::string want = base::unicode::nfc(guest);
    // The listing catches names that mix composed and decomposed characters, which no candidate
    // spells. ASCII is already NFC, so plain comparison is enough for such entries.
    for (const auto& e : listDir(dirfd))
      if (e.name == want || (!base::unicode::isASCII(e.name) && base::unicode::nfc(e.name) == want))
        return {e.name, true};
  } catch (const FSError&) {
    // An unreadable directory has no match.
  }
  return {base::unicode::nfc(guest), false};
}

std::vector<ShareRoot::Entry> ShareRoot::listDir(int dirfd) {
  // A descriptor of its own keeps the caller's position.
  FD fd(openAt(dirfd, ".", kORDONLY | kODIRECTORY | kOCLOEXEC));
  return readEntries(fd.get());
}

std::vector<ShareRoot::Entry> ShareRoot::readEntries(int fd) {
  // getdents64 directly spares a directory stream's checks of the descriptor and its buffer.
  std::vector<Entry> out;
  alignas(8) char buf[32768];
  for (bool first = true;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Only a failure of the first read throws; a later one ends the loop and returns the entries
    // gathered so far.
    if (n < 0 && first) throwErrno();
    if (n <= 0) break;
    first = false;
    for (long off = 0; off < n;) {
      // The kernel's records have the layout of glibc's dirent64.
      const auto* de = reinterpret_cast<const struct dirent64*>(buf + off);
      // Advance before the skips below, or a "." record would be read again forever.
      off += de->d_reclen;
      const char* name = de->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      size_t len = ::strnlen(name, 1024);
      // validName refuses such bytes too, so the guest could not ask for this entry by name.
      if (!base::unicode::isValidUTF8(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name), len)))
        continue;
      out.push_back({std::string(name, len), de->d_type});
    }
  }
  return out;
}

void ShareRoot::checkChild(const Components& parent, const std::string& child, bool write) const {
  if (!allowTop_ || !parent.empty()) return;
  // In the root of a restricted share a write is refused before the name is looked at, so even an
  // allowed name gets EACCES. Below the root neither check applies.
  if (write) throw FSError(herr::kEACCES);
  if (!allowsTop(child)) throw FSError(herr::kENOENT);
}

}  // namespace davoz
