/*
 * Checks the lookup, conversion and registration rules of UserDefaults over an in-memory store, so
 * no test here needs a file. Most tests use a fixture with a fresh store and one object on it, and
 * some add a second object over the same store to tell stored state from state kept per object.
 * The last test works on the process-wide store and name instead, and puts the shared store back
 * to unset when it ends.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/defaults/UserDefaults.h"

namespace {

using Json = nlohmann::json;

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Declared before `d`, which is initialized from it.
  std::shared_ptr<defaults::MemoryStore> store = std::make_shared<defaults::MemoryStore>();
  UserDefaults d{store, "com.example.app"};
};

TEST_F(UserDefaultsTest, ValuesKeepTheirJsonTypes) {
  d.set(true, "b");
  d.set(7, "i");
  d.set(2.0, "f");
  d.set("text", "s");
  // Built with Json::array to make the intent explicit, since brace lists of string-first pairs
  // become objects in this JSON library.
  d.set(Json::array({1, "two"}), "a");
  d.set(Json{{"k", "v"}}, "o");
  EXPECT_TRUE(d.objectForKey("b")->is_boolean());
  EXPECT_TRUE(d.objectForKey("i")->is_number_integer());
  EXPECT_TRUE(d.objectForKey("f")->is_number_float());
  EXPECT_EQ(*d.objectForKey("s"), "text");
  EXPECT_EQ(*d.objectForKey("a"), Json::array({1, "two"}));
  EXPECT_EQ(*d.dictionaryForKey("o"), (Json{{"k", "v"}}));
  // A value of another type counts as missing for this accessor, although objectForKey finds it.
  EXPECT_FALSE(d.dictionaryForKey("a"));
  EXPECT_FALSE(d.objectForKey("missing"));
}

TEST_F(UserDefaultsTest, TypedReadsConvertLikeThePlatform) {
  struct Case {
    Json stored;
    std::optional<std::string> text;
    bool boolean;
    int64_t integer;
  };
  // The columns are the stored value and its expected string, Boolean and integer readings. They
  // need not agree: 0.25 is true but truncates to 0, "YES" is true but is no integer, and "1.5" is
  // false because strings are parsed only as whole integers.
  const Case cases[] = {
      {true, "1", true, 1},
      {false, "0", false, 0},
      {3, "3", true, 3},
      {0, "0", false, 0},
      {-2.75, "-2.75", true, -2},
      {0.25, "0.25", true, 0},
      {1e30, "1e+30", true, std::numeric_limits<int64_t>::max()},
      {-1e30, "-1e+30", true, std::numeric_limits<int64_t>::min()},
      {"YES", "YES", true, 0},
      {"true", "true", true, 0},
      {"no", "no", false, 0},
      {"12", "12", true, 12},
      {"0", "0", false, 0},
      {"1.5", "1.5", false, 0},
      {"12abc", "12abc", false, 0},
      {"", "", false, 0},
      {Json::array({1}), std::nullopt, false, 0},
      {Json{{"a", 1}}, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    // Each row overwrites the same key, so a value of one type also has to replace the previous
    // row's type completely.
    d.set(c.stored, "k");
    EXPECT_EQ(d.stringForKey("k"), c.text);
    EXPECT_EQ(d.boolForKey("k"), c.boolean);
    EXPECT_EQ(d.integerForKey("k"), c.integer);
  }
  EXPECT_FALSE(d.stringForKey("none"));
  EXPECT_FALSE(d.boolForKey("none"));
  EXPECT_EQ(d.integerForKey("none"), 0);
}

TEST_F(UserDefaultsTest, RegisteredDefaultsShowOnlyWhereNothingIsStored) {
  d.registerDefaults({{"a", true}, {"b", 5}});
  // A stored false must hide the registered true; a lookup that tested the value rather than its
  // presence would fail here.
  d.set(false, "a");
  EXPECT_FALSE(d.boolForKey("a"));
  EXPECT_EQ(d.integerForKey("b"), 5);
  // Removal touches only the stored value, so the registered true shows again.
  d.removeObjectForKey("a");
  EXPECT_TRUE(d.boolForKey("a"));
  // Registration is memory only: the persistent domain holds nothing registered.
  EXPECT_EQ(d.persistentDomainForName("com.example.app"), Json::object());
  // A later registration replaces the value; another object over the same store does not see it.
  d.registerDefaults({{"b", 6}});
  EXPECT_EQ(d.integerForKey("b"), 6);
  UserDefaults other(store, "com.example.app");
  EXPECT_FALSE(other.objectForKey("b"));
}

TEST_F(UserDefaultsTest, DictionaryRepresentationOverlaysStoredOnRegistered) {
  d.registerDefaults({{"a", 1}, {"b", 2}});
  d.set(3, "b");
  d.set("x", "c");
  // `a` comes from the registration alone, `c` from the store alone, and `b` from both, where the
  // stored 3 covers the registered 2.
  EXPECT_EQ(d.dictionaryRepresentation(), (Json{{"a", 1}, {"b", 3}, {"c", "x"}}));
}

TEST_F(UserDefaultsTest, SettingNullRemovesTheKey) {
  d.set(1, "k");
  d.set(nullptr, "k");
  EXPECT_FALSE(d.objectForKey("k"));
  d.removeObjectForKey("never-set");  // no domain is created by a removal
  // The first set() created the domain and removing its only key left an empty object, so the
  // optional holds a value and may be dereferenced.
  EXPECT_TRUE(d.persistentDomainForName("com.example.app")->empty());
}

TEST_F(UserDefaultsTest, PersistentDomainsAreWholeDictionariesOfTheStore) {
  EXPECT_FALSE(d.persistentDomainForName("legacy"));
  d.setPersistentDomain({{"x", 1}}, "legacy");
  EXPECT_EQ(d.persistentDomainForName("legacy"), (Json{{"x", 1}}));
  UserDefaults legacy(store, "legacy");
  EXPECT_EQ(legacy.integerForKey("x"), 1);
  // Removes the domain behind the backs of both objects; their next reads must notice, because
  // neither keeps a copy.
  store->update("legacy", [](std::optional<defaults::Dictionary>& domain) { domain.reset(); });
  EXPECT_FALSE(d.persistentDomainForName("legacy"));
  EXPECT_FALSE(legacy.objectForKey("x"));
}

TEST_F(UserDefaultsTest, InvalidDomainNamesHoldNothing) {
  // "a/b" is refused for its slash, ".hidden" and "../x" already for the leading dot.
  for (const char* name : {"", ".hidden", "a/b", "../x"}) {
    SCOPED_TRACE(name);
    // The write is dropped silently, so only the read that follows can show that it had no effect.
    d.setPersistentDomain({{"x", 1}}, name);
    EXPECT_FALSE(d.persistentDomainForName(name));
  }
}

TEST(UserDefaultsShared, SuiteRefusesInvalidNamesAndTheStandardDomain) {
  auto store = std::make_shared<defaults::MemoryStore>();
  UserDefaults::setSharedStore(store);
  UserDefaults::setStandardDomainName("com.example.runner");
  EXPECT_EQ(UserDefaults::standardDomainName(), "com.example.runner");
  auto standard = UserDefaults::standard();
  EXPECT_EQ(standard, UserDefaults::standard());
  EXPECT_EQ(standard->domainName(), "com.example.runner");
  EXPECT_EQ(standard->store(), store);
  EXPECT_FALSE(UserDefaults::suite("com.example.runner"));
  EXPECT_FALSE(UserDefaults::suite(""));
  EXPECT_FALSE(UserDefaults::suite("../etc"));

  auto suite = UserDefaults::suite("com.example.shared");
  ASSERT_TRUE(suite);
  suite->set(2, "scale");
  // The suite and the standard object share a store but not a domain, so the key stays invisible
  // here.
  EXPECT_FALSE(standard->objectForKey("scale"));
  // A second suite object finds the value, which therefore lives in the store and not in the
  // object that set it.
  EXPECT_EQ(UserDefaults::suite("com.example.shared")->integerForKey("scale"), 2);

  // A new name gives a new standard object.
  UserDefaults::setStandardDomainName("com.example.other");
  // `standard` still owns the old object, so the new one cannot reuse its address and the pointer
  // comparison is reliable.
  EXPECT_NE(UserDefaults::standard(), standard);
  EXPECT_EQ(UserDefaults::standard()->domainName(), "com.example.other");
  // Drops the global reference to this test's store; the next use of the shared store builds the
  // default one.
  UserDefaults::setSharedStore(nullptr);
}

}  // namespace
