/*
 * Serialises a JSON value by recursive descent, with each level appending to the one string that
 * prettySortedJSON creates. Containers recurse, strings and object keys pass through the same
 * escaping, and numbers, booleans and null use the library's dump(). The text ends without a
 * newline.
 */
#include "game-launcher/JsonText.h"

#include <cstdio>

namespace gamelauncher {

namespace {
void appendString(std::string& out, const std::string& s) {
  out += '"';
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative and
  // pass the c < 0x20 test. As it is, such bytes are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes no indentation before its first character, since the caller has already placed it. At
// depth 1, members get 4 spaces and the closing bracket 2.
void write(std::string& out, const nlohmann::json& v, int depth) {
  const std::string pad(2 * (depth + 1), ' ');
  const std::string closePad(2 * depth, ' ');
  if (v.is_object()) {
    if (v.empty()) { out += "{\n\n" + closePad + "}"; return; }
    out += "{\n";
    bool first = true;
    // nlohmann's object is a std::map: iteration is already in byte order.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      appendString(out, it.key());
      out += " : ";
      write(out, it.value(), depth + 1);
    }
    out += "\n" + closePad + "}";
  } else if (v.is_array()) {
    if (v.empty()) { out += "[\n\n" + closePad + "]"; return; }
    out += "[\n";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      write(out, e, depth + 1);
    }
    out += "\n" + closePad + "]";
  } else if (v.is_string()) {
    appendString(out, v.get<std::string>());
  } else {
    out += v.dump();
  }
}
}  // namespace

std::string prettySortedJSON(const nlohmann::json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace gamelauncher
