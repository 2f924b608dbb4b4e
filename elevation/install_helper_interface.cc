/*
 * Performs the client's half of a three-step exchange over a CommBridge and sends the later
 * REINIT. Control runs through handshake: it opens the bridge, polls for SYNC, answers with AUTH,
 * then polls for AUTH_RESP, and the first step that fails ends it. Outgoing messages are built as
 * small XML documents and wrapped in packets, while incoming payloads are parsed afresh by the
 * validate methods. The bridge belongs to the caller throughout; the only state kept here is the
 * replaceable validator maker, guarded by a mutex.
 */
#include "elevation/install_helper_interface.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/comm_bridge.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "pdm/validator_base.h"
#include "platform/timing.h"

#ifndef VANDRY_INSTALL_HELPER_WORD_A
#error "VANDRY_INSTALL_HELPER_WORD_A comes from the build settings"
#endif
#ifndef VANDRY_INSTALL_HELPER_WORD_B
#error "VANDRY_INSTALL_HELPER_WORD_B comes from the build settings"
#endif

using NelvoUtils::XMLNodeHandle;
using NelvoUtils::XMLParser;
using talvo::PackageDownloadManager::MD5Validator;
using talvo::PackageDownloadManager::SHA256Validator;
using talvo::PackageDownloadManager::ValidatorBase;

namespace {

// The tests pick out this class's warnings by this exact text, so a change here has to be made
// there too.
constexpr const char* kClass = "InstallHelperInterface";
// The poll between two reads is real time: only the waits it makes up scale.
constexpr std::chrono::milliseconds kPollInterval{10};

// Held for every access to validatorMaker(). The function-local static is built on first use,
// whatever the order of static initialization.
std::mutex& makerLock() {
  static std::mutex lock;
  return lock;
}

InstallHelperInterface::ValidatorMaker& validatorMaker() {
  static InstallHelperInterface::ValidatorMaker maker;
  return maker;
}

// An installed maker takes precedence over the built-in choice. It runs with the lock held, so it
// must not call setValidatorMakerForTesting, which takes the same non-recursive mutex.
std::unique_ptr<ValidatorBase> MakeValidator(int32_t type) {
  {
    std::lock_guard hold(makerLock());
    if (validatorMaker())
      return validatorMaker()(type);
  }
  if (type == talvo::PackageDownloadManager::kValidatorMD5)
    return std::make_unique<MD5Validator>();
  return std::make_unique<SHA256Validator>();
}

// With no application context the run counts as not ending, so the waits then rely on their
// time-outs alone.
bool terminating() {
  IApplicationContext* context = IApplicationContext::getInstance();
  return context != nullptr && context->terminate.load();
}

// The text of "/msg/<element>" when the payload is such a message.
bool MessageField(XMLParser& parser, const char* element, std::string& value) {
  return parser.stringValueForXQuery(std::string("/msg/") + element, value);
}

// A maker that returns null and a digest that fails end alike: a warning and an empty string,
// which buildAuthMessage relies on to leave token2 out.
std::string Digest(int32_t type, const std::string& input) {
  std::unique_ptr<ValidatorBase> validator = MakeValidator(type);
  std::string digest;
  if (!validator ||
      !validator->getSignatureStringOfData(reinterpret_cast<const uint8_t*>(input.data()),
                                           static_cast<uint32_t>(input.size()), digest)) {
    InstallerLog(nelvo::kLogWarn, kClass, "getSignatureStringOfData failed! for Type %d ",
                 static_cast<int>(type));
    return "";
  }
  return digest;
}

int SendInstallHelperMessage(CommBridge* bridge, const std::string& payload) {
  CBPacket packet;
  packet.type = CB_PktID_InstallHelperMessage;
  packet.id = kCBPacketNone;
  packet.payload = payload;
  return bridge->sendMessage(packet);
}

// "<msg>" with the elements in order; empty when it cannot be built.
std::string BuildMessage(const std::vector<std::pair<std::string, std::string>>& elements) {
  XMLParser parser;
  XMLNodeHandle root = nullptr;
  if (!parser.initWithXMLString("<msg/>") || !parser.getRootNode(root))
    return "";
  for (const auto& [name, value] : elements) {
    if (!parser.addChildToNode(name, value, root))
      return "";
  }
  std::string xml;
  return parser.getXMLString(xml) ? xml : "";
}

}  // namespace

// Overwrites the pointer without looking at it, so a bridge it already holds must be destroyed
// first.
void InstallHelperInterface::createCommBridge(CommBridge*& bridge) {
  bridge = new CommBridge();
}

void InstallHelperInterface::destroyCommBridge(CommBridge*& bridge) {
  delete bridge;
  bridge = nullptr;
}

bool InstallHelperInterface::handshake(CommBridge* bridge, const std::string& pipeName) {
  if (bridge == nullptr)
    return false;
  // A run that is ending starts no connect its teardown could miss.
  if (terminating() || bridge->initCommBridge(CBPipeContextFirst, pipeName, true, kConnectTimeoutMs,
                                              nullptr, nullptr) != 0) {
    InstallerLog(nelvo::kLogWarn, kClass, "Problem initializing Communication Channel.");
    return false;
  }
  // For failures after the bridge has opened. It returns false so that each step can log, close
  // and leave in one statement; the failed open above returns directly instead.
  auto fail = [bridge](const char* message) {
    InstallerLog(nelvo::kLogWarn, kClass, "%s", message);
    bridge->closeBridge();
    return false;
  };
  std::string payload;
  if (!readMessageWithTimeout(bridge, payload, kSyncTimeoutMs))
    return fail("Did not receive SYNC pkt.");
  if (!validateSync(payload))
    return fail("Validation of SYNC pkt failed!");
  if (!sendAuth(bridge))
    return fail("Could not send AUTH pkt.");
  if (!readMessageWithTimeout(bridge, payload, kAuthResponseTimeoutMs))
    return fail("Did not receive AUTH_RESP pkt");
  if (!validateAuthResponse(payload))
    return fail("Validation of AUTH_RESP pkt failed");
  return true;
}

bool InstallHelperInterface::readMessageWithTimeout(CommBridge* bridge, std::string& payload,
                                                    uint32_t timeoutMs) {
  // The wait is measured on the clock, not counted in polls, so slow reads on a
  // loaded machine do not stretch it; its bound is read at every poll.
  const auto start = std::chrono::steady_clock::now();
  // The nominal time-out is scaled: at a scale of 0.0005, the 3600000 ms for SYNC become 1.8 s.
  // Because the condition comes first, a flag already set means not even one read.
  while (std::chrono::steady_clock::now() - start <
             platform::Timing::Real(std::chrono::milliseconds(timeoutMs)) &&
         !terminating()) {
    CBPacket packet;
    // Zero means a packet was read and a negative result is an error; a positive one means nothing
    // has come yet, so the loop sleeps and tries again.
    int result = bridge->readMessage(packet);
    if (result == 0) {
      payload = packet.payload;
      return true;
    }
    if (result < 0) {
      InstallerLog(nelvo::kLogWarn, kClass, "ReadPacket returned error : %d", result);
      // Leaves through the shared exit below, so a read error logs the time-out line as well as
      // its own, as does a set terminate flag.
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  InstallerLog(nelvo::kLogWarn, kClass, "time out in reading from pipe");
  return false;
}

bool InstallHelperInterface::validateSync(const std::string& payload) {
  XMLParser parser;
  std::string msgId;
  return parser.initWithXMLString(payload) && MessageField(parser, "msgId", msgId) &&
         msgId == "SYNC";
}

bool InstallHelperInterface::validateAuthResponse(const std::string& payload) {
  XMLParser parser;
  std::string msgId, eStatus, signStatus;
  // Presence is tested apart from the text, because the results of the MessageField calls for the
  // two statuses are not looked at.
  if (!parser.initWithXMLString(payload) || !MessageField(parser, "msgId", msgId) ||
      msgId != "AUTH_RESP" || !parser.nodeExistsXQuery("/msg/eStatus"))
    return false;
  MessageField(parser, "eStatus", eStatus);
  // The comparison is case-sensitive: "FALSE" does not refuse here and goes on to the signStatus
  // check.
  if (eStatus == "false") {
    InstallerLog(nelvo::kLogWarn, kClass, "Install Helper is not elevated");
    return false;
  }
  if (!parser.nodeExistsXQuery("/msg/signStatus"))
    return false;
  MessageField(parser, "signStatus", signStatus);
  if (signStatus == "false") {
    InstallerLog(nelvo::kLogWarn, kClass, "Install Helper is not genuine");
    return false;
  }
  return true;
}

std::string InstallHelperInterface::tokenInput() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // The caller's own buffer is filled, where gmtime would share a static one between threads.
  gmtime_r(&now, &utc);
  // Digits and separators only, so the locale has no say in it.
  char minute[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024 and 01. Seconds are
  // left out, so calls within the same minute give the same input.
  std::snprintf(minute, sizeof minute, "%04d-%02d-%02d %02d:%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
  return std::string(VANDRY_INSTALL_HELPER_WORD_A) + minute + VANDRY_INSTALL_HELPER_WORD_B;
}

void InstallHelperInterface::createAuthTokens(std::string& token, std::string& token2) {
  // Read once for both tokens: with two reads, a minute that turned over in between would give
  // digests of different inputs.
  const std::string input = tokenInput();
  token = Digest(talvo::PackageDownloadManager::kValidatorMD5, input);
  token2 = Digest(talvo::PackageDownloadManager::kValidatorSHA256, input);
}

std::string InstallHelperInterface::buildAuthMessage(const std::string& token,
                                                     const std::string& token2) {
  std::string pid;
  StringUtils::Int64ToString(static_cast<int64_t>(getpid()), pid);
  std::vector<std::pair<std::string, std::string>> elements = {
      {"msgId", "AUTH"}, {"token", token}, {"pid", pid}};
  if (!token2.empty())
    elements.emplace_back("token2", token2);
  return BuildMessage(elements);
}

bool InstallHelperInterface::sendAuth(CommBridge* bridge) {
  std::string token, token2;
  createAuthTokens(token, token2);
  int result = SendInstallHelperMessage(bridge, buildAuthMessage(token, token2));
  // Only a negative result fails here, whereas sendReinit takes zero alone as success.
  if (result < 0) {
    InstallerLog(nelvo::kLogError, kClass, "VDM: error sending AUTH CBPacket : %d", result);
    return false;
  }
  return true;
}

// A failed send leaves the bridge open, unlike a failed handshake; closing it is up to the caller.
bool InstallHelperInterface::sendReinit(CommBridge* bridge, const std::string& newPipeName) {
  if (bridge == nullptr || newPipeName.empty())
    return false;
  return SendInstallHelperMessage(
             bridge, BuildMessage({{"msgId", "REINIT"}, {"pipeName", newPipeName}})) == 0;
}

void InstallHelperInterface::setValidatorMakerForTesting(ValidatorMaker maker) {
  // Keeps the maker from being replaced while MakeValidator is calling it. The setting holds for
  // the whole process, so a test has to reset it when it ends.
  std::lock_guard hold(makerLock());
  validatorMaker() = std::move(maker);
}
