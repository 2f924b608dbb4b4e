/*
 * Signs in through an HTML page without a browser: it fetches the page, picks the form's fields
 * out with a small tag scanner, posts them and reads the redirect. DriveSignInPage leads; FindTag
 * supplies form, inputs, select and options, Resolve turns the action into an address, and
 * FromAnswer makes a result of either fetch. Problems are reported in the result's `failure`. The
 * scanner knows start tags but no nesting, so fields are looked for from the form's tag to the end
 * of the page.
 */
#include "testbed/services/signin_page_driver.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include "testbed/server/curl_fetch.h"
#include "testbed/server/test_certificates.h"
#include "testbed/services/form.h"

namespace testbed {
namespace {

// A single pass, so decoded text is not decoded again: "&amp;lt;" becomes "&lt;" and not "<".
std::string DecodeEntities(const std::string& text) {
  static const std::map<std::string, std::string> kNamed = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string::npos;
    // An "&" with no ";" within 8 characters is plain text. The limit also keeps a numeric entity
    // to six digits, which std::stoi can hold.
    if (semicolon == std::string::npos || semicolon - i > 8) {
      out.push_back(text[i]);
      continue;
    }
    const std::string entity = text.substr(i + 1, semicolon - i - 1);
    if (auto named = kNamed.find(entity); named != kNamed.end()) {
      out += named->second;
    } else if (entity.size() > 1 && entity[0] == '#' &&
               entity.find_first_not_of("0123456789", 1) == std::string::npos) {
      // Takes decimal references, so "&#39;" gives an apostrophe. A hexadecimal one such as
      // "&#x27;" fails the digit test and stays as written.
      out.push_back(static_cast<char>(std::stoi(entity.substr(1))));
    } else {
      out.push_back(text[i]);
      continue;
    }
    // The loop's own increment then steps past the ";".
    i = semicolon;
  }
  return out;
}

// One start tag: its lower-case name and attributes.
struct Tag {
  std::string name;
  // When a tag repeats an attribute, the last value is kept.
  std::map<std::string, std::string> attributes;
  size_t end = 0;  // just after its ">"
};

// The next start tag named `name` at or after `from`.
std::optional<Tag> FindTag(const std::string& html, const std::string& name, size_t from) {
  for (size_t at = html.find('<', from); at != std::string::npos; at = html.find('<', at + 1)) {
    size_t i = at + 1;
    size_t start = i;
    while (i < html.size() && std::isalpha(static_cast<unsigned char>(html[i])))
      ++i;
    // The letters must be the whole tag name, so "<formula>" is no "form". "</form>" reads as an
    // empty name and is passed over. Names with digits, such as "h1", cannot be found.
    if (strcasecmp(html.substr(start, i - start).c_str(), name.c_str()) != 0 ||
        (i < html.size() && html[i] != '>' && html[i] != '/' &&
         !std::isspace(static_cast<unsigned char>(html[i]))))
      continue;
    Tag tag;
    tag.name = name;
    while (i < html.size() && html[i] != '>') {
      if (std::isspace(static_cast<unsigned char>(html[i])) || html[i] == '/') {
        ++i;
        continue;
      }
      // A name that no "=" follows directly is stored with an empty value, so "=" must stand
      // without spaces around it.
      const size_t name_start = i;
      while (i < html.size() && html[i] != '=' && html[i] != '>' &&
             !std::isspace(static_cast<unsigned char>(html[i])))
        ++i;
      std::string attribute = html.substr(name_start, i - name_start);
      for (char& c : attribute)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value;
      if (i < html.size() && html[i] == '=') {
        ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          const char quote = html[i];
          const size_t close = html.find(quote, i + 1);
          // A quoted value may hold ">", so the tag's end cannot be told without the closing
          // quote; the whole search stops.
          if (close == std::string::npos)
            return std::nullopt;
          value = html.substr(i + 1, close - i - 1);
          i = close + 1;
        } else {
          // An unquoted value ends at a space or ">", and a "/" stays part of it, as in
          // action=/a/b.
          const size_t value_start = i;
          while (i < html.size() && html[i] != '>' &&
                 !std::isspace(static_cast<unsigned char>(html[i])))
            ++i;
          value = html.substr(value_start, i - value_start);
        }
      }
      tag.attributes[attribute] = DecodeEntities(value);
    }
    // If the page ends inside the tag, this is one past its size; a later find from there simply
    // finds nothing.
    tag.end = i + 1;
    return tag;
  }
  return std::nullopt;
}

// A missing attribute and an empty one look the same to the caller.
std::string Attribute(const Tag& tag, const std::string& name) {
  auto found = tag.attributes.find(name);
  return found == tag.attributes.end() ? "" : found->second;
}

// The absolute address of a form's action, relative to the page it came from.
std::string Resolve(const std::string& page_url, const std::string& action) {
  if (action.find("://") != std::string::npos)
    return action;
  const size_t scheme = page_url.find("://");
  const size_t path = page_url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const std::string origin = path == std::string::npos ? page_url : page_url.substr(0, path);
  if (action.empty())
    return page_url;
  if (action.front() == '/')
    return origin + action;
  std::string folder = path == std::string::npos ? "/" : page_url.substr(path);
  // The query goes first, because a "/" inside it would be taken for the end of the folder.
  folder = folder.substr(0, folder.find_first_of("?#"));
  return origin + folder.substr(0, folder.rfind('/') + 1) + action;
}

FetchOptions Options(const std::string& url) {
  FetchOptions options;
  if (url.rfind("https://", 0) == 0)
    options.ca_file = CaFile();
  return options;
}

SignInPageResult FromAnswer(const FetchResult& answer) {
  SignInPageResult result;
  if (answer.code != CURLE_OK) {
    result.failure = std::string("no answer: ") + curl_easy_strerror(answer.code);
    return result;
  }
  const std::string location = answer.header("Location");
  if (answer.status >= 300 && answer.status <= 399 && !location.empty()) {
    result = ReadSignInRedirect(location);
  } else {
    result.failure = "answered " + std::to_string(answer.status) + " without a redirect";
  }
  // Set last, because the assignment from ReadSignInRedirect replaces the whole result. When no
  // answer came, the status stays 0.
  result.status = answer.status;
  return result;
}

}  // namespace

SignInPageResult ReadSignInRedirect(const std::string& location) {
  SignInPageResult result;
  result.location = location;
  auto up_to_ampersand = [&](const std::string& key) {
    const size_t start = location.find(key) + key.size();
    return location.substr(start, location.find('&', start) - start);
  };
  // The order of the tests sets the precedence, wherever the names stand in the address. Values
  // are returned without percent-decoding.
  if (location.find("device_token=") != std::string::npos)
    result.device_token = up_to_ampersand("device_token=");
  else if (location.find("code=") != std::string::npos)
    result.code = up_to_ampersand("code=");
  else if (const size_t error = location.find("error="); error != std::string::npos)
    result.error = location.substr(error + 6);
  return result;
}

SignInPageResult DriveSignInPage(const std::string& page_url, const std::string& user_id) {
  const FetchResult page = Fetch(page_url, Options(page_url));
  // Covers a page that redirects at once as well as one that fails; neither has a form to fill in.
  if (page.code != CURLE_OK || page.status != 200)
    return FromAnswer(page);

  SignInPageResult failed;
  // Failures found in the form report the page's own status, 200, together with the reason.
  failed.status = page.status;
  const std::optional<Tag> form = FindTag(page.body, "form", 0);
  if (!form) {
    failed.failure = "the page holds no form";
    return failed;
  }
  FormFields fields;
  for (auto input = FindTag(page.body, "input", form->end); input;
       input = FindTag(page.body, "input", input->end)) {
    // Hidden fields carry the request's parameters, which the post must repeat.
    if (strcasecmp(Attribute(*input, "type").c_str(), "hidden") == 0)
      fields.emplace_back(Attribute(*input, "name"), Attribute(*input, "value"));
  }
  const std::optional<Tag> select = FindTag(page.body, "select", form->end);
  if (!select) {
    failed.failure = "the form offers no users";
    return failed;
  }
  std::vector<std::string> offered;
  for (auto option = FindTag(page.body, "option", select->end); option;
       option = FindTag(page.body, "option", option->end))
    offered.push_back(Attribute(*option, "value"));
  // With no user asked for and none offered, this stays empty and the check below refuses it.
  std::string chosen = user_id.empty() && !offered.empty() ? offered.front() : user_id;
  if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
    failed.failure = "the form does not offer the user \"" + user_id + "\"";
    return failed;
  }
  fields.emplace_back(Attribute(*select, "name"), chosen);

  std::string body;
  for (const auto& [name, value] : fields)
    body += (body.empty() ? "" : "&") + FormEncode(name) + "=" + FormEncode(value);
  const std::string action = Resolve(page_url, Attribute(*form, "action"));
  // Made anew from the action, whose scheme decides whether the CA file is needed.
  FetchOptions options = Options(action);
  options.method = "POST";
  options.body = body;
  options.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  return FromAnswer(Fetch(action, options));
}

}  // namespace testbed
