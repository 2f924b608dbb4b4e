/*
 * Keeps one libxml2 document and turns string queries and node handles into values, lists, maps
 * and XML text. Loading goes through `load`, which sets `document_` only on success; the query
 * methods then share `evaluate`, which copies the result into a `Query` so the XPath objects can
 * be freed at once. Handles are the libxml2 node pointers themselves, so they depend on the tree
 * staying alive. New elements start out tied to `scratch_` and listed in `created_`, and change
 * owner when `addChildToNode` links them into a tree.
 */
#include "nelvoutils/xml_parser.h"

#include <errno.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <optional>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "platform/file_io.h"
#include "platform/xml_subset.h"

namespace NelvoUtils {

// Borrows its node pointers: destroying a list frees no node. The lists themselves belong to the
// parser's `lists_`.
struct XMLNodeList {
  std::vector<xmlNode*> nodes;
};

namespace {

// Blank text between elements is dropped and CDATA read as text, so a parsed
// document holds what a reader of its values expects; nothing is fetched and
// no entity is substituted.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NOBLANKS |
                              XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Attributes travel through the same handle type as elements, so code must test `type` before
// reading a field that only an element has.
xmlNode* ToXml(XMLNodeHandle node) {
  return reinterpret_cast<xmlNode*>(node);
}
XMLNodeHandle ToHandle(xmlNode* node) {
  return reinterpret_cast<XMLNodeHandle>(node);
}
// Borrows the string's buffer, so the result lasts no longer than `text`. libxml2 reads it up to
// the first NUL, which is why some callers look for '\0' separately.
const xmlChar* X(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

std::string Text(const xmlChar* text) {
  return text ? reinterpret_cast<const char*>(text) : "";
}

// libxml2 ends its messages with a newline, which would otherwise break up a log entry.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

// The initialiser of a function-local static runs once, even when several threads construct their
// first parser together.
void InitOnce() {
  static const bool done = [] {
    xmlInitParser();
    return true;
  }();
  (void)done;
}

// The name as written, prefix included.
std::string QualifiedName(const xmlNode* node) {
  // Works for attributes too, since xmlAttr and xmlNode share their layout up to and including
  // `ns`. Prefix "x" and name "item" give "x:item".
  std::string name = Text(node->name);
  if (node->ns && node->ns->prefix)
    return Text(node->ns->prefix) + ":" + name;
  return name;
}

std::optional<std::string> StringValue(const xmlNode* node) {
  // xmlNodeGetContent returns a new copy, which XmlText frees. For an element it joins the text of
  // all descendants: "x" followed by a child holding "y" reads as "xy".
  XmlText text(xmlNodeGetContent(node));
  if (!text)
    return std::nullopt;
  return Text(text.get());
}

bool IsTextOrComment(const xmlNode* node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE ||
         node->type == XML_COMMENT_NODE;
}

std::string EscapeAttribute(const std::string& value) {
  // Double quotes are escaped along with the markup characters, so the value cannot end the quotes
  // that Serialise puts around it.
  XmlText escaped(xmlEncodeSpecialChars(nullptr, X(value)));
  return Text(escaped.get());
}

std::optional<std::string> Serialise(xmlNode* node) {
  // An attribute is put together by hand as name="value"; other node types go through libxml2's
  // serialiser below.
  if (node->type == XML_ATTRIBUTE_NODE) {
    return QualifiedName(node) + "=\"" + EscapeAttribute(StringValue(node).value_or("")) + "\"";
  }
  xmlBuffer* buffer = xmlBufferCreate();
  if (!buffer)
    return std::nullopt;
  // UTF-8 output escapes only markup, never non-ASCII text.
  std::optional<std::string> out;
  if (xmlSaveCtxt* save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL)) {
    long written = xmlSaveTree(save, node);
    // Closing flushes pending output into `buffer`, so it has to happen before the content is
    // read.
    xmlSaveClose(save);
    if (written >= 0)
      out = std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                        static_cast<size_t>(xmlBufferLength(buffer)));
  }
  xmlBufferFree(buffer);
  return out;
}

std::optional<std::string> DumpDocument(xmlDoc* doc) {
  xmlChar* bytes = nullptr;
  int size = 0;
  // The final 1 asks for indented output. libxml2 allocates the bytes, so they are copied and
  // released with xmlFree; a pointer that is still null means failure.
  xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, "UTF-8", 1);
  if (!bytes)
    return std::nullopt;
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  xmlFree(bytes);
  return out;
}

// Appends without merging text nodes, which libxml2's own append does (freeing
// the node a caller holds a handle to).
void AppendChild(xmlNode* parent, xmlNode* child) {
  // `child` must already be unlinked and belong to the parent's document, because its old links
  // are overwritten without repairing former neighbours. An empty parent needs `children` set as
  // well as `last`; otherwise the old last child points on to the new one.
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last)
    parent->last->next = child;
  else
    parent->children = child;
  parent->last = child;
}

bool IsWithin(const xmlNode* node, const xmlNode* ancestor) {
  // The walk starts at `node` itself, so a node counts as lying within itself.
  for (; node; node = node->parent) {
    if (node == ancestor)
      return true;
  }
  return false;
}

}  // namespace

std::string XPathLiteral(const std::string& value) {
  if (value.find('\'') == std::string::npos)
    return "'" + value + "'";
  if (value.find('"') == std::string::npos)
    return "\"" + value + "\"";
  // concat('it', "'", 's "x"'): the value split at its apostrophes.
  std::string out = "concat(";
  // concat() needs at least two arguments. That holds here because the value contains both kinds
  // of quote: at least one apostrophe, and at least one piece carrying the double quote.
  size_t start = 0;
  bool first = true;
  auto add = [&](const std::string& literal) {
    out += first ? "" : ", ";
    out += literal;
    first = false;
  };
  for (;;) {
    size_t quote = value.find('\'', start);
    std::string piece = value.substr(start, quote == std::string::npos ? quote : quote - start);
    // Empty pieces occur when an apostrophe starts or ends the value or follows another one. An
    // apostrophe followed by a double quote thus gives two arguments, not three.
    if (!piece.empty())
      add("'" + piece + "'");
    if (quote == std::string::npos)
      break;
    add("\"'\"");
    start = quote + 1;
  }
  return out + ")";
}

// `ok` says the query was evaluated, not that it matched: an empty node-set is ok with zero items.
// A scalar counts as one item whatever its value, so count(//a) yields an item even when the count
// is 0.
struct XMLParser::Query {
  bool ok = false;
  std::string error;
  std::vector<xmlNode*> nodes;        // a node-set result
  std::optional<std::string> scalar;  // a string, number or boolean result
  size_t items() const { return scalar ? 1 : nodes.size(); }
};

XMLParser::XMLParser() {
  InitOnce();
}

XMLParser::~XMLParser() {
  // Created elements are not children of `scratch_`, so freeing that document would not reach
  // them. They go first, while the document they point to still exists. Attached elements have
  // left `created_` and are freed with their tree, so none is freed twice.
  for (xmlNode* node : created_) {
    node->_private = nullptr;
    xmlFreeNode(node);
  }
  lists_.clear();
  if (document_)
    xmlFreeDoc(document_);
  if (scratch_)
    xmlFreeDoc(scratch_);
}

void XMLParser::log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  nelvo::UtilityLogV(logger_, level, "XMLParser", format, args);
  va_end(args);
}

// Returns quietly when a document is loaded. `failure` is used as a format with one string
// argument, so it may contain at most one %s; a message without one ignores `query`.
bool XMLParser::ready(const char* failure, const std::string& query) {
  if (document_)
    return true;
  log(nelvo::kLogDebug, "XML Not initialized");
  nelvo::UtilityLog(logger_, nelvo::kLogDebug, "XMLParser", failure, query.c_str());
  return false;
}

// Only loading and null are tested. The node's type and the parser it came from are left to the
// caller.
bool XMLParser::usable(XMLNodeHandle node, const char* notLoaded, const char* isNull) {
  if (!ready(notLoaded))
    return false;
  if (node)
    return true;
  log(nelvo::kLogDebug, "%s", isNull);
  return false;
}

// Parses into a local document and hands it to `document_` only after both checks pass. A failed
// load therefore leaves the parser uninitialised, and another init call can follow.
bool XMLParser::load(const std::string& bytes, const char* encoding, std::string& error) {
  // xmlCtxtReadMemory takes the length as an int, so a larger size must be stopped before the
  // cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
    error = "The document is too large.";
    return false;
  }
  xmlParserCtxt* context = xmlNewParserCtxt();
  if (!context) {
    error = "Out of memory.";
    return false;
  }
  xmlDoc* doc = xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                  encoding, kParseOptions);
  bool ok = doc && context->wellFormed;
  if (!ok) {
    // The message belongs to the parser context, so it is copied into `error` before the context
    // is freed.
    const xmlError* last = &context->lastError;
    error = last->message ? Trim(last->message) : "The document could not be parsed.";
  } else if (platform::DeclaresInternalSubset(doc)) {
    // Entities declared there are references in the tree until a value is
    // read: one 100 KB entity used 300 times reads as 30 MB.
    error = "The document declares a DTD of its own, which is refused.";
    ok = false;
  }
  if (ok)
    document_ = doc;
  else if (doc)
    xmlFreeDoc(doc);
  xmlFreeParserCtxt(context);
  return ok;
}

bool XMLParser::initWithXMLPath(const std::string& path) {
  if (document_) {
    log(nelvo::kLogWarn,
        "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string error;
  // No size limit applies to the read itself; `load` refuses anything above INT32_MAX bytes. An
  // empty file is read successfully, so it gets its own message below.
  std::optional<std::string> bytes = platform::ReadWholeFile(path, SIZE_MAX, &error);
  if (bytes && bytes->empty())
    error = "The file is empty.";
  if (!bytes || bytes->empty()) {
    log(nelvo::kLogWarn, "ERROR invalid xml file path. Could not read data from path %s",
        path.c_str());
    log(nelvo::kLogWarn, "Error Description %s", error.c_str());
    return false;
  }
  // The file's own declaration or byte-order mark names its encoding.
  if (!load(*bytes, nullptr, error)) {
    log(nelvo::kLogWarn, "Error in initWithXMLPath %s", path.c_str());
    log(nelvo::kLogWarn, "Error Description %s", error.c_str());
    return false;
  }
  return true;
}

bool XMLParser::initWithXMLString(const std::string& xml) {
  if (document_) {
    log(nelvo::kLogWarn,
        "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  // xmlCheckUTF8 stops at the first NUL and would miss bad bytes after it. The search covers the
  // whole string and refuses such text.
  if (xmlCheckUTF8(X(xml)) == 0 || xml.find('\0') != std::string::npos) {
    log(nelvo::kLogDebug, "Exception in initWithXMLString, error description - %s",
        "the text is not valid UTF-8");
    return false;
  }
  // The text is UTF-8 already, whatever its declaration says.
  std::string error;
  if (!load(xml, "UTF-8", error)) {
    log(nelvo::kLogDebug, "Error in initWithXMLString, error description - %s", error.c_str());
    return false;
  }
  return true;
}

bool XMLParser::saveXMLToFile(const std::string& path, bool skipLinkTest) {
  // Nothing, not even a stray link, is touched when there is nothing to write.
  if (path.empty() || !document_)
    return false;
  // The whole document is serialised in memory first, so a failure here comes before the file at
  // `path` is touched.
  std::optional<std::string> bytes = DumpDocument(document_);
  if (!bytes)
    return false;
  return CreateFileWithContentAtPath(path, *bytes, skipLinkTest);
}

// Needs a loaded document, which callers establish with `ready`. No namespace prefixes are
// registered, so a query using a prefix of the document's own fails, and an unprefixed name
// matches only elements in no namespace; local-name() can be used for the others.
XMLParser::Query XMLParser::evaluate(const std::string& query) {
  Query result;
  xmlXPathContext* context = xmlXPathNewContext(document_);
  if (!context) {
    result.error = "Out of memory.";
    return result;
  }
  // Errors come here instead of standard error.
  context->userData = &result.error;
  // Only the first message is kept, so later errors do not hide the original cause. The callback
  // writes into `result`, which has to outlive the context.
  context->error = [](void* data, xmlError* error) {
    auto* text = static_cast<std::string*>(data);
    if (text->empty() && error && error->message)
      *text = Trim(error->message);
  };
  xmlXPathObject* object = xmlXPathEval(X(query), context);
  if (object) {
    result.ok = true;
    if (object->type == XPATH_NODESET) {
      // libxml2 may give an empty node-set as a null pointer, which leaves `nodes` empty and `ok`
      // true.
      if (xmlNodeSet* set = object->nodesetval) {
        for (int i = 0; i < set->nodeNr; ++i) {
          // Namespace nodes are copies that die with the result: not handed out.
          if (set->nodeTab[i]->type != XML_NAMESPACE_DECL)
            result.nodes.push_back(set->nodeTab[i]);
        }
      }
    } else {
      // Numbers and booleans become their XPath text: a count of 3 reads as "3", a comparison as
      // "true" or "false".
      XmlText text(xmlXPathCastToString(object));
      result.scalar = Text(text.get());
    }
    // Frees the result and its node array, but not the tree nodes, so the copied pointers stay
    // valid.
    xmlXPathFreeObject(object);
  } else if (result.error.empty()) {
    result.error = "The query could not be evaluated.";
  }
  xmlXPathFreeContext(context);
  return result;
}

// A malformed query and one that matches nothing both return false; only `evaluate` tells them
// apart.
bool XMLParser::nodeExistsXQuery(const std::string& query) {
  if (!ready("Error in nodeExistsXQuery for query - %s", query))
    return false;
  Query result = evaluate(query);
  if (!result.ok || result.items() == 0) {
    log(nelvo::kLogDebug, "Node count < 0 in nodeExistsXQuery for query - %s", query.c_str());
    return false;
  }
  return true;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& value) {
  if (!ready("Error in stringValueForXQuery for query - %s", query))
    return false;
  Query result = evaluate(query);
  if (!result.ok || result.items() == 0) {
    log(nelvo::kLogDebug, "Node count < 0 in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  // items() is not zero here, so without a scalar there is a first node to read. `value` is
  // assigned only after this succeeds and keeps its old content on failure.
  std::optional<std::string> first = result.scalar ? result.scalar : StringValue(result.nodes[0]);
  if (!first) {
    log(nelvo::kLogDebug,
        "Error is accessing property value in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  value = std::move(*first);
  return true;
}

// Unlike the single-value form, a query that matches nothing succeeds with a count of 0. Existing
// entries stay: two values plus three matches make five, with `count` 3. On failure neither output
// is written.
bool XMLParser::stringValueListForXQuery(const std::string& query, std::vector<std::string>& values,
                                         int32_t* count) {
  if (!ready("Error in stringValueListForXQuery - %s", query))
    return false;
  Query result = evaluate(query);
  if (!result.ok) {
    log(nelvo::kLogWarn, "Node count < 0 in getNodeForXQuery for query - %s. or got error %s",
        query.c_str(), result.error.c_str());
    return false;
  }
  int32_t appended = 0;
  if (result.scalar) {
    values.push_back(*result.scalar);
    appended = 1;
  }
  // With a scalar result `nodes` is empty and the loop does nothing. A node without a readable
  // value is skipped, so later values move up and need not line up with node positions.
  for (size_t i = 0; i < result.nodes.size(); ++i) {
    if (std::optional<std::string> value = StringValue(result.nodes[i])) {
      values.push_back(std::move(*value));
      ++appended;
    } else {
      log(nelvo::kLogWarn, "stringValueListForXQuery - %s - NULL at %d", query.c_str(),
          static_cast<int>(i));
    }
  }
  if (count)
    *count = appended;
  return true;
}

// A query giving a string, number or boolean has no node to return, so it ends in null like an
// empty result.
XMLNodeHandle XMLParser::getNodeForXQuery(const std::string& query) {
  if (!ready("Error in getNodeForXQuery for query - %s", query))
    return nullptr;
  Query result = evaluate(query);
  if (!result.ok || result.nodes.empty()) {
    log(nelvo::kLogDebug, "Node count < 0 in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  return ToHandle(result.nodes[0]);
}

TLNodeList XMLParser::getNodeListForXQuery(const std::string& query, int32_t* count) {
  // Cleared before the first exit, so a null return comes with a count of 0. Null covers failure
  // as well as a query without matches; an empty list is never returned.
  if (count)
    *count = 0;
  if (!ready("Error in getNodeListForXQuery for query - %s", query))
    return nullptr;
  Query result = evaluate(query);
  if (!result.ok) {
    log(nelvo::kLogDebug, "Node Not found in getNodeListForXQuery for query - %s - err( %s )",
        query.c_str(), result.error.c_str());
    return nullptr;
  }
  if (result.nodes.empty())
    return nullptr;
  // Counts and indexes are int32_t, so nodes past that range could not be reached.
  if (result.nodes.size() > static_cast<size_t>(INT32_MAX))
    result.nodes.resize(INT32_MAX);
  // Each list is allocated separately, so its address stays the same when `lists_` grows.
  // Successful calls add a list that remains until the destructor, so memory grows with repeated
  // queries.
  lists_.push_back(std::make_unique<XMLNodeList>(XMLNodeList{std::move(result.nodes)}));
  if (count)
    *count = static_cast<int32_t>(lists_.back()->nodes.size());
  return lists_.back().get();
}

XMLNodeHandle XMLParser::getNodeAtIndexFromNodeList(TLNodeList list, int32_t index) {
  if (!ready("Error in getNodeAtIndexFromNodeList"))
    return nullptr;
  if (!list) {
    log(nelvo::kLogDebug, "Error in getNodeAtIndexFromNodeList, TLNodeList is NULL");
    return nullptr;
  }
  // The negative test comes first because the cast would turn -1 into a huge size. With three
  // nodes the valid indexes are 0 to 2.
  if (index < 0 || static_cast<size_t>(index) >= list->nodes.size()) {
    log(nelvo::kLogDebug, "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
    return nullptr;
  }
  return ToHandle(list->nodes[static_cast<size_t>(index)]);
}

bool XMLParser::getNodeXMLString(XMLNodeHandle node, std::string& xml) {
  if (!usable(node, "Error in getNodeXMLString", "Error in getNodeXMLString, node is null"))
    return false;
  // An attribute's children are the text of its value, not nested XML, so it is treated as having
  // no child.
  xmlNode* child = ToXml(node)->type == XML_ATTRIBUTE_NODE ? nullptr : ToXml(node)->children;
  if (!child) {
    log(nelvo::kLogDebug, "Error in getNodeXMLString, current node is null");
    return false;
  }
  // Stops at the first child that is not a comment: with a comment, then b, then c, only b is
  // written. If there are only comments the result is false and `xml` is unchanged.
  for (; child; child = child->next) {
    if (child->type == XML_COMMENT_NODE)
      continue;
    std::optional<std::string> text = Serialise(child);
    if (!text)
      return false;
    xml = std::move(*text);
    return true;
  }
  return false;
}

bool XMLParser::getNodeXMLStringOfNode(XMLNodeHandle node, std::string& xml) {
  if (!usable(node, "Error invalid access in getNodeXMLStringOfNode",
              "Error in getNodeXMLString, node is null"))
    return false;
  // Serialise handles attributes and comments as well, so this accepts nodes that
  // `getNodeXMLString` refuses or skips.
  std::optional<std::string> text = Serialise(ToXml(node));
  if (!text)
    return false;
  xml = std::move(*text);
  return true;
}

// An empty map may mean a failure or simply a node without element children. A child's value
// includes the text of its own descendants.
XMLParser::StringMap XMLParser::getMapFromNode(XMLNodeHandle node) {
  StringMap map;
  if (!usable(node, "Error in getMapFromNode", "getMapFromNode ... node is null"))
    return map;
  if (ToXml(node)->type == XML_ATTRIBUTE_NODE)
    return map;
  // Only element children have names worth keying on.
  for (xmlNode* child = ToXml(node)->children; child; child = child->next) {
    // emplace never overwrites, so for two children "a" holding 1 and 2 the map keeps 1.
    if (child->type == XML_ELEMENT_NODE)
      map.emplace(QualifiedName(child), StringValue(child).value_or(""));
  }
  return map;
}

XMLParser::StringMap XMLParser::getMapOfNode(XMLNodeHandle node) {
  StringMap map;
  if (!usable(node, "Error in getMapOfNode", "getMapFromNode ... node is null"))
    return map;
  // Text and comment nodes have no name of their own, only a stock one from libxml2, which would
  // make a misleading key.
  if (!IsTextOrComment(ToXml(node)))
    map.emplace(QualifiedName(ToXml(node)), StringValue(ToXml(node)).value_or(""));
  return map;
}

XMLParser::StringMap XMLParser::getAttributeMapFromNode(XMLNodeHandle node) {
  StringMap map;
  if (!usable(node, "Error in getMapFromNode", "getMapFromNode ... node is null"))
    return map;
  // `properties` exists only on element nodes. For other types that part of the structure may hold
  // something else, so this test must come before the loop.
  if (ToXml(node)->type != XML_ELEMENT_NODE)
    return map;
  // libxml2 keeps xmlns declarations in a separate list, so they do not appear in the map.
  for (xmlAttr* attribute = ToXml(node)->properties; attribute; attribute = attribute->next) {
    xmlNode* asNode = reinterpret_cast<xmlNode*>(attribute);
    map.emplace(QualifiedName(asNode), StringValue(asNode).value_or(""));
  }
  return map;
}

bool XMLParser::getRootNode(XMLNodeHandle& node) {
  // Comments and processing instructions before the root are passed over. `node` is written only
  // on success.
  xmlNode* root = document_ ? xmlDocGetRootElement(document_) : nullptr;
  if (!root) {
    log(nelvo::kLogDebug, "Error in getRootNode");
    return false;
  }
  node = ToHandle(root);
  return true;
}

// Works without a loaded document, since new elements use `scratch_`. An empty name is refused;
// one with a colon, such as "x:y", is accepted and kept whole, with no namespace attached.
xmlNode* XMLParser::create(const std::string& name, const std::string& value) {
  // A name or text that would make the document unreadable is refused.
  if (xmlValidateName(X(name), 0) != 0 || name.find('\0') != std::string::npos ||
      xmlCheckUTF8(X(value)) == 0 || value.find('\0') != std::string::npos) {
    return nullptr;
  }
  // Made on first use and shared by later elements.
  if (!scratch_ && !(scratch_ = xmlNewDoc(X(std::string("1.0")))))
    return nullptr;
  xmlNode* node = xmlNewDocNode(scratch_, nullptr, X(name), nullptr);
  if (!node)
    return nullptr;
  if (!value.empty()) {
    // Text nodes take the value as it is; markup in it is escaped on output.
    xmlNode* text = xmlNewDocTextLen(scratch_, X(value), static_cast<int>(value.size()));
    if (!text) {
      // The element is not yet in `created_`, so nothing else would free it.
      xmlFreeNode(node);
      return nullptr;
    }
    AppendChild(node, text);
  }
  // The list entry and `_private` go together: `_private` names the parser whose `created_` holds
  // the node, and is null once a tree owns it. Any change of owner has to update both.
  created_.push_back(node);
  node->_private = this;
  return node;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           XMLNodeHandle& node) {
  xmlNode* created = create(name, value);
  if (!created) {
    log(nelvo::kLogDebug, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  node = ToHandle(created);
  return true;
}

bool XMLParser::addChildToNode(const std::string& name, const std::string& value,
                               XMLNodeHandle parent) {
  XMLNodeHandle child = nullptr;
  return addChildToNode(name, value, parent, child);
}

// If attaching fails, the new element stays in `created_` until the destructor and `child` keeps
// its old value.
bool XMLParser::addChildToNode(const std::string& name, const std::string& value,
                               XMLNodeHandle parent, XMLNodeHandle& child) {
  if (!parent) {
    log(nelvo::kLogDebug, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  XMLNodeHandle created = nullptr;
  if (!createNodeWithNameAndValue(name, value, created)) {
    log(nelvo::kLogDebug, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  if (!addChildToNode(created, parent))
    return false;
  child = created;
  return true;
}

// Neither node needs to be in the loaded document, so a subtree can be built from created elements
// first. Moving a node within its own parent puts it last: a, b, c becomes b, c, a.
bool XMLParser::addChildToNode(XMLNodeHandle newNode, XMLNodeHandle parent) {
  if (!newNode || !parent) {
    log(nelvo::kLogDebug, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  xmlNode* node = ToXml(newNode);
  xmlNode* to = ToXml(parent);
  const bool movable = node->type == XML_ELEMENT_NODE || node->type == XML_TEXT_NODE ||
                       node->type == XML_CDATA_SECTION_NODE || node->type == XML_COMMENT_NODE ||
                       node->type == XML_PI_NODE;
  // The last test prevents a cycle: a node placed under itself or its own descendant would be cut
  // off from the tree and become its own ancestor.
  if (!movable || to->type != XML_ELEMENT_NODE || IsWithin(to, node)) {
    log(nelvo::kLogDebug, "Error in addChildToNode, newNode cannot become a child of node!");
    return false;
  }
  // A created element attached to nothing belongs to the parser that made it
  // until now; from here on its new tree owns it.
  if (node->_private) {
    // The owner may be another parser, whose list is then changed too. If the entry stayed, that
    // parser's destructor would free a node that now sits in this tree.
    std::vector<xmlNode*>& owner = static_cast<XMLParser*>(node->_private)->created_;
    owner.erase(std::remove(owner.begin(), owner.end(), node), owner.end());
    node->_private = nullptr;
  }
  // Must precede AppendChild, which overwrites the links: the old siblings and parent have to be
  // joined up first.
  xmlUnlinkNode(node);
  if (node->doc != to->doc) {
    // Names, namespaces and the document pointer move over, so the node does
    // not depend on the document it leaves.
    if (xmlDOMWrapAdoptNode(nullptr, node->doc, node, to->doc, to, 0) != 0) {
      // The node is already unlinked and no longer listed, so this parser takes it over to have it
      // freed later.
      created_.push_back(node);
      node->_private = this;
      log(nelvo::kLogDebug, "Error in addChildToNode, newNode cannot become a child of node!");
      return false;
    }
  }
  // Adoption moves the node to the new document but does not link it under `to`; this step does.
  AppendChild(to, node);
  return true;
}

bool XMLParser::getXMLString(std::string& xml) {
  // Uses the same dump as `saveXMLToFile`, so both give the same text, including nodes and
  // attributes added since loading.
  std::optional<std::string> text = document_ ? DumpDocument(document_) : std::nullopt;
  if (!text) {
    log(nelvo::kLogDebug, "Error in getXMLString");
    return false;
  }
  xml = std::move(*text);
  return true;
}

// Works on created elements as well as loaded ones. Setting a name the element already has
// replaces the value: id "1" set to "2" leaves a single id "2".
bool XMLParser::addAttributeToNode(XMLNodeHandle element, const std::string& name,
                                   const std::string& value) {
  if (!element) {
    log(nelvo::kLogDebug, "Error in addAttributeToNode, node is null!");
    return false;
  }
  if (ToXml(element)->type != XML_ELEMENT_NODE || xmlValidateName(X(name), 0) != 0 ||
      xmlCheckUTF8(X(value)) == 0) {
    log(nelvo::kLogDebug, "Error in addAttributeToNode, the attribute cannot be added!");
    return false;
  }
  // xmlSetProp takes the value as text (escaped on output), never as markup.
  return xmlSetProp(ToXml(element), X(name), X(value)) != nullptr;
}

}  // namespace NelvoUtils
