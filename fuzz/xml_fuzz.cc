// XML documents from services and packages (manifests, validation files,
// configuration) through the parser wrapper and the queries callers make.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "nelvoutils/xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NelvoUtils::XMLParser parser;
  if (!parser.initWithXMLString(fuzz::Text(data, size)))
    return 0;
  std::string value;
  parser.stringValueForXQuery("//asset/@type", value);
  std::vector<std::string> values;
  parser.stringValueListForXQuery("//*", values);
  NelvoUtils::XMLNodeHandle root;
  if (parser.getRootNode(root)) {
    parser.getMapFromNode(root);
    parser.getAttributeMapFromNode(root);
    std::string xml;
    parser.getNodeXMLString(root, xml);
  }
  return 0;
}
