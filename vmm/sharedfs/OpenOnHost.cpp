/*
 * Decides whether a file at a given path may be opened on the host. OpenOnHostSnapshot::take
 * records a file's identity, mode, resolved path and content type, and verdict hands those facts
 * to OpenOnHostPolicy::check, which weighs the extension, the executable bit and then the type.
 * ContentTypes::of finds that type from libmagic's MIME answer and the extension, and
 * ContentTypes::conforms walks the table of supertypes, so denying one type also denies its
 * subtypes. A caller takes one snapshot when it first decides and a second just before opening,
 * and confirm accepts only if both agree and the second still passes.
 */
#include "vmm/sharedfs/OpenOnHost.h"

#include <magic.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "base/Unicode.h"

namespace davoz {

namespace {

using CT = ContentTypes;

// Identifier -> the identifiers it directly conforms to.
const std::map<std::string, std::vector<std::string>>& typeTable() {
  // Built on the first call; the language runs that initialization once even when threads race for
  // it. An identifier returned by byExtension, byMime or ContentTypes::of needs a row here,
  // because isKnown looks it up and verdict ignores a type without one.
  static const std::map<std::string, std::vector<std::string>> t = {
      {"public.item", {}},
      {"public.data", {"public.item"}},
      {"public.content", {}},
      {"public.directory", {"public.item"}},
      {"public.folder", {"public.directory"}},
      {"com.apple.package", {"public.directory"}},
      {CT::bundle, {"public.directory"}},
      {CT::executable, {"public.item"}},
      {CT::application, {CT::executable}},
      {CT::applicationBundle, {CT::application, CT::bundle, "com.apple.package"}},
      {CT::pluginBundle, {CT::bundle, "com.apple.package"}},
      {CT::systemPreferencesPane, {CT::bundle, "com.apple.package"}},
      {CT::unixExecutable, {"public.data", CT::executable}},
      {"com.microsoft.windows-executable", {"public.data", CT::executable}},
      {"public.text", {"public.data", "public.content"}},
      {"public.plain-text", {"public.text"}},
      {"public.source-code", {"public.plain-text"}},
      {CT::script, {"public.source-code"}},
      {CT::shellScript, {CT::script}},
      {"public.python-script", {CT::script}},
      {"public.perl-script", {CT::script}},
      {"public.ruby-script", {CT::script}},
      {"public.php-script", {CT::script}},
      {"com.netscape.javascript-source", {CT::script}},
      {"public.html", {"public.text"}},
      {"public.xml", {"public.text"}},
      {"public.json", {"public.text"}},
      {"public.rtf", {"public.text"}},
      {"public.image", {"public.data", "public.content"}},
      {"public.png", {"public.image"}},
      {"public.jpeg", {"public.image"}},
      {"com.compuserve.gif", {"public.image"}},
      {"public.audiovisual-content", {"public.data", "public.content"}},
      {"public.audio", {"public.audiovisual-content"}},
      {"public.movie", {"public.audiovisual-content"}},
      {"public.mp3", {"public.audio"}},
      {"public.mpeg-4", {"public.movie"}},
      {"com.adobe.pdf", {"public.data", "public.content"}},
      {"public.archive", {"public.data"}},
      {"public.zip-archive", {"public.archive"}},
      {"org.gnu.gnu-zip-archive", {"public.archive"}},
      {"public.tar-archive", {"public.archive"}},
      {CT::diskImage, {"public.archive"}},
      {"com.apple.disk-image-udif", {CT::diskImage}},
      {"public.iso-image", {CT::diskImage}},
      {CT::internetLocation, {"public.data"}},
      {"com.apple.web-internet-location", {CT::internetLocation}},
      {CT::internetShortcut, {"public.data"}},
  };
  return t;
}

// Keys are lower case and have no dot, matching what extensionOf returns; an upper-case key would
// never be found.
const std::map<std::string, std::string>& byExtension() {
  static const std::map<std::string, std::string> t = {
      {"txt", "public.plain-text"}, {"text", "public.plain-text"}, {"md", "public.plain-text"},
      {"c", "public.source-code"}, {"h", "public.source-code"}, {"cpp", "public.source-code"},
      {"sh", CT::shellScript}, {"bash", CT::shellScript}, {"zsh", CT::shellScript},
      {"command", CT::shellScript}, {"py", "public.python-script"}, {"pl", "public.perl-script"},
      {"rb", "public.ruby-script"}, {"php", "public.php-script"},
      {"js", "com.netscape.javascript-source"}, {"html", "public.html"}, {"htm", "public.html"},
      {"xml", "public.xml"}, {"json", "public.json"}, {"rtf", "public.rtf"},
      {"png", "public.png"}, {"jpg", "public.jpeg"}, {"jpeg", "public.jpeg"},
      {"gif", "com.compuserve.gif"}, {"mp3", "public.mp3"}, {"mp4", "public.mpeg-4"},
      {"pdf", "com.adobe.pdf"}, {"zip", "public.zip-archive"}, {"gz", "org.gnu.gnu-zip-archive"},
      {"tar", "public.tar-archive"}, {"dmg", "com.apple.disk-image-udif"},
      {"iso", "public.iso-image"}, {"app", CT::applicationBundle}, {"plugin", CT::pluginBundle},
      {"bundle", CT::bundle}, {"prefpane", CT::systemPreferencesPane},
      {"webloc", "com.apple.web-internet-location"}, {"url", CT::internetShortcut},
      {"exe", "com.microsoft.windows-executable"},
  };
  return t;
}

const std::map<std::string, std::string>& byMime() {
  static const std::map<std::string, std::string> t = {
      {"text/x-shellscript", CT::shellScript},
      {"text/x-script.python", "public.python-script"},
      {"text/x-python", "public.python-script"},
      {"text/x-perl", "public.perl-script"},
      {"text/x-ruby", "public.ruby-script"},
      {"text/x-php", "public.php-script"},
      {"application/javascript", "com.netscape.javascript-source"},
      {"application/x-executable", CT::unixExecutable},
      {"application/x-pie-executable", CT::unixExecutable},
      {"application/x-sharedlib", CT::unixExecutable},
      {"application/x-mach-binary", CT::unixExecutable},
      {"application/x-dosexec", "com.microsoft.windows-executable"},
      {"application/x-iso9660-image", "public.iso-image"},
      {"application/x-apple-diskimage", "com.apple.disk-image-udif"},
      {"text/html", "public.html"},
      {"text/xml", "public.xml"},
      {"application/json", "public.json"},
      {"application/pdf", "com.adobe.pdf"},
      {"image/png", "public.png"},
      {"image/jpeg", "public.jpeg"},
      {"image/gif", "com.compuserve.gif"},
      {"audio/mpeg", "public.mp3"},
      {"video/mp4", "public.mpeg-4"},
      {"application/zip", "public.zip-archive"},
      {"application/gzip", "org.gnu.gnu-zip-archive"},
      {"application/x-tar", "public.tar-archive"},
  };
  return t;
}

// Looks at the last path component alone, so a dot in a directory name does not count:
// "/a.app/readme" has no extension, "/x/Run.SH" gives "sh" and "/x/.zsh" gives "zsh". A name
// without a dot and a name ending in one both give an empty string, which neither the extension
// table nor the blocked set contains.
std::string extensionOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = last.find_last_of('.');
  if (dot == std::string::npos) return {};
  return base::unicode::lower(last.substr(dot + 1));
}

// Asks libmagic for the MIME type of the file's contents. Nothing comes back if the database could
// not be loaded or the file could not be examined.
std::optional<std::string> mimeOf(const std::string& path) {
  // libmagic handles are not thread-safe; one shared handle under a lock.
  static std::mutex lock;
  // Opened and loaded once per process. If loading fails, the null cookie is kept as well, so
  // later calls return nothing and do not try again. MAGIC_ERROR makes a file that cannot be read
  // a null result instead of a message posing as a type.
  static magic_t cookie = [] {
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (m && magic_load(m, nullptr) != 0) {
      magic_close(m);
      m = nullptr;
    }
    return m;
  }();
  std::lock_guard<std::mutex> g(lock);
  if (!cookie) return std::nullopt;
  const char* r = magic_file(cookie, path.c_str());
  if (!r) return std::nullopt;
  // The text belongs to the cookie and the next magic_file call overwrites it, so it must be
  // copied while the lock is still held.
  return std::string(r);
}

}  // namespace

bool ContentTypes::isKnown(const std::string& id) { return typeTable().count(id) != 0; }

// Breadth-first walk from id up through its supertypes. com.apple.application-bundle reaches
// public.executable in two steps, by way of com.apple.application. An identifier missing from the
// table has no supertypes and conforms to itself alone.
bool ContentTypes::conforms(const std::string& id, const std::string& target) {
  std::deque<std::string> todo{id};
  std::set<std::string> seen;
  while (!todo.empty()) {
    std::string cur = todo.front();
    todo.pop_front();
    if (cur == target) return true;
    // A type can be reached by several routes: an application bundle meets public.directory
    // through both com.apple.bundle and com.apple.package. Skipping repeats avoids double work and
    // would also end the walk if the table ever gained a cycle.
    if (!seen.insert(cur).second) continue;
    auto it = typeTable().find(cur);
    if (it != typeTable().end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
  }
  return false;
}

std::optional<std::string> ContentTypes::of(const std::string& path, bool isDirectory) {
  auto ext = byExtension().find(extensionOf(path));
  // A directory has no contents for libmagic to judge, so its name decides: "Foo.app" is an
  // application bundle, "Foo" a plain folder.
  if (isDirectory) return ext != byExtension().end() ? ext->second : "public.folder";
  // Contents first: a script or program is judged by what it is, not by its name.
  if (auto mime = mimeOf(path)) {
    // A recognised MIME type wins over the name, so a shell script called notes.txt is
    // public.shell-script. After that come the extension, then plain text for other text/ types,
    // then public.data.
    if (auto m = byMime().find(*mime); m != byMime().end()) return m->second;
    if (ext != byExtension().end()) return ext->second;
    if (mime->rfind("text/", 0) == 0) return "public.plain-text";
    return "public.data";
  }
  // When the contents cannot be examined the extension is not used as a substitute; the caller
  // learns that there is no type.
  return std::nullopt;
}

// Compared with the output of extensionOf, so entries must be lower case and without a dot. The
// set also holds extensions that byExtension has no type for, such as jar and pkg, which makes it
// more than a copy of the type rules.
const std::set<std::string>& OpenOnHostPolicy::blockedExtensions() {
  static const std::set<std::string> s = {
      "app", "command", "tool", "sh", "bash", "zsh", "csh", "ksh", "fish", "py", "pl", "rb",
      "php", "js", "jar", "scpt", "scptd", "applescript", "workflow", "action", "terminal",
      "pkg", "mpkg", "dmg", "prefpane", "kext", "plugin", "bundle", "framework", "xpc", "appex",
      "mobileconfig", "webloc", "inetloc", "fileloc", "url", "lnk", "osax", "service", "saver",
      "qlgenerator", "mdimporter", "dylib", "so", "o", "systemextension", "shortcut", "afploc",
      "ftploc", "mailloc", "newsloc", "atloc", "vncloc", "pyw", "pyc", "pyz", "jnlp",
      "configprofile"};
  return s;
}

// Subtypes are denied through conforms and need no entry of their own. The order affects the
// message, since the first match is the one named: a shell script is reported under public.script,
// which stands before public.shell-script.
const std::vector<std::string>& OpenOnHostPolicy::deniedTypes() {
  static const std::vector<std::string> v = {
      CT::application, CT::applicationBundle, CT::executable,       CT::unixExecutable,
      CT::bundle,      CT::script,            CT::shellScript,      CT::pluginBundle,
      CT::systemPreferencesPane, CT::internetLocation, CT::internetShortcut, CT::diskImage};
  return v;
}

OpenOnHostPolicy::Verdict OpenOnHostPolicy::check(const std::string& path, bool isDirectory,
                                                  bool isExecutable) {
  std::string ext = extensionOf(path);
  if (blockedExtensions().count(ext))
    return Verdict::deny("güvenlik: ." + ext + " dosyaları konuktan açılamaz");
  // Directories are exempt because their execute bits mean permission to search, not to run.
  if (isExecutable && !isDirectory)
    return Verdict::deny("güvenlik: çalıştırılabilir dosya konuktan açılamaz");
  return Verdict::allow();
}

OpenOnHostPolicy::Verdict OpenOnHostPolicy::check(const std::string& path, bool isDirectory,
                                                  bool isExecutable,
                                                  const std::optional<std::string>& contentType) {
  Verdict v = check(path, isDirectory, isExecutable);
  if (v.kind == Verdict::Kind::deny || !contentType) return v;
  // A PDF climbs to public.data, public.content and public.item, none of them denied, and passes.
  // A Windows program climbs to public.executable and is refused even if its name ends in .txt.
  for (const auto& denied : deniedTypes())
    if (ContentTypes::conforms(*contentType, denied))
      return Verdict::deny("güvenlik: " + *contentType + " türü (" + denied +
                           ") konuktan açılamaz");
  return Verdict::allow();
}

bool OpenOnHostSnapshot::isSymlink() const { return fileType == S_IFLNK; }
bool OpenOnHostSnapshot::isDirectory() const { return fileType == S_IFDIR; }

// Gathers the facts that verdict and confirm work on. lstat describes a link itself, not its
// target, so a link at the end of the path shows up as one. Nothing is returned if the entry
// cannot be examined.
std::optional<OpenOnHostSnapshot> OpenOnHostSnapshot::take(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  OpenOnHostSnapshot s;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.fileType = st.st_mode & S_IFMT;
  s.executable = S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  // realpath allocates its result with malloc, so it is freed here. On failure realPath stays
  // empty, which cannot equal the path, and verdict denies.
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    s.realPath = r;
    std::free(r);
  }
  if (!s.isSymlink()) s.contentType = ContentTypes::of(path, s.isDirectory());
  return s;
}

OpenOnHostPolicy::Verdict OpenOnHostSnapshot::verdict(const std::string& path) const {
  using V = OpenOnHostPolicy::Verdict;
  // Comparing with the resolved path also catches a link in a parent directory. It means that path
  // must be absolute and already in resolved form: "/srv/a/../b.txt" resolves to "/srv/b.txt" and
  // is denied.
  if (isSymlink() || realPath != path) return V::deny("güvenlik: sembolik bağ konuktan açılamaz");
  if (fileType != S_IFREG && fileType != S_IFDIR)
    return V::deny("güvenlik: özel dosya konuktan açılamaz");
  std::optional<std::string> ct;
  if (contentType && ContentTypes::isKnown(*contentType)) ct = contentType;
  return OpenOnHostPolicy::check(path, isDirectory(), executable, ct);
}

// Compares each field of the two snapshots, so a file put in place under the same name is noticed
// by its different inode. The second snapshot is then judged afresh, which means that matching a
// snapshot that was itself denied does not help. A file that has vanished gives no second snapshot
// and fails.
bool OpenOnHostSnapshot::confirm(const OpenOnHostSnapshot& before,
                                 const std::optional<OpenOnHostSnapshot>& after,
                                 const std::string& path) {
  if (!after) return false;
  if (after->device != before.device || after->inode != before.inode ||
      after->fileType != before.fileType || after->executable != before.executable ||
      after->realPath != before.realPath || after->contentType != before.contentType)
    return false;
  return after->verdict(path).kind == OpenOnHostPolicy::Verdict::Kind::allow;
}

}  // namespace davoz
