#pragma once
// The user-defaults store: per-user settings kept in named domains and shared by every process
// of the user.
//
// A UserDefaults object reads through its search list, its persistent domain first and then the
// defaults registered on this object, and writes to its persistent domain. `standard()` is the
// process's own domain; `suite(name)` opens another one. Values are JSON values (Booleans,
// integers, floating-point numbers, strings, arrays, objects) and keep their JSON type; null is
// never stored: setting it removes the key.
//
// Every operation may be called from any thread. A write reaches the store at once and cannot
// fail for the caller; a read always sees the store's current content, another process's
// writes included.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/defaults/DefaultsStore.h"

class UserDefaults {
 public:
  using Value = nlohmann::json;
  using Dictionary = defaults::Dictionary;

  // The process's own domain, named by standardDomainName(), over sharedStore(). The same
  // object is returned until the name or the store changes.
  static std::shared_ptr<UserDefaults> standard();
  // The suite of that name over sharedStore(); nothing when the name is not a valid domain name
  // or is the standard domain's own name. Each call gives a new object (registrations are per
  // object).
  static std::shared_ptr<UserDefaults> suite(const std::string& suiteName);

  // The name of the standard domain: the program's bundle identifier, which its entry sets
  // before the first use of standard(); the program's file name until then. Tests read the name
  // back.
  static void setStandardDomainName(std::string name);
  static std::string standardDomainName();

  // The store behind standard() and suite(): a FileStore in FileStore::defaultFolder(), made on
  // first use, unless one was set (a test sets a MemoryStore or a FileStore of its own).
  static void setSharedStore(std::shared_ptr<defaults::Store> store);
  static std::shared_ptr<defaults::Store> sharedStore();

  UserDefaults(std::shared_ptr<defaults::Store> store, std::string domainName);

  const std::string& domainName() const { return domain_; }
  const std::shared_ptr<defaults::Store>& store() const { return store_; }

  // The value under `key` in the search list.
  std::optional<Value> objectForKey(const std::string& key) const;
  // A string as is, a number or Boolean as its text ("3", "2.5", "1"); nothing otherwise.
  std::optional<std::string> stringForKey(const std::string& key) const;
  // A Boolean as is; a number: not zero; a string: "true"/"yes" (any case) or a non-zero
  // integer. Everything else, and a missing key, is false.
  bool boolForKey(const std::string& key) const;
  // A number (truncated toward zero, clamped), a Boolean as 0/1, or a string holding a decimal
  // integer; 0 otherwise.
  int64_t integerForKey(const std::string& key) const;
  std::optional<Dictionary> dictionaryForKey(const std::string& key) const;

  // Stores `value` in the persistent domain; null removes the key.
  void set(const Value& value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // Adds to this object's registration domain: values read when the persistent domain has none.
  // Kept in memory only; later registrations of a key replace earlier ones.
  void registerDefaults(const Dictionary& registration);

  // Every key visible through this object: the registered defaults overlaid by the persistent
  // domain.
  Dictionary dictionaryRepresentation() const;

  // Whole domains of the same store, by name.
  std::optional<Dictionary> persistentDomainForName(const std::string& name) const;
  // Tests set up a former domain with this; the programs only read whole domains.
  void setPersistentDomain(const Dictionary& domain, const std::string& name);

 private:
  std::shared_ptr<defaults::Store> store_;
  std::string domain_;
  mutable std::mutex mutex_;
  Dictionary registered_ = Dictionary::object();
};
