#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

// Name and value pairs of a form body or a query, in the order they came.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Decodes application/x-www-form-urlencoded text as a web service does: pairs split at "&",
// name and value at the first "=", "+" read as a blank, then percent escapes. Nothing when an
// escape is broken ("%" without two hexadecimal digits), which services refuse.
std::optional<FormFields> DecodeForm(const std::string& text);
// The value of the first pair named `name` ("" when none).
std::string FormValue(const FormFields& fields, const std::string& name);
bool HasFormField(const FormFields& fields, const std::string& name);

// Percent-encodes every byte but letters, digits and "-._~".
std::string FormEncode(const std::string& text);
// `url` with "name=value" (the value encoded) added to its query.
std::string AddQueryParameter(const std::string& url, const std::string& name,
                              const std::string& value);

// Text made safe to stand in HTML content and double-quoted attributes.
std::string HtmlEscape(const std::string& text);

}  // namespace testbed
