#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The record the parent and the elevated child keep in step: the current
// state, the pending UI action, the quit and error information, the install
// percent and the screen. It travels as 264 little-endian bytes, base64-encoded
// (352 characters), as gateway packet 6 whenever a field the peer must see
// differs from the last record sent; the progress record goes as packet 8. A
// received record becomes live record and last-sent snapshot at once, so it
// is not sent back. Texts are cut on a UTF-8 boundary.
struct WorkflowSharedState {
  static constexpr size_t kSize = 264;
  static constexpr size_t kTextArea = 100;  // errorCodeText, errorDetail: 99 bytes and a zero
  static constexpr size_t kFailedUrlMax = 22;
  static constexpr size_t kEncodedSize = 352;

  int32_t state = 0;
  int32_t uiAction = 0;
  int32_t quitStage = 0;
  int32_t exitCode = 0;
  uint8_t retryFlag = 1;
  std::string errorCodeText;  // at most 99 bytes
  std::string errorDetail;    // at most 99 bytes
  std::string failedUrl;      // at most 22 bytes
  uint8_t quitConfirmed = 0;
  uint8_t quitConfirmationShown = 0;
  uint8_t tvdInstallPerformed = 1;
  uint8_t installHelperLaunched = 1;
  float tvdInstallPercent = 0;
  int32_t screenId = 0;

  std::array<uint8_t, kSize> toBytes() const;
  // None unless exactly kSize bytes. Texts are read up to their zero within
  // their area (cut to fit); a failed-URL field that is not inline text reads
  // as empty.
  static std::optional<WorkflowSharedState> fromBytes(const uint8_t* bytes, size_t length);

  std::string toBase64() const;
  static std::optional<WorkflowSharedState> fromBase64(const std::string& text);

  // The fields the other process must see: everything but the percent.
  bool sameForPeer(const WorkflowSharedState& other) const;
};

// The time-left estimate and the overall percent the parent's page computes.
struct ProgressSharedState {
  static constexpr size_t kSize = 12;
  static constexpr size_t kEncodedSize = 16;

  int32_t minutesLeftMin = 0;
  int32_t minutesLeftMax = 0;
  int32_t percent = 0;

  std::array<uint8_t, kSize> toBytes() const;
  static std::optional<ProgressSharedState> fromBytes(const uint8_t* bytes, size_t length);
  std::string toBase64() const;
  static std::optional<ProgressSharedState> fromBase64(const std::string& text);

  bool operator==(const ProgressSharedState&) const = default;
};

// `text` cut to at most `maxBytes` bytes without splitting a UTF-8 sequence.
std::string CutOnUtf8Boundary(const std::string& text, size_t maxBytes);
