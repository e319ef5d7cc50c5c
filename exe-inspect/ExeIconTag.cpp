/*
 * Keeps a marker in a file's extended attribute that ties a state to a fingerprint of the file,
 * and scans paths for files that could carry one. To mark a file, fingerprintOfPath feeds value,
 * and write stores the result. To check it later, read fetches the marker, matches compares it
 * with a fresh fingerprint, and state tells what was recorded. The scan is separate and only lists
 * paths; it does not look at markers.
 */
#include "exe-inspect/ExeIconTag.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/FNV1a.h"
#include "exe-inspect/Bytes.h"
#include "exe-inspect/WindowsFileIcon.h"
#include "platform/text/Text.h"

namespace exeinspect {

std::string ExeIconTag::toString(State state) { return state == State::set ? "set" : "none"; }

std::optional<ExeIconTag::State> ExeIconTag::parseState(const std::string& raw) {
    if (raw == "set") return State::set;
    if (raw == "none") return State::none;
    return std::nullopt;
}

// Hashes the text size:milliseconds, then at most headerBytes of the header. The time is rounded,
// so 12.3456 seconds counts as 12346. Changing the order or format here makes every stored marker
// stop matching.
std::string ExeIconTag::fingerprint(int64_t size, double mtime, std::span<const uint8_t> header) {
    int64_t ms = static_cast<int64_t>(std::llround(mtime * 1000.0));
    base::FNV1a h;
    h.add(std::to_string(size) + ":" + std::to_string(ms));
    h.add(header.first(std::min<size_t>(header.size(), headerBytes)));
    return base::FNV1a::hex(h.state);
}

std::optional<std::string> ExeIconTag::fingerprintOfPath(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<uint8_t> header(headerBytes);
    ssize_t got = ::read(fd, header.data(), header.size());
    ::close(fd);
    // An empty file leaves an empty header, and its fingerprint rests on size and time.
    header.resize(got > 0 ? static_cast<size_t>(got) : 0);
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    return fingerprint(static_cast<int64_t>(st.st_size), mtime, header);
}

std::string ExeIconTag::value(const std::string& fingerprint, State state) {
    return "v1:" + fingerprint + ":" + toString(state);
}

namespace {
// Splits at colons and drops empty pieces, so v1::set gives two pieces and fails the count of
// three in matches.
std::vector<std::string> pieces(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        std::string piece = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!piece.empty()) out.push_back(piece);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}
}  // namespace

bool ExeIconTag::matches(const std::optional<std::string>& marker, const std::string& fingerprint) {
    if (!marker) return false;
    auto p = pieces(*marker);
    return p.size() == 3 && p[0] == "v1" && p[1] == fingerprint;
}

// Looks only at the last piece, not at the version or fingerprint; matches has to confirm that the
// marker belongs to the file as it is now.
std::optional<ExeIconTag::State> ExeIconTag::state(const std::optional<std::string>& marker) {
    if (!marker) return std::nullopt;
    auto p = pieces(*marker);
    if (p.empty()) return std::nullopt;
    return parseState(p.back());
}

std::optional<std::string> ExeIconTag::read(const std::string& path) {
    char buf[maxValueBytes];
    // A value longer than the buffer makes the call fail, so it reads as no marker instead of a
    // cut one.
    ssize_t n = ::lgetxattr(path.c_str(), storedAttribute.c_str(), buf, sizeof buf);
    if (n < 1) return std::nullopt;
    std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
    if (!bytes::isValidUTF8(raw)) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

bool ExeIconTag::write(const std::string& path, const std::string& value) {
    // Flag 0 creates the attribute or replaces an existing one.
    return ::lsetxattr(path.c_str(), storedAttribute.c_str(), value.data(), value.size(), 0) == 0;
}

bool ExeIconTag::remove(const std::string& path) {
    return ::lremovexattr(path.c_str(), storedAttribute.c_str()) == 0;
}

namespace {

// Trailing slashes are dropped first, so /a/b/ gives b, while / alone gives an empty name.
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string lowerExtension(const std::string& path) {
    std::string name = lastComponent(path);
    size_t dot = name.find_last_of('.');
    // A leading dot marks a hidden name, not an extension: .exe has none, and Setup.EXE has exe.
    if (dot == std::string::npos || dot == 0) return "";
    return text::lowercased(name.substr(dot + 1));
}

// State of one scan. taken holds the paths already listed, so a file reached twice under the same
// spelling appears once; result keeps the order of discovery.
struct Scan {
    bool recursive;
    int maxDepth;
    size_t limit;
    std::vector<std::string> result;
    std::set<std::string> taken;

    void take(const std::string& path) {
        if (result.size() < limit && taken.insert(path).second) result.push_back(path);
    }

    void folder(const std::string& dir, int depth) {
        if (result.size() >= limit) return;
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        // Names are gathered and the directory closed before any descent, so a deep tree holds one
        // directory open at a time. Sorting makes the order, and which files fit under the limit,
        // independent of the file system.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());  // UTF-8 byte order is code-point order
        for (const auto& name : names) {
            if (name[0] == '.') continue;
            std::string child = dir.ends_with('/') ? dir + name : dir + "/" + name;
            struct stat ls, st;
            // Links are skipped, so a link to a parent folder cannot send the descent in circles.
            if (::lstat(child.c_str(), &ls) != 0 || S_ISLNK(ls.st_mode)) continue;
            if (::stat(child.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                static const std::set<std::string> packages = {"app", "bundle", "framework", "photoslibrary"};
                // The starting folder has depth 0: a maxDepth of 0 lists only its own files, 1
                // adds its direct subfolders. Folders with a package extension are not entered.
                if (recursive && depth < maxDepth && !packages.count(lowerExtension(child)))
                    folder(child, depth + 1);
            } else if (ExeIconScan::isCandidate(child)) {
                take(child);
            }
        }
    }
};

}  // namespace

bool ExeIconScan::isCandidate(const std::string& path) {
    std::string name = lastComponent(path);
    if (name.empty() || name[0] == '.') return false;
    return WindowsFileIcon::extensions().count(lowerExtension(path)) > 0;
}

std::vector<std::string> ExeIconScan::candidates(const std::vector<std::string>& paths,
                                                 bool recursive, int maxDepth, int limit) {
    // A negative limit becomes 0; cast directly to size_t it would turn into a huge one.
    Scan scan{recursive, maxDepth, static_cast<size_t>(std::max(limit, 0)), {}, {}};
    for (const auto& path : paths) {
        struct stat st;
        // Paths named by the caller follow links, and a named folder is scanned even if it is
        // hidden or a package, because those tests apply only to what is found inside folders.
        if (::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            scan.folder(path, 0);
        else if (isCandidate(path))
            scan.take(path);
    }
    return scan.result;
}

}  // namespace exeinspect
