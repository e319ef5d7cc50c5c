/*
 * Feeds XML property lists to PropertyList::parseXML and checks both the value tree it returns and
 * the documents it must turn away. One test walks a nested document through value() and values;
 * the other runs a table of bad inputs, then two good ones, so that a parser refusing everything
 * would fail too. A refusal is a false result, so the tree is asserted before it is read.
 */
#include <gtest/gtest.h>

#include "base/PropertyList.h"

namespace kelto {
using base::PropertyList;
namespace {
using K = PropertyList::Kind;

// An XML declaration is valid only at the very start of a document, so nothing may be put in front
// of this text when a test builds on it.
const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

TEST(UEFIPropertyList, ReadsNestedValues) {
  std::string xml = std::string(kHeader) + R"(<plist version="1.0">
<dict>
	<key>Backend</key>
	<string>Apple &amp; &lt;co&gt; &#x15F;&#351; <![CDATA[<raw>]]></string>
	<!-- a comment -->
	<key>System</key>
	<dict><key>Architecture</key><string>x86_64</string><key>Count</key><integer>4</integer></dict>
	<key>QEMU</key>
	<dict>
		<key>UEFIBoot</key>
		<false/>
		<key>Other</key>
		<true></true>
		<key>Empty</key>
		<dict/>
		<key>Blob</key>
		<data>
		AAE=
		</data>
	</dict>
	<key>Drive</key>
	<array><string>a</string><array/><real>1.5</real></array>
	<key>Blank</key>
	<string/>
</dict>
</plist>
)";
  auto pl = PropertyList::parseXML(xml);
  ASSERT_TRUE(pl);
  ASSERT_EQ(pl->kind, K::dictionary);
  ASSERT_NE(pl->value("Backend"), nullptr);
  EXPECT_EQ(pl->value("Backend")->kind, K::string);
  // Both references name one character: hexadecimal 15F is decimal 351, stored in UTF-8 as C5 9F.
  // The CDATA part keeps its angle brackets as plain text.
  EXPECT_EQ(pl->value("Backend")->text, "Apple & <co> \xC5\x9F\xC5\x9F <raw>");
  const auto* system = pl->value("System");
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->value("Architecture")->text, "x86_64");
  // Integers and data blobs come back as Kind::other; the integer keeps its digits as text, so 4
  // is compared as a string.
  EXPECT_EQ(system->value("Count")->kind, K::other);
  EXPECT_EQ(system->value("Count")->text, "4");
  const auto* qemu = pl->value("QEMU");
  ASSERT_NE(qemu, nullptr);
  EXPECT_EQ(qemu->value("UEFIBoot")->kind, K::boolean);
  EXPECT_FALSE(qemu->value("UEFIBoot")->boolean);
  EXPECT_TRUE(qemu->value("Other")->boolean);
  EXPECT_EQ(qemu->value("Empty")->kind, K::dictionary);
  EXPECT_EQ(qemu->value("Blob")->kind, K::other);
  const auto* drive = pl->value("Drive");
  ASSERT_EQ(drive->kind, K::array);
  ASSERT_EQ(drive->values.size(), 3u);
  EXPECT_EQ(drive->values[0].text, "a");
  EXPECT_EQ(drive->values[1].kind, K::array);
  // An empty string element is present with empty text, while an absent key gives a null pointer;
  // callers can tell the two apart.
  EXPECT_EQ(pl->value("Blank")->text, "");
  EXPECT_EQ(pl->value("Missing"), nullptr);
  EXPECT_EQ(drive->value("a"), nullptr);  // not a dictionary
}

TEST(UEFIPropertyList, RefusesMalformedDocuments) {
  // 200 nested arrays must be refused and the 50 further down accepted, so the nesting limit has
  // to stay between those two.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<array>";
  for (int i = 0; i < 200; ++i) deep += "</array>";
  const std::string cases[] = {
      "",
      "not xml",
      "<plist><dict><key>a</key></dict></plist>",          // key without value
      "<plist><dict><string>a</string></dict></plist>",    // value without key
      "<plist><dict><key>a</key><string>b</dict></plist>", // unclosed string
      "<plist><string>a &bogus; b</string></plist>",
      "<plist><string>&#xD800;</string></plist>",
      "<plist><string>&#x110000;</string></plist>",
      "<plist><unknown/></plist>",
      "<plist><dict></plist>",
      "<plist><string>a</string><string>b</string></plist>",
      "<plist><string>a</string></plist> trailing",
      "<plist><string>a</string>",
      "<plist><dict><key>a</key><string>b</string>",
      "<plist version=\"1.0><string>a</string></plist>",
      "<plist>" + deep + "</plist>",
      "<!-- unterminated",
  };
  for (const auto& xml : cases) {
    // Cut to 60 characters because the deeply nested case is about 3000 long.
    SCOPED_TRACE(xml.substr(0, 60));
    EXPECT_FALSE(PropertyList::parseXML(xml));
  }
  // A root without the plist element, and a moderately deep one, are read.
  EXPECT_TRUE(PropertyList::parseXML("<dict><key>a</key><true/></dict>"));
  std::string ok;
  for (int i = 0; i < 50; ++i) ok += "<array>";
  for (int i = 0; i < 50; ++i) ok += "</array>";
  EXPECT_TRUE(PropertyList::parseXML("<plist>" + ok + "</plist>"));
}

}  // namespace
}  // namespace kelto
