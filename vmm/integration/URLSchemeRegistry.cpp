#include "vmm/integration/URLSchemeRegistry.h"

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "vmm/integration/TextRules.h"

namespace davoz {

namespace {

using textrules::scalars;
using textrules::utf8;

struct Prefix {
  const char* text;
  int priority;
};
constexpr std::array<Prefix, 6> kClassesRootPrefixes = {{{"hkey_classes_root\\", 2},
                                                         {"hkcr\\", 2},
                                                         {"hkey_local_machine\\software\\classes\\", 1},
                                                         {"hklm\\software\\classes\\", 1},
                                                         {"hkey_current_user\\software\\classes\\", 3},
                                                         {"hkcu\\software\\classes\\", 3}}};

bool startsWithASCIIInsensitive(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A quoted text from `at`: backslash takes the next character as it is; nothing without a
// closing quote.
std::optional<std::pair<std::string, size_t>> readQuoted(const std::string& line, size_t at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  std::string out;
  size_t i = at + 1;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\\') {
      if (i + 1 >= line.size()) return std::nullopt;
      out += line[i + 1];
      i += 2;
      continue;
    }
    if (c == '"') return std::make_pair(out, i + 1);
    out += c;
    ++i;
  }
  return std::nullopt;
}

std::optional<int> hexByte(const std::string& item) {
  std::string_view v = item;
  bool minus = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    minus = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + unsigned(d);
    if (value > 0xFF) return std::nullopt;
  }
  if (minus && value != 0) return std::nullopt;
  return int(value);
}

std::optional<std::string> decodeHexText(const std::string& data) {
  std::vector<uint8_t> bytes;
  size_t start = 0;
  while (start <= data.size()) {
    size_t comma = data.find(',', start);
    std::string item = textrules::trimHorizontal(
        std::string_view(data).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty())
      if (auto b = hexByte(item)) bytes.push_back(uint8_t(*b));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (bytes.size() < 2) return std::nullopt;
  std::vector<uint16_t> units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(uint16_t(bytes[i] | (bytes[i + 1] << 8)));
  while (!units.empty() && units.back() == 0) units.pop_back();
  std::u32string cps;
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cps.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      cps.push_back(0xFFFD);
    } else {
      cps.push_back(u);
    }
  }
  return utf8(cps);
}

struct Value {
  std::optional<std::string> name;
  std::optional<std::string> text;
};

std::optional<Value> parseValueLine(const std::string& line) {
  Value v;
  std::string data;
  if (textrules::startsWith(line, "@=")) {
    data = line.substr(2);
  } else if (!line.empty() && line[0] == '"') {
    auto name = readQuoted(line, 0);
    if (!name || name->second >= line.size() || line[name->second] != '=') return std::nullopt;
    v.name = name->first;
    data = line.substr(name->second + 1);
  } else {
    return std::nullopt;
  }
  if (!data.empty() && data[0] == '"') {
    auto text = readQuoted(data, 0);
    if (!text) return std::nullopt;
    v.text = text->first;
    return v;
  }
  if (startsWithASCIIInsensitive(data, "hex(2):") || startsWithASCIIInsensitive(data, "hex(1):")) {
    v.text = decodeHexText(data.substr(7));
  }
  return v;
}

struct Acc {
  bool isURL = false;
  std::optional<std::pair<std::string, int>> name;
  std::optional<std::pair<std::string, int>> command;
};

struct Key {
  std::string scheme;
  std::string subKey;
  int priority = 0;
};

}  // namespace

std::vector<std::string> URLSchemeRegistry::logicalLines(const std::string& text) {
  std::u32string all;
  for (char32_t c : scalars(text))
    if (c != 0xFEFF) all.push_back(c);
  std::vector<std::string> pieces;
  std::u32string current;
  for (size_t i = 0; i < all.size(); ++i) {
    const char32_t c = all[i];
    // CR LF is one break: exports written on Windows end every line so, and a hex value
    // continued over such lines must not end at the first one.
    if (c == U'\r' && i + 1 < all.size() && all[i + 1] == U'\n') continue;
    if (textrules::isLineBreak(c)) {
      pieces.push_back(utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  pieces.push_back(utf8(current));

  std::vector<std::string> lines;
  std::string pending;
  for (auto& raw : pieces) {
    std::string piece = pending.empty() ? raw : textrules::trimHorizontal(raw);
    if (!piece.empty() && piece.back() == '\\') {
      // A pending text already holds its first "=hex" with no quote after it, and dropping its
      // last backslash cannot move that occurrence: only the new piece needs looking at. Joining
      // and searching the whole pending text again would make a long hex value over many short
      // lines cost the square of its length.
      bool continues;
      if (pending.empty()) {
        size_t hex = piece.find("=hex");
        continues = hex != std::string::npos && piece.find('"', hex + 4) == std::string::npos;
      } else {
        continues = piece.find('"') == std::string::npos;
      }
      if (continues) {
        piece.pop_back();
        pending += piece;
        continue;
      }
    }
    lines.push_back(pending + piece);
    pending.clear();
  }
  if (!pending.empty()) lines.push_back(pending);
  return lines;
}

std::vector<URLSchemeHandler> URLSchemeRegistry::parseRegExport(const std::string& text) {
  std::vector<std::string> order;
  std::map<std::string, Acc> accs;
  std::optional<Key> current;

  for (const auto& logical : logicalLines(text)) {
    const std::string line = textrules::trimHorizontal(logical);
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string path = line.substr(1, line.size() - 2);
      current.reset();
      if (!path.empty() && path[0] == '-') continue;
      const Prefix* prefix = nullptr;
      for (const auto& p : kClassesRootPrefixes)
        if (startsWithASCIIInsensitive(path, p.text)) {
          prefix = &p;
          break;
        }
      if (!prefix) continue;
      std::string rest = path.substr(std::string_view(prefix->text).size());
      std::vector<std::string> parts;
      size_t start = 0;
      for (;;) {
        size_t bs = rest.find('\\', start);
        parts.push_back(rest.substr(start, bs == std::string::npos ? std::string::npos : bs - start));
        if (bs == std::string::npos) break;
        start = bs + 1;
      }
      if (parts.front().empty()) continue;
      Key key;
      key.scheme = textrules::lower(parts.front());
      for (size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) key.subKey += '\\';
        key.subKey += parts[i];
      }
      key.subKey = textrules::lower(key.subKey);
      key.priority = prefix->priority;
      current = std::move(key);
      continue;
    }
    if (!current) continue;
    auto value = parseValueLine(line);
    if (!value) continue;
    auto [it, inserted] = accs.try_emplace(current->scheme);
    if (inserted) order.push_back(current->scheme);
    Acc& acc = it->second;
    const int prio = current->priority;
    if (current->subKey.empty()) {
      if (!value->name) {
        if (value->text && !value->text->empty() && !(acc.name && acc.name->second > prio))
          acc.name = std::make_pair(*value->text, prio);
      } else if (textrules::lower(*value->name) == "url protocol") {
        acc.isURL = true;
      }
    } else if (current->subKey == "shell\\open\\command") {
      if (!value->name && value->text && !textrules::trimHorizontal(*value->text).empty() &&
          !(acc.command && acc.command->second > prio))
        acc.command = std::make_pair(*value->text, prio);
    }
  }

  std::vector<URLSchemeHandler> out;
  for (const auto& scheme : order) {
    const Acc& acc = accs[scheme];
    if (!acc.isURL || !acc.command || !URLSchemePolicy::isValidScheme(scheme)) continue;
    std::optional<std::string> name;
    if (acc.name) name = acc.name->first;
    out.emplace_back(scheme, acc.command->first, name);
  }
  return out;
}

}  // namespace davoz
