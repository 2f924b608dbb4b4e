/*
 * Drives XMLParser through its public calls: loading text and files, querying with XPath, reading
 * nodes as maps or text, building and moving nodes, and saving. Tests that check log lines create
 * a LogCapture before making the calls in question, then compare what it recorded. Node handles
 * are plain pointers into a document or a parser's unattached elements, so the ownership tests
 * destroy parsers in a chosen order and then go on using the survivors.
 */
#include "nelvoutils/xml_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "nelvoutils/log_levels.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace NelvoUtils {
namespace {

using testsupport::LogCapture;

// Shared input for the query, list and map tests. The two products give list queries an order to
// keep, `note` holds a comment and no text, `text` needs its entities decoded, and `dup` repeats
// `k` to show which value a map keeps. Changing an entry changes the counts and strings expected
// further down.
constexpr const char* kCatalogue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<channels>\n"
    "  <channel name=\"main\">\n"
    "    <products>\n"
    "      <product version=\"1.0\"><name>TVDC</name><lang name=\"fr_FR\"/></product>\n"
    "      <product version=\"2.5\"><name>Other</name><lang name=\"mul\"/></product>\n"
    "    </products>\n"
    "  </channel>\n"
    "  <!-- a comment -->\n"
    "  <note><!-- only a comment --></note>\n"
    "  <text>a &lt; b &amp; c</text>\n"
    "  <dup><k>first</k><k>second</k><m>été</m></dup>\n"
    "</channels>\n";

// Uses EXPECT rather than ASSERT because gtest's fatal assertions work only in functions returning
// void. A failed load is therefore recorded, but the calling test carries on with an empty parser.
XMLParser& Loaded(XMLParser& parser) {
  EXPECT_TRUE(parser.initWithXMLString(kCatalogue));
  return parser;
}

TEST(XMLParserTest, QueriesInTheFormsTheSystemUses) {
  XMLParser parser;
  Loaded(parser);
  std::string value;
  // Two products match this path; the scalar query hands back the first in document order, so
  // "TVDC" and not "Other".
  EXPECT_TRUE(parser.stringValueForXQuery("/channels/channel/products/product/name", value));
  EXPECT_EQ(value, "TVDC");
  EXPECT_TRUE(parser.stringValueForXQuery("//product[name='Other']/@version", value));
  EXPECT_EQ(value, "2.5");
  // The stored `a &lt; b &amp; c` comes back decoded, as the characters a caller would compare
  // with.
  EXPECT_TRUE(parser.stringValueForXQuery("//text", value));
  EXPECT_EQ(value, "a < b & c");
  EXPECT_TRUE(parser.nodeExistsXQuery("//lang[@name='fr_FR' or @name='mul']"));
  EXPECT_FALSE(parser.nodeExistsXQuery("//lang[@name='de_DE']"));

  // The list query appends to the vector and leaves earlier items alone, while the count covers
  // only this query's matches: three strings in the vector, count 2.
  std::vector<std::string> versions = {"kept"};
  int32_t count = -1;
  EXPECT_TRUE(parser.stringValueListForXQuery("/channels/channel/products/product/@version",
                                              versions, &count));
  EXPECT_EQ(versions, (std::vector<std::string>{"kept", "1.0", "2.5"}));
  EXPECT_EQ(count, 2);
  // Scalar results are one item.
  EXPECT_TRUE(parser.stringValueForXQuery("count(//product)", value));
  EXPECT_EQ(value, "2");
}

TEST(XMLParserTest, ValuesWithBothQuotesAreQueriedThroughXPathLiteral) {
  // XPath 1.0 literals have no escape for a quote, so the quoting depends on the content: single
  // quotes by default, double quotes when the value holds an apostrophe.
  EXPECT_EQ(XPathLiteral("plain"), "'plain'");
  EXPECT_EQ(XPathLiteral("it's"), "\"it's\"");
  EXPECT_EQ(XPathLiteral("say \"hi\""), "'say \"hi\"'");
  // With both kinds of quote inside, no single literal works. The value is split at the apostrophe
  // into `it`, `'` and `s "x"`, each piece quoted in the way it allows, and concat joins them
  // again.
  EXPECT_EQ(XPathLiteral("it's \"x\""), "concat('it', \"'\", 's \"x\"')");
  // The empty piece before a leading apostrophe is dropped, which still leaves the two arguments
  // that concat needs as a minimum.
  EXPECT_EQ(XPathLiteral("'\""), "concat(\"'\", '\"')");

  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(
      "<users><user name=\"O'Neil &quot;Jr&quot;\">found</user><user name=\"x\">other</user>"
      "<user name=\"'\">apostrophe</user></users>"));
  // Each name is looked up as it reads after parsing: `&quot;` in the document has become a plain
  // quote, so the first user matches O'Neil "Jr" with both quote kinds present.
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"O'Neil \"Jr\"", "found"}, {"'", "apostrophe"}, {"x", "other"}}) {
    std::string value;
    EXPECT_TRUE(parser.stringValueForXQuery("//user[@name=" + XPathLiteral(name) + "]", value))
        << name;
    EXPECT_EQ(value, expected);
  }
  // An outside value cannot widen the predicate.
  EXPECT_FALSE(parser.nodeExistsXQuery("//user[@name=" + XPathLiteral("x' or '1'='1") + "]"));
}

TEST(XMLParserTest, LoadingTwiceKeepsTheFirstDocumentAndAFailedLoadCanBeRetried) {
  LogCapture log;
  XMLParser parser;
  // The closing tag does not match the open `b`, so parsing fails. One log line is written and the
  // parser stays uninitialized, which is what makes the later retry possible.
  EXPECT_FALSE(parser.initWithXMLString("<a><b></a>"));
  EXPECT_FALSE(parser.isInitialized());
  ASSERT_EQ(log.lines().size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the message is the XML library's own
  // description, which may differ between its releases.
  EXPECT_EQ(log.lines()[0].message.rfind("Error in initWithXMLString, error description - ", 0),
            0u);
  EXPECT_EQ(log.lines()[0].subComponent, "XMLParser");

  // The same object that failed above accepts a good document; only a successful load closes it to
  // further loading.
  EXPECT_TRUE(parser.initWithXMLString("<first/>"));
  log.clear();
  // Both loaders refuse once a document is held. The path need not exist, since the refusal
  // concerns the parser's state and no read error is logged.
  EXPECT_FALSE(parser.initWithXMLString("<second/>"));
  EXPECT_FALSE(parser.initWithXMLPath("/nonexistent"));
  ASSERT_EQ(log.lines().size(), 2u);
  // The two loaders' texts differ by one letter and are compared in full, spelling included, so
  // editing either message breaks this test.
  EXPECT_EQ(log.lines()[0].level, nelvo::kLogWarn);
  EXPECT_EQ(log.lines()[0].message,
            "Error Description : XML is already initialized, tring to initilize again.");
  EXPECT_EQ(log.lines()[1].message,
            "Error Description : XML is already initialized, trying to initilize again.");
  // The refused loads left the first document in place and still answering queries.
  EXPECT_TRUE(parser.nodeExistsXQuery("/first"));

  XMLParser invalid;
  // The byte 0xff cannot occur in UTF-8. This failure is logged with "Exception in", unlike the
  // "Error in" of malformed markup.
  EXPECT_FALSE(invalid.initWithXMLString(std::string("<a>\xff</a>")));
  EXPECT_TRUE(log.contains(
      "Exception in initWithXMLString, error description - the text is not valid UTF-8"));
}

TEST(XMLParserTest, FilesAreReadInTheirDeclaredEncoding) {
  testsupport::TempDir dir;
  LogCapture log;
  // In ISO-8859-1 the single byte 0xe9 is é. Queries answer in UTF-8, so the value expected below
  // has the two bytes 0xc3 0xa9 in its place.
  testsupport::WriteFile(dir / "latin.xml",
                         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9</a>");
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(dir / "latin.xml"));
  std::string value;
  EXPECT_TRUE(parser.stringValueForXQuery("/a", value));
  EXPECT_EQ(value, "caf\xc3\xa9");

  // Saved as UTF-8, declaring it, and the document can be saved again.
  ASSERT_TRUE(parser.saveXMLToFile(dir / "out.xml", true));
  std::string saved = testsupport::ReadFile(dir / "out.xml");
  EXPECT_NE(saved.find("encoding=\"UTF-8\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("caf\xc3\xa9"), std::string::npos) << saved;
  // A second save must give the same bytes as the first, which shows that saving does not alter
  // the document held in memory.
  EXPECT_TRUE(parser.saveXMLToFile(dir / "out2.xml", true));
  EXPECT_EQ(testsupport::ReadFile(dir / "out2.xml"), saved);

  // One parser serves both failures: the unreadable path leaves it uninitialized, so it goes on to
  // read the unclosed `<a>` and reports a different message for it.
  XMLParser missing;
  EXPECT_FALSE(missing.initWithXMLPath(dir / "none.xml"));
  EXPECT_TRUE(log.contains("ERROR invalid xml file path. Could not read data from path " +
                           dir / "none.xml"));
  testsupport::WriteFile(dir / "broken.xml", "<a>");
  EXPECT_FALSE(missing.initWithXMLPath(dir / "broken.xml"));
  EXPECT_TRUE(log.contains("Error in initWithXMLPath " + dir / "broken.xml"));
}

TEST(XMLParserTest, EmptyParserAnswersWithFailureValuesAndSaysWhy) {
  LogCapture log;
  XMLParser parser;
  // The starting values show which outputs a failed call touches: the string keeps its text,
  // whereas the node list count goes from 5 to 0.
  std::string value = "untouched";
  std::vector<std::string> list;
  int32_t count = 5;
  EXPECT_FALSE(parser.nodeExistsXQuery("/a"));
  EXPECT_FALSE(parser.stringValueForXQuery("/a", value));
  EXPECT_FALSE(parser.stringValueListForXQuery("/a", list));
  EXPECT_EQ(parser.getNodeForXQuery("/a"), nullptr);
  EXPECT_EQ(parser.getNodeListForXQuery("/a", &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(parser.getMapFromNode(nullptr).empty());
  EXPECT_EQ(value, "untouched");
  XMLNodeHandle root = nullptr;
  EXPECT_FALSE(parser.getRootNode(root));
  EXPECT_FALSE(parser.getXMLString(value));
  EXPECT_FALSE(parser.saveXMLToFile("/nonexistent/x.xml", true));
  // The whole log is compared, so order and number of lines matter. Calls taking a query, and
  // getMapFromNode, log two lines each, getRootNode and getXMLString one, and the failed save adds
  // none.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "XML Not initialized",
                                "Error in nodeExistsXQuery for query - /a",
                                "XML Not initialized",
                                "Error in stringValueForXQuery for query - /a",
                                "XML Not initialized",
                                "Error in stringValueListForXQuery - /a",
                                "XML Not initialized",
                                "Error in getNodeForXQuery for query - /a",
                                "XML Not initialized",
                                "Error in getNodeListForXQuery for query - /a",
                                "XML Not initialized",
                                "Error in getMapFromNode",
                                "Error in getRootNode",
                                "Error in getXMLString",
                            }));
}

TEST(XMLParserTest, NodeListsAndTheirBounds) {
  LogCapture log;
  XMLParser parser;
  Loaded(parser);
  int32_t count = -1;
  // A query that matches nothing is not an error: the list is null and the count 0, with nothing
  // logged.
  TLNodeList none = parser.getNodeListForXQuery("//missing", &count);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(count, 0);
  std::vector<std::string> values = {"kept"};
  // The string list form returns true even with no match, so a caller has to look at the count, or
  // the vector's growth, to learn whether anything was found.
  EXPECT_TRUE(parser.stringValueListForXQuery("//missing", values, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(values, std::vector<std::string>{"kept"});
  EXPECT_TRUE(log.lines().empty());

  TLNodeList products = parser.getNodeListForXQuery("//product", &count);
  ASSERT_NE(products, nullptr);
  EXPECT_EQ(count, 2);
  // Indexes start at 0. With two products, 1 is the last valid index; 2, -1 and a null list each
  // give a null node.
  XMLNodeHandle second = parser.getNodeAtIndexFromNodeList(products, 1);
  EXPECT_EQ(parser.getAttributeMapFromNode(second), (XMLParser::StringMap{{"version", "2.5"}}));
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(products, 2), nullptr);
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(products, -1), nullptr);
  EXPECT_EQ(parser.getNodeAtIndexFromNodeList(nullptr, 0), nullptr);
  EXPECT_TRUE(log.contains("Error in getNodeAtIndexFromNodeList, invalid index - 2 "));
  EXPECT_TRUE(log.contains("Error in getNodeAtIndexFromNodeList, TLNodeList is NULL"));

  log.clear();
  // The unclosed bracket makes the XPath invalid. The result is null, as for no match, and the log
  // line is what tells the two apart.
  EXPECT_EQ(parser.getNodeListForXQuery("//product[", &count), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message.rfind(
                "Node Not found in getNodeListForXQuery for query - //product[ - err( ", 0),
            0u);
}

TEST(XMLParserTest, MapsAndNodeTexts) {
  LogCapture log;
  XMLParser parser;
  Loaded(parser);
  // getMapFromNode maps the names of a node's children to their texts. `dup` has `k` twice and the
  // first value wins, so "second" is absent from the result.
  XMLNodeHandle dup = parser.getNodeForXQuery("//dup");
  EXPECT_EQ(parser.getMapFromNode(dup), (XMLParser::StringMap{{"k", "first"}, {"m", "été"}}));
  // getMapOfNode describes the node itself, giving one pair of its own name and text. A text node
  // has no element name to use as a key, so its map is empty.
  EXPECT_EQ(parser.getMapOfNode(parser.getNodeForXQuery("//k")),
            (XMLParser::StringMap{{"k", "first"}}));
  EXPECT_TRUE(parser.getMapOfNode(parser.getNodeForXQuery("//k/text()")).empty());

  std::string xml;
  // The plain form serialises what is inside the node, with entities still escaped; the OfNode
  // form below includes the node's own tags.
  EXPECT_TRUE(parser.getNodeXMLString(parser.getNodeForXQuery("//text"), xml));
  EXPECT_EQ(xml, "a &lt; b &amp; c");
  EXPECT_TRUE(parser.getNodeXMLStringOfNode(dup, xml));
  EXPECT_EQ(xml, "<dup><k>first</k><k>second</k><m>été</m></dup>");
  // An attribute node is written as name="value", without the space that separates it from others
  // inside a tag.
  EXPECT_TRUE(parser.getNodeXMLStringOfNode(parser.getNodeForXQuery("//product/@version"), xml));
  EXPECT_EQ(xml, "version=\"1.0\"");

  log.clear();
  // The two failures differ. `note` has a comment but no other content and fails silently, leaving
  // the output alone; `lang` has no children at all and logs that the node is null.
  xml = "untouched";
  EXPECT_FALSE(parser.getNodeXMLString(parser.getNodeForXQuery("//note"), xml));
  EXPECT_EQ(xml, "untouched");
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(parser.getNodeXMLString(parser.getNodeForXQuery("//lang"), xml));
  EXPECT_TRUE(log.contains("Error in getNodeXMLString, current node is null"));
}

TEST(XMLParserTest, BuildingARequestEscapesValues) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<action></action>"));
  XMLNodeHandle root = nullptr;
  ASSERT_TRUE(parser.getRootNode(root));
  XMLNodeHandle inner = nullptr;
  // The last argument receives the new element, so further children can be placed under it. The
  // shorter overload is for leaves whose handle is not needed.
  ASSERT_TRUE(parser.addChildToNode("params", "", root, inner));
  // Values are passed in plain form. Escaping is the parser's task, and callers who escape first
  // would end up with doubled entities.
  ASSERT_TRUE(parser.addChildToNode("path", "/a&b/<c>", inner));
  ASSERT_TRUE(parser.addAttributeToNode(inner, "kind", "x\"y'<"));
  ASSERT_TRUE(parser.addChildToNode("empty", "", root));
  // A space is not allowed in an XML name, so the element is refused; a null parent or node is
  // refused too.
  EXPECT_FALSE(parser.addChildToNode("bad name", "v", root));
  EXPECT_FALSE(parser.addChildToNode("x", "v", nullptr));
  EXPECT_FALSE(parser.addAttributeToNode(nullptr, "a", "b"));

  std::string xml;
  ASSERT_TRUE(parser.getXMLString(xml));
  // Reading the output with a second parser proves the escaping: a raw `&` or `<` in the path
  // value would make this load fail or change the value found.
  XMLParser reread;
  ASSERT_TRUE(reread.initWithXMLString(xml)) << xml;
  std::string value;
  EXPECT_TRUE(reread.stringValueForXQuery("/action/params/path", value));
  EXPECT_EQ(value, "/a&b/<c>");
  EXPECT_TRUE(reread.stringValueForXQuery("/action/params/@kind", value));
  EXPECT_EQ(value, "x\"y'<");
  EXPECT_TRUE(reread.nodeExistsXQuery("/action/empty"));
  // The refused name must leave nothing behind, not even a partly made element.
  EXPECT_FALSE(reread.nodeExistsXQuery("//*[contains(name(), 'bad')]"));
}

TEST(XMLParserTest, CreatedElementsWorkWithoutADocumentAndUnattachedOnesAreFreed) {
  // No document is loaded here, yet elements can be created, given attributes and nested. `child`
  // hangs below `loose`, and neither is attached to a document, so both must go when the parser
  // does.
  XMLParser parser;
  XMLNodeHandle loose = nullptr;
  ASSERT_TRUE(parser.createNodeWithNameAndValue("loose", "value", loose));
  EXPECT_TRUE(parser.addAttributeToNode(loose, "a", "b"));
  XMLNodeHandle child = nullptr;
  EXPECT_TRUE(parser.addChildToNode("child", "c", loose, child));
  // Leak checking in the sanitizer build proves they are released.
}

TEST(XMLParserTest, NodeAdoptedFromAParserDestroyedFirstStaysValid) {
  XMLParser target;
  ASSERT_TRUE(target.initWithXMLString("<root/>"));
  XMLNodeHandle root = nullptr;
  ASSERT_TRUE(target.getRootNode(root));
  XMLNodeHandle created = nullptr;
  {
    // Held in an inner scope so that the source parser is destroyed while the target still holds
    // the nodes taken from it.
    auto source = std::make_unique<XMLParser>();
    ASSERT_TRUE(source->initWithXMLString(
        "<doc xmlns:x=\"urn:x\"><x:item id=\"1\">moved<sub>s</sub></x:item><stay/></doc>"));
    // The element is picked by position, and later by local-name(), because its prefix `x` is not
    // registered for use in queries.
    XMLNodeHandle item = source->getNodeForXQuery("/doc/*[1]");
    ASSERT_NE(item, nullptr);
    // Adding a node moves it rather than copying it: right afterwards the source no longer finds
    // the element.
    ASSERT_TRUE(target.addChildToNode(item, root));
    EXPECT_FALSE(source->nodeExistsXQuery("/doc/*[local-name()='item']"));
    // An element the other parser made and never attached changes hands too.
    ASSERT_TRUE(source->createNodeWithNameAndValue("made", "by source", created));
    ASSERT_TRUE(target.addChildToNode(created, root));
  }
  std::string xml;
  ASSERT_TRUE(target.getXMLString(xml));
  // The `xmlns:x` declaration sat on `doc`, which stays behind. The moved element must carry its
  // own copy, or its prefix would refer to a namespace in a destroyed document.
  EXPECT_NE(xml.find("<x:item xmlns:x=\"urn:x\" id=\"1\">moved<sub>s</sub></x:item>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<made>by source</made>"), std::string::npos) << xml;
  // The handle stays valid after its maker is gone, so it can still be changed through the new
  // owner.
  EXPECT_TRUE(target.addAttributeToNode(created, "still", "usable"));
}

TEST(XMLParserTest, ElementAttachedElsewhereIsNotFreedByItsMaker) {
  // A unique_ptr lets the test choose when the maker dies, here after the holder. Were the maker
  // still to count the element as its own, the reset would free it twice.
  auto maker = std::make_unique<XMLParser>();
  XMLNodeHandle made = nullptr;
  ASSERT_TRUE(maker->createNodeWithNameAndValue("made", "v", made));
  {
    XMLParser holder;
    ASSERT_TRUE(holder.initWithXMLString("<root/>"));
    XMLNodeHandle root = nullptr;
    ASSERT_TRUE(holder.getRootNode(root));
    ASSERT_TRUE(holder.addChildToNode(made, root));
  }               // the holder's document frees the element
  maker.reset();  // and the maker must not free it again
}

TEST(XMLParserTest, NodesCannotBecomeTheirOwnDescendants) {
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<a><b><c/></b></a>"));
  XMLNodeHandle b = parser.getNodeForXQuery("//b");
  XMLNodeHandle c = parser.getNodeForXQuery("//c");
  // `c` lies inside `b`, so placing `b` under `c` would close a loop that no tree walk could
  // leave. Placing a node under itself is the shortest such loop.
  EXPECT_FALSE(parser.addChildToNode(b, c));
  EXPECT_FALSE(parser.addChildToNode(b, b));
  // `b` has no attribute `x`, so the union yields just `c`; the call is refused because of the
  // null parent.
  EXPECT_FALSE(parser.addChildToNode(parser.getNodeForXQuery("//b/@x | //c"), nullptr));
  // Moving upwards is allowed. `c` leaves `b` and is appended after it, hence `<a><b/><c/></a>`.
  EXPECT_TRUE(parser.addChildToNode(c, parser.getNodeForXQuery("/a")));
  std::string xml;
  EXPECT_TRUE(parser.getNodeXMLStringOfNode(parser.getNodeForXQuery("/a"), xml));
  EXPECT_EQ(xml, "<a><b/><c/></a>");
}

// A DTD of the document's own is refused whatever it declares: an external
// entity, a nested expansion, or one large entity used many times (30 MB read
// from 30 KB of document). A DOCTYPE naming an external DTD alone is read, the
// DTD never fetched.
TEST(XMLParserTest, DocumentsDeclaringTheirOwnDtdAreRefused) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "secret", "SECRET");
  // Entity `a` is ten characters, and each of the eight letters from `b` to `i` repeats the one
  // before ten times. Expanding `&i;` would thus give 10 * 10^8, a thousand million characters,
  // from a few hundred bytes.
  std::string nested = "<!DOCTYPE l [<!ENTITY a 'aaaaaaaaaa'>";
  for (char c = 'b'; c <= 'i'; ++c) {
    nested += std::string("<!ENTITY ") + c + " '";
    for (int i = 0; i < 10; ++i)
      nested += std::string("&") + static_cast<char>(c - 1) + ";";
    nested += "'>";
  }
  nested += "]><l>&i;</l>";
  // A single long entity used many times, with no nesting for a check on depth to notice.
  std::string repeated = "<!DOCTYPE r [<!ENTITY big '" + std::string(100000, 'x') + "'>]><r>";
  for (int i = 0; i < 300; ++i)
    repeated += "&big;";
  repeated += "</r>";
  // The last document declares just an attribute default and no entity, so it shows that the
  // refusal does not depend on what the DTD contains.
  for (const std::string& xml :
       {"<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\" [<!ENTITY x SYSTEM \"file://" +
            dir / "secret" + "\">]><a>&x;</a>",
        nested, repeated, std::string("<!DOCTYPE a [<!ATTLIST a v CDATA 'dflt'>]><a/>")}) {
    // Created anew for each document, so a message from an earlier one cannot satisfy the check.
    LogCapture log;
    XMLParser parser;
    EXPECT_FALSE(parser.initWithXMLString(xml)) << xml.substr(0, 60);
    EXPECT_FALSE(parser.isInitialized());
    // The nested case is refused by libxml2's own amplification check first.
    if (xml != nested) {
      EXPECT_TRUE(LogCapture::contains(
          "Error in initWithXMLString, error description - The document declares a DTD of its "
          "own, which is refused."))
          << xml.substr(0, 60);
    }
    std::string value;
    // The root query must fail and leave the string empty, so neither the secret file's text nor
    // any expanded entity reaches the caller.
    EXPECT_FALSE(parser.stringValueForXQuery("/*", value));
    EXPECT_TRUE(value.empty());
  }
  XMLParser external;
  ASSERT_TRUE(
      external.initWithXMLString("<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a>text</a>"));
  std::string value;
  EXPECT_TRUE(external.stringValueForXQuery("/a", value));
  EXPECT_EQ(value, "text");
}

TEST(XMLParserTest, SavingGuardsAgainstLinks) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString("<prefs/>"));
  testsupport::WriteFile(elsewhere / "target.xml", "original");
  // The link stands where the file is to be saved. The save must replace the link itself; writing
  // through it would overwrite target.xml in the other folder.
  ASSERT_EQ(symlink((elsewhere / "target.xml").c_str(), (dir / "prefs.xml").c_str()), 0);
  ASSERT_TRUE(parser.saveXMLToFile(dir / "prefs.xml", false));
  EXPECT_FALSE(testsupport::Inspect(dir / "prefs.xml").is_link);
  EXPECT_EQ(testsupport::ReadFile(elsewhere / "target.xml"), "original");

  // Here the link is a folder on the way to the file. It cannot be replaced as a final name can,
  // so the save is refused and nothing appears behind it.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "linked").c_str()), 0);
  EXPECT_FALSE(parser.saveXMLToFile(dir / "linked/prefs.xml", false));
  EXPECT_FALSE(testsupport::Inspect(elsewhere / "prefs.xml").exists);
  EXPECT_FALSE(parser.saveXMLToFile("", true));
}

}  // namespace
}  // namespace NelvoUtils
