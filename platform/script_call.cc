#include "platform/script_call.h"

#include <cstring>

namespace platform {
namespace {

constexpr char kProgressRecord = 'P';
constexpr char kOutcomeRecord = 'O';

void PutLength(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void PutText(std::string& out, const std::string& text) {
  PutLength(out, static_cast<uint32_t>(text.size()));
  out += text;
}

bool GetLength(const std::string& in, size_t& pos, uint32_t& value) {
  if (in.size() - pos < 4)
    return false;
  value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  pos += 4;
  return true;
}

bool GetText(const std::string& in, size_t& pos, std::string& text) {
  uint32_t length = 0;
  if (!GetLength(in, pos, length) || in.size() - pos < length)
    return false;
  text.assign(in, pos, length);
  pos += length;
  return true;
}

}  // namespace

std::string EncodeScriptCall(const ScriptCall& call) {
  std::string out;
  PutLength(out, static_cast<uint32_t>(call.arguments.size()));
  PutText(out, call.script);
  PutText(out, call.functionName);
  PutText(out, call.wrapperName);
  for (const std::string& argument : call.arguments)
    PutText(out, argument);
  return out;
}

std::optional<ScriptCall> DecodeScriptCall(const std::string& bytes) {
  ScriptCall call;
  size_t pos = 0;
  uint32_t count = 0;
  if (!GetLength(bytes, pos, count) || !GetText(bytes, pos, call.script) ||
      !GetText(bytes, pos, call.functionName) || !GetText(bytes, pos, call.wrapperName)) {
    return std::nullopt;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::string argument;
    if (!GetText(bytes, pos, argument))
      return std::nullopt;
    call.arguments.push_back(std::move(argument));
  }
  if (pos != bytes.size())
    return std::nullopt;
  return call;
}

std::string EncodeProgressRecord() {
  std::string out(1, kProgressRecord);
  PutLength(out, 0);
  return out;
}

std::string EncodeOutcomeRecord(const ScriptOutcome& outcome) {
  std::string body;
  body.push_back(static_cast<char>(outcome.kind));
  body.push_back(outcome.hasException ? 1 : 0);
  body += outcome.text;
  std::string out(1, kOutcomeRecord);
  PutText(out, body);
  return out;
}

std::optional<ScriptOutcome> TakeScriptRecords(std::string& buffer, bool& reachedCall,
                                               bool& malformed) {
  while (!buffer.empty()) {
    size_t pos = 1;
    std::string body;
    if (!GetText(buffer, pos, body))
      return std::nullopt;  // incomplete: wait for more
    char type = buffer[0];
    buffer.erase(0, pos);
    if (type == kProgressRecord && body.empty()) {
      reachedCall = true;
      continue;
    }
    using Kind = ScriptOutcome::Kind;
    if (type != kOutcomeRecord || body.size() < 2 ||
        body[0] < static_cast<char>(Kind::kReturnedString) ||
        body[0] > static_cast<char>(Kind::kNotAString)) {
      malformed = true;
      return std::nullopt;
    }
    ScriptOutcome outcome;
    outcome.kind = static_cast<Kind>(body[0]);
    outcome.hasException = body[1] != 0;
    outcome.text = body.substr(2);
    outcome.reachedCall = reachedCall;
    return outcome;
  }
  return std::nullopt;
}

}  // namespace platform
