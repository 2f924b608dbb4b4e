/*
 * Builds the product information XML from ConfigXml's values and the caller's facts, and writes it
 * to a folder that other users cannot change. NewProductInfoPath prepares a per-user folder and
 * returns a fresh file name in it without creating the file; createProductXml later checks the
 * folder of whatever path it is given and writes there. Both work out the file's owner through
 * FileOwner, so a root process with a user at the console prepares files for that user. Folder
 * checks are made on an open descriptor, and the write goes through that same descriptor.
 */
#include "api/config/product_info_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "api/config/config_xml.h"
#include "api/records/workflow_states.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "platform/console_user.h"
#include "platform/file_io.h"
#include "platform/machine_names.h"
#include "platform/safe_path.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"

namespace {

constexpr const char* kClass = "ConfigXml";
constexpr mode_t kFileMode = 0644;  // private through its folder

// The account the file is written for: the console user, else ourselves.
platform::UserAccount FileOwner() {
  if (std::optional<platform::UserAccount> console = platform::ConsoleUser())
    return *console;
  platform::UserAccount self;
  self.uid = geteuid();
  self.gid = getegid();
  return self;
}

// The folder, opened without following a link, when it belongs to the file's
// owner (or to us) and nobody else may write into it.
platform::UniqueFd OpenPrivateFolder(const std::string& folder, const platform::UserAccount& owner,
                                     mode_t othersMask) {
  // O_NOFOLLOW rejects a link as the last path component, and O_DIRECTORY rejects anything but a
  // directory. The checks below use fstat on this descriptor, so they describe the very folder the
  // caller goes on to use.
  platform::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0)
    return platform::UniqueFd();
  // The mask sets how strict the caller is. A folder of mode 0755 passes with 0022, since no write
  // bit is set for others, but fails with 0077, because 0755 & 0077 is 0055.
  if ((st.st_uid != owner.uid && st.st_uid != geteuid()) || (st.st_mode & othersMask) != 0)
    return platform::UniqueFd();
  return fd;
}

// Writes `text` as `name` in the folder: a new file of the owner moved into
// place. False when something not ours stands there or a step fails.
bool WritePrivately(int folder, const std::string& name, const std::string& text,
                    const platform::UserAccount& owner, const std::string& path) {
  struct stat existing {};
  if (fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link is examined as itself and so is not a regular file. A link count above one means the
    // same file also has another name, and that is refused too.
    const bool ours = S_ISREG(existing.st_mode) && existing.st_nlink == 1 &&
                      (existing.st_uid == owner.uid || existing.st_uid == geteuid());
    if (!ours) {
      InstallerLog(nelvo::kLogError, kClass,
                   "Refusing to write xml at path=\"%s\": something not ours is there",
                   path.c_str());
      return false;
    }
  }
  // Ownership is passed on just when root writes for someone else; a process without root rights
  // cannot give files away.
  const bool handOver = geteuid() == 0 && owner.uid != 0;
  if (platform::ReplaceFileAtomically(folder, name, text, kFileMode, handOver ? &owner : nullptr))
    return true;
  InstallerLog(nelvo::kLogWarn, kClass, "Could not write xml at path=\"%s\"", path.c_str());
  return false;
}

}  // namespace

std::optional<std::string> NewProductInfoPath() {
  const platform::UserAccount owner = FileOwner();
  const std::string folder =
      platform::MachineWideName("/tmp") + "/vandry-product-info-" + std::to_string(owner.uid);
  // A folder that already exists is not an error, but it gets no repair either: its mode and owner
  // are left as found and judged by the check further down.
  if (mkdir(folder.c_str(), 0700) == 0) {
    platform::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask can take bits away from the mode given to mkdir, so 0700 is set again explicitly.
    // When root made the folder, it must also change hands, or the console user could not enter
    // it.
    if (!fd.valid() || fchmod(fd.get(), 0700) != 0 ||
        (geteuid() == 0 && owner.uid != 0 && fchown(fd.get(), owner.uid, owner.gid) != 0)) {
      InstallerLog(nelvo::kLogError, kClass, "Could not make the folder %s", folder.c_str());
      return std::nullopt;
    }
  } else if (errno != EEXIST) {
    InstallerLog(nelvo::kLogError, kClass, "Could not make the folder %s", folder.c_str());
    return std::nullopt;
  }
  // Runs for new and existing folders alike. The mask 0077 is stricter than the one in
  // createProductXml: here others may not even read.
  if (!OpenPrivateFolder(folder, owner, 0077).valid()) {
    InstallerLog(nelvo::kLogError, kClass, "Refusing the folder %s: it is not private",
                 folder.c_str());
    return std::nullopt;
  }
  std::string uuid;
  if (!StringUtils::GenerateUUID(uuid))
    return std::nullopt;
  return folder + "/productInfo-" + uuid + ".xml";
}

// Returns empty text when the document cannot be set up, which createProductXml treats as failure.
// Elements are appended to the root in the order of the calls.
std::string ConfigXml::productXmlText(bool addActionList, bool addSapCode,
                                      const ProductXmlFacts& facts) {
  NelvoUtils::XMLParser parser;
  if (!parser.initWithXMLString("<product_info></product_info>")) {
    InstallerLog(nelvo::kLogWarn, kClass, "Could not make root node with initWithString");
    return "";
  }
  NelvoUtils::XMLNodeHandle root = nullptr;
  if (!parser.getRootNode(root)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Not able to retrieve rootnode of uriInfoXml");
    return "";
  }
  auto add = [&](const char* name, const std::string& value) {
    parser.addChildToNode(name, value, root);
  };
  const bool desktopClient = isDesktopClientProduct();
  if (addSapCode && desktopClient && !getSecondarySapCode().empty())
    add("SAPCode", getSecondarySapCode());
  // All three conditions must hold for the code to be left out. An in-app installer in another
  // workflow state still writes its SAPCode.
  const bool alreadyPassedInApp =
      facts.productInfoPassed && isInAppInstaller() && facts.workflowState == LAUNCH_VDD;
  if (addSapCode && !desktopClient && !alreadyPassedInApp) {
    add("SAPCode", getSapCode());
    // Nested here, so the flag appears just alongside the product's own SAPCode and not for a
    // desktop client.
    if (facts.translationModeEnabled)
      add("skipTranslatedAppDialog", "true");
  }
  if (facts.workflowState != LAUNCH_TDS) {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside createProductXml. Adding params for VDD UI");
    NelvoUtils::XMLNodeHandle list = nullptr;
    // This overload hands back the new element so that products can be nested in it. With no
    // reference products, an empty refProductList remains.
    if (parser.addChildToNode("refProductList", "", root, list)) {
      for (const std::string& product : facts.referenceProducts)
        parser.addChildToNode("refProduct", product, list);
    }
  }
  if (addActionList)
    add("actionList", getActionList());
  add("locale", getLocale());
  // Needed as an output argument; the freshness it receives is not written to the document.
  std::string isNew;
  add("context_guid", getOrCreateContextGuid(isNew));
  add("context_params", getContextParamsAlt());
  if (!facts.productInfoPassed && !getUserGuid().empty())
    add("context_user_guid", getUserGuid());
  const std::string comName = getContextComName();
  // The caller's name is kept and extended: "ABC" becomes "ABC:VDQ", and an empty name becomes
  // "VDQ". The origin below follows the same pattern, while the service name is written unchanged
  // or left out.
  add("context_com_name", comName.empty() ? "VDQ" : comName + ":VDQ");
  if (!getContextSvcName().empty())
    add("context_svc_name", getContextSvcName());
  const std::string origin = getContextOrigin();
  add("context_origin", origin.empty() ? "VDQ" : origin + ":VDQ");
  add("context_vdd_installation_mode", facts.isUpdate ? "update" : "fresh");
  add("showPZT", "true");
  std::string text;
  parser.getXMLString(text);
  return text;
}

bool ConfigXml::createProductXml(const std::string& path, bool addActionList, bool addSapCode,
                                 const ProductXmlFacts& facts) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside createProductXml. addActionList(%d) addSapCode(%d)",
               addActionList, addSapCode);
  const std::string text = productXmlText(addActionList, addSapCode, facts);
  if (text.empty())
    return false;

  const size_t slash = path.rfind('/');
  // Rejects a path without a folder, such as "a.xml", and one without a file name, such as
  // "/tmp/".
  if (slash == std::string::npos || slash + 1 == path.size()) {
    InstallerLog(nelvo::kLogWarn, kClass, "Could not write xml at path=\"%s\"", path.c_str());
    return false;
  }
  // For "/a.xml" the slash is at 0 and substr would give empty text, so the root folder is named
  // explicitly.
  const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
  const platform::UserAccount owner = FileOwner();
  // Nobody else may write into the folder, so the file cannot be swapped
  // between its check and its replacement.
  platform::UniqueFd folder = OpenPrivateFolder(folderPath, owner, 0022);
  if (!folder.valid()) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Refusing to write xml at path=\"%s\": its folder is not private", path.c_str());
    return false;
  }
  // The name is resolved relative to the open folder, so renaming the folder after the check does
  // not redirect the write.
  if (!WritePrivately(folder.get(), path.substr(slash + 1), text, owner, path))
    return false;
  InstallerLog(nelvo::kLogInfo, kClass, "Inside createProductXml. ProductXml data : %s",
               text.c_str());
  return true;
}
