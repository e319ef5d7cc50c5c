#pragma once
// Property lists as JSON values: an application's Info.plist is read into a JSON object and
// written back from one as an XML property list.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace workspace {

// The XML property list of `value`, keys of each dictionary in sorted order. Strings, Booleans,
// integers, floating-point numbers, arrays and objects; throws std::invalid_argument for null.
std::string propertyListXML(const nlohmann::json& value);

// The value of an XML property list; integers and reals become numbers, dates and data their
// text. Nothing when the text is not a well-formed property list.
std::optional<nlohmann::json> propertyListValue(std::string_view xml);

}  // namespace workspace
