#include "core/cli/CLIKeys.h"

#include <algorithm>

#include "core/cli/CLIError.h"
#include "core/library/LibraryText.h"

namespace kelto {

const char* cliKeyboardLayoutText(CLIKeyboardLayout layout) { return layout == CLIKeyboardLayout::us ? "us" : "tr"; }

std::optional<CLIKeyboardLayout> cliKeyboardLayoutFromText(std::string_view text) {
  if (text == "us") return CLIKeyboardLayout::us;
  if (text == "tr") return CLIKeyboardLayout::tr;
  return std::nullopt;
}

namespace {

std::map<std::string, uint16_t> buildNames() {
  std::map<std::string, uint16_t> m;
  auto row = [&](const char* letters, uint16_t first) {
    for (int i = 0; letters[i]; ++i) m[std::string(1, letters[i])] = static_cast<uint16_t>(first + i);
  };
  row("qwertyuiop", 16);
  row("asdfghjkl", 30);
  row("zxcvbnm", 44);
  row("123456789", 2);
  m["0"] = 11;
  for (int i = 1; i <= 10; ++i) m["f" + std::to_string(i)] = static_cast<uint16_t>(58 + i);
  m["f11"] = 87;
  m["f12"] = 88;
  for (int i = 13; i <= 24; ++i) m["f" + std::to_string(i)] = static_cast<uint16_t>(170 + i);
  const std::pair<uint16_t, std::vector<const char*>> fixed[] = {
      {1, {"esc", "escape"}},        {12, {"minus"}},          {13, {"equal"}},
      {14, {"backspace", "bs"}},     {15, {"tab"}},            {26, {"leftbrace"}},
      {27, {"rightbrace"}},          {28, {"enter", "return"}}, {29, {"ctrl", "control", "lctrl"}},
      {39, {"semicolon"}},           {40, {"apostrophe"}},     {41, {"grave"}},
      {42, {"shift", "lshift"}},     {43, {"backslash"}},      {51, {"comma"}},
      {52, {"dot", "period"}},       {53, {"slash"}},          {54, {"rshift"}},
      {55, {"kpasterisk"}},          {56, {"alt", "lalt", "option"}}, {57, {"space"}},
      {58, {"capslock"}},            {69, {"numlock"}},        {70, {"scrolllock"}},
      {71, {"kp7"}}, {72, {"kp8"}}, {73, {"kp9"}}, {74, {"kpminus"}}, {75, {"kp4"}}, {76, {"kp5"}},
      {77, {"kp6"}}, {78, {"kpplus"}}, {79, {"kp1"}}, {80, {"kp2"}}, {81, {"kp3"}}, {82, {"kp0"}},
      {83, {"kpdot"}},               {86, {"102nd", "lessgreater"}}, {96, {"kpenter"}},
      {97, {"rctrl"}},               {98, {"kpslash"}},        {99, {"printscreen", "sysrq", "prtsc"}},
      {100, {"altgr", "ralt"}},      {102, {"home"}},          {103, {"up"}},
      {104, {"pageup", "pgup"}},     {105, {"left"}},          {106, {"right"}},
      {107, {"end"}},                {108, {"down"}},          {109, {"pagedown", "pgdn"}},
      {110, {"insert", "ins"}},      {111, {"delete", "del"}}, {119, {"pause", "break"}},
      {125, {"win", "windows", "meta", "super", "cmd", "lwin"}}, {126, {"rwin"}},
      {127, {"menu", "compose", "apps"}},
  };
  for (const auto& [code, names] : fixed)
    for (const char* n : names) m[n] = code;
  return m;
}

using Mod = CLIKeys::Mod;
using K = CLIKeys::K;

std::map<std::string, K> baseMap() {
  std::map<std::string, K> m;
  for (const auto& [name, code] : CLIKeys::names()) {
    if (name.size() != 1) continue;
    char c = name[0];
    if (c >= 'a' && c <= 'z') {
      m[name] = {code, Mod::none};
      m[std::string(1, static_cast<char>(c - 'a' + 'A'))] = {code, Mod::shift};
    } else if (c >= '0' && c <= '9') {
      m[name] = {code, Mod::none};
    }
  }
  return m;
}

struct Row {
  uint16_t code;
  const char* plain;
  const char* shifted;
  const char* altGr;
};

std::map<std::string, K> layoutWith(std::initializer_list<Row> rows) {
  auto m = baseMap();
  for (const auto& r : rows) {
    if (r.plain) m[r.plain] = {r.code, Mod::none};
    if (r.shifted) m[r.shifted] = {r.code, Mod::shift};
    if (r.altGr) m[r.altGr] = {r.code, Mod::altGr};
  }
  return m;
}

std::string joined(const std::vector<uint16_t>& codes) {
  std::string s;
  for (size_t i = 0; i < codes.size(); ++i) s += (i ? "+" : "") + std::to_string(codes[i]);
  return s;
}

CLIError usage(std::string message) { return CLIError(CLIExit::usage, std::move(message)); }

}  // namespace

const std::map<std::string, uint16_t>& CLIKeys::names() {
  static const auto m = buildNames();
  return m;
}

const std::map<std::string, K>& CLIKeys::layoutMap(CLIKeyboardLayout layout) {
  static const auto us = layoutWith({
      {2, nullptr, "!", nullptr}, {3, nullptr, "@", nullptr}, {4, nullptr, "#", nullptr},
      {5, nullptr, "$", nullptr}, {6, nullptr, "%", nullptr}, {7, nullptr, "^", nullptr},
      {8, nullptr, "&", nullptr}, {9, nullptr, "*", nullptr}, {10, nullptr, "(", nullptr},
      {11, nullptr, ")", nullptr}, {12, "-", "_", nullptr},    {13, "=", "+", nullptr},
      {26, "[", "{", nullptr},    {27, "]", "}", nullptr},     {39, ";", ":", nullptr},
      {40, "'", "\"", nullptr},   {41, "`", "~", nullptr},     {43, "\\", "|", nullptr},
      {51, ",", "<", nullptr},    {52, ".", ">", nullptr},     {53, "/", "?", nullptr},
  });
  static const auto tr = layoutWith({
      {2, nullptr, "!", nullptr},  {3, nullptr, "'", nullptr},  {4, nullptr, "^", "#"},
      {5, nullptr, "+", "$"},      {6, nullptr, "%", nullptr},  {7, nullptr, "&", nullptr},
      {8, nullptr, "/", "{"},      {9, nullptr, "(", "["},      {10, nullptr, ")", "]"},
      {11, nullptr, "=", "}"},     {12, "*", "?", "\\"},        {13, "-", "_", "|"},
      {16, nullptr, nullptr, "@"}, {18, nullptr, nullptr, "€"}, {23, "ı", "I", nullptr},
      {26, "ğ", "Ğ", nullptr},     {27, "ü", "Ü", "~"},         {39, "ş", "Ş", nullptr},
      {40, "i", "İ", nullptr},     {41, "\"", "é", nullptr},    {43, ",", ";", "`"},
      {51, "ö", "Ö", nullptr},     {52, "ç", "Ç", nullptr},     {53, ".", ":", nullptr},
      {86, "<", ">", nullptr},
  });
  return layout == CLIKeyboardLayout::us ? us : tr;
}

std::vector<uint16_t> CLIKeys::chord(const std::string& text) {
  std::string lower = text::lowercased(text);
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t plus = lower.find('+', start);
    pieces.push_back(lower.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (const auto& p : pieces) {
    if (!p.empty()) continue;
    if (text == "+") return {lshift, 13};
    throw usage("geçersiz tuş: '" + text + "'");
  }
  std::vector<uint16_t> codes;
  for (const auto& p : pieces) {
    auto it = names().find(p);
    if (it != names().end()) {
      codes.push_back(it->second);
      continue;
    }
    // Leading zeros are allowed, so strip them before the length check.
    std::string trimmed = p.substr(std::min(p.find_first_not_of('0'), p.size()));
    if (p.find_first_not_of("0123456789") == std::string::npos && trimmed.size() <= 3 && !trimmed.empty()) {
      int n = std::stoi(trimmed);
      if (n >= 1 && n <= 767) {
        codes.push_back(static_cast<uint16_t>(n));
        continue;
      }
    }
    throw usage("bilinmeyen tuş adı: '" + p + "' (bkz. dravo send-keys --help)");
  }
  return codes;
}

std::vector<std::string> CLIKeys::fifoLines(const std::vector<std::string>& keys, int64_t delayMs) {
  std::vector<std::vector<uint16_t>> chords;
  for (const auto& k : keys) chords.push_back(chord(k));
  std::vector<std::string> lines;
  for (size_t i = 0; i < chords.size(); ++i) {
    lines.push_back("tap " + joined(chords[i]));
    if (delayMs > 0 && i + 1 < chords.size()) lines.push_back("sleep " + std::to_string(delayMs));
  }
  return lines;
}

std::optional<std::vector<uint16_t>> CLIKeys::chord(const std::string& character, CLIKeyboardLayout layout) {
  if (character == "\n" || character == "\r" || character == "\r\n") return std::vector<uint16_t>{enter};
  if (character == "\t") return std::vector<uint16_t>{tab};
  if (character == " ") return std::vector<uint16_t>{space};
  const auto& m = layoutMap(layout);
  auto it = m.find(character);
  if (it == m.end()) return std::nullopt;
  switch (it->second.mod) {
    case Mod::none: return std::vector<uint16_t>{it->second.code};
    case Mod::shift: return std::vector<uint16_t>{lshift, it->second.code};
    case Mod::altGr: return std::vector<uint16_t>{ralt, it->second.code};
  }
  return std::nullopt;
}

std::vector<std::string> CLIKeys::fifoLines(const std::string& text, CLIKeyboardLayout layout, int64_t delayMs) {
  std::vector<std::string> lines, missing;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string c = text::graphemePrefix(rest, 1);
    if (c.empty()) break;
    rest.remove_prefix(c.size());
    auto codes = chord(c, layout);
    if (!codes) {
      if (std::find(missing.begin(), missing.end(), c) == missing.end()) missing.push_back(c);
      continue;
    }
    lines.push_back("tap " + joined(*codes));
    // Dead keys on the Turkish layout: a space stroke makes them type the character itself.
    if (layout == CLIKeyboardLayout::tr && (c == "^" || c == "~" || c == "`")) lines.push_back("tap 57");
    if (delayMs > 0) lines.push_back("sleep " + std::to_string(delayMs));
  }
  if (missing.empty()) return lines;
  std::string message = std::string("'") + cliKeyboardLayoutText(layout) + "' düzeninde yazılamayan karakter(ler): ";
  for (size_t i = 0; i < missing.size(); ++i) message += (i ? " '" : "'") + missing[i] + "'";
  if (layout == CLIKeyboardLayout::us) message += " (Türkçe Q düzeni için --layout tr)";
  throw usage(message);
}

}  // namespace kelto
