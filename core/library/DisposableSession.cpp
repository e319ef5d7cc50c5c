#include "core/library/DisposableSession.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/FileBytes.h"
#include "core/library/FileClone.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/LibraryText.h"
#include "base/PathRules.h"
#include "platform/proc/ProcFacts.h"

namespace kelto {

namespace fs = std::filesystem;

namespace DisposablePolicy {

Action leftoverAction(bool ownerAlive, bool keep, bool promoting, bool hasDisk) {
  if (ownerAlive) return Action::leave;
  if (promoting) return Action::promote;
  if (keep && hasDisk) return Action::promote;
  return Action::discard;
}

Action finishAction(bool keep, bool hasDisk) { return keep && hasDisk ? Action::promote : Action::discard; }

}  // namespace DisposablePolicy

std::optional<int32_t> parseProcessID(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = !text.empty() && (text[0] == '+' || negative) ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (!negative) text = digits;
  int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isLivePivla(int32_t pid) {
  if (!proc::exists(pid)) return false;
  auto exe = proc::executablePath(pid);
  return exe && base::paths::lastComponent(*exe) == "pivla";
}

namespace {

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

DisposableSession::DisposableSession(const VMBundle& bundle)
    : dir(base::paths::append(bundle.url, dirName)), baseDisk(bundle.diskURL()), baseVars(bundle.varsURL()) {}

std::string DisposableSession::diskURL() const { return base::paths::append(dir, "disk.raw"); }
std::string DisposableSession::varsURL() const { return base::paths::append(dir, "vars.fd"); }
std::string DisposableSession::keepURL() const { return base::paths::append(dir, keepFile); }

bool DisposableSession::exists() const {
  std::error_code ignored;
  return fs::is_directory(dir, ignored);
}

bool DisposableSession::keepRequested() const { return fileExists(keepURL()); }

void DisposableSession::setKeep(bool keep) const {
  if (!exists()) return;
  if (!keep) {
    ::unlink(keepURL().c_str());
    return;
  }
  std::time_t now = std::time(nullptr);
  char text[64] = "";
  std::tm parts{};
  ::localtime_r(&now, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &parts);
  std::ofstream out(keepURL(), std::ios::binary | std::ios::trunc);
  out << text << '\n';
}

void DisposableSession::apply(Environment& environment) const {
  environment["HV_DISK"] = diskURL();
  environment["HV_VARS"] = varsURL();
  environment[envKey] = dir;
}

void DisposableSession::recordOwner(int32_t pid) const {
  try {
    base::writeFileAtomically(base::paths::append(dir, ownerFile), std::to_string(pid) + "\n");
  } catch (const std::exception&) {
    // Without an owner the folder counts as left behind, which recovery settles safely.
  }
}

bool DisposableSession::ownerAlive() const {
  // The owner file holds a process id and a line feed. Anything else standing at its name (a
  // named pipe would block the read, a giant fill memory) names no owner.
  constexpr uint64_t maxOwnerBytes = 4096;
  const base::RegularFile file = base::readRegularFile(base::paths::append(dir, ownerFile), maxOwnerBytes);
  if (!file.ok()) return false;
  auto pid = parseProcessID(text::trimWhitespaceAndNewlines(std::string(file.bytes.begin(), file.bytes.end())));
  return pid && isLivePivla(*pid);
}

void DisposableSession::promote() const {
  // Without the marker, a promotion stopped after the disk moved would look like a session
  // without a disk and be discarded at recovery, taking the rest of the kept changes with it.
  std::string marker = base::paths::append(dir, promotingFile);
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw KeltoCoreError("Taşıma işareti yazılamadı: " + marker + " (" + std::generic_category().message(errno) + ")");
  ::close(fd);
  const std::pair<std::string, std::string> moves[] = {{diskURL(), baseDisk}, {varsURL(), baseVars}};
  for (const auto& [source, destination] : moves) {
    if (!fileExists(source)) continue;
    if (::rename(source.c_str(), destination.c_str()) == 0) continue;
    replaceWithClone(source, destination);
    ::unlink(source.c_str());
  }
  fs::remove_all(dir);
}

std::optional<DisposableOutcome> DisposableSession::recoverLeftover() const {
  if (!exists()) return std::nullopt;
  auto action = DisposablePolicy::leftoverAction(ownerAlive(), keepRequested(),
                                                 fileExists(base::paths::append(dir, promotingFile)), fileExists(diskURL()));
  switch (action) {
    case DisposablePolicy::Action::leave:
      return DisposableOutcome::inUse;
    case DisposablePolicy::Action::promote:
      try {
        promote();
        return DisposableOutcome::promoted;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    case DisposablePolicy::Action::discard: {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      return DisposableOutcome::discarded;
    }
  }
  return std::nullopt;
}

DisposableSession DisposableSession::begin(const VMBundle& bundle) {
  DisposableSession session(bundle);
  bool hadLeftover = session.exists();
  auto recovered = session.recoverLeftover();
  if (recovered == DisposableOutcome::inUse)
    throw KeltoCoreError("Deneme modu oturumu hâlâ çalışan bir pivla'a ait (" + session.dir + ").");
  // A leftover whose kept changes could not be moved into place still holds them: starting a
  // new session here would throw them away.
  if (hadLeftover && !recovered)
    throw KeltoCoreError("Deneme modunda saklanan değişiklikler VM'ye aktarılamadı (" + session.dir + ").");
  if (!fileExists(session.baseDisk)) throw KeltoCoreError("Disk bulunamadı: " + session.baseDisk);
  fs::create_directories(session.dir);
  try {
    cloneFile(session.baseDisk, session.diskURL());
    if (fileExists(session.baseVars)) cloneFile(session.baseVars, session.varsURL());
  } catch (const KeltoCoreError& e) {
    std::error_code ignored;
    fs::remove_all(session.dir, ignored);
    throw KeltoCoreError("Deneme modu başlatılamadı: " + e.description());
  }
  VMBundle::diskWarmer()({session.baseDisk});
  return session;
}

DisposableOutcome DisposableSession::finish() const {
  if (!exists()) return DisposableOutcome::discarded;
  if (DisposablePolicy::finishAction(keepRequested(), fileExists(diskURL())) == DisposablePolicy::Action::promote) {
    promote();
    return DisposableOutcome::promoted;
  }
  fs::remove_all(dir);
  return DisposableOutcome::discarded;
}

void DisposableSession::recoverBeforeNormalStart(const VMBundle& bundle) {
  DisposableSession session(bundle);
  if (!session.exists()) return;
  if (session.recoverLeftover() == DisposableOutcome::inUse)
    throw KeltoCoreError("Bu VM Deneme modunda hâlâ çalışıyor (" + session.dir + ").");
}

}  // namespace kelto
