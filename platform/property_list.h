#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// One value of an XML property list.
struct PropertyListValue {
  enum class Kind { kString, kInteger, kReal, kBoolean, kDate, kData, kArray, kDictionary };

  // Defined where the type is complete: clang (over libstdc++) would otherwise
  // instantiate the dictionary's members while its pair type is incomplete.
  PropertyListValue();
  ~PropertyListValue();
  PropertyListValue(const PropertyListValue&);
  PropertyListValue(PropertyListValue&&) noexcept;
  PropertyListValue& operator=(const PropertyListValue&);
  PropertyListValue& operator=(PropertyListValue&&) noexcept;

  Kind kind = Kind::kString;
  std::string text;  // string, date (as written), data (its base64 text, undecoded)
  int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::vector<PropertyListValue> array;
  std::vector<std::pair<std::string, PropertyListValue>> dictionary;  // in document order

  // The value under `key` of a dictionary (the first when repeated), else null.
  const PropertyListValue* Find(std::string_view key) const;
  // The text under `key` when this is a dictionary holding a string there.
  std::optional<std::string> StringFor(std::string_view key) const;
};

// Parses an XML property list (nothing is fetched from the network, no external
// DTD is loaded and no entity is substituted). None when the bytes are not one,
// or declare a DTD subset of their own (platform/xml_subset.h).
std::optional<PropertyListValue> ParsePropertyList(std::string_view bytes);

// Reads and parses the property list in a file of at most `maxBytes`.
std::optional<PropertyListValue> ReadPropertyListFile(const std::string& path,
                                                      size_t maxBytes = 1 << 20);

}  // namespace platform
