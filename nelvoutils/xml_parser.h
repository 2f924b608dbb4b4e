#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct _xmlDoc;
struct _xmlNode;

namespace nelvo {
class Logger;
}

namespace NelvoUtils {

// Opaque handles into one parser's nodes and query results. They stay valid
// while the parser that gave them lives.
struct XMLNode;
struct XMLNodeList;
using XMLNodeHandle = XMLNode*;
using TLNodeList = XMLNodeList*;

// `value` as an XPath string literal, for queries whose predicates compare with
// outside text: XPath has no escape inside a literal, so the value is quoted
// with the quote it lacks, or built with concat() when it holds both.
std::string XPathLiteral(const std::string& value);

// Reads, queries, builds and writes one XML document. Never throws: failures
// come back as false, null or an empty map, the reason goes to the log.
// Documents are parsed without network access, without loading external DTDs
// and without substituting entities (entity expansion beyond libxml2's limits
// is refused); blank text between elements is dropped and CDATA read as text.
// Query results are kept for the parser's life, namespace nodes are never
// handed out, and appended text is never merged into a neighbour, so a handle
// never dangles. Output is UTF-8. Not for use by two threads at a time.
class XMLParser {
 public:
  using StringMap = std::map<std::string, std::string>;

  XMLParser();
  ~XMLParser();
  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Messages go to this logger instead of the library-wide route.
  void setLogger(nelvo::Logger* logger) { logger_ = logger; }

  bool initWithXMLPath(const std::string& path);
  bool initWithXMLString(const std::string& xml);
  bool isInitialized() const { return document_ != nullptr; }

  // Writes the document pretty-printed in UTF-8, atomically. Unless
  // `skipLinkTest`, a linked folder above the path refuses the write and a link
  // at the path is replaced rather than written through.
  bool saveXMLToFile(const std::string& path, bool skipLinkTest);

  bool nodeExistsXQuery(const std::string& query);
  bool stringValueForXQuery(const std::string& query, std::string& value);
  // Appends every item's string value; `count` receives how many were appended.
  bool stringValueListForXQuery(const std::string& query, std::vector<std::string>& values,
                                int32_t* count = nullptr);
  XMLNodeHandle getNodeForXQuery(const std::string& query);
  TLNodeList getNodeListForXQuery(const std::string& query, int32_t* count = nullptr);
  XMLNodeHandle getNodeAtIndexFromNodeList(TLNodeList list, int32_t index);

  // The compact XML text of the node's first child that is not a comment.
  bool getNodeXMLString(XMLNodeHandle node, std::string& xml);
  // The node's own compact XML text.
  bool getNodeXMLStringOfNode(XMLNodeHandle node, std::string& xml);

  // Child element name -> its string value (the first of a repeated name).
  StringMap getMapFromNode(XMLNodeHandle node);
  // Node name -> its string value; empty for a comment or text node.
  StringMap getMapOfNode(XMLNodeHandle node);
  StringMap getAttributeMapFromNode(XMLNodeHandle node);

  bool getRootNode(XMLNodeHandle& node);

  // A new element holding `value` as text, attached to nothing; it is freed with
  // the parser unless it has been attached somewhere by then.
  bool createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                  XMLNodeHandle& node);
  bool addChildToNode(const std::string& name, const std::string& value, XMLNodeHandle parent);
  bool addChildToNode(const std::string& name, const std::string& value, XMLNodeHandle parent,
                      XMLNodeHandle& child);
  // Moves `newNode` (this parser's or another's) to the end of `parent`'s
  // children. A node from another document is adopted into this one, so it
  // outlives the parser it came from.
  bool addChildToNode(XMLNodeHandle newNode, XMLNodeHandle parent);

  bool getXMLString(std::string& xml);
  bool addAttributeToNode(XMLNodeHandle element, const std::string& name, const std::string& value);

 private:
  struct Query;

  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The readiness test: false, with "XML Not initialized" and the operation's
  // own message (`failure`, formatted with `query`), when nothing is loaded.
  bool ready(const char* failure, const std::string& query = "");
  // The readiness test, then the null test.
  bool usable(XMLNodeHandle node, const char* notLoaded, const char* isNull);
  bool load(const std::string& bytes, const char* encoding, std::string& error);
  Query evaluate(const std::string& query);
  _xmlNode* create(const std::string& name, const std::string& value);

  nelvo::Logger* logger_ = nullptr;
  _xmlDoc* document_ = nullptr;
  // Holds created elements until they are attached; never serialised.
  _xmlDoc* scratch_ = nullptr;
  // Created elements attached to nothing, freed by the destructor.
  std::vector<_xmlNode*> created_;
  std::vector<std::unique_ptr<XMLNodeList>> lists_;
};

}  // namespace NelvoUtils
