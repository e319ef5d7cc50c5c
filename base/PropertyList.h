#pragma once
// A small reader of XML property lists (application bundles' Info.plist, the "config.plist" of
// other products' VM packages). It keeps strings, Booleans, dictionaries and arrays; every other
// value is kept as `other` holding its text. Binary property lists are not read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct PropertyList {
  enum class Kind { string, boolean, dictionary, array, other };

  Kind kind = Kind::other;
  std::string text;                 // string (entities decoded) and other values
  bool boolean = false;
  std::vector<std::string> keys;    // dictionary keys, parallel to `values`
  std::vector<PropertyList> values; // dictionary values or array items

  // Nothing when the text is not a well-formed XML property list.
  static std::optional<PropertyList> parseXML(std::string_view xml);

  // The value under `key` of a dictionary (the first, should a key repeat); nothing otherwise.
  const PropertyList* value(std::string_view key) const;

  bool operator==(const PropertyList&) const = default;
};

}  // namespace base
