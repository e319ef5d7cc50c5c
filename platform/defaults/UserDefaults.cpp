/*
 * Turns typed reads and writes of single keys into loads and updates of a whole domain in a store.
 * Typed reads go through objectForKey, which tries the stored domain before the registered
 * defaults, and then convert the JSON value they get. Writes go through the store's update, so a
 * change to one key is applied to the domain's current content. The process-wide name, store and
 * standard object share one mutex, while each object has its own mutex for its registrations.
 */
#include "platform/defaults/UserDefaults.h"

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

std::mutex gSharedMutex;
std::shared_ptr<defaults::Store> gStore;
std::optional<std::string> gStandardName;
std::shared_ptr<UserDefaults> gStandard;

// The caller must hold gSharedMutex, as for storeLocked(); the mutex is not recursive, so the
// public accessors cannot be called from under it.
std::string standardNameLocked() {
  if (gStandardName) return *gStandardName;
  return program_invocation_short_name;
}

std::shared_ptr<defaults::Store> storeLocked() {
  if (!gStore) gStore = std::make_shared<defaults::FileStore>(defaults::FileStore::defaultFolder());
  return gStore;
}

std::optional<int64_t> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // Rejects overflow (ERANGE) and text left over after the digits: for "12abc" `end` stops at
  // offset 2 of 5, so there is no result.
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::string lowered(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::lock_guard lock(gSharedMutex);
  std::string name = standardNameLocked();
  auto store = storeLocked();
  // A changed name or store makes a fresh object without the registrations of the old one; callers
  // still holding the old one keep using its domain and store.
  if (!gStandard || gStandard->domain_ != name || gStandard->store_ != store)
    gStandard = std::make_shared<UserDefaults>(store, name);
  return gStandard;
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& suiteName) {
  std::lock_guard lock(gSharedMutex);
  if (!defaults::Store::isValidDomainName(suiteName) || suiteName == standardNameLocked())
    return nullptr;
  return std::make_shared<UserDefaults>(storeLocked(), suiteName);
}

void UserDefaults::setStandardDomainName(std::string name) {
  std::lock_guard lock(gSharedMutex);
  gStandardName = std::move(name);
}

std::string UserDefaults::standardDomainName() {
  std::lock_guard lock(gSharedMutex);
  return standardNameLocked();
}

void UserDefaults::setSharedStore(std::shared_ptr<defaults::Store> store) {
  std::lock_guard lock(gSharedMutex);
  // Null is allowed: the next storeLocked() then builds the default FileStore again.
  gStore = std::move(store);
}

std::shared_ptr<defaults::Store> UserDefaults::sharedStore() {
  std::lock_guard lock(gSharedMutex);
  return storeLocked();
}

UserDefaults::UserDefaults(std::shared_ptr<defaults::Store> store, std::string domainName)
    : store_(std::move(store)), domain_(std::move(domainName)) {}

std::optional<UserDefaults::Value> UserDefaults::objectForKey(const std::string& key) const {
  if (auto domain = store_->load(domain_)) {
    // A null in the file counts as missing and lets the registered default through, while a stored
    // false or 0 still wins over it.
    if (auto it = domain->find(key); it != domain->end() && !it->is_null()) return *it;
  }
  std::lock_guard lock(mutex_);
  if (auto it = registered_.find(key); it != registered_.end() && !it->is_null()) return *it;
  return std::nullopt;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

bool UserDefaults::boolForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = lowered(v->get<std::string>());
    if (s == "true" || s == "yes") return true;
    // Reached by "no" and "1.5" as well, which are not whole integers and so read as false,
    // although the number 1.5 reads as true.
    auto n = parseInteger(s);
    return n && *n != 0;
  }
  return false;
}

int64_t UserDefaults::integerForKey(const std::string& key) const {
  auto v = objectForKey(key);
  if (!v) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) {
    // is_number_integer() also holds for unsigned values, so those above INT64_MAX are clamped
    // before the signed conversion could wrap them to negative.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return INT64_MAX;
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    // The range checks come before the cast, since casting an out-of-range double to int64_t is
    // undefined. -2.75 truncates to -2, and 1e30 clamps to INT64_MAX.
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    // 2^63 is the first double past INT64_MAX.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d <= double(INT64_MIN)) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) return parseInteger(v->get<std::string>()).value_or(0);
  return 0;
}

std::optional<UserDefaults::Dictionary> UserDefaults::dictionaryForKey(
    const std::string& key) const {
  auto v = objectForKey(key);
  if (v && v->is_object()) return v;
  return std::nullopt;
}

void UserDefaults::set(const Value& value, const std::string& key) {
  if (value.is_null()) {
    removeObjectForKey(key);
    return;
  }
  // The function sees the domain as it is at the time of the write, so keys set meanwhile by other
  // writers survive.
  store_->update(domain_, [&](std::optional<Dictionary>& domain) {
    if (!domain) domain = Dictionary::object();
    (*domain)[key] = value;
  });
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  store_->update(domain_, [&](std::optional<Dictionary>& domain) {
    // An absent domain stays absent, but removing the last key leaves an empty object, and the
    // domain continues to exist.
    if (domain) domain->erase(key);
  });
}

void UserDefaults::registerDefaults(const Dictionary& registration) {
  if (!registration.is_object()) return;
  std::lock_guard lock(mutex_);
  for (auto& [key, value] : registration.items()) {
    // A null withdraws an earlier registration of the key.
    if (value.is_null())
      registered_.erase(key);
    else
      registered_[key] = value;
  }
}

UserDefaults::Dictionary UserDefaults::dictionaryRepresentation() const {
  Dictionary result;
  {
    std::lock_guard lock(mutex_);
    // Copied under the mutex, which is released before the store is loaded, so slow file access
    // does not block registrations.
    result = registered_;
  }
  if (auto domain = store_->load(domain_)) {
    for (auto& [key, value] : domain->items())
      if (!value.is_null()) result[key] = value;
  }
  return result;
}

std::optional<UserDefaults::Dictionary> UserDefaults::persistentDomainForName(
    const std::string& name) const {
  return store_->load(name);
}

void UserDefaults::setPersistentDomain(const Dictionary& domain, const std::string& name) {
  if (!domain.is_object()) return;
  // Replaces the whole domain; keys missing from the new dictionary are gone, unlike with set().
  store_->update(name, [&](std::optional<Dictionary>& current) { current = domain; });
}

