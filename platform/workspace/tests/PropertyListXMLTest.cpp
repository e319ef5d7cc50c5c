/*
 * Checks the property list writer and reader against each other and against fixed text. Most
 * values go from JSON to XML and back, where the result must equal the start; the exact document
 * is pinned once, so a matching mistake in both directions cannot hide. The writer refuses a value
 * by throwing, the reader by returning nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/workspace/PropertyListXML.h"

using namespace workspace;
using nlohmann::json;

TEST(PropertyListXML, ValuesSurviveWritingAndReading) {
  const json cases[] = {
      json::object(),
      json::array(),
      json{{"CFBundleIdentifier", "com.kelto.exe"}, {"LSUIElement", true}, {"NSHigh", false}},
      json{{"n", 42}, {"neg", -7}, {"r", 2.5}},
      json{{"nested", {{"list", {"a", json::object(), json::array(), {{"k", "v"}}}}}}},
      json{{"escaped", "a < b && c > d"}, {"türkçe", "kelto Windows Programları"}},
      json::array({"one", "two"}),
  };
  for (const auto& value : cases) {
    std::string xml = propertyListXML(value);
    auto back = propertyListValue(xml);
    ASSERT_TRUE(back) << xml;
    // JSON numbers compare by value across integer and real, so 42 read back as 42.0 would still
    // pass here.
    EXPECT_EQ(*back, value) << xml;
  }
}

TEST(PropertyListXML, RealsWithoutAJSONTextSurviveWritingAndReading) {
  // Read from a bundle's own Info.plist, then written back: none may turn into text.
  for (const char* text : {"nan", "infinity", "-infinity", "inf"}) {
    auto value = propertyListValue(std::string("<real>") + text + "</real>");
    // The type is checked as well as the value, because JSON text has no form for these numbers
    // and they could come back as strings.
    ASSERT_TRUE(value && value->is_number_float()) << text;
    std::string xml = propertyListXML(*value);
    auto back = propertyListValue(xml);
    ASSERT_TRUE(back && back->is_number_float()) << xml;
    const double was = value->get<double>(), is = back->get<double>();
    // NaN is unequal to itself, so it needs its own test; the infinities compare directly, sign
    // included.
    EXPECT_TRUE(std::isnan(was) ? std::isnan(is) : is == was) << xml;
  }
}

TEST(PropertyListXML, WritesTheStandardDocument) {
  // The JSON object keeps its keys sorted, so "a" is written before "b" although it is given
  // second.
  EXPECT_EQ(propertyListXML(json{{"b", true}, {"a", "x&y"}}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>a</key>\n"
            "\t<string>x&amp;y</string>\n"
            "\t<key>b</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PropertyListXML, NullAndMalformedInputAreRefused) {
  // A property list has no null, so the writer throws even when it sits inside a dictionary.
  EXPECT_THROW(propertyListXML(json{{"a", nullptr}}), std::invalid_argument);
  EXPECT_FALSE(propertyListValue("<plist><dict><key>a</key></dict></plist>"));
  EXPECT_FALSE(propertyListValue("not a property list"));
  // Dates and data keep their text; a value that only looks numeric inside a string stays text.
  auto v = propertyListValue("<dict><key>d</key><date>2026-01-02T03:04:05Z</date>"
                             "<key>s</key><string>12</string></dict>");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (json{{"d", "2026-01-02T03:04:05Z"}, {"s", "12"}}));
}
