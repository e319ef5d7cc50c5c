#pragma once
// The Secret Service (org.freedesktop.secrets) of the user's session bus, through libsecret:
// items go to the default collection ("login" in GNOME Keyring), with the attributes "service"
// and "account", so `secret-tool lookup service S account A` finds them. Calls block until the
// service answers.
#include "platform/keychain/SecretStore.h"

namespace keychain {

class SecretServiceStore : public SecretStore {
 public:
  Status add(const GenericPassword& item) override;
  Status remove(const std::string& service, const std::string& account) override;
};

}  // namespace keychain
