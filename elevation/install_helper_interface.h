#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CommBridge;

namespace talvo::PackageDownloadManager {
class ValidatorBase;
}

// The bootstrapper's side of the Install Helper's pipe: the handshake that
// proves to the helper that its client is the maker's own program (SYNC from
// the helper, AUTH with the tokens, AUTH_RESP back) and REINIT, which re-points
// the helper to the pipe it is to serve next.
//
// Messages are CBPacket frames of type 10 and id 0xffff whose payload is
// "<msg>" with msgId first; the payload of whatever packet arrives is read,
// whatever its type, so a packet 4 the bridge queues when the helper goes away
// fails the validation of the step that waited for it.
//
// The token words are build settings shared with every Install Helper the
// client meets; the time between them is the UTC minute, "YYYY-MM-DD HH:MM".
// The handshake is only as strong as that format allows: who may speak on the
// pipe is settled by the bridge's owner checks on its FIFOs.
//
// Every operation runs on the workflow thread that owns the bridge. The waits
// end early when the run's terminate flag is set: a read gives up at its next
// poll, and a teardown that closes the bridge ends a pending connect.
class InstallHelperInterface {
 public:
  // The pipe context and connect time-out of this end (the helper joins with
  // the opposite context), and the nominal waits for SYNC and AUTH_RESP.
  static constexpr uint32_t kConnectTimeoutMs = 120000;
  static constexpr uint32_t kSyncTimeoutMs = 3600000;
  static constexpr uint32_t kAuthResponseTimeoutMs = 600000;

  // A new bridge, and its end: deletes it (closing it when open) and nulls
  // the pointer.
  static void createCommBridge(CommBridge*& bridge);
  static void destroyCommBridge(CommBridge*& bridge);

  // Opens the bridge on `pipeName` and performs SYNC, AUTH and AUTH_RESP. True
  // leaves the bridge open; every failure after it opened closes it, so a later
  // handshake starts clean.
  static bool handshake(CommBridge* bridge, const std::string& pipeName);

  // Waits for one packet for `timeoutMs` nominal milliseconds, polling every
  // 10 ms; its payload into `payload`. False on time-out, on a read error and
  // once the run's terminate flag is set.
  static bool readMessageWithTimeout(CommBridge* bridge, std::string& payload, uint32_t timeoutMs);

  // The payload is a message whose msgId is exactly "SYNC".
  static bool validateSync(const std::string& payload);
  // A message "AUTH_RESP" whose eStatus and signStatus exist and are not the
  // exact text "false".
  static bool validateAuthResponse(const std::string& payload);

  // The MD5 and SHA-256 hex digests of the token input; a digest that fails
  // leaves its token empty.
  static void createAuthTokens(std::string& token, std::string& token2);
  // "AUTH" with the tokens and this process's id; `token2` only when not empty.
  static std::string buildAuthMessage(const std::string& token, const std::string& token2);
  // False only when the packet could not be written at all.
  static bool sendAuth(CommBridge* bridge);

  // Sends REINIT naming the helper's next pipe; no answer is read. False
  // without sending for an empty name, else true exactly when written.
  static bool sendReinit(CommBridge* bridge, const std::string& newPipeName);

  // The token input as built now: word A, the UTC minute, word B.
  static std::string tokenInput();

  // Tests replace the validators the tokens are made with (MD5 is type 1,
  // SHA-256 type 2); an empty function restores the real ones.
  using ValidatorMaker =
      std::function<std::unique_ptr<talvo::PackageDownloadManager::ValidatorBase>(int32_t type)>;
  static void setValidatorMakerForTesting(ValidatorMaker maker);
};
