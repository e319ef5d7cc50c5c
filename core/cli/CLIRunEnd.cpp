/*
 * Keeps a one-line record of how a VM's run ended, in a file named after the VM in the run folder.
 * Writing puts the folder's inode after the text that line() builds; reading checks that inode,
 * cuts it off and hands the remaining two words to parse(). Reading reports trouble as an empty
 * result and writing reports none, so callers cannot tell a missing record from a refused one.
 */
#include "core/cli/CLIRunEnd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include "base/PathRules.h"

namespace kelto {

std::string CLIRunEnd::line() const { return std::to_string(status) + (unexpected ? " crash\n" : " end\n"); }

std::optional<CLIRunEnd> CLIRunEnd::parse(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view number = text.substr(0, space), word = text.substr(space + 1);
  CLIRunEnd end;
  auto r = std::from_chars(number.data(), number.data() + number.size(), end.status);
  // The whole first word has to be a number that fits in 32 bits: "-9 crash" gives status -9,
  // while "12x end" is refused because conversion stops before the x.
  if (number.empty() || r.ec != std::errc() || r.ptr != number.data() + number.size()) return std::nullopt;
  if (word == "crash")
    end.unexpected = true;
  else if (word != "end")
    return std::nullopt;
  return end;
}

std::string CLIRunEnd::path(const CLIPaths& paths, const VMBundle& bundle) {
  return base::paths::append(paths.runDir(), CLIPaths::vmName(bundle) + ".end");
}

namespace {

// The bundle folder's inode: a record names the folder it was written for, so a VM made later
// under the same name (the old one deleted or renamed) does not inherit its end.
std::string folderIdentity(const VMBundle& bundle) {
  struct stat st {};
  if (::stat(bundle.url.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<uint64_t>(st.st_ino));
}

}  // namespace

std::optional<CLIRunEnd> CLIRunEnd::read(const CLIPaths& paths, const VMBundle& bundle) {
  std::ifstream in(path(paths, bundle), std::ios::binary);
  if (!in) return std::nullopt;
  char buffer[97];
  in.read(buffer, sizeof buffer);
  std::string_view text(buffer, static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // "<status> <word>", then the folder it was written for (records without one are taken).
  const size_t first = text.find(' ');
  // With no first space there can be no second, so npos is carried over and parse() then refuses
  // the text.
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second != std::string_view::npos) {
    // If the bundle folder cannot be examined its identity is empty, so a record that carries an
    // inode is refused.
    if (text.substr(second + 1) != folderIdentity(bundle)) return std::nullopt;
    text = text.substr(0, second);
  }
  return parse(text);
}

void CLIRunEnd::write(const CLIPaths& paths, const VMBundle& bundle, const CLIRunEnd& end) {
  const std::string target = path(paths, bundle);
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the old record in one step. The process id keeps two writing processes from sharing a
  // temporary file.
  const std::string temporary = target + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    std::string line = end.line();
    // The inode goes in before the final newline: "-9 crash" for a folder with inode 42 is stored
    // as "-9 crash 42". When the folder cannot be examined, the record is written without an
    // inode.
    if (const std::string folder = folderIdentity(bundle); !folder.empty()) line.insert(line.size() - 1, " " + folder);
    out << line;
    // Flushing here brings out write errors, such as a full disk, before the rename, so an
    // incomplete record does not replace the earlier one.
    if (!out.flush()) {
      ::unlink(temporary.c_str());
      return;
    }
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) ::unlink(temporary.c_str());
}

void CLIRunEnd::remove(const CLIPaths& paths, const VMBundle& bundle) { ::unlink(path(paths, bundle).c_str()); }

std::string CLIRunEnd::crashText(int32_t status, const std::string& logPath) {
  return " beklenmedik şekilde sonlandı (kod " + std::to_string(status) + "). Ayrıntı: " + logPath;
}

}  // namespace kelto
