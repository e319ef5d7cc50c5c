/*
 * Turns an argument list into one command and its exit status, or into no status when the first
 * argument is not a command. runCommandLine strips the shared flags, rejects stray options and
 * passes what is left to runHandlerCommand, runExport or runIcons. For the icon commands, folders
 * are expanded into candidate files and each goes through applyIcon or removeIcon, which answer
 * with a status text whose "hata" prefix marks failure. What was done to a file is recorded on the
 * file itself as an ExeIconTag marker, so later runs need no other state.
 */
#include "helpers/exe/ExeCommandLine.h"

#include "base/PathRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <system_error>

#include "base/AtomicFile.h"
#include "exe-inspect/ExeIconExtractor.h"
#include "exe-inspect/ExeIconTag.h"
#include "exe-inspect/WindowsFileIcon.h"
#include "platform/workspace/FileIcon.h"

namespace keltoexe {

using exeinspect::ExeIconImage;
namespace ExeIconExtractor = exeinspect::ExeIconExtractor;
namespace ExeIconTag = exeinspect::ExeIconTag;
namespace FinderInfo = workspace::FinderInfo;
namespace FileIcon = workspace::FileIcon;
using workspace::IconImage;

const char* const kUsage =
    "Kullanım:\n"
    "  kelto-exe --apply-icons  [--force] [--recursive] [--quiet] YOL...   .exe/.msi'lere simgelerini uygula\n"
    "  kelto-exe --remove-icons [--recursive] [--quiet] YOL...             yalnız Tavrin'un koyduğu simgeleri kaldır\n"
    "  kelto-exe --export-icon PROGRAM.(exe|msi|ico) ÇIKTI.(png|icns)                simgeyi dosyaya çıkar\n"
    "  kelto-exe --install-handler [KLASÖR]   işleyici paketini (~/Applications) kur/güncelle + LS kaydı\n"
    "  kelto-exe --set-default                exe/msi/lnk/bat/cmd için varsayılan uygulama yap (kurar)\n"
    "  kelto-exe --is-default                 çıkış 0: hepsinin varsayılanı Tavrin\n"
    "YOL dosya ya da klasör olabilir (klasörde .exe/.msi'ler; --recursive ile alt klasörler, en çok 4 düzey).\n"
    "Çıkış: 0 tamam, 1 en az bir dosyada hata, 2 kullanım hatası.";

namespace {

// The usage text states this depth in words, so the two have to change together.
constexpr int kMaxDepth = 4;
constexpr int kMaxFiles = 2000;

// Only args[0] is compared with this list. A name added here also needs its own branch in
// runCommandLine, because whatever no branch there takes falls through to runIcons as a removal.
const std::vector<std::string>& commands() {
  static const std::vector<std::string> c = {"--apply-icons", "--remove-icons", "--export-icon",
                                             "--install-handler", "--set-default", "--is-default"};
  return c;
}

// Removes the first occurrence of `flag`; true when there was one.
bool takeFlag(std::vector<std::string>& rest, const std::string& flag) {
  auto it = std::find(rest.begin(), rest.end(), flag);
  if (it == rest.end()) return false;
  rest.erase(it);
  return true;
}

// lstat reads the time of a symbolic link itself, matching AT_SYMLINK_NOFOLLOW in
// restoreModificationTime; if only one of them followed links, the time of one file would be
// stamped on another.
std::optional<timespec> modificationTime(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// Errors are ignored: the worst outcome is a marker that no longer matches, so the next run
// looks at the file again.
void restoreModificationTime(const std::string& path, const std::optional<timespec>& mtime) {
  if (!mtime) return;
  // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the
  // modification time with its nanoseconds.
  timespec times[2] = {{0, UTIME_OMIT}, *mtime};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Gives width x height / bit depth for each icon, with "png" appended when it was stored as PNG,
// as in "48x48/32 256x256/32png".
std::string iconList(const std::vector<ExeIconImage>& icons) {
  std::string out;
  for (const auto& i : icons) {
    if (!out.empty()) out += ' ';
    out += std::to_string(i.width) + "x" + std::to_string(i.height) + "/" + std::to_string(i.bitCount);
    if (i.wasPNG) out += "png";
  }
  return out;
}

// The folder part is cut off first, so that a dot in a folder name does not count: "/a.b/icon"
// gives "", "/a/ICON.ICNS" gives "icns".
std::string lowercasedExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A name that merely begins with a dot, such as ".icns", has no extension.
  if (dot == std::string::npos || dot == 0) return "";
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// Why a path cannot be read as a program, told apart so that the user knows what to fix; none
// when it opens as a regular file.
std::optional<std::string> unreadableProgram(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a program passes, a dangling link counts as a missing file
  // and a link that leads back to itself gives ELOOP.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ELOOP) return "bağlantı döngüsü";
    if (errno == ENOENT || errno == ENOTDIR) return "dosya yok";
    return std::string("okunamadı (") + std::strerror(errno) + ")";
  }
  if (S_ISDIR(st.st_mode)) return "bir klasör, program değil";
  if (!S_ISREG(st.st_mode)) return "düzenli bir dosya değil";
  // stat also succeeds on a file without read permission; opening it is what shows whether the
  // contents can be reached.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("okunamadı (") + std::strerror(errno) + ")";
  ::close(fd);
  return std::nullopt;
}

// Returns the exit status, so that `return usage(env)` both prints the text and ends the command.
int usage(CommandEnvironment& env) {
  env.err << kUsage << std::flush;
  return 2;
}

int runHandlerCommand(bool setDefault, const std::vector<std::string>& rest, bool quiet, CommandEnvironment& env) {
  std::optional<std::string> binary = env.executablePath ? env.executablePath() : std::nullopt;
  if (!binary) return 1;
  if (!env.handler) {
    env.err << "hata: işleyici paketi bu sistemde kurulamaz\n" << std::flush;
    return 1;
  }
  std::string folder;
  if (!rest.empty()) {
    folder = base::paths::expandTilde(rest.front());
  } else {
    // defaultLocation names the bundle, while install wants the folder around it:
    // "/home/u/Applications/X.app" becomes "/home/u/Applications".
    std::string location = env.handler->defaultLocation();
    size_t slash = location.find_last_of('/');
    folder = slash == std::string::npos ? "." : location.substr(0, slash);
  }
  HandlerBundle::Installed installed;
  try {
    installed = env.handler->install(*binary, folder);
  } catch (const std::exception& e) {
    env.err << "hata: " << e.what() << "\n" << std::flush;
    return 1;
  }
  // The registration status is informational: it is printed beside the bundle path and does not
  // affect the exit status.
  int32_t status = env.handler->registerBundle(installed.bundle);
  if (!quiet)
    env.out << (installed.changed ? "kuruldu" : "güncel") << ": " << installed.bundle << " (LSRegisterURL " << status
            << ")\n" << std::flush;
  if (setDefault) {
    // One refused content type fails the command, but the bundle stays installed and the types
    // already claimed are not given back.
    std::vector<std::string> failed = env.handler->makeDefaultHandler();
    if (!failed.empty()) {
      env.err << "hata: varsayılan yapılamadı: " << quotedList(failed) << "\n" << std::flush;
      return 1;
    }
    if (!quiet) env.out << "varsayılan uygulama: " << env.handler->bundleID() << "\n" << std::flush;
  }
  return 0;
}

int runExport(const std::vector<std::string>& rest, bool quiet, CommandEnvironment& env) {
  if (rest.size() != 2) return usage(env);
  const std::string& program = rest[0];
  const std::string& output = rest[1];
  if (auto problem = unreadableProgram(program)) {
    env.err << "hata: " << *problem << ": " << program << "\n" << std::flush;
    return 1;
  }
  // The output replaces its path; when that path is the program itself (or a link to it) the
  // program would be lost.
  struct stat in {}, out {};
  // Device and inode number together identify a file, so this catches the same path, a symbolic
  // link and a hard link. An output that does not exist yet fails its stat and passes.
  if (::stat(program.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
      in.st_ino == out.st_ino) {
    env.err << "hata: çıktı programın kendisi, yazılmadı: " << output << "\n" << std::flush;
    return 1;
  }
  auto icons = exeinspect::WindowsFileIcon::iconsOfFile(program);
  // A program without icons and a file of another format end here alike, with the same message.
  if (!icons || icons->empty()) {
    env.err << "hata: PE/.msi/.ico değil ya da okunamadı: " << program << "\n" << std::flush;
    return 1;
  }
  std::optional<std::vector<uint8_t>> data;
  // Only "icns" in any letter case selects an icon family; every other extension, or none, gets
  // the largest icon as PNG.
  if (lowercasedExtension(output) == "icns") {
    data = ExeIconExtractor::icns(*icons);
  } else if (auto largest = ExeIconExtractor::largest(*icons)) {
    data = largest->png;
  }
  // An .icns export of a program whose only icon is 64 x 32 ends here: icons were found, but they
  // form no family.
  if (!data || data->empty()) {
    env.err << "hata: simge yok: " << program << "\n" << std::flush;
    return 1;
  }
  try {
    base::writeFileAtomically(output, std::span<const uint8_t>(*data));
  } catch (const std::system_error& e) {
    env.err << "hata: " << output << " yazılamadı: " << e.code().message() << "\n" << std::flush;
    return 1;
  }
  if (!quiet)
    env.out << output << " (" << data->size() << " bayt; girdiler: " << iconList(*icons) << ")\n" << std::flush;
  return 0;
}

int runIcons(bool apply, const std::vector<std::string>& rest, bool force, bool recursive, bool quiet,
             CommandEnvironment& env) {
  if (rest.empty()) return usage(env);
  std::vector<std::string> paths;
  for (const auto& p : rest) paths.push_back(base::paths::expandTilde(p));
  bool failed = false;
  // A path that names nothing is the user's mistake, not an empty folder: say so and fail.
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      const int err = errno;
      // ENOTDIR means that a file stands where the path needs a folder, which for the user is a
      // missing path too.
      const std::string why = err == ELOOP ? "bağlantı döngüsü" : err == ENOENT || err == ENOTDIR ? "bulunamadı" : std::strerror(err);
      env.err << "hata: " << p << ": " << why << "\n" << std::flush;
      failed = true;
    }
  }
  auto candidates = exeinspect::ExeIconScan::candidates(paths, recursive, kMaxDepth, kMaxFiles);
  for (const auto& path : candidates) {
    std::string status = apply ? applyIcon(path, force) : removeIcon(path);
    // The prefix is all that separates failure from a skip: "hata (okunamadı)" fails the run,
    // "atlandı (güncel)" does not. Rewording a status can therefore change the exit status.
    if (status.rfind("hata", 0) == 0) failed = true;
    if (!quiet) env.out << status << ": " << path << "\n" << std::flush;
  }
  return failed ? 1 : 0;
}

}  // namespace

bool withOwnerWrite(const std::string& path, const std::function<bool()>& action) {
  struct stat st;
  // If the file cannot be examined the action runs anyway, and its own result decides.
  if (::lstat(path.c_str(), &st) != 0) return action();
  const mode_t permissions = st.st_mode & 07777;
  if (permissions & S_IWUSR) return action();
  if (st.st_uid != ::geteuid()) return action();
  // A file with mode 0444 has 0644 while the action runs and 0444 again afterwards, also when the
  // action returns false.
  if (::chmod(path.c_str(), permissions | S_IWUSR) != 0) return false;
  bool result = action();
  ::chmod(path.c_str(), permissions);
  return result;
}

std::string applyIcon(const std::string& path, bool force) {
  // Taken before anything is written. The marker stores it, and a later run skips the file as long
  // as the two agree.
  auto fingerprint = ExeIconTag::fingerprintOfPath(path);
  if (!fingerprint) return "hata (okunamadı)";
  auto marker = ExeIconTag::read(path);
  if (!force) {
    if (ExeIconTag::matches(marker, *fingerprint)) return "atlandı (güncel)";
    // A custom icon without a marker is taken for the user's own. With a stale marker this check
    // does not apply, and the icon is renewed.
    if (!marker && FinderInfo::hasCustomIcon(path)) return "atlandı (kullanıcının özel simgesi var)";
  }
  struct stat st;
  std::optional<timespec> mtime;
  if (::lstat(path.c_str(), &st) == 0) {
    // Checked before the icons are read, and no marker is written, so the file is measured again
    // on each run.
    if (st.st_size > ExeIconExtractor::maxFileSize) return "atlandı (4 GB'tan büyük)";
    mtime = st.st_mtim;
  }
  // The fingerprint changes with the modification time, so the time is put back after the marker
  // is written; otherwise the marker would be stale at once.
  auto mark = [&](ExeIconTag::State state) {
    bool ok = ExeIconTag::write(path, ExeIconTag::value(*fingerprint, state));
    restoreModificationTime(path, mtime);
    return ok;
  };

  auto icons = exeinspect::WindowsFileIcon::iconsOfFile(path);
  if (!icons || icons->empty()) {
    // The marker spares the next run from parsing the file again. Its result is dropped, since a
    // missing marker costs no more than that second look.
    withOwnerWrite(path, [&] { return mark(ExeIconTag::State::none); });
    return "atlandı (PE/.msi değil)";
  }
  std::optional<IconImage> image;
  if (auto icns = ExeIconExtractor::icns(*icons)) image = IconImage::fromICNS(*icns);
  if (image) {
    bool ok = withOwnerWrite(path, [&] {
      // setIcon can fail after touching the file, so this path restores the time itself; on
      // success mark does it.
      if (!FileIcon::setIcon(image, path)) {
        restoreModificationTime(path, mtime);
        return false;
      }
      return mark(ExeIconTag::State::set);
    });
    return ok ? "simge uygulandı" : "hata (simge yazılamadı)";
  }
  withOwnerWrite(path, [&] {
    // An icon from an earlier run has to go when the changed program no longer yields one; the
    // marker's state tells that it came from such a run.
    if (ExeIconTag::state(marker) == ExeIconTag::State::set) FileIcon::setIcon(std::nullopt, path);
    return mark(ExeIconTag::State::none);
  });
  return "simge yok";
}

std::string removeIcon(const std::string& path) {
  auto marker = ExeIconTag::read(path);
  if (!marker) return "atlandı (Tavrin simgesi yok)";
  std::optional<timespec> mtime = modificationTime(path);
  bool ok = withOwnerWrite(path, [&] {
    // The state none belongs to a file that was examined but got no icon, so only its marker has
    // to go.
    bool done = ExeIconTag::state(marker) == ExeIconTag::State::set ? FileIcon::setIcon(std::nullopt, path) : true;
    // The marker goes last: if the icon cannot be cleared, the marker stays and a later removal
    // can try again.
    if (done) done = ExeIconTag::remove(path);
    restoreModificationTime(path, mtime);
    return done;
  });
  return ok ? "kaldırıldı" : "hata (simge kaldırılamadı)";
}

std::optional<int> runCommandLine(const std::vector<std::string>& args, CommandEnvironment& env) {
  if (args.empty() || std::find(commands().begin(), commands().end(), args[0]) == commands().end())
    return std::nullopt;
  const std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Flags are taken out wherever they stand, before "--" is looked at, and only the first of each
  // kind; a repeated one stays among the paths.
  const bool force = takeFlag(rest, "--force");
  const bool recursive = takeFlag(rest, "--recursive");
  const bool quiet = takeFlag(rest, "--quiet");
  // Only a "--" in front of the remaining arguments ends the options. In `a.exe -- b.exe` it
  // stands second and is reported as an unknown option.
  const bool endOfOptions = !rest.empty() && rest.front() == "--";
  if (endOfOptions) rest.erase(rest.begin());
  // A mistyped flag would otherwise pass for a path; "--" lets a path begin with "-".
  if (!endOfOptions && (command == "--apply-icons" || command == "--remove-icons" || command == "--export-icon"))
    for (const auto& arg : rest)
      if (arg.size() > 1 && arg[0] == '-') {
        // A single "-" does not get here and counts as a path.
        env.err << "hata: bilinmeyen seçenek: " << arg << "\n";
        return usage(env);
      }

  if (command == "--is-default") return env.handler && env.handler->isDefaultHandler() ? 0 : 1;
  if (command == "--install-handler" || command == "--set-default")
    return runHandlerCommand(command == "--set-default", rest, quiet, env);
  if (command == "--export-icon") return runExport(rest, quiet, env);
  return runIcons(command == "--apply-icons", rest, force, recursive, quiet, env);
}

}  // namespace keltoexe
