/*
 * Gets the certificate names from a component's verified signature and tests such a text for the
 * maker's name. A path is first turned into a sealed copy, which then takes the same RunCodesign
 * check as a copy handed in by the caller. IsMakerPublisher merely searches text and verifies
 * nothing, so its answer means something only for a chain that GetCANameChain has just obtained.
 */
#include "nelvoutils/crypt_utils.h"

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/string_utils.h"
#include "platform/code_signature.h"
#include "platform/sealed_file.h"

namespace CryptUtils {
namespace {

constexpr const char* kGroup = "CryptUtils";
constexpr const char* kSeparator = "{|}";
// Downloaded components are libraries and tools; a file beyond this is none.
constexpr size_t kMaxSignedFileBytes = size_t{2} << 30;

// The organisation names the maker's components are signed under, the most
// formal first.
constexpr const char* kMakerPublishers[] = {
    "talvo systems incorporated",
    "talvo systems inc",
    "talvo inc",
};

// The whole reason is lower-cased, including the file path in it, so a logged path can differ in
// case from the one on disk.
void LogFailure(const std::string& reason) {
  nelvo::UtilityLog(nullptr, nelvo::kLogError, kGroup,
                    "Certificate validation failed. CodeSign verify output: %s",
                    StringUtils::ToLower(reason).c_str());
}

}  // namespace

void RunCodesign(const platform::SealedFile& file, std::string& chain) {
  platform::CodeSignatureCheck check = platform::VerifyCodeSignature(file);
  if (!check.verified) {
    LogFailure(file.sourcePath() + ": " + check.failure);
    return;
  }
  for (const std::string& name : check.chain) {
    if (!chain.empty())
      chain += kSeparator;
    chain += name;
  }
}

bool GetCANameChain(const std::string& path, std::string& chain) {
  // The calls below append, and leave the text alone on failure. Without this, a leftover "stale"
  // would come back as a non-empty chain and read as success.
  chain.clear();
  VerifyAndReadCANameChain(path, chain);
  return chain.empty();
}

bool GetCANameChain(const platform::SealedFile& file, std::string& chain) {
  chain.clear();
  RunCodesign(file, chain);
  return chain.empty();
}

void VerifyAndReadCANameChain(const std::string& path, std::string& chain) {
  if (!NelvoUtils::FileUtils::PathExists(path))
    return;
  std::string error;
  std::optional<platform::SealedFile> copy =
      platform::SealedFile::Copy(path, kMaxSignedFileBytes, &error);
  // The chain stays as it was, which GetCANameChain reports as true, its failure answer.
  if (!copy) {
    LogFailure(path + ": cannot be read: " + error);
    return;
  }
  RunCodesign(*copy, chain);
}

bool IsMakerPublisher(const std::string& chain) {
  // The table is lower-case without punctuation, so "Talvo Systems, Inc." must become "talvo
  // systems inc" to match. Spaces are kept: "TalvoSystems Inc" does not match.
  std::string text = StringUtils::ToLower(chain);
  StringUtils::ReplaceAll(text, ",", "");
  StringUtils::ReplaceAll(text, ".", "");
  for (const char* publisher : kMakerPublishers) {
    if (text.find(publisher) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace CryptUtils

// With "PS" and 3, "G:5" becomes "PS:3,G:5"; an empty list becomes "PS:3" with no comma.
void PrependErrorCode(const std::string& name, int32_t code, std::string& list) {
  std::string entry = name + ":" + std::to_string(code);
  list = list.empty() ? entry : entry + "," + list;
}
