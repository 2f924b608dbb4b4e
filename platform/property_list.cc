/*
 * Turns the bytes of an XML property list into a tree of PropertyListValue. ReadPropertyListFile
 * loads the bytes and hands them to ParsePropertyList, which has libxml2 build a document, refuses
 * one with a DTD subset of its own, and passes the single value element to Convert. Convert
 * recurses through arrays and dictionaries, and one bad element anywhere makes the whole result
 * empty. The values hold copies of the text, so the document can be freed on return.
 */
#include "platform/property_list.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/file_io.h"
#include "platform/xml_subset.h"

namespace platform {
namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// Compares the element name alone; a namespace on the element is not looked at.
bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// libxml2 returns a newly allocated string that the caller must free, hence the owning pointer. It
// joins the text of nested elements too.
std::string Content(const xmlNode* node) {
  std::unique_ptr<xmlChar, XmlFree> text(xmlNodeGetContent(node));
  return text ? reinterpret_cast<const char*>(text.get()) : "";
}

// The search starts at `node` itself, so callers pass `->next` to move on; passing the current
// element would return it again. Null in gives null out.
const xmlNode* NextElement(const xmlNode* node) {
  while (node && node->type != XML_ELEMENT_NODE)
    node = node->next;
  return node;
}

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos)
    return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::optional<PropertyListValue> Convert(const xmlNode* node) {
  using Kind = PropertyListValue::Kind;
  PropertyListValue value;
  if (Named(node, "string")) {
    value.kind = Kind::kString;
    value.text = Content(node);
  } else if (Named(node, "integer")) {
    value.kind = Kind::kInteger;
    std::string text = Trimmed(Content(node));
    // from_chars takes a minus sign but no plus, so a leading plus is stepped over: "+5" is parsed
    // from the "5".
    const char* begin = text.c_str() + (!text.empty() && text[0] == '+' ? 1 : 0);
    const char* end = text.c_str() + text.size();
    auto [last, error] = std::from_chars(begin, end, value.integer);
    // The number must fill the whole text: for "12x" `last` stops at the x and the value is
    // refused. A number too large for 64 bits is reported in `error`.
    if (error != std::errc() || last != end || begin == end)
      return std::nullopt;
  } else if (Named(node, "real")) {
    value.kind = Kind::kReal;
    std::string text = Trimmed(Content(node));
    char* last = nullptr;
    value.real = std::strtod(text.c_str(), &last);
    // For empty text strtod leaves `last` at the start, which is also the end, so the comparison
    // alone would accept it as 0.
    if (text.empty() || last != text.c_str() + text.size())
      return std::nullopt;
  } else if (Named(node, "true") || Named(node, "false")) {
    value.kind = Kind::kBoolean;
    value.boolean = Named(node, "true");
  } else if (Named(node, "date")) {
    value.kind = Kind::kDate;
    value.text = Trimmed(Content(node));
  } else if (Named(node, "data")) {
    value.kind = Kind::kData;
    value.text = Content(node);
  } else if (Named(node, "array")) {
    value.kind = Kind::kArray;
    for (const xmlNode* child = NextElement(node->children); child;
         child = NextElement(child->next)) {
      std::optional<PropertyListValue> item = Convert(child);
      if (!item)
        return std::nullopt;
      value.array.push_back(std::move(*item));
    }
  } else if (Named(node, "dict")) {
    value.kind = Kind::kDictionary;
    // Elements are taken in pairs, and `key` jumps past its item each round. A key without a
    // value, or another element where a key belongs, refuses the list.
    for (const xmlNode* key = NextElement(node->children); key;) {
      const xmlNode* item = NextElement(key->next);
      if (!Named(key, "key") || !item)
        return std::nullopt;
      std::optional<PropertyListValue> converted = Convert(item);
      if (!converted)
        return std::nullopt;
      value.dictionary.emplace_back(Content(key), std::move(*converted));
      key = NextElement(item->next);
    }
  } else {
    return std::nullopt;
  }
  return value;
}

}  // namespace

PropertyListValue::PropertyListValue() = default;
PropertyListValue::~PropertyListValue() = default;
PropertyListValue::PropertyListValue(const PropertyListValue&) = default;
PropertyListValue::PropertyListValue(PropertyListValue&&) noexcept = default;
PropertyListValue& PropertyListValue::operator=(const PropertyListValue&) = default;
PropertyListValue& PropertyListValue::operator=(PropertyListValue&&) noexcept = default;

const PropertyListValue* PropertyListValue::Find(std::string_view key) const {
  // The result points into this value's own vector, so it lasts only until the dictionary is
  // changed or destroyed.
  for (const auto& [name, value] : dictionary) {
    if (name == key)
      return &value;
  }
  return nullptr;
}

std::optional<std::string> PropertyListValue::StringFor(std::string_view key) const {
  if (kind != Kind::kDictionary)
    return std::nullopt;
  const PropertyListValue* value = Find(key);
  if (!value || value->kind != Kind::kString)
    return std::nullopt;
  return value->text;
}

std::optional<PropertyListValue> ParsePropertyList(std::string_view bytes) {
  // xmlReadMemory takes its length as an int, so larger input is turned away before the cast.
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX))
    return std::nullopt;
  xmlInitParser();
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOCDATA | XML_PARSE_NOERROR |
                        XML_PARSE_NOWARNING));
  // This has to come before Convert, since reading an element's content puts an entity's text in
  // place of each reference to it.
  if (!doc || DeclaresInternalSubset(doc.get()))
    return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root)
    return std::nullopt;
  // The document element is <plist> around one value; a bare value is read too.
  if (Named(root, "plist")) {
    root = NextElement(root->children);
    if (!root || NextElement(root->next))
      return std::nullopt;
  }
  return Convert(root);
}

std::optional<PropertyListValue> ReadPropertyListFile(const std::string& path, size_t maxBytes) {
  std::optional<std::string> bytes = ReadWholeFile(path, maxBytes);
  if (!bytes)
    return std::nullopt;
  return ParsePropertyList(*bytes);
}

}  // namespace platform
