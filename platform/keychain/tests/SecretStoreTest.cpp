// The in-memory store's contract (the one the Secret Service store shares), and the Secret
// Service store's failure when no session bus is there.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "platform/keychain/MemorySecretStore.h"
#include "platform/keychain/SecretServiceStore.h"

namespace keychain {
namespace {

GenericPassword item(std::string service, std::string account, std::string label, std::string secret) {
  return GenericPassword{std::move(service), std::move(account), std::move(label),
                         std::vector<uint8_t>(secret.begin(), secret.end())};
}

TEST(MemorySecretStore, AddReplacesSameServiceAndAccountOnly) {
  MemorySecretStore store;
  ASSERT_TRUE(store.add(item("s", "a", "one", "1")).ok());
  ASSERT_TRUE(store.add(item("s", "b", "two", "2")).ok());
  ASSERT_TRUE(store.add(item("t", "a", "three", "3")).ok());
  ASSERT_TRUE(store.add(item("s", "a", "four", "4")).ok());
  EXPECT_EQ(store.items().size(), 3u);
  EXPECT_EQ(store.find("s", "a")->label, "four");
  ASSERT_TRUE(store.remove("s", "a").ok());
  EXPECT_FALSE(store.find("s", "a"));
  EXPECT_TRUE(store.find("t", "a"));
  EXPECT_TRUE(store.remove("s", "missing").ok());
}

TEST(MemorySecretStore, ScriptedFailureStoresNothing) {
  MemorySecretStore store;
  store.failAdds(Status{-25308, std::nullopt});
  EXPECT_EQ(store.add(item("s", "a", "l", "x")), (Status{-25308, std::nullopt}));
  EXPECT_TRUE(store.items().empty());
  EXPECT_EQ(store.addCalls(), 1);
}

TEST(SecretServiceStore, FailsWithTheBusErrorWhenNoSessionBusAnswers) {
  // A bus address nobody listens on: libsecret cannot reach a Secret Service and says why.
  base::testing::ScratchDir scratch("kelto-keychain");
  std::string address = "unix:path=" + scratch / "no-bus";
  const char* previous = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = previous ? previous : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  SecretServiceStore store;
  Status status = store.add(item("com.kelto.test", "x", "l", "secret"));
  if (previous) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(status.ok());
  ASSERT_TRUE(status.message.has_value());
  EXPECT_FALSE(status.message->empty());
}

}  // namespace
}  // namespace keychain
