// The Secret Service store against a real GNOME Keyring in a private session (see
// with-keyring.sh); what it stored is read back with the independent client secret-tool.
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/keychain/SecretServiceStore.h"

namespace keychain {
namespace {

std::string run(const std::string& command, int* status = nullptr) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string lookup(const std::string& service, const std::string& account, int* status = nullptr) {
  return run("secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null", status);
}

GenericPassword item(std::string account, std::string label, std::string secret) {
  return GenericPassword{"com.kelto.test", std::move(account), std::move(label),
                         std::vector<uint8_t>(secret.begin(), secret.end())};
}

TEST(SecretServiceSession, RequiresASessionBus) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with-keyring.sh";
}

TEST(SecretServiceSession, AddedItemIsFoundByAnotherClient) {
  SecretServiceStore store;
  ASSERT_TRUE(store.add(item("A-1", "Etiket bir", "Zq4Wma rkér")).ok());
  EXPECT_EQ(lookup("com.kelto.test", "A-1"), "Zq4Wma rkér");
  std::string listed = run("secret-tool search --all service com.kelto.test account A-1 2>&1");
  EXPECT_NE(listed.find("label = Etiket bir"), std::string::npos) << listed;
}

TEST(SecretServiceSession, AddReplacesAndRemoveDeletesOnlyThatAccount) {
  SecretServiceStore store;
  ASSERT_TRUE(store.add(item("B-1", "eski", "first")).ok());
  ASSERT_TRUE(store.add(item("B-1", "yeni", "second")).ok());
  ASSERT_TRUE(store.add(item("B-2", "komşu", "other")).ok());
  EXPECT_EQ(lookup("com.kelto.test", "B-1"), "second");
  std::string listed = run("secret-tool search --all service com.kelto.test account B-1 2>&1");
  EXPECT_EQ(listed.find("label = eski"), std::string::npos) << listed;

  ASSERT_TRUE(store.remove("com.kelto.test", "B-1").ok());
  int status = 0;
  EXPECT_EQ(lookup("com.kelto.test", "B-1", &status), "");
  EXPECT_NE(status, 0);
  EXPECT_EQ(lookup("com.kelto.test", "B-2"), "other");
}

TEST(SecretServiceSession, RemovingWhatIsNotThereSucceeds) {
  SecretServiceStore store;
  EXPECT_TRUE(store.remove("com.kelto.test", "never-stored").ok());
}

}  // namespace
}  // namespace keychain
