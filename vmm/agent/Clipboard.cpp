/*
 * Converts clipboard snapshots to and from messages, decides whether a snapshot is news to the
 * other side, and maps file paths across the share boundary. In the sync filter both directions go
 * through one path: limits, then the emptiness test, then a comparison of the key with the last
 * one passed on. The text filter does the same with the text itself. Path mapping compares names
 * in composed Unicode form and checks them component by component; the way to the host also
 * resolves links on disk.
 */
#include "vmm/agent/Clipboard.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace davoz {

// ---- Base64 ----

std::string Base64::encode(const std::vector<uint8_t>& b) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    // Three bytes become one 24-bit number that is read as four 6-bit indexes: 0x4D 0x61 0x6E
    // gives 19, 22, 5 and 46, which is "TWFu".
    uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  // One byte left over gives two characters and "==", two give three characters and "=". The
  // single byte 0x4D becomes "TQ==".
  if (size_t rest = b.size() - i) {
    uint32_t v = uint32_t(b[i]) << 16 | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += rest == 2 ? abc[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> Base64::decode(const std::string& t) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes this test, skips the loop and decodes to an empty vector.
  if (t.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    bool last = i + 4 == t.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. A '=' anywhere else reaches value,
    // which returns -1 and fails the whole text.
    if (last && t[i + 3] == '=') pad = t[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : value(t[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | uint32_t(d);
    }
    // Padding counted as zero bits, so "TQ==" makes v 0x4D0000 with pad 2, and only the top byte
    // 0x4D is written.
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

// ---- ClipboardContent ----

std::optional<ClipboardContent> ClipboardContent::from(const AgentMessage& message) {
  auto* c = message.get<AgentMessage::Clipboard>();
  if (!c) return std::nullopt;
  ClipboardContent out;
  out.text = c->text;
  out.files = c->files;
  if (c->png) out.png = Base64::decode(*c->png);
  return out;
}

AgentMessage ClipboardContent::message() const {
  AgentMessage::Clipboard c{text, std::nullopt, files};
  if (png) c.png = Base64::encode(*png);
  return AgentMessage{c};
}

bool ClipboardContent::isEmpty() const {
  return (!text || text->empty()) && (!png || png->empty()) && (!files || files->empty());
}

ClipboardContent ClipboardContent::limited() const {
  ClipboardContent out = *this;
  if (out.text && (out.text->empty() || out.text->size() > maxTextBytes)) out.text.reset();
  if (out.png && (out.png->empty() || out.png->size() > maxImageBytes)) out.png.reset();
  if (out.files) {
    size_t bytes = 0;
    for (const auto& f : *out.files) bytes += f.size();
    // The list is kept or dropped as a whole and never shortened: 257 paths lose all of them,
    // while exactly 256 pass if their bytes fit.
    if (out.files->empty() || out.files->size() > maxFiles || bytes > maxFilesBytes)
      out.files.reset();
  }
  return out;
}

std::string ClipboardContent::key() const {
  // The labels and the NUL bytes keep the parts apart, so the text "a" and a file named "a" give
  // different keys. The byte 1 between files does the same for the lists "a", "b" and "ab". An
  // absent part and an empty one give the same key.
  std::string head = "t:" + text.value_or("") + std::string(1, '\0') + "f:";
  if (files) {
    for (size_t i = 0; i < files->size(); ++i) {
      if (i) head += '\x01';
      head += (*files)[i];
    }
  }
  head += std::string(1, '\0') + "p:";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, head.data(), head.size());
  // Fed to the digest directly, so a large image is not copied into head first.
  if (png && !png->empty()) EVP_DigestUpdate(ctx, png->data(), png->size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// ---- filters ----

std::optional<ClipboardContent> ClipboardSyncFilter::passOn(const ClipboardContent& content) {
  // The key is taken after the limits, so text with an oversized image has the same key as that
  // text alone.
  ClipboardContent l = content.limited();
  if (l.isEmpty()) return std::nullopt;
  std::string k = l.key();
  if (synced_ == k) return std::nullopt;
  // Remembered for both directions. When guest content has been put on the host clipboard and a
  // later poll reads the same content back, the keys match and nothing is sent.
  synced_ = std::move(k);
  return l;
}

std::optional<ClipboardContent> ClipboardSyncFilter::hostPolled(
    int64_t changeCount, const std::function<std::optional<ClipboardContent>()>& read) {
  if (changeCount == lastChangeCount_) return std::nullopt;
  // Recorded before the read, so the potentially large content is read once per change count, even
  // when the read yields nothing.
  lastChangeCount_ = changeCount;
  auto content = read();
  if (!content) return std::nullopt;
  return passOn(*content);
}

std::optional<ClipboardContent> ClipboardSyncFilter::guestReceived(
    const ClipboardContent& content) {
  return passOn(content);
}

std::optional<std::string> ClipboardEchoFilter::hostPolled(
    int64_t changeCount, const std::function<std::optional<std::string>()>& read) {
  if (changeCount == lastChangeCount_) return std::nullopt;
  lastChangeCount_ = changeCount;
  auto text = read();
  if (!text || text->empty() || text->size() > maxTextBytes || synced_ == *text)
    return std::nullopt;
  synced_ = *text;
  return text;
}

bool ClipboardEchoFilter::guestReceived(const std::string& text) {
  // Rejected text leaves synced_ alone, so the last accepted text still stops its own echo.
  if (text.empty() || text.size() > maxTextBytes || synced_ == text) return false;
  synced_ = text;
  return true;
}

// ---- file paths ----

namespace {

// The same visible name can be stored as one code point or as a letter plus a combining accent,
// and the byte comparisons below need one form. If ICU reports a failure the input comes back
// unchanged.
std::string nfc(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return s;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  icu::UnicodeString out = n->normalize(u, status);
  if (U_FAILURE(status)) return s;
  std::string r;
  out.toUTF8String(r);
  return r;
}

std::string lowerNFC(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i, and "FILES" would no longer match "files".
  u.toLower(icu::Locale::getRoot());
  std::string r;
  u.toUTF8String(r);
  return nfc(r);
}

std::vector<std::string> splitKeepingEmpty(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    // At the last part slash is npos, and substr clamps the huge length to the end of the string.
    // "a//b" gives "a", "" and "b", and an empty string gives one empty part, so callers can rely
    // on parts[0].
    parts.push_back(s.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Dot components could change which folder a path names, a NUL would cut it short in the C calls,
// and a backslash is a separator on Windows.
bool badPart(const std::string& p) {
  return p.empty() || p == "." || p == ".." || p.find('\0') != std::string::npos ||
         p.find('\\') != std::string::npos;
}

std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

bool isWithin(const std::string& path, const std::string& root) {
  std::string r = root;
  if (!r.empty() && r.back() == '/') r.pop_back();
  // Comparing with the slash attached keeps /srv/data2 from counting as inside /srv/data. For the
  // root "/", r is empty and every absolute path matches.
  return path == r || path.compare(0, r.size() + 1, r + "/") == 0;
}

}  // namespace

std::string ClipboardFiles::realPath(const std::string& path) {
  char buf[PATH_MAX];
  std::string expanded = expandTilde(path);
  if (::realpath(expanded.c_str(), buf)) return buf;
  bool absolute = !expanded.empty() && expanded[0] == '/';
  std::vector<std::string> out;
  for (const auto& part : splitKeepingEmpty(expanded)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it, is dropped at the top of an absolute path and is kept
      // at the front of a relative one: "/a/../../b" becomes "/b", "a/../../b" becomes "../b".
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (!absolute)
        out.push_back(part);
      continue;
    }
    out.push_back(part);
  }
  std::string r = absolute ? "/" : "";
  r += joined(out, 0);
  return r.empty() ? "." : r;
}

std::vector<ClipboardFiles::Share> ClipboardFiles::shares(
    const std::vector<ShareSpec>& configured,
    const std::function<std::string(const std::string&)>& resolve) {
  std::vector<Share> out;
  for (const auto& share : configured) out.push_back({share.name, resolve(expandTilde(share.path))});
  return out;
}

std::vector<std::string> ClipboardFiles::toWire(const std::vector<std::string>& hostPaths,
                                                const std::vector<Share>& shares) {
  std::vector<std::string> out;
  for (const auto& hostPath : hostPaths) {
    std::string path = nfc(hostPath);
    for (const auto& share : shares) {
      std::string root = nfc(share.path);
      if (!root.empty() && root.back() == '/') root.pop_back();
      // With a share Docs at /srv/docs, the folder itself maps to "Docs" and /srv/docs/a/b.txt to
      // "Docs/a/b.txt". The first share that contains the path wins, and a path outside all shares
      // is left out, so the result can be shorter than the input.
      if (path == root) {
        out.push_back(share.name);
        break;
      }
      if (path.compare(0, root.size() + 1, root + "/") == 0) {
        auto parts = splitKeepingEmpty(path.substr(root.size() + 1));
        bool bad = false;
        for (const auto& p : parts) bad = bad || badPart(p);
        if (!bad) out.push_back(share.name + "/" + joined(parts, 0));
        break;  // a bad path is dropped at once; later shares are not tried
      }
    }
  }
  return out;
}

std::vector<std::string> ClipboardFiles::toHost(const std::vector<std::string>& wire,
                                                const std::vector<Share>& shares) {
  std::vector<std::string> out;
  for (const auto& w : wire) {
    auto parts = splitKeepingEmpty(w);
    bool bad = false;
    for (const auto& p : parts) bad = bad || badPart(p);
    if (bad) continue;
    // Only the share name is matched without regard to case; the other components go to the file
    // system as they were sent.
    std::string first = lowerNFC(parts[0]);
    const Share* share = nullptr;
    for (const auto& s : shares)
      if (lowerNFC(s.name) == first) {
        share = &s;
        break;
      }
    if (!share) continue;
    std::string host = parts.size() > 1 ? share->path + "/" + joined(parts, 1) : share->path;
    // The text cannot leave the share, but a link inside a writable share could: check where
    // the path really leads, and hand out that resolved path, so a link swapped in after the
    // check changes nothing.
    char root[PATH_MAX], target[PATH_MAX];
    // The share folder is resolved as well, because isWithin compares plain text and both sides
    // must be free of links.
    if (!::realpath(share->path.c_str(), root)) continue;
    if (::realpath(host.c_str(), target)) {
      if (isWithin(target, root)) out.push_back(target);
      continue;
    }
    // A file that does not exist yet is still well defined by its folder, which must resolve
    // inside the share. Only a truly absent leaf qualifies, not a dangling link.
    struct stat st {};
    // The first errno test still reads the result of the failed realpath above, so no call may
    // come between them. lstat does not follow links, so it succeeds on a dangling one and the
    // path is dropped. A bare share name has no leaf to create and stops at the size test.
    if (parts.size() < 2 || errno != ENOENT || ::lstat(host.c_str(), &st) == 0 || errno != ENOENT) continue;
    const std::string parent = host.substr(0, host.rfind('/'));
    if (!::realpath(parent.c_str(), target) || !isWithin(target, root)) continue;
    std::string resolved = target;
    // A resolved folder ends in a slash only when it is "/" itself.
    if (resolved.back() != '/') resolved += '/';
    out.push_back(resolved + parts.back());
  }
  return out;
}

}  // namespace davoz
