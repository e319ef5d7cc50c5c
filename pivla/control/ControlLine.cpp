/*
 * Turns raw pipe bytes into command lines and picks typed arguments out of them. LineBuffer keeps
 * an unfinished line between calls, so a read may end anywhere. A finished line is split by
 * tokens, and the argument functions index that list, giving nothing for a missing or malformed
 * entry. argumentText works on the raw line instead, because splitting would lose the spacing
 * inside a path.
 */
#include "pivla/control/ControlLine.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <span>

#include "base/Unicode.h"

namespace pivla::ControlLine {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::vector<std::string> tokens(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSeparator(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !isSeparator(line[i])) ++i;
    // Trailing separators leave start equal to i, so no empty token is added.
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> intArgument(size_t i, int64_t min, int64_t max,
                                   const std::vector<std::string>& tokens) {
  if (i >= tokens.size()) return std::nullopt;
  std::string_view t = tokens[i];
  bool negative = false;
  // from_chars refuses a leading plus, so the sign comes off first. The digit check then rejects a
  // second sign, as in "+-5", and a bare "-".
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (!allDigits(t)) return std::nullopt;
  // Parsed with the sign so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(t);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < min || v > max) return std::nullopt;
  return v;
}

std::optional<uint64_t> unsignedArgument(size_t i, const std::vector<std::string>& tokens) {
  if (i >= tokens.size() || !allDigits(tokens[i])) return std::nullopt;
  uint64_t v = 0;
  const std::string& t = tokens[i];
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> doubleArgument(size_t i, const std::vector<std::string>& tokens) {
  if (i >= tokens.size()) return std::nullopt;
  const std::string& t = tokens[i];
  // strtod_l with the C locale: the process locale must not change what a script means.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double v = strtod_l(t.c_str(), &end, c);
  // Refuses an empty token and a partial parse: "1.5x" stops at the x. An overflow such as "1e999"
  // passes as infinity, so range checks stay with the caller.
  if (end == t.c_str() || *end != '\0') return std::nullopt;
  return v;
}

std::string argumentText(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < line.size() && isSeparator(line[i])) ++i;  // before the command word
  while (i < line.size() && !isSeparator(line[i])) ++i;  // the command word
  std::string_view rest = line.substr(i);
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

std::string printable(std::string_view line) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(line.size());
  auto escape = [&](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    // U+0085 arrives as C2 85 and is escaped as a pair, while C2 A9, a printable character, is
    // copied unchanged.
    const bool c1 = b == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(line[i + 1]) <= 0x9F;
    if (c1) {
      escape(b);
      escape(static_cast<unsigned char>(line[++i]));
    } else if (b < 0x20 || b == 0x7F) {
      escape(b);
    } else {
      out += line[i];
    }
  }
  return out;
}

// With a limit of 4, "ab" gives no line; "cd\nef" then completes "abcd" and leaves "ef" pending.
LineBuffer::Output LineBuffer::append(std::string_view bytes) {
  Output out;
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t nl = bytes.find('\n', i);
    const std::string_view piece = bytes.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    // Still inside a line counted as overlong by an earlier call, so it is not counted again.
    if (discarding_) {
      if (nl == std::string_view::npos) return out;
      discarding_ = false;
      i = nl + 1;
      continue;
    }
    // Tested before appending, so the buffer never exceeds the limit; a line of exactly maxLine_
    // bytes is kept.
    if (buffer_.size() + piece.size() > maxLine_) {
      // Too long to be a command: drop what came and everything up to its line feed.
      buffer_.clear();
      ++out.overlong;
      if (nl == std::string_view::npos) {
        discarding_ = true;
        return out;
      }
      i = nl + 1;
      continue;
    }
    buffer_.append(piece);
    if (nl == std::string_view::npos) return out;
    const auto* data = reinterpret_cast<const uint8_t*>(buffer_.data());
    // Decoded only once the line is whole, since a multi-byte character may be split across two
    // reads and its halves would each decode as invalid.
    out.lines.push_back(base::unicode::decodeLossy(std::span<const uint8_t>(data, buffer_.size())));
    buffer_.clear();
    i = nl + 1;
  }
  return out;
}

}  // namespace pivla::ControlLine
