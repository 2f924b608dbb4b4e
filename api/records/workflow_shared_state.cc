/*
 * Converts the two shared records to fixed-size little-endian byte images and base64 text, and
 * back. Encoding writes each field at a fixed offset into a zeroed array; decoding checks the
 * exact size first and yields nothing for any other. The offsets are shared by both directions, so
 * the processes at the two ends must agree on them. Comparing two records for the peer is a
 * separate step that works on the fields, not on the bytes.
 */
#include "api/records/workflow_shared_state.h"

#include <cstring>
#include <memory>

#include "nelvoutils/base64.h"

namespace {

// The text areas cover bytes 17 to 116 and 117 to 216, and 217 to 223 are unused. The failed URL
// takes 24 bytes from 224: a length byte, up to 22 bytes of text and a zero at 247 at the latest,
// just before the flags.
constexpr size_t kState = 0, kUiAction = 4, kQuitStage = 8, kExitCode = 12, kRetry = 16;
constexpr size_t kErrorCodeText = 17, kErrorDetail = 117, kFailedUrl = 224;
constexpr size_t kQuitConfirmed = 248, kQuitConfirmationShown = 249;
constexpr size_t kTvdInstallPerformed = 250, kInstallHelperLaunched = 251;
constexpr size_t kPercent = 252, kScreenId = 256;

// Shifting makes the layout independent of the host's byte order: -206 is 0xFFFFFF32 and goes out
// as 32 FF FF FF.
void PutWord(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetWord(const uint8_t* at) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

// Writes no terminator itself: the area must be zeroed beforehand, and cutting to one byte less
// than its size leaves room for the zero.
void PutText(uint8_t* area, size_t areaSize, const std::string& text) {
  const std::string cut = CutOnUtf8Boundary(text, areaSize - 1);
  std::memcpy(area, cut.data(), cut.size());  // the rest of the area stays zero
}

// Stops at the first zero or at `maxBytes`, so an area without a terminator is not read past its
// end.
std::string GetText(const uint8_t* area, size_t maxBytes) {
  const auto* begin = reinterpret_cast<const char*>(area);
  const size_t length = strnlen(begin, maxBytes);
  return CutOnUtf8Boundary(std::string(begin, length), maxBytes);
}

// Both record sizes are multiples of three, so the base64 needs no padding: 264 bytes give 352
// characters and 12 give 16.
template <size_t N>
std::string Encode(const std::array<uint8_t, N>& bytes) {
  std::string text;
  StringUtils::utilEncodeDataInBase64(bytes.data(), bytes.size(), text);
  return text;
}

// Bad base64 and a wrong decoded size end alike, with no record; the size check is left to the
// record's `fromBytes`.
template <typename Record>
std::optional<Record> Decode(const std::string& text) {
  std::unique_ptr<uint8_t[]> bytes;
  size_t length = 0;
  if (!StringUtils::utilDecodeBase64Data(text.c_str(), text.size(), bytes, length))
    return std::nullopt;
  return Record::fromBytes(bytes.get(), length);
}

}  // namespace

// Looks at the first byte that would be dropped. With two three-byte characters and a limit of 5,
// bytes 5 and 4 are continuation bytes and byte 3 starts a character, so 3 bytes remain.
std::string CutOnUtf8Boundary(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes)
    return text;
  size_t end = maxBytes;
  // Step back over continuation bytes to the start of the sequence that does
  // not fit whole.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

std::array<uint8_t, WorkflowSharedState::kSize> WorkflowSharedState::toBytes() const {
  // The zero fill supplies the text terminators and the unused bytes, so equal records give equal
  // images.
  std::array<uint8_t, kSize> bytes{};
  PutWord(&bytes[kState], static_cast<uint32_t>(state));
  PutWord(&bytes[kUiAction], static_cast<uint32_t>(uiAction));
  PutWord(&bytes[kQuitStage], static_cast<uint32_t>(quitStage));
  PutWord(&bytes[kExitCode], static_cast<uint32_t>(exitCode));
  bytes[kRetry] = retryFlag;
  PutText(&bytes[kErrorCodeText], kTextArea, errorCodeText);
  PutText(&bytes[kErrorDetail], kTextArea, errorDetail);
  const std::string url = CutOnUtf8Boundary(failedUrl, kFailedUrlMax);
  // The length is stored doubled, which keeps its low bit clear as the mark of inline text: 19
  // bytes are stored as 38, and the maximum of 22 as 44.
  bytes[kFailedUrl] = static_cast<uint8_t>(url.size() * 2);
  std::memcpy(&bytes[kFailedUrl + 1], url.data(), url.size());
  bytes[kQuitConfirmed] = quitConfirmed;
  bytes[kQuitConfirmationShown] = quitConfirmationShown;
  bytes[kTvdInstallPerformed] = tvdInstallPerformed;
  bytes[kInstallHelperLaunched] = installHelperLaunched;
  uint32_t percentBits = 0;
  static_assert(sizeof(float) == sizeof(uint32_t));
  // Copies the float's bit pattern, so the percent arrives exactly, without rounding.
  std::memcpy(&percentBits, &tvdInstallPercent, sizeof percentBits);
  PutWord(&bytes[kPercent], percentBits);
  PutWord(&bytes[kScreenId], static_cast<uint32_t>(screenId));
  return bytes;
}

std::optional<WorkflowSharedState> WorkflowSharedState::fromBytes(const uint8_t* bytes,
                                                                  size_t length) {
  if (bytes == nullptr || length != kSize)
    return std::nullopt;
  WorkflowSharedState record;
  record.state = static_cast<int32_t>(GetWord(&bytes[kState]));
  record.uiAction = static_cast<int32_t>(GetWord(&bytes[kUiAction]));
  record.quitStage = static_cast<int32_t>(GetWord(&bytes[kQuitStage]));
  record.exitCode = static_cast<int32_t>(GetWord(&bytes[kExitCode]));
  record.retryFlag = bytes[kRetry];
  record.errorCodeText = GetText(&bytes[kErrorCodeText], kTextArea - 1);
  record.errorDetail = GetText(&bytes[kErrorDetail], kTextArea - 1);
  // Only inline text is ever taken from the failed-URL field: an even length
  // byte of at most twice the inline maximum.
  const uint8_t lengthByte = bytes[kFailedUrl];
  // 44 is the largest length byte accepted. An odd one, or 46 for 23 bytes, leaves the URL empty
  // while the rest of the record is still taken.
  if (lengthByte % 2 == 0 && lengthByte / 2 <= kFailedUrlMax)
    record.failedUrl = GetText(&bytes[kFailedUrl + 1], lengthByte / 2);
  record.quitConfirmed = bytes[kQuitConfirmed];
  record.quitConfirmationShown = bytes[kQuitConfirmationShown];
  record.tvdInstallPerformed = bytes[kTvdInstallPerformed];
  record.installHelperLaunched = bytes[kInstallHelperLaunched];
  const uint32_t percentBits = GetWord(&bytes[kPercent]);
  std::memcpy(&record.tvdInstallPercent, &percentBits, sizeof percentBits);
  record.screenId = static_cast<int32_t>(GetWord(&bytes[kScreenId]));
  return record;
}

std::string WorkflowSharedState::toBase64() const {
  return Encode(toBytes());
}

std::optional<WorkflowSharedState> WorkflowSharedState::fromBase64(const std::string& text) {
  return Decode<WorkflowSharedState>(text);
}

// A field added to the record must be compared here as well as coded in both directions, or a
// change to it alone would count as no change.
bool WorkflowSharedState::sameForPeer(const WorkflowSharedState& other) const {
  return state == other.state && uiAction == other.uiAction && quitStage == other.quitStage &&
         exitCode == other.exitCode && retryFlag == other.retryFlag &&
         errorCodeText == other.errorCodeText && errorDetail == other.errorDetail &&
         quitConfirmed == other.quitConfirmed &&
         quitConfirmationShown == other.quitConfirmationShown && screenId == other.screenId &&
         failedUrl == other.failedUrl && tvdInstallPerformed == other.tvdInstallPerformed &&
         installHelperLaunched == other.installHelperLaunched;
}

std::array<uint8_t, ProgressSharedState::kSize> ProgressSharedState::toBytes() const {
  std::array<uint8_t, kSize> bytes{};
  // Three words fill the 12 bytes exactly, with no unused space.
  PutWord(&bytes[0], static_cast<uint32_t>(minutesLeftMin));
  PutWord(&bytes[4], static_cast<uint32_t>(minutesLeftMax));
  PutWord(&bytes[8], static_cast<uint32_t>(percent));
  return bytes;
}

std::optional<ProgressSharedState> ProgressSharedState::fromBytes(const uint8_t* bytes,
                                                                  size_t length) {
  if (bytes == nullptr || length != kSize)
    return std::nullopt;
  ProgressSharedState record;
  record.minutesLeftMin = static_cast<int32_t>(GetWord(&bytes[0]));
  record.minutesLeftMax = static_cast<int32_t>(GetWord(&bytes[4]));
  record.percent = static_cast<int32_t>(GetWord(&bytes[8]));
  return record;
}

std::string ProgressSharedState::toBase64() const {
  return Encode(toBytes());
}

std::optional<ProgressSharedState> ProgressSharedState::fromBase64(const std::string& text) {
  return Decode<ProgressSharedState>(text);
}
