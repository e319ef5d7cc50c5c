#include "networking/SendKeys.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <unordered_map>

#include "base/AtomicFile.h"
#include "base/Graphemes.h"

namespace vmnetd {

using nlohmann::json;

UUID UUID::random() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  UUID u;
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t r = engine();
    for (size_t k = 0; k < 8; ++k) u.bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::optional<UUID> UUID::parse(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  UUID u;
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::string UUID::toString() const {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 0xF]);
  }
  return s;
}

namespace {

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Tables {
  std::vector<SendKey> modifiers;
  std::vector<SendKey> keys;
  std::vector<SendKey> all;
  std::unordered_map<std::string, size_t> byLowerName;  // index into all
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    t.modifiers = {{"Ctrl", "Ctrl", 29, true}, {"Alt", "Alt", 56, true}, {"Shift", "Shift", 42, true}, {"Win", "Win", 125, true}};
    t.keys = {{"Delete", "Del", 111, false},          {"Esc", "Esc", 1, false},
              {"Tab", "Tab", 15, false},              {"Enter", "Enter", 28, false},
              {"Space", "Boşluk", 57, false},         {"Backspace", "Geri Sil", 14, false},
              {"PrintScreen", "Print Screen", 99, false}, {"Insert", "Ins", 110, false},
              {"Home", "Home", 102, false},           {"End", "End", 107, false},
              {"PageUp", "Page Up", 104, false},      {"PageDown", "Page Down", 109, false},
              {"Up", "↑", 103, false},                {"Down", "↓", 108, false},
              {"Left", "←", 105, false},              {"Right", "→", 106, false},
              {"Pause", "Pause", 119, false},         {"CapsLock", "Caps Lock", 58, false},
              {"NumLock", "Num Lock", 69, false},     {"ScrollLock", "Scroll Lock", 70, false},
              {"Menu", "Menü", 127, false}};
    const uint16_t fcodes[12] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88};
    for (int i = 0; i < 12; ++i) {
      std::string n = "F" + std::to_string(i + 1);
      t.keys.push_back({n, n, fcodes[i], false});
    }
    const uint16_t letters[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                  49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    for (int i = 0; i < 26; ++i) {
      std::string n(1, static_cast<char>('A' + i));
      t.keys.push_back({n, n, letters[i], false});
    }
    for (int d = 1; d <= 9; ++d) {
      std::string n(1, static_cast<char>('0' + d));
      t.keys.push_back({n, n, static_cast<uint16_t>(d + 1), false});
    }
    t.keys.push_back({"0", "0", 11, false});
    t.all = t.modifiers;
    t.all.insert(t.all.end(), t.keys.begin(), t.keys.end());
    for (size_t i = 0; i < t.all.size(); ++i) t.byLowerName.emplace(lower(t.all[i].name), i);
    return t;
  }();
  return t;
}

// Decodes one UTF-8 code point at i; malformed bytes count as one character each.
uint32_t nextCodePoint(const std::string& s, size_t& i) {
  auto c = static_cast<uint8_t>(s[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Tab and the Unicode space separators.
bool isBlank(uint32_t cp) {
  return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string trimBlanks(const std::string& s) {
  std::vector<std::pair<size_t, uint32_t>> cps;  // start offset, code point
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    cps.emplace_back(at, nextCodePoint(s, i));
  }
  size_t a = 0, e = cps.size();
  while (a < e && isBlank(cps[a].second)) ++a;
  while (e > a && isBlank(cps[e - 1].second)) --e;
  if (a == e) return {};
  size_t from = cps[a].first, to = e < cps.size() ? cps[e].first : s.size();
  return s.substr(from, to - from);
}

}  // namespace

const std::vector<SendKey>& SendKey::modifiers() { return tables().modifiers; }
const std::vector<SendKey>& SendKey::keys() { return tables().keys; }
const std::vector<SendKey>& SendKey::all() { return tables().all; }

const SendKey* SendKey::named(const std::string& name) {
  const Tables& t = tables();
  auto it = t.byLowerName.find(lower(name));
  return it == t.byLowerName.end() ? nullptr : &t.all[it->second];
}

std::optional<uint16_t> SendKey::codeFor(const std::string& name) {
  const SendKey* k = named(name);
  if (!k) return std::nullopt;
  return k->code;
}

std::vector<std::string> SendKeyCombo::normalized(const std::vector<std::string>& names) {
  std::vector<std::string> canonical;
  for (const auto& n : names) {
    const SendKey* k = SendKey::named(n);
    canonical.push_back(k ? k->name : n);
  }
  std::vector<std::string> out;
  for (const auto& m : SendKey::modifiers())
    if (std::find(canonical.begin(), canonical.end(), m.name) != canonical.end()) out.push_back(m.name);
  for (const auto& n : canonical) {
    const SendKey* k = SendKey::named(n);
    if (!(k && k->isModifier)) out.push_back(n);
  }
  return out;
}

std::string SendKeyCombo::keysText() const {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += "+";
    const SendKey* k = SendKey::named(keys[i]);
    out += k ? k->display : keys[i];
  }
  return out;
}

std::string SendKeyCombo::menuTitle() const {
  std::string t = trimBlanks(title);
  if (t.empty()) return keysText();
  return keysText() + " (" + t + ")";
}

std::optional<std::vector<uint16_t>> SendKeyCombo::codes() const {
  if (validationError()) return std::nullopt;
  std::vector<uint16_t> out;
  for (const auto& k : keys) out.push_back(*SendKey::codeFor(k));
  return out;
}

std::optional<std::string> SendKeyCombo::validationError() const {
  if (keys.empty()) return "En az bir tuş seçin.";
  if (keys.size() > size_t(maxKeys)) return "Bir birleşimde en fazla " + std::to_string(maxKeys) + " tuş olabilir.";
  for (const auto& k : keys)
    if (!SendKey::named(k)) return "Bilinmeyen tuş: " + k;
  std::set<std::string> seen;
  for (const auto& k : keys)
    if (!seen.insert(lower(k)).second) return "Aynı tuş birden fazla kez seçilmiş.";
  // Characters as the user sees them: a letter with its marks, or a flag, counts once.
  if (base::graphemeCount(title) > size_t(maxTitleLength))
    return "Ad en fazla " + std::to_string(maxTitleLength) + " karakter olabilir.";
  return std::nullopt;
}

bool SendKeyCombo::sameKeys(const SendKeyCombo& other) const {
  std::set<std::string> a, b;
  for (const auto& k : keys) a.insert(lower(k));
  for (const auto& k : other.keys) b.insert(lower(k));
  return a == b;
}

std::optional<std::string> SendKeyList::validationError() const {
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto m = items[i].validationError()) return std::to_string(i + 1) + ". öğe: " + *m;
    for (size_t j = 0; j < i; ++j) {
      if (items[j].sameKeys(items[i]))
        return items[i].keysText() + " birleşimi listede iki kez var (" + std::to_string(j + 1) + ". ve " +
               std::to_string(i + 1) + ". öğe).";
    }
  }
  return std::nullopt;
}

std::optional<SendKeyCombo> SendKeyList::duplicate(const SendKeyCombo& of) const {
  for (const auto& item : items)
    if (item.id != of.id && item.sameKeys(of)) return item;
  return std::nullopt;
}

SendKeyList SendKeyList::decode(const std::vector<uint8_t>& data) {
  SendKeyList list;
  int64_t version = currentVersion;
  try {
    json root = json::parse(data.begin(), data.end());
    if (!root.is_object()) throw SendKeyError("sendkeys.json bir JSON nesnesi değil");
    list.version = currentVersion;
    if (auto v = root.find("version"); v != root.end() && !v->is_null()) {
      // Only a whole number is a version: a truth value, a fraction or a number beyond 64 bits
      // makes the file unreadable rather than being cast into one (2^32 + 1 is not version 1).
      if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > uint64_t(INT64_MAX)) throw SendKeyError("sendkeys.json: geçersiz sürüm");
        version = v->get<int64_t>();
      } else if (v->is_number_integer()) {
        version = v->get<int64_t>();
      } else if (v->is_number_float() && std::isfinite(v->get<double>()) && v->get<double>() == std::floor(v->get<double>()) &&
                 std::fabs(v->get<double>()) < 9.2e18) {
        version = static_cast<int64_t>(v->get<double>());
      } else {
        throw SendKeyError("sendkeys.json: geçersiz sürüm");
      }
    }
    const json& items = root.at("items");
    if (!items.is_array()) throw SendKeyError("sendkeys.json: \"items\" bir dizi değil");
    for (const auto& item : items) {
      SendKeyCombo combo;
      auto id = item.find("id");
      std::optional<UUID> parsed;
      if (id != item.end() && id->is_string()) parsed = UUID::parse(id->get<std::string>());
      combo.id = parsed ? *parsed : UUID::random();
      if (auto t = item.find("title"); t != item.end() && !t->is_null()) combo.title = t->get<std::string>();
      combo.keys = item.at("keys").get<std::vector<std::string>>();
      list.items.push_back(std::move(combo));
    }
  } catch (const json::exception& e) {
    throw SendKeyError(e.what());
  }
  if (version != currentVersion) throw SendKeyError("Desteklenmeyen sürüm: " + std::to_string(version));
  return list;
}

std::vector<uint8_t> SendKeyList::encoded() const {
  json items = json::array();
  for (const auto& c : this->items) items.push_back(json{{"id", c.id.toString()}, {"keys", c.keys}, {"title", c.title}});
  json root{{"items", items}, {"version", version}};
  std::string text;
  try {
    text = root.dump(2);
  } catch (const json::exception& e) {
    throw SendKeyError(e.what());
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

SendKeyList::Loaded SendKeyList::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path)) return {defaults(), std::nullopt};
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {defaults(), std::nullopt};
  try {
    return {decode(data), std::nullopt};
  } catch (const SendKeyError&) {
    return {defaults(), std::filesystem::path(path).filename().string() + " okunamadı; varsayılan liste kullanılıyor."};
  }
}

void SendKeyList::save(const std::string& path) const {
  if (auto m = validationError()) throw SendKeyError(*m);
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  base::writeFileAtomically(path, encoded());
}

std::string SendKeyList::defaultURL(const std::map<std::string, std::string>& env) {
  auto homeDir = [&]() -> std::string {
    auto h = env.find("HOME");
    if (h != env.end() && !h->second.empty()) return h->second;
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/";
  };
  auto it = env.find("KELTO_SENDKEYS_FILE");
  if (it != env.end() && !it->second.empty()) {
    const std::string& p = it->second;
    if (p == "~") return homeDir();
    if (p.rfind("~/", 0) == 0) return homeDir() + p.substr(1);
    return p;
  }
  // Linux names no Application Support folder; the fallback under the home folder applies.
  return homeDir() + "/Library/Application Support/kelto/sendkeys.json";
}

const SendKeyList& SendKeyList::defaults() {
  static const SendKeyList list = [] {
    auto combo = [](std::string title, std::vector<std::string> keys) {
      return SendKeyCombo(UUID::random(), std::move(title), std::move(keys));
    };
    return SendKeyList({combo("", {"Ctrl", "Alt", "Delete"}),
                        combo("Görev Yöneticisi", {"Ctrl", "Shift", "Esc"}),
                        combo("Başlat menüsü", {"Win"}),
                        combo("Kilitle", {"Win", "L"}),
                        combo("Masaüstü", {"Win", "D"}),
                        combo("Dosya Gezgini", {"Win", "E"}),
                        combo("Çalıştır", {"Win", "R"}),
                        combo("Ekran Alıntısı", {"Shift", "Win", "S"}),
                        combo("", {"Alt", "Tab"}),
                        combo("Pencereyi kapat", {"Alt", "F4"}),
                        combo("", {"PrintScreen"}),
                        combo("Etkin pencere görüntüsü", {"Alt", "PrintScreen"})});
  }();
  return list;
}

}  // namespace vmnetd
