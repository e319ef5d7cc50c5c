/*
 * Keeps items in a vector and counts the calls made to it, with one mutex held through each method
 * so calls from several threads do not interleave. A status stored by failAdds is checked on each
 * add, and lookups return copies that stay valid after later changes.
 */
#include "platform/keychain/MemorySecretStore.h"

#include <algorithm>

namespace keychain {

Status MemorySecretStore::add(const GenericPassword& item) {
  std::lock_guard lock(mutex_);
  ++addCalls_;
  // The call is already counted, and returning before the erase leaves an existing item untouched.
  if (failAdds_) return *failAdds_;
  // Dropping the old entry first keeps one item per service and account pair.
  std::erase_if(items_, [&](const GenericPassword& p) { return p.service == item.service && p.account == item.account; });
  items_.push_back(item);
  return Status::success();
}

Status MemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  ++removeCalls_;
  std::erase_if(items_, [&](const GenericPassword& p) { return p.service == service && p.account == account; });
  return Status::success();
}

void MemorySecretStore::failAdds(std::optional<Status> status) {
  std::lock_guard lock(mutex_);
  failAdds_ = std::move(status);
}

std::vector<GenericPassword> MemorySecretStore::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<GenericPassword> MemorySecretStore::find(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : items_)
    if (p.service == service && p.account == account) return p;
  return std::nullopt;
}

int MemorySecretStore::addCalls() const {
  std::lock_guard lock(mutex_);
  return addCalls_;
}

int MemorySecretStore::removeCalls() const {
  std::lock_guard lock(mutex_);
  return removeCalls_;
}

}  // namespace keychain
