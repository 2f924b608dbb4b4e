/*
 * Builds the XML text of a helper request and keeps the request files on disk. PrintKvluRequest
 * turns the fields that belong to the mode into text; KvluRequestFiles::Write then stores such
 * text under a new name, after first clearing old hand-over files. Only paths reported through
 * HandedOver are remembered for that clearing, so the other files have to be removed by whoever
 * asked for them.
 */
#include "signin/transport/kvlu_request.h"

#include <fcntl.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>

#include "platform/file_io.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"
#include "signin/foundation/signin_os_utils.h"

namespace talvo::kvl::internal {
namespace {

// After this long a hand-over's file is no longer the helper's to read.
constexpr std::chrono::minutes kStaleAfter{10};

// The parent's document owns the new element. The value is set as plain text and escaped only when
// printed, so callers must not escape it themselves.
tinyxml2::XMLElement* Append(tinyxml2::XMLNode* parent, const char* name,
                             const std::string& value) {
  tinyxml2::XMLElement* element = parent->GetDocument()->NewElement(name);
  element->SetText(value.c_str());
  parent->InsertEndChild(element);
  return element;
}

tinyxml2::XMLElement* AppendGroup(tinyxml2::XMLNode* parent, const char* name) {
  tinyxml2::XMLElement* element = parent->GetDocument()->NewElement(name);
  parent->InsertEndChild(element);
  return element;
}

}  // namespace

bool PrintKvluRequest(const KvluRequestData& request, std::string& xml) {
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  tinyxml2::XMLElement* root = document.NewElement("KVLUInfo");
  Append(root, "mode", request.mode);
  Append(root, "source", "kvl");
  const std::string& mode = request.mode;
  if (mode == kKvluModeProxyCredentials) {
    Append(root, "proxyusername", request.proxyUserName);
    Append(root, "proxypassword", request.proxyPassword);
  } else if (mode == kKvluModeGetItem || mode == kKvluModeSaveItem || mode == kKvluModeDeleteItem) {
    Append(root, "resourcename", request.resourceName);
    Append(root, "key", request.key);
    if (mode == kKvluModeSaveItem)
      Append(root, "data", request.data);
  } else if (mode == kKvluModeUpdateIdentity) {
    tinyxml2::XMLElement* profile = AppendGroup(root, "profileinfo");
    Append(profile, "devicetoken", request.deviceToken);
    Append(profile, "deviceid", request.deviceId);
    Append(profile, "userprofile", request.userProfile);
  } else if (mode == kKvluModeSignout) {
    Append(AppendGroup(root, "profileinfo"), "userguid", request.userGuid);
  } else {
    // `xml` is not yet touched here, and the document frees the unattached root.
    return false;
  }
  document.InsertEndChild(root);
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // CStrSize counts the closing null, so ten characters give 11 and one is taken off.
  xml.assign(printer.CStr(), static_cast<size_t>(std::max(printer.CStrSize() - 1, 0)));
  return true;
}

std::string KvluRequestFiles::Write(const std::string& text, Failure& failure) {
  failure = Failure::kNone;
  RemoveStale();
  std::string folder;
  if (OSUtils::GetTempFolder(folder) != 0) {
    failure = Failure::kNoTempFolder;
    return {};
  }
  if (OSUtils::IsMissingFolder(folder) && OSUtils::CreateFolderRecursive(folder) != 0) {
    failure = Failure::kNoFolder;
    return {};
  }
  std::string uuid;
  // An empty UUID would leave the folder itself as the path.
  if (OSUtils::CreateUuid(uuid) != 0 || uuid.empty()) {
    failure = Failure::kNoUuid;
    return {};
  }
  if (folder.back() != '/')
    folder += '/';
  const std::string path = folder + uuid;
  platform::UniqueFd fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    failure = Failure::kNotWritten;
    return {};
  }
  // The result of close counts because a write error may show only then. release() keeps the
  // descriptor from being closed twice; after a failed write, UniqueFd still closes it.
  if (!platform::WriteAll(fd.get(), text.data(), text.size()) || close(fd.release()) != 0) {
    Remove(path);
    failure = Failure::kNotWritten;
    return {};
  }
  return path;
}

void KvluRequestFiles::HandedOver(const std::string& path) {
  std::lock_guard lock(mutex_);
  handedOver_.push_back({path, std::chrono::steady_clock::now()});
}

void KvluRequestFiles::Remove(const std::string& path) {
  unlink(path.c_str());
}

void KvluRequestFiles::RemoveStale() {
  // The steady clock keeps changes of the system time from making files look older.
  const auto cutoff = std::chrono::steady_clock::now() - platform::Timing::Real(kStaleAfter);
  std::lock_guard lock(mutex_);
  // A file exactly at the limit goes too. An entry is forgotten even if unlink fails, so no
  // removal is tried twice.
  std::erase_if(handedOver_, [cutoff](const Kept& kept) {
    if (kept.written > cutoff)
      return false;
    Remove(kept.path);
    return true;
  });
}

}  // namespace talvo::kvl::internal
