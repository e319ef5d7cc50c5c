/*
 * Gives a new VM its own guest password: the secret goes into the keychain, a private copy of the
 * set-up ISO gets it written over its placeholders, and a small JSON record in the bundle says
 * where the secret is kept. provision runs these steps in that order and saves the VM
 * configuration last, so a saved configuration refers to a finished copy. When a step throws, it
 * logs the reason and returns the bundle it was given.
 */
#include "core/creation/GuestCredentials.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/LibraryText.h"
#include "base/PathRules.h"
#include "core/library/SnapshotDates.h"
#include "core/library/VMStore.h"

namespace kelto::GuestCredentials {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the whole buffer is filled.
void fillRandom(uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::getrandom(bytes, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

// A version-4 UUID in the canonical upper-case form.
std::string newUUID() {
  uint8_t b[16];
  fillRandom(b, sizeof b);
  // Overwrites the version and variant bits and leaves the rest random: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[b[i] >> 4];
    text += hex[b[i] & 0x0F];
  }
  return text;
}

// For system errors only the code's text is used, without the call name that what() puts in front.
std::string errorText(const std::exception& error) {
  if (auto core = dynamic_cast<const KeltoCoreError*>(&error)) return core->description();
  if (auto system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
  return error.what();
}

// Must directly follow the failed call, because any call in between may change errno.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Clones `from` into a new file `to` created with mode 0600, or copies the data where the file
// system cannot clone. Returns the open descriptor (read-write) of the new file.
int copyPrivately(const std::string& from, const std::string& to) {
  // Always throws; the int return type only lets callers write it as a return statement.
  auto fail = [&](int err) -> int {
    throw KeltoCoreError("kurulum ISO'su kopyalanamadı: " + std::string(std::strerror(err)));
  };
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(errno);
  // Exclusive and without following a link: the copy is a new file that only the user can read,
  // because it will hold the password.
  int dst = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dst < 0) {
    // Saved first because close may change errno.
    int err = errno;
    ::close(src);
    return fail(err);
  }
  int err = 0;
  // A clone shares the source's blocks until one side is written, so even a large ISO is copied
  // almost at once. Any failure falls through to the byte copy below.
  if (::ioctl(dst, FICLONE, src) != 0) {
    struct stat st {};
    if (::fstat(src, &st) != 0) err = errno;
    off_t remaining = err ? 0 : st.st_size;
    while (remaining > 0 && !err) {
      // With null offsets the call advances both descriptors' own positions, so counting down the
      // remainder is enough to continue after a short copy.
      ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, static_cast<size_t>(remaining), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero bytes before the remainder is used up means that the source became shorter
        // meanwhile; it is reported as EIO so that a truncated copy is not returned.
        err = n < 0 ? errno : EIO;
        break;
      }
      remaining -= n;
    }
  }
  ::close(src);
  if (err) {
    ::close(dst);
    ::unlink(to.c_str());
    return fail(err);
  }
  return dst;
}

// Offsets of non-overlapping occurrences, scanning from the start.
std::vector<size_t> findPlaceholders(const uint8_t* data, size_t size) {
  std::vector<size_t> found;
  size_t at = 0;
  // The subtraction cannot wrap, because a hit lies wholly inside the data and at therefore never
  // passes size.
  while (size - at >= placeholderLength) {
    const void* hit = ::memmem(data + at, size - at, placeholder, placeholderLength);
    if (!hit) break;
    size_t offset = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    found.push_back(offset);
    at = offset + placeholderLength;
  }
  return found;
}

}  // namespace

KeychainStore::KeychainStore(std::shared_ptr<keychain::SecretStore> store) : store_(std::move(store)) {}

void KeychainStore::set(const std::string& service, const std::string& account, const std::string& label,
                        const std::string& password) {
  // Replacing is a remove followed by an add, two separate store calls. A failed add throws with
  // the store's message, or with its numeric code when there is none.
  remove(service, account);
  keychain::Status status =
      store_->add({service, account, label, std::vector<uint8_t>(password.begin(), password.end())});
  if (status.ok()) return;
  throw KeltoCoreError("Anahtar Zinciri'ne yazılamadı: " +
                       (status.message ? *status.message : std::to_string(status.code)));
}

void KeychainStore::remove(const std::string& service, const std::string& account) {
  store_->remove(service, account);
}

Log defaultLog() {
  return [](const std::string& message) { std::cerr << "kelto: " << message << "\n"; };
}

// Maps a random byte to an index without favouring low values; nothing means draw another byte.
// With a count of 10 the limit is 250: 249 gives 9, while 250 to 255 are rejected, since they
// would make 0 to 5 more frequent than 6 to 9. A count over 256 is refused because one byte could
// not reach every index.
std::optional<size_t> uniformIndex(uint8_t randomByte, size_t count) {
  if (count == 0 || count > 256) return std::nullopt;
  size_t limit = 256 - 256 % count;  // the largest multiple of count that bytes reach
  if (randomByte >= limit) return std::nullopt;
  return randomByte % count;
}

std::string randomPassword(int length) {
  // Fewer than three characters cannot hold an upper-case letter, a lower-case letter and a digit,
  // and the loop below would never end.
  if (length < 3) throw KeltoCoreError("parola en az 3 karakter olmalı");
  std::string password;
  for (;;) {
    password.clear();
    uint8_t pool[64];
    while (password.size() < static_cast<size_t>(length)) {
      fillRandom(pool, sizeof pool);
      for (uint8_t byte : pool) {
        if (password.size() == static_cast<size_t>(length)) break;
        if (auto index = uniformIndex(byte, alphabet.size())) password += alphabet[*index];
      }
    }
    ::explicit_bzero(pool, sizeof pool);
    bool upper = false, lower = false, digit = false;
    for (char c : password) {
      upper |= c >= 'A' && c <= 'Z';
      lower |= c >= 'a' && c <= 'z';
      digit |= c >= '0' && c <= '9';
    }
    // A password lacking a class is discarded whole instead of being repaired, which keeps all
    // qualifying passwords equally likely. The alphabet must contain all three classes for this to
    // finish.
    if (upper && lower && digit) return password;
  }
}

void patchISO(const std::string& from, const std::string& to, const std::string& password, int expected) {
  // Equal length lets the password overwrite the placeholder in place, so no other byte of the
  // image moves.
  if (password.size() != placeholderLength) throw KeltoCoreError("parola uzunluğu yer tutucuyla aynı olmalı");
  // Removing the destination must never remove the source: a set-up ISO that already lies where
  // the copy goes is refused as a copy that cannot be made.
  struct stat source {}, destination {};
  if (::stat(from.c_str(), &source) == 0 && ::stat(to.c_str(), &destination) == 0 &&
      source.st_dev == destination.st_dev && source.st_ino == destination.st_ino)
    throw KeltoCoreError("kurulum ISO'su kopyalanamadı: " + std::string(std::strerror(EINVAL)));
  ::unlink(to.c_str());
  int fd = copyPrivately(from, to);
  // The open descriptor belongs to this function now; every throw below passes the handler that
  // closes it and deletes the partly patched copy.
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throwErrno("fstat");
    size_t size = static_cast<size_t>(st.st_size);
    std::vector<size_t> offsets;
    // mmap rejects a length of zero. A file too short for one placeholder simply counts as having
    // none.
    if (size >= placeholderLength) {
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (map == MAP_FAILED) throwErrno("mmap");
      offsets = findPlaceholders(static_cast<const uint8_t*>(map), size);
      ::munmap(map, size);
    }
    // All hits are counted before the first write. With 2 expected, an ISO holding 1 or 3
    // placeholders is rejected instead of being partly patched.
    if (offsets.size() != static_cast<size_t>(expected))
      throw KeltoCoreError("kurulum ISO'sunda parola yer tutucusu " + std::to_string(offsets.size()) +
                           " kez var (beklenen " + std::to_string(expected) + "); eski ISO?");
    for (size_t offset : offsets) {
      size_t done = 0;
      while (done < placeholderLength) {
        // A short write resumes where it stopped, with done advancing both the password position
        // and the file offset.
        ssize_t n = ::pwrite(fd, password.data() + done, placeholderLength - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throwErrno("pwrite");
        done += static_cast<size_t>(n);
      }
    }
    // Write errors that surface only when the data is flushed must fail here, before the copy is
    // reported as ready.
    if (::fsync(fd) != 0) throwErrno("fsync");
  } catch (...) {
    ::close(fd);
    ::unlink(to.c_str());
    throw;
  }
  ::close(fd);
}

// Holds only the service and account under which the password can be looked up, never the password
// itself.
std::string encodeInfo(const Info& info) {
  nlohmann::json object = {
      {"user", info.user},
      {"keychainService", info.keychainService},
      {"keychainAccount", info.keychainAccount},
      {"created", snapshotdate::iso8601(info.created)},
  };
  return object.dump(2);
}

std::optional<Info> decodeInfo(std::string_view text) {
  // The false argument turns off parse exceptions; malformed text yields a discarded value, which
  // is not an object and so gives nothing.
  nlohmann::json object = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto user = field("user"), service = field("keychainService"), account = field("keychainAccount"),
       created = field("created");
  // All four fields are required, and one that is missing or not a string rejects the whole
  // record.
  if (!user || !service || !account || !created) return std::nullopt;
  auto date = snapshotdate::parseISO8601(*created);
  if (!date) return std::nullopt;
  return Info{*user, *service, *account, *date};
}

// An absent record and an unreadable one look alike to the caller: both give nothing.
std::optional<Info> info(const std::string& bundleURL) {
  std::string path = base::paths::append(bundleURL, infoFileName);
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return decodeInfo(text);
}

VMBundle provision(const VMBundle& bundle, const std::string& setupISO, const VMStore& store, Store& keychain,
                   const Log& log, Time now) {
  std::string isoName = base::paths::lastComponent(setupISO);
  // The comparison ignores the case of the given name. An ISO with another name is not patched;
  // the bundle comes back unchanged and only the log tells why.
  if (text::lowercased(isoName) != setupISOName) {
    log("konuk parolası: kurulum ISO'su '" + isoName + "' (beklenen " + setupISOName +
        "); konuk kendi rastgele parolasını üretir");
    return bundle;
  }
  std::string account;
  std::string password;
  try {
    // A fresh UUID for each call keeps the keychain entries of different VMs apart under the one
    // shared service.
    account = newUUID();
    password = randomPassword(static_cast<int>(placeholderLength));
    std::string label = "Tavrin konuk hesabı: " + bundle.config.name + " (" + userName + ")";
    // Stored before any file is written, so a failing keychain leaves nothing in the bundle to
    // undo.
    keychain.set(keychainService, account, label, password);
  } catch (const std::exception& error) {
    ::explicit_bzero(password.data(), password.size());
    log("konuk parolası: " + errorText(error) + "; konuk kendi rastgele parolasını üretir");
    return bundle;
  }
  std::string copy = base::paths::append(bundle.url, setupISOName);
  std::string record = base::paths::append(bundle.url, infoFileName);
  try {
    patchISO(setupISO, copy, password, 2);
    ::explicit_bzero(password.data(), password.size());
    // The time is cut to whole seconds before it is recorded.
    Info written{userName, keychainService, account, std::chrono::time_point_cast<std::chrono::seconds>(now)};
    base::writeFileAtomically(record, encodeInfo(written));
    VMConfig config = bundle.config;
    // Slot 1 takes the set-up ISO and slot 0 is kept: a list with one entry becomes that entry
    // plus the copy, and an empty list gets an empty first entry.
    if (config.isoPaths.size() < 2) config.isoPaths.resize(2);
    config.isoPaths[1] = setupISOName;
    VMBundle saved = store.save(bundle, config);
    log(std::string("konuk parolası: Anahtar Zinciri'nde (") + keychainService + " / " + account +
        "); kişiye özel kurulum ISO'su hazır");
    return saved;
  } catch (const std::exception& error) {
    ::explicit_bzero(password.data(), password.size());
    // The secret was stored under an account made for this call, so removing it cannot affect
    // another VM's entry.
    keychain.remove(keychainService, account);
    ::unlink(copy.c_str());
    ::unlink(record.c_str());
    log("konuk parolası: " + errorText(error) + "; ortak ISO kullanılıyor, konuk kendi rastgele parolasını üretir");
    return bundle;
  }
}

VMBundle provision(const VMBundle& bundle, const std::string& setupISO, const VMStore& store, Store& keychain,
                   const Log& log) {
  return provision(bundle, setupISO, store, keychain, log, std::chrono::system_clock::now());
}

}  // namespace kelto::GuestCredentials
