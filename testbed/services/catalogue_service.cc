/*
 * Serves catalogue XML from a test server, choosing the reply by the sapCode in the query. Before
 * the route is registered, compatibility scripts are written into the matching product elements of
 * a private copy of the configuration, so requests only look replies up. The XML is edited as
 * text, without a parser.
 */
#include "testbed/services/catalogue_service.h"

#include <cctype>
#include <stdexcept>

namespace testbed {
namespace {

// Each character is looked at once, so the "&" of an escape just written is not escaped again.
// Quotes stay as they are, since the result stands in element text.
std::string EscapeXmlText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

bool AddCompatibilityScript(std::string& xml, const std::string& version,
                            const std::string& script) {
  const std::string entry = "<custom-data><custom-entry key=\"compatibilityCheckScript\"><value>" +
                            EscapeXmlText(script) + "</value></custom-entry></custom-data>";
  const std::string wanted = "version=\"" + version + "\"";
  bool found = false;
  size_t at = 0;
  while ((at = xml.find("<product", at)) != std::string::npos) {
    const size_t nameEnd = at + 8;
    const size_t tagEnd = xml.find('>', nameEnd);
    if (tagEnd == std::string::npos)
      break;
    // Only the element itself, not <products>.
    const bool product =
        nameEnd < xml.size() && std::isspace(static_cast<unsigned char>(xml[nameEnd])) != 0;
    const std::string tag = xml.substr(at, tagEnd - at);
    const size_t attribute = tag.find(wanted);
    // The blank before the attribute keeps a longer name that merely ends in "version" from
    // matching. The index cannot be -1, as the tag starts with "<".
    if (!product || attribute == std::string::npos ||
        !std::isspace(static_cast<unsigned char>(tag[attribute - 1]))) {
      at = tagEnd;
      continue;
    }
    found = true;
    // A self-closing element has to be opened to hold the entry. In <product version="1"/> tagEnd
    // is 21, so the two characters from 20 are replaced and the entry starts at 21; the search
    // resumes right after it.
    if (xml[tagEnd - 1] == '/') {
      xml.replace(tagEnd - 1, 2, ">" + entry + "</product>");
      at = tagEnd + entry.size();
    } else {
      xml.insert(tagEnd + 1, entry);
      at = tagEnd + 1 + entry.size();
    }
  }
  return found;
}

std::string SapCodeOfQuery(const std::string& query) {
  size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop. The value is returned as it stands
  // in the query, without percent decoding.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos)
      end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (pair.rfind("sapCode=", 0) == 0)
      return pair.substr(8);
    start = end + 1;
  }
  return "";
}

void AddCatalogueRoute(TestServer& server, CatalogueConfig config) {
  for (const auto& [version, script] : config.scripts) {
    bool found = false;
    // The call stands before "|| found" so that short-circuiting cannot skip the remaining replies
    // once one has matched.
    for (auto& [code, xml] : config.replies)
      found = AddCompatibilityScript(xml, version, script) || found;
    if (!found)
      throw std::runtime_error("catalogue: no product of version \"" + version +
                               "\" for its compatibility script");
  }
  server.AddHandler("GET", config.path, [config](const RecordedRequest& request) {
    Reply reply{
        .status = config.status, .content_type = "application/xml", .faults = config.faults};
    if (config.empty_body)
      return reply;
    auto found = config.replies.find(SapCodeOfQuery(request.query));
    // A code without its own entry falls back to the "" entry. If that is absent too, 404 replaces
    // the configured status, while the faults still apply.
    if (found == config.replies.end())
      found = config.replies.find("");
    if (found == config.replies.end()) {
      reply.status = 404;
      return reply;
    }
    reply.body = Body::Text(found->second);
    return reply;
  });
}

}  // namespace testbed
