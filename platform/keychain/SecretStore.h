#pragma once
// The user's secret store as the application uses it: generic-password items named by a service
// and an account, added with a label people find them by, and deleted again. The application
// never reads a secret back; the store's own tools show it to the user.
//
// Two stores: SecretServiceStore (the desktop's Secret Service over D-Bus, through libsecret)
// and MemorySecretStore (tests). There is deliberately no store that writes secrets to a plain
// file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keychain {

struct GenericPassword {
  std::string service;
  std::string account;
  std::string label;
  std::vector<uint8_t> value;
  bool operator==(const GenericPassword&) const = default;
};

// The outcome of one call: code 0 is success; any other code is a failure, with the store's own
// text for it when the store has one.
struct Status {
  int code = 0;
  std::optional<std::string> message;

  static Status success() { return {}; }
  bool ok() const { return code == 0; }
  bool operator==(const Status&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores the item. An item of the same service and account that is still there is replaced;
  // callers that want a clean slate delete first.
  virtual Status add(const GenericPassword& item) = 0;
  // Deletes every item of that service and account; deleting nothing is a success.
  virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the user's session bus.
std::shared_ptr<SecretStore> systemStore();

}  // namespace keychain
