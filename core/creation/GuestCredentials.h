#pragma once
// A guest account of its own for each VM installed unattended: a random password kept in the
// user's secret store and written over the placeholder of a private copy of the set-up ISO in
// the VM bundle; "guest-account.json" records where the password is kept (never the password).
// Provisioning either completes or undoes everything and leaves the VM on the shared set-up
// ISO, whose untouched placeholder makes the guest choose a random password itself.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/library/VMBundle.h"
#include "platform/keychain/SecretStore.h"

namespace kelto {

class VMStore;

namespace GuestCredentials {

inline constexpr const char* userName = "kullanici";
inline constexpr const char* keychainService = "com.tavrin.guest-account";
inline constexpr const char* infoFileName = "guest-account.json";
inline constexpr const char* placeholder = "Zq4WmarkerSlotKe7vNd2RbHx9LpTy6J";
inline constexpr size_t placeholderLength = 32;
inline constexpr const char* setupISOName = "kelto-setup-d1.iso";
// A-Z without I and O, a-z without l, 2-9: nothing that reads like another character.
inline constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

using Time = std::chrono::system_clock::time_point;

struct Info {
  std::string user;
  std::string keychainService;
  std::string keychainAccount;
  Time created;  // whole seconds
  bool operator==(const Info&) const = default;
};

// Where the password goes. `set` throws KeltoCoreError; `remove` never reports a failure.
class Store {
 public:
  virtual ~Store() = default;
  virtual void set(const std::string& service, const std::string& account, const std::string& label,
                   const std::string& password) = 0;
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// The user's secret store (the Secret Service unless another store is given).
class KeychainStore : public Store {
 public:
  explicit KeychainStore(std::shared_ptr<keychain::SecretStore> store = keychain::systemStore());
  // Deletes an item of the same service and account first, then adds the new one.
  void set(const std::string& service, const std::string& account, const std::string& label,
           const std::string& password) override;
  void remove(const std::string& service, const std::string& account) override;

 private:
  std::shared_ptr<keychain::SecretStore> store_;
};

using Log = std::function<void(const std::string&)>;
// Each message on standard error behind "kelto: ".
Log defaultLog();

// Never throws: the saved bundle on success, otherwise `bundle` unchanged (with one log line).
VMBundle provision(const VMBundle& bundle, const std::string& setupISO, const VMStore& store, Store& keychain,
                   const Log& log, Time now);
VMBundle provision(const VMBundle& bundle, const std::string& setupISO, const VMStore& store, Store& keychain,
                   const Log& log);

// A private copy of `from` at `to` (mode 0600) with the password over each of exactly
// `expected` placeholders. Throws KeltoCoreError or std::system_error; a copy that could not
// be completed is removed.
void patchISO(const std::string& from, const std::string& to, const std::string& password, int expected);

// `length` (at least 3) characters of `alphabet`, uniformly drawn from the system's secure
// random source, holding an upper-case letter, a lower-case letter and a digit.
std::string randomPassword(int length);
// The index below `count` that a random byte stands for, or nothing when the byte lies in the
// uneven tail of the byte range and must be drawn again (so no index is favoured).
std::optional<size_t> uniformIndex(uint8_t randomByte, size_t count);

std::optional<Info> info(const std::string& bundleURL);
// The record's text: one object with the four keys as texts and a valid date; nothing otherwise.
std::optional<Info> decodeInfo(std::string_view json);
std::string encodeInfo(const Info& info);

}  // namespace GuestCredentials
}  // namespace kelto
