/*
 * Encodes and decodes the helper protocol's messages, one JSON object per line. Both encoders
 * leave out absent fields and go through toLine; both parsers read optional fields through optText
 * and optInt, whose BadJSON is turned into a NetdError before it leaves. A request's length, MAC
 * and version are verified as well, while a reply's MAC is taken as plain text.
 */
#include "networking/NetdProtocol.h"

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vmnetd {

using nlohmann::json;

std::string toString(NetdMode mode) { return mode == NetdMode::host ? "host" : "shared"; }

std::optional<NetdMode> parseNetdMode(std::string_view text) {
  if (text == "shared") return NetdMode::shared;
  if (text == "host") return NetdMode::host;
  return std::nullopt;
}

// Copies valid UTF-8 and puts U+FFFD for a byte that starts no valid sequence, then moves on by
// one byte so that the next may start afresh. C3 A7 is copied as it is, while E2 82 at the end
// gives two replacements.
std::string utf8Lossy(std::span<const uint8_t> b) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    uint8_t c = b[i];
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    }
    bool good = len != 0 && i + len <= b.size();
    // The shift leaves the payload bits of the first byte: for a two-byte sequence 0x7F >> 2 is
    // 0x1F.
    uint32_t cp = len ? (c & (0x7F >> len)) : 0;
    for (size_t k = 1; good && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Refuses overlong forms, values above U+10FFFF and surrogates. C0 AF, for example, decodes to
    // 0x2F, below the two-byte minimum of 0x80.
    if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
    if (good) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

namespace {

std::vector<uint8_t> toLine(const std::string& compact) {
  // The daemon's peers expect the solidus escaped; in compact JSON "/" only occurs in strings.
  std::vector<uint8_t> out;
  out.reserve(compact.size() + 1);
  for (char c : compact) {
    if (c == '/') out.push_back('\\');
    out.push_back(static_cast<uint8_t>(c));
  }
  out.push_back('\n');
  return out;
}

std::string trimmed(const std::string& s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t a = 0, e = s.size();
  while (a < e && isSpace(s[a])) ++a;
  while (e > a && isSpace(s[e - 1])) --e;
  return s.substr(a, e - a);
}

// A decoding failure other than the ones with their own text.
struct BadJSON {};

// Absent and null both count as not given; a value of another type is an error.
std::optional<std::string> optText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadJSON{};
  return it->get<std::string>();
}

std::optional<int64_t> optInt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) throw BadJSON{};
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // A float is taken only when it is whole, so 1500.0 gives 1500 and 1500.5 fails. The 9.2e18
    // limit lies just below the int64 maximum, so the cast cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  throw BadJSON{};
}

}  // namespace

// dump throws on text that is not valid UTF-8, for example in mac; the result is then an empty
// object rather than an exception for the caller.
std::vector<uint8_t> NetdRequest::encodedLine() const {
  try {
    json obj = json::object();
    obj["mode"] = toString(mode);
    if (mac) obj["mac"] = *mac;
    if (v) obj["v"] = *v;
    return toLine(obj.dump());
  } catch (const json::exception&) {
    return toLine("{}");
  }
}

bool NetdRequest::isValidMAC(std::string_view text) {
  int pieces = 0;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    std::string_view piece = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (piece.size() != 2 || !std::isxdigit(static_cast<unsigned char>(piece[0])) ||
        !std::isxdigit(static_cast<unsigned char>(piece[1])))
      return false;
    ++pieces;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return pieces == 6;
}

// An empty or blank line is a valid request that keeps the default mode and gets the current
// version. The size is checked on the raw bytes, before any conversion.
NetdRequest NetdRequest::parse(std::span<const uint8_t> data) {
  if (data.size() > size_t(NetdProtocol::maxRequestBytes))
    throw NetdError("istek çok uzun (" + std::to_string(data.size()) + " bayt)");
  std::string text = trimmed(utf8Lossy(data));
  NetdRequest req;
  req.v = NetdProtocol::version;
  if (text.empty()) return req;
  // From here v reflects only what the JSON says, so an object without v leaves it unset.
  req.v.reset();
  try {
    json obj = json::parse(text);
    if (!obj.is_object()) throw BadJSON{};
    auto modeText = optText(obj, "mode");
    if (modeText) {
      auto mode = parseNetdMode(*modeText);
      if (!mode) throw NetdError("geçersiz mod: " + *modeText + " (shared|host)");
      req.mode = *mode;
    }
    req.mac = optText(obj, "mac");
    req.v = optInt(obj, "v");
  } catch (const NetdError&) {
    // Keeps the specific text about a bad mode from being replaced by the general one below.
    throw;
  } catch (...) {
    throw NetdError("istek JSON'u çözülemedi");
  }
  if (req.mac && !isValidMAC(*req.mac)) throw NetdError("geçersiz MAC: " + *req.mac);
  if (req.v && *req.v > NetdProtocol::version)
    throw NetdError("desteklenmeyen protokol sürümü: " + std::to_string(*req.v));
  return req;
}

std::vector<uint8_t> NetdReply::encodedLine() const {
  try {
    json obj = json::object();  // keys come out sorted in byte order
    obj["ok"] = ok;
    if (error) obj["error"] = *error;
    if (mode) obj["mode"] = toString(*mode);
    if (start) obj["start"] = *start;
    if (subnet) obj["subnet"] = *subnet;
    if (mtu) obj["mtu"] = *mtu;
    if (mac) obj["mac"] = *mac;
    if (ntp) obj["ntp"] = *ntp;
    return toLine(obj.dump());
  } catch (const json::exception&) {
    return toLine("{\"ok\":false}");
  }
}

NetdReply NetdReply::parse(std::span<const uint8_t> data) {
  try {
    json obj = json::parse(data.begin(), data.end());
    if (!obj.is_object()) throw BadJSON{};
    auto okIt = obj.find("ok");
    if (okIt == obj.end() || !okIt->is_boolean()) throw BadJSON{};
    NetdReply r;
    r.ok = okIt->get<bool>();
    r.error = optText(obj, "error");
    r.start = optText(obj, "start");
    r.subnet = optText(obj, "subnet");
    r.mac = optText(obj, "mac");
    r.ntp = optText(obj, "ntp");
    r.mtu = optInt(obj, "mtu");
    // An unknown mode fails the whole reply, whereas an absent one is accepted.
    if (auto m = optText(obj, "mode")) {
      r.mode = parseNetdMode(*m);
      if (!r.mode) throw BadJSON{};
    }
    return r;
  } catch (...) {
    // Quotes at most 200 bytes of the reply; a character cut at that point shows as replacement
    // characters.
    throw NetdError("yardımcı yanıtı çözülemedi: " + utf8Lossy(data.first(std::min<size_t>(data.size(), 200))));
  }
}

NetdReply NetdReply::failure(std::string text) {
  NetdReply r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

// Missing fields print as a question mark, except ntp, which is left out.
std::string NetdReply::summary() const {
  if (!ok) return "kelto-netd hata: " + error.value_or("bilinmiyor");
  auto q = [](const std::optional<std::string>& s) { return s.value_or("?"); };
  std::string s = "kelto-netd " + (mode ? toString(*mode) : std::string("?")) + ": başlangıç " + q(start) +
                  " maske " + q(subnet) + " mtu " + (mtu ? std::to_string(*mtu) : std::string("?")) +
                  " vmnet-mac " + q(mac);
  if (ntp) s += " ntp " + *ntp;
  return s;
}

}  // namespace vmnetd
