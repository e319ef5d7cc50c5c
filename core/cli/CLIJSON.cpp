#include "core/cli/CLIJSON.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kelto {

const CLIJSON* CLIJSON::operator[](std::string_view key) const {
  if (kind_ != Kind::object) return nullptr;
  for (const auto& [k, v] : object_)
    if (k == key) return &v;
  return nullptr;
}

std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

void renderDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == std::round(d) && std::fabs(d) < 1e15) {
    out += std::to_string(static_cast<int64_t>(d));
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void indent(std::string& out, bool pretty, int depth) {
  if (pretty) out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

void CLIJSON::renderInto(std::string& out, bool pretty, int depth) const {
  switch (kind_) {
    case Kind::string: out += jsonQuoted(text_); return;
    case Kind::int_: out += std::to_string(int_); return;
    case Kind::double_: renderDouble(out, double_); return;
    case Kind::bool_: out += bool_ ? "true" : "false"; return;
    case Kind::null: out += "null"; return;
    case Kind::array:
    case Kind::object: break;
  }
  bool isArray = kind_ == Kind::array;
  size_t count = isArray ? array_.size() : object_.size();
  out += isArray ? '[' : '{';
  if (count == 0) {
    out += isArray ? ']' : '}';
    return;
  }
  if (pretty) out += '\n';
  for (size_t i = 0; i < count; ++i) {
    indent(out, pretty, depth + 1);
    if (isArray) {
      array_[i].renderInto(out, pretty, depth + 1);
    } else {
      out += jsonQuoted(object_[i].first);
      out += pretty ? ": " : ":";
      object_[i].second.renderInto(out, pretty, depth + 1);
    }
    if (i + 1 < count) out += ',';
    if (pretty) out += '\n';
  }
  indent(out, pretty, depth);
  out += isArray ? ']' : '}';
}

std::string CLIJSON::render(bool pretty) const {
  std::string out;
  renderInto(out, pretty, 0);
  return out;
}

bool CLIJSON::operator==(const CLIJSON& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::string: return text_ == o.text_;
    case Kind::int_: return int_ == o.int_;
    case Kind::double_: return double_ == o.double_;
    case Kind::bool_: return bool_ == o.bool_;
    case Kind::array: return array_ == o.array_;
    case Kind::object: return object_ == o.object_;
    case Kind::null: return true;
  }
  return false;
}

}  // namespace kelto
