#pragma once
// An in-process secret store for tests: items live in memory, and a test can make the next
// call fail with a chosen status to drive its caller's failure paths.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/keychain/SecretStore.h"

namespace keychain {

class MemorySecretStore : public SecretStore {
 public:
  Status add(const GenericPassword& item) override;
  Status remove(const std::string& service, const std::string& account) override;

  // Makes every later add fail with `status` (nothing clears it but another call).
  void failAdds(std::optional<Status> status);

  std::vector<GenericPassword> items() const;
  std::optional<GenericPassword> find(const std::string& service, const std::string& account) const;
  // How many add and remove calls arrived, successful or not.
  int addCalls() const;
  int removeCalls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<GenericPassword> items_;
  std::optional<Status> failAdds_;
  int addCalls_ = 0;
  int removeCalls_ = 0;
};

}  // namespace keychain
