/*
 * Feeds ParsePropertyList and ReadPropertyListFile small lists written inline or into a temporary
 * folder. One test reads a list with each kind of value; the others expect an empty result for
 * malformed input, for lists with a DTD subset of their own, and for files that are too large or
 * cannot be read.
 */
#include "platform/property_list.h"

#include <gtest/gtest.h>

#include "testbed/support/test_support.h"

namespace platform {
namespace {

// Carries an external DOCTYPE but no bracketed subset, the form that must still be accepted. Its
// address is on the loopback interface.
constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" "
    "\"http://127.0.0.1:9/PropertyList-1.0.dtd\">\n";

TEST(PropertyListTest, EveryKindOfValueIsRead) {
  auto list = ParsePropertyList(std::string(kHeader) +
                                "<plist version=\"1.0\"><dict>\n"
                                "  <key>CFBundleVersion</key><string>1.2.3 &amp; more</string>\n"
                                "  <key>Count</key><integer> -42 </integer>\n"
                                "  <key>Ratio</key><real>2.5</real>\n"
                                "  <key>On</key><true/><key>Off</key><false/>\n"
                                "  <key>When</key><date>2024-01-02T03:04:05Z</date>\n"
                                "  <key>Blob</key><data>AAEC</data>\n"
                                "  <key>List</key><array><string>a</string><dict/></array>\n"
                                "</dict></plist>");
  // Has to stop the test on failure, because the lines below dereference `list` and the results of
  // Find without checking them.
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->StringFor("CFBundleVersion").value_or(""), "1.2.3 & more");
  // The document has spaces around the number, so this also covers the trimming.
  EXPECT_EQ(list->Find("Count")->integer, -42);
  EXPECT_DOUBLE_EQ(list->Find("Ratio")->real, 2.5);
  EXPECT_TRUE(list->Find("On")->boolean);
  EXPECT_FALSE(list->Find("Off")->boolean);
  EXPECT_EQ(list->Find("When")->text, "2024-01-02T03:04:05Z");
  EXPECT_EQ(list->Find("Blob")->kind, PropertyListValue::Kind::kData);
  ASSERT_EQ(list->Find("List")->array.size(), 2u);
  EXPECT_EQ(list->Find("List")->array[1].kind, PropertyListValue::Kind::kDictionary);
  EXPECT_FALSE(list->StringFor("Count").has_value());  // not a string
  EXPECT_FALSE(list->StringFor("Missing").has_value());
}

TEST(PropertyListTest, MalformedListsAreRefused) {
  // In order: no bytes, no XML, a key without a value, a string in a key's place, trailing text
  // after a number, an unknown element, two values in one plist, and unclosed tags.
  for (const char* bad : {"", "not xml", "<plist><dict><key>a</key></dict></plist>",
                          "<plist><dict><string>a</string><string>b</string></dict></plist>",
                          "<plist><integer>12x</integer></plist>", "<plist><blob/></plist>",
                          "<plist><dict/><dict/></plist>", "<plist><dict>"}) {
    EXPECT_FALSE(ParsePropertyList(bad).has_value()) << bad;
  }
}

// Lists declaring a DTD subset of their own are refused (external entities,
// one entity repeated into megabytes); the external DOCTYPE every list carries
// is read as before (EveryKindOfValueIsRead).
TEST(PropertyListTest, ListsDeclaringTheirOwnDtdAreRefused) {
  testsupport::TempDir dir;
  // The file really exists, so a parser that did load the external entity would find something to
  // read.
  testsupport::WriteFile(dir / "secret", "SECRET");
  std::string repeated =
      "<!DOCTYPE plist [<!ENTITY big '" + std::string(100000, 'x') + "'>]><plist><string>";
  // 300 references to a 100,000 byte entity would expand to 30 MB, from a document of only about
  // 100 KB.
  for (int i = 0; i < 300; ++i)
    repeated += "&big;";
  repeated += "</string></plist>";
  for (const std::string& bad :
       {"<!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" + dir / "secret" +
            "\">]><plist><dict><key>k</key><string>&x;</string></dict></plist>",
        repeated}) {
    EXPECT_FALSE(ParsePropertyList(bad).has_value()) << bad.substr(0, 60);
  }
}

TEST(PropertyListTest, FilesAboveTheSizeCapAreNotRead) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "Info.plist",
                         "<plist><dict><key>a</key><string>b</string></dict></plist>");
  EXPECT_TRUE(ReadPropertyListFile(dir / "Info.plist").has_value());
  // The list is 58 bytes long, so it passes under the default cap and fails under a cap of 10.
  EXPECT_FALSE(ReadPropertyListFile(dir / "Info.plist", 10).has_value());
  EXPECT_FALSE(ReadPropertyListFile(dir / "missing").has_value());
  EXPECT_FALSE(ReadPropertyListFile(dir.path()).has_value());
}

}  // namespace
}  // namespace platform
