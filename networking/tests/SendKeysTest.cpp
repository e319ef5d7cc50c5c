#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "TestSupport.h"
#include "networking/SendKeys.h"

using namespace vmnetd;

namespace {

using Names = std::vector<std::string>;

SendKeyCombo combo(Names keys, std::string title = "") { return SendKeyCombo(UUID::random(), std::move(title), std::move(keys)); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(SendKey, TablesAndLookup) {
  EXPECT_EQ(SendKey::modifiers().size(), 4u);
  EXPECT_EQ(SendKey::keys().size(), 69u);
  ASSERT_EQ(SendKey::all().size(), 73u);
  std::set<std::string> lowered;
  for (const auto& k : SendKey::all()) {
    std::string l = k.name;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lowered.insert(l);
  }
  EXPECT_EQ(lowered.size(), 73u) << "names stay distinct without regard to case";
  struct Case {
    std::string name;
    std::optional<uint16_t> code;
  };
  const std::vector<Case> cases = {{"ctrl", 29}, {"WIN", 125}, {"delete", 111}, {"F10", 68}, {"f11", 87}, {"F12", 88},
                                   {"a", 30},    {"Z", 44},    {"1", 2},        {"0", 11},   {"Menu", 127}, {"F13", std::nullopt},
                                   {"Del", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(SendKey::codeFor(c.name), c.code) << c.name;
  EXPECT_EQ(SendKey::named("space")->display, "Boşluk");
  EXPECT_TRUE(SendKey::named("shift")->isModifier);
  EXPECT_FALSE(SendKey::named("Esc")->isModifier);
}

TEST(SendKeyCombo, Normalisation) {
  const std::vector<std::pair<Names, Names>> cases = {
      {{"win", "A", "ctrl", "ALT"}, {"Ctrl", "Alt", "Win", "A"}},
      {{"Shift", "Shift", "F4"}, {"Shift", "F4"}},
      {{"Foo", "ctrl"}, {"Ctrl", "Foo"}},
      {{"a", "a", "printscreen"}, {"A", "A", "PrintScreen"}},
      {{}, {}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SendKeyCombo::normalized(in), out);
}

TEST(SendKeyCombo, Validation) {
  const std::string sixty(60, 'x');
  const std::vector<std::tuple<Names, std::string, std::optional<std::string>>> cases = {
      {{}, "", "En az bir tuş seçin."},
      {{"Ctrl", "Alt", "Shift", "Win", "A", "Foo"}, "", "Bir birleşimde en fazla 5 tuş olabilir."},
      {{"Ctrl", "Foo", "Bar"}, "", "Bilinmeyen tuş: Foo"},
      {{"Ctrl", "ctrl"}, "", "Aynı tuş birden fazla kez seçilmiş."},
      {{"Win", "L"}, sixty, std::nullopt},
      {{"Win", "L"}, sixty + " ", "Ad en fazla 60 karakter olabilir."},
      {{"Win", "L"}, std::string(30, ' ') + "ş" + std::string(29, ' '), std::nullopt},  // counted in characters
      // A letter with a combining mark, and a flag of two regional indicators, are one character each.
      {{"Win", "L"}, std::string(59, 'x') + "s\u0327", std::nullopt},
      {{"Win", "L"}, std::string(59, 'x') + "\U0001F1F9\U0001F1F7", std::nullopt},
      {{"Win", "L"}, std::string(59, 'x') + "s\u0327" + "x", "Ad en fazla 60 karakter olabilir."},
      {{"Ctrl", "Alt", "Shift", "Win", "A"}, "", std::nullopt},
  };
  for (const auto& [keys, title, error] : cases) {
    SCOPED_TRACE(nlohmann::json(keys).dump() + " " + title);
    EXPECT_EQ(combo(keys, title).validationError(), error);
  }
}

TEST(SendKeyCombo, CodesAndTexts) {
  EXPECT_EQ(combo({"Win", "L"}).codes(), (std::vector<uint16_t>{125, 38}));
  EXPECT_EQ(combo({"Alt", "Ctrl", "Delete"}).codes(), (std::vector<uint16_t>{56, 29, 111}));
  EXPECT_EQ(combo({"Win", "Foo"}).codes(), std::nullopt);
  EXPECT_EQ(combo({"Ctrl", "Alt", "Delete"}).menuTitle(), "Ctrl+Alt+Del");
  EXPECT_EQ(combo({"Ctrl", "Alt", "Delete"}, " \t\u00a0\u3000").menuTitle(), "Ctrl+Alt+Del");
  EXPECT_EQ(combo({"Win", "L"}, "Kilitle").menuTitle(), "Win+L (Kilitle)");
  EXPECT_EQ(combo({"Win", "L"}, "\u2003Kilitle ").menuTitle(), "Win+L (Kilitle)");
  EXPECT_EQ(combo({"Space", "Up"}).keysText(), "Boşluk+↑");
  EXPECT_EQ(combo({"space", "Foo"}).keysText(), "Boşluk+Foo");
  EXPECT_TRUE(combo({"win", "l"}).sameKeys(combo({"L", "Win"})));
  EXPECT_FALSE(combo({"win", "l"}).sameKeys(combo({"L", "Win", "Alt"})));
}

TEST(SendKeyList, ValidationAndDuplicates) {
  auto a = combo({"Ctrl", "Alt", "Delete"});
  auto b = combo({"Win", "L"});
  auto c = combo({"delete", "alt", "ctrl"});
  EXPECT_EQ(SendKeyList({a, b, c}).validationError(), "Del+Alt+Ctrl birleşimi listede iki kez var (1. ve 3. öğe).");
  EXPECT_EQ(SendKeyList({a, combo({})}).validationError(), "2. öğe: En az bir tuş seçin.");
  EXPECT_EQ(SendKeyList(std::vector<SendKeyCombo>{}).validationError(), std::nullopt);
  EXPECT_EQ(SendKeyList::defaults().validationError(), std::nullopt);
  SendKeyList list({a, b});
  EXPECT_EQ(list.duplicate(c), a);
  EXPECT_EQ(list.duplicate(a), std::nullopt) << "an item is not its own duplicate";
}

TEST(SendKeyList, DefaultsAreStablePerProcess) {
  const auto& d = SendKeyList::defaults();
  ASSERT_EQ(d.items.size(), 12u);
  EXPECT_EQ(d.version, 1);
  EXPECT_EQ(d.items[1].menuTitle(), "Ctrl+Shift+Esc (Görev Yöneticisi)");
  EXPECT_EQ(d.items[11].menuTitle(), "Alt+Print Screen (Etkin pencere görüntüsü)");
  EXPECT_EQ(SendKeyList::defaults(), d);
  std::set<std::string> ids;
  for (const auto& i : d.items) ids.insert(i.id.toString());
  EXPECT_EQ(ids.size(), 12u);
}

TEST(SendKeyList, SaveAndLoadRoundTrip) {
  test::TempDir dir;
  std::string path = dir / "nested/folder/sendkeys.json";
  SendKeyList list({combo({"Ctrl", "Alt", "Delete"}), combo({"Win", "L"}, "Kilitle / kilit")});
  list.save(path);
  auto loaded = SendKeyList::load(path);
  EXPECT_EQ(loaded.message, std::nullopt);
  EXPECT_EQ(loaded.list, list);
  auto json = nlohmann::json::parse(readFile(path));
  EXPECT_EQ(json["version"], 1);
  EXPECT_EQ(json["items"][1]["title"], "Kilitle / kilit");
  EXPECT_NE(readFile(path).find("Kilitle / kilit"), std::string::npos) << "the solidus is not escaped";
  EXPECT_EQ(json["items"][0]["id"], list.items[0].id.toString());
  EXPECT_NE(readFile(path).find('\n'), std::string::npos) << "pretty-printed";

  // An invalid list is refused and the old file stays as it was.
  std::string before = readFile(path);
  SendKeyList dup({combo({"Win", "L"}), combo({"Esc"}), combo({"l", "win"})});
  try {
    dup.save(path);
    ADD_FAILURE() << "saved";
  } catch (const SendKeyError& e) {
    EXPECT_EQ(e.description(), "L+Win birleşimi listede iki kez var (1. ve 3. öğe).");
  }
  EXPECT_EQ(readFile(path), before);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir / "nested/folder")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"sendkeys.json"}) << "no temporary file left behind";
}

TEST(SendKeyList, LenientReadingAndFallbacks) {
  test::TempDir dir;
  std::string path = dir / "sendkeys.json";
  auto load = [&](const std::string& text) {
    writeFile(path, text);
    return SendKeyList::load(path);
  };
  const std::string fallback = "sendkeys.json okunamadı; varsayılan liste kullanılıyor.";

  EXPECT_EQ(SendKeyList::load(dir / "missing.json").list, SendKeyList::defaults());
  EXPECT_EQ(SendKeyList::load(dir / "missing.json").message, std::nullopt);

  struct Case {
    std::string name, text;
    bool fallsBack;
  };
  const std::vector<Case> fallbacks = {
      {"unknown version", R"({"version":2,"items":[]})", true},
      {"not JSON", "{", true},
      {"no items", R"({"version":1})", true},
      {"item without keys", R"({"items":[{"title":"x"}]})", true},
      {"title of the wrong type", R"({"items":[{"keys":["A"],"title":5}]})", true},
      {"keys of the wrong type", R"({"items":[{"keys":"A"}]})", true},
      {"no version", R"({"items":[]})", false},
      {"version beyond 32 bits", R"({"version":4294967297,"items":[]})", true},
      {"version beyond 64 bits", R"({"version":1e300,"items":[]})", true},
      {"fractional version", R"({"version":1.5,"items":[]})", true},
      {"version as a truth value", R"({"version":true,"items":[]})", true},
      {"items as an object", R"({"items":{"a":{"keys":["A"]}}})", true},
      {"version written as 1.0", R"({"version":1.0,"items":[]})", false},
  };
  for (const auto& c : fallbacks) {
    SCOPED_TRACE(c.name);
    auto r = load(c.text);
    if (c.fallsBack) {
      EXPECT_EQ(r.list, SendKeyList::defaults());
      EXPECT_EQ(r.message, fallback);
    } else {
      EXPECT_EQ(r.message, std::nullopt);
      EXPECT_EQ(r.list.version, 1);
      EXPECT_TRUE(r.list.items.empty());
    }
  }
  try {
    SendKeyList::decode({'{', '"', 'v', 'e', 'r', 's', 'i', 'o', 'n', '"', ':', '2', ',', '"', 'i', 't', 'e', 'm', 's', '"', ':', '[', ']', '}'});
    ADD_FAILURE() << "decoded";
  } catch (const SendKeyError& e) {
    EXPECT_EQ(e.description(), "Desteklenmeyen sürüm: 2");
  }

  // Ids that are missing or unreadable are drawn anew each time; names are kept as written.
  const std::string noIds = R"({"items":[{"keys":["ctrl","Foo"]},{"id":"not-a-uuid","keys":["A"]}, {"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","keys":["B"],"title":"t"}]})";
  auto first = load(noIds).list, second = load(noIds).list;
  ASSERT_EQ(first.items.size(), 3u);
  EXPECT_NE(first.items[0].id, second.items[0].id);
  EXPECT_NE(first.items[1].id, second.items[1].id);
  EXPECT_EQ(first.items[2].id.toString(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  EXPECT_EQ(first.items[0].keys, (Names{"ctrl", "Foo"}));
  EXPECT_EQ(first.items[0].title, "");
  EXPECT_EQ(first.items[2].title, "t");
}

TEST(SendKeyList, DefaultLocation) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"KELTO_SENDKEYS_FILE", "/x/keys.json"}, {"HOME", "/home/u"}}, "/x/keys.json"},
      {{{"KELTO_SENDKEYS_FILE", "~/keys.json"}, {"HOME", "/home/u"}}, "/home/u/keys.json"},
      {{{"KELTO_SENDKEYS_FILE", ""}, {"HOME", "/home/u"}}, "/home/u/Library/Application Support/kelto/sendkeys.json"},
      {{{"HOME", "/home/u"}}, "/home/u/Library/Application Support/kelto/sendkeys.json"},
  };
  for (const auto& [env, path] : cases) EXPECT_EQ(SendKeyList::defaultURL(env), path);
  EXPECT_STREQ(SendKeyList::editRequestNotification, "com.kelto.editSendKeys");
  EXPECT_STREQ(SendKeyList::changedNotification, "com.kelto.sendKeysChanged");
}

TEST(UUID, ParseAndFormat) {
  auto u = UUID::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->toString(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  for (const char* bad : {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b8109dad-11d1-80b4-00c04fd430c8a",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg", ""})
    EXPECT_FALSE(UUID::parse(bad).has_value()) << bad;
  auto r = UUID::random();
  EXPECT_EQ(UUID::parse(r.toString()), r);
  EXPECT_EQ(r.toString()[14], '4');
}
