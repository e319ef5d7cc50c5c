#include "platform/workspace/PropertyListXML.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/PropertyList.h"

namespace workspace {
namespace {

void escape(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void write(std::string& out, const nlohmann::json& v, int depth) {
  std::string indent(size_t(depth), '\t');
  out += indent;
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      if (v.empty()) {
        out += "<dict/>\n";
        return;
      }
      out += "<dict>\n";
      for (const auto& [key, item] : v.items()) {
        out += indent + "\t<key>";
        escape(out, key);
        out += "</key>\n";
        write(out, item, depth + 1);
      }
      out += indent + "</dict>\n";
      return;
    case nlohmann::json::value_t::array:
      if (v.empty()) {
        out += "<array/>\n";
        return;
      }
      out += "<array>\n";
      for (const auto& item : v) write(out, item, depth + 1);
      out += indent + "</array>\n";
      return;
    case nlohmann::json::value_t::string:
      out += "<string>";
      escape(out, v.get_ref<const std::string&>());
      out += "</string>\n";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "<true/>\n" : "<false/>\n";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      out += "<integer>" + v.dump() + "</integer>\n";
      return;
    case nlohmann::json::value_t::number_float: {
      // JSON has no text for these (dump() writes "null"); the reader takes these back.
      const double d = v.get<double>();
      out += "<real>";
      out += std::isnan(d) ? "nan" : std::isinf(d) ? (d < 0 ? "-infinity" : "infinity") : v.dump();
      out += "</real>\n";
      return;
    }
    default:
      throw std::invalid_argument("property lists hold no null value");
  }
}

nlohmann::json toJSON(const base::PropertyList& p) {
  using K = base::PropertyList::Kind;
  switch (p.kind) {
    case K::string: return p.text;
    case K::boolean: return p.boolean;
    case K::dictionary: {
      auto o = nlohmann::json::object();
      // The first of a repeated key wins, as base::PropertyList::value reads it.
      for (size_t i = 0; i < p.keys.size() && i < p.values.size(); ++i)
        if (!o.contains(p.keys[i])) o[p.keys[i]] = toJSON(p.values[i]);
      return o;
    }
    case K::array: {
      auto a = nlohmann::json::array();
      for (const auto& item : p.values) a.push_back(toJSON(item));
      return a;
    }
    case K::other: break;
  }
  // Integers and reals keep their value; dates and data their text.
  const char* b = p.text.data();
  const char* e = b + p.text.size();
  int64_t i;
  if (auto [end, ec] = std::from_chars(b, e, i); ec == std::errc() && end == e) return i;
  double d;
  if (auto [end, ec] = std::from_chars(b, e, d); ec == std::errc() && end == e) return d;
  return p.text;
}

}  // namespace

std::string propertyListXML(const nlohmann::json& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write(out, value, 0);
  out += "</plist>\n";
  return out;
}

std::optional<nlohmann::json> propertyListValue(std::string_view xml) {
  auto parsed = base::PropertyList::parseXML(xml);
  if (!parsed) return std::nullopt;
  return toJSON(*parsed);
}

}  // namespace workspace
