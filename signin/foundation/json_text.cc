/*
 * Wraps JsonCpp for reading and writing JSON text and for picking values out of a parsed document.
 * The readers look at a value's type before converting it and report a mismatch as false or null.
 */
#include "signin/foundation/json_text.h"

#include <limits>
#include <memory>

namespace talvo::kvl::internal {

bool ParseJsonText(std::string_view text, Json::Value& root) {
  try {
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (...) {
    // The reader throws past its depth limit.
    return false;
  }
}

std::string WriteJsonText(const Json::Value& root) {
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

bool JsonScalarText(const Json::Value& value, std::string& text) {
  switch (value.type()) {
    case Json::nullValue:
      text.clear();
      return true;
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      text = value.asString();
      return true;
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  return false;
}

bool JsonInt32(const Json::Value& value, int32_t& number) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  switch (value.type()) {
    case Json::nullValue:
      number = 0;
      return true;
    case Json::booleanValue:
      number = value.asBool() ? 1 : 0;
      return true;
    case Json::intValue: {
      const Json::Int64 v = value.asInt64();
      // Checked at 64 bits, before the cast, since narrowing first would hide the overflow:
      // 2147483648 is refused, 2147483647 passes.
      if (v < kMin || v > kMax)
        return false;
      number = static_cast<int32_t>(v);
      return true;
    }
    case Json::uintValue: {
      const Json::UInt64 v = value.asUInt64();
      if (v > static_cast<Json::UInt64>(kMax))
        return false;
      number = static_cast<int32_t>(v);
      return true;
    }
    case Json::realValue: {
      const double v = value.asDouble();
      // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
      // The test comes before the cut: 0.5 gives 0 and -1.9 gives -1, but 2147483647.5 is refused
      // although its whole part would fit.
      if (!(v >= kMin && v <= kMax))
        return false;
      number = static_cast<int32_t>(v);
      return true;
    }
    case Json::stringValue:
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  return false;
}

const Json::Value* FindJsonMember(const Json::Value& object, std::string_view name) {
  // JsonCpp's `find` throws on an array or a scalar, so those are turned away first.
  if (!object.isObject())
    return nullptr;
  // Takes a begin and an end, so `name` needs no terminating zero. The result points into `object`
  // and is good only while that value lives unchanged.
  return object.find(name.data(), name.data() + name.size());
}

}  // namespace talvo::kvl::internal
