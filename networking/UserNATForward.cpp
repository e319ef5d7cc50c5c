#include "networking/UserNATForward.h"

#include <charconv>

#include "networking/UserNet.h"

namespace vmnetd {

namespace {

// Texts come from settings fields and the environment, where a pasted no-break or ideographic
// space is as much a blank as an ASCII one; blanks are therefore Unicode's, read from UTF-8.
bool isBlank(uint32_t cp) {
  return cp == '\t' || cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}
bool isSpaceOrNewline(uint32_t cp) {
  return isBlank(cp) || (cp >= '\n' && cp <= '\r') || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// The code point at `at` and its length in bytes; a malformed byte stands for itself.
std::pair<uint32_t, size_t> codePoint(std::string_view s, size_t at) {
  const auto c = static_cast<uint8_t>(s[at]);
  const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || at + len > s.size()) return {c, 1};
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto next = static_cast<uint8_t>(s[at + k]);
    if ((next & 0xC0) != 0x80) return {c, 1};
    cp = cp << 6 | (next & 0x3F);
  }
  return {cp, len};
}

std::string_view trim(std::string_view s, bool (*pred)(uint32_t)) {
  while (!s.empty()) {
    auto [cp, len] = codePoint(s, 0);
    if (!pred(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = codePoint(s, start);
    if (start + len != s.size()) {  // not one whole code point: the last byte alone
      start = s.size() - 1;
      cp = static_cast<uint8_t>(s[start]);
    }
    if (!pred(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lower case for the policy words, which are Turkish as well as English: the capitals of the
// Latin-1 block (Ü of TÜMÜ among them) are folded as well as the ASCII ones. Every other byte is
// kept, so the texts quoted in errors stay as typed apart from their case.
std::string lowerPolicy(std::string_view s) {
  std::string out = lower(s);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const auto lead = static_cast<unsigned char>(out[i]), next = static_cast<unsigned char>(out[i + 1]);
    // U+00C0-U+00DE are C3 80-C3 9E; U+00D7 (the multiplication sign) has no lower case.
    if (lead == 0xC3 && next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
    if (lead >= 0xC0) ++i;  // the continuation byte is not a lead byte
  }
  return out;
}

// A decimal port 1-65535; a leading "+" is accepted.
std::optional<uint16_t> port(std::string_view s, bool allowPlus) {
  if (allowPlus && s.size() > 1 && s.front() == '+') s.remove_prefix(1);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

template <typename Pred>
std::vector<std::string_view> splitDropEmpty(std::string_view s, Pred isSeparator) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    auto [cp, len] = codePoint(s, i);
    if (isSeparator(cp)) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (s.size() > start) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string UserNATForward::description() const {
  std::string s = toString(proto) + ":";
  if (hostIP != loopback) s += UserNet::ipString(hostIP) + ":";
  return s + std::to_string(hostPort) + ":" + std::to_string(guestPort);
}

UserNATForward UserNATForward::parseRule(std::string_view text) {
  auto fail = [&]() -> NetdError {
    return NetdError("port yönlendirme geçersiz: '" + std::string(text) +
                     "' (biçim: tcp|udp:[mac_ip:]mac_port:konuk_port, ör. tcp:2222:22)");
  };
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    pieces.push_back(trim(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start), isBlank));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 3 && pieces.size() != 4) throw fail();
  std::string proto = lower(pieces[0]);
  if (proto != "tcp" && proto != "udp") throw fail();
  uint32_t host = loopback;
  if (pieces.size() == 4) {
    auto parsed = UserNet::parseIP(pieces[1]);
    if (!parsed) throw fail();
    host = *parsed;
  }
  auto hostPort = port(pieces[pieces.size() - 2], true);
  auto guestPort = port(pieces[pieces.size() - 1], true);
  if (!hostPort || !guestPort) throw fail();
  return UserNATForward(proto == "tcp" ? Proto::tcp : Proto::udp, host, *hostPort, *guestPort);
}

UserNATForward::ParseResult UserNATForward::parse(std::string_view text) {
  ParseResult out;
  for (auto piece : splitDropEmpty(text, [](uint32_t c) { return c == ',' || c == ';' || isSpaceOrNewline(c); })) {
    UserNATForward rule;
    try {
      rule = parseRule(piece);
    } catch (const NetdError& e) {
      out.errors.push_back(e.description());
      continue;
    }
    bool duplicate = false;
    for (const auto& r : out.rules) {
      if (r.proto == rule.proto && r.hostPort == rule.hostPort && (r.hostIP == rule.hostIP || r.hostIP == 0 || rule.hostIP == 0))
        duplicate = true;
    }
    if (duplicate) {
      out.errors.push_back("port yönlendirme yineleniyor: " + toString(rule.proto) + " Mac portu " + std::to_string(rule.hostPort));
      continue;
    }
    out.rules.push_back(rule);
  }
  return out;
}

std::optional<std::string> UserNATForward::validationError(std::string_view text) {
  auto r = parse(text);
  if (r.errors.empty()) return std::nullopt;
  return r.errors.front();
}

UserNATLoopback UserNATLoopback::parse(std::string_view text) {
  std::string t = lowerPolicy(trim(text, isSpaceOrNewline));
  if (t.empty() || t == "off" || t == "0" || t == "no" || t == "kapalı") return off();
  if (t == "all" || t == "1" || t == "yes" || t == "tümü" || t == "hepsi") return all();
  std::set<uint16_t> ports;
  for (auto piece : splitDropEmpty(t, [](uint32_t c) { return c == ',' || c == ' ' || c == ';' || c == '\t'; })) {
    auto p = port(piece, false);
    if (!p)
      throw NetdError("Mac'in yerel servislerine erişim: '" + std::string(piece) +
                      "' geçerli bir port değil (off, all ya da ör. 5432,8080)");
    ports.insert(*p);
  }
  if (ports.empty()) return off();
  return only(std::move(ports));
}

std::optional<std::string> UserNATLoopback::validationError(std::string_view text) {
  try {
    parse(text);
  } catch (const NetdError& e) {
    return e.description();
  }
  return std::nullopt;
}

bool UserNATLoopback::allows(uint16_t port) const {
  switch (kind) {
    case Kind::off: return false;
    case Kind::all: return true;
    case Kind::ports: return ports.count(port) != 0;
  }
  return false;
}

std::string UserNATLoopback::description() const {
  if (kind == Kind::off) return "off";
  if (kind == Kind::all) return "all";
  std::string s;
  for (uint16_t p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
  return s;
}

}  // namespace vmnetd
