/*
 * Runs a package operation as a list of states, one handler call per step. The generator copies
 * the list for the instance's workflow kind, the cursor points into it, and the manager looks up
 * the handler for the state found there. A handler that has finished advances the cursor through
 * the instance; one that is still waiting returns without doing so and is called again on the next
 * step. Results travel in the workflow record: the manifest yields the asset and its URLs, and the
 * validation document yields the validator and target path that later states rely on. The download
 * states share one file downloader, which is closed after each completed file.
 */
#include "pdm/workflow.h"

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"
#include "pdm/package_download_manager.h"
#include "pdm/pdm_logger.h"
#include "pdm/zip_asset.h"

namespace talvo {
namespace PackageDownloadManager {

namespace fu = NelvoUtils::FileUtils;

namespace {

constexpr const char* kComponent = "PackageDownloadManager";

// Takes the folder by value because AppendPathComponent edits its argument in place; the caller's
// path stays as it was.
std::string Joined(std::string folder, const std::string& name) {
  fu::AppendPathComponent(folder, name);
  return folder;
}

// The downloaded file's name without its extension, for log lines.
std::string DownloadName(const AssetBase* asset) {
  // Stays empty for a null asset, so a log line can be built before any asset exists.
  std::string name;
  if (asset != nullptr)
    fu::GetLastPathComponent(asset->getDownloadedFilePath(), name);
  return fu::ReplaceExtension(name, "");
}

// Builds an error that marks the operation as not worth retrying. The handlers use it for bad
// documents, failed signatures and failed actions; download failures go through setDownloadError
// instead.
PDMErrorInfo Fatal(int32_t code) {
  PDMErrorInfo error;
  error.errorCode = code;
  error.isRetryable = false;
  return error;
}

// The state lists of these two kinds begin at PARSE_ASSET_MANIFEST, so no manifest file is fetched
// and the XML text must already be in the record.
bool FromManifestXml(const PDMInitiatorData& initiator) {
  return initiator.workflowKind == kWorkflowPackageFromManifestXml ||
         initiator.workflowKind == kWorkflowPackageOverlapped;
}

// Reads the manifest's version and makes an asset of each of its asset
// elements; the last one stays current. False after logging the reason.
bool ReadManifest(PackageDownloadManager& pdm) {
  PDMWorkflowRecord& record = pdm.workflowRecord();
  NelvoUtils::XMLParser parser;
  parser.setLogger(PDMLogger::getInstance().getLogger());
  if (FromManifestXml(record.initiator)) {
    if (!parser.initWithXMLString(record.manifestXml)) {
      PdmLog(nelvo::kLogError, kComponent,
             "Could not init xml parser with download manifest XML at %s",
             record.manifestXml.c_str());
      return false;
    }
  } else if (!parser.initWithXMLPath(record.manifestFilePath)) {
    PdmLog(nelvo::kLogError, kComponent,
           "Could not init xml parser with download manifest file at %s",
           record.manifestFilePath.c_str());
    return false;
  }
  // The version is written straight into the record, and a manifest without one is refused even if
  // it lists assets.
  if (!parser.stringValueForXQuery("//manifest/version", record.manifestVersion)) {
    PdmLog(nelvo::kLogError, kComponent, "Could not find manifest version");
    return false;
  }
  int32_t count = 0;
  NelvoUtils::TLNodeList list = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  // The count starts at 0, so a query that leaves it untouched is treated like an empty asset
  // list.
  if (count <= 0) {
    PdmLog(nelvo::kLogError, kComponent, "Could not find the asset info in manifest file");
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::string assetXml;
    // Starting from null lets an unreadable node and an asset the factory cannot make share the
    // one refusal below.
    AssetBase* asset = nullptr;
    if (parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), assetXml))
      asset = record.assetFactory.createAsset(assetXml, record.initiator.assetBaseUrl);
    if (asset == nullptr) {
      PdmLog(nelvo::kLogError, kComponent, "This asset type is not supported");
      return false;
    }
    // The record takes ownership and destroys the asset of the previous round. If a later element
    // is refused, the earlier asset remains in the record although the function returns false.
    record.currentAsset.reset(asset);
    pdm.setTotalSize(asset->getAssetSize());
  }
  return true;
}

}  // namespace

bool WorkflowGeneratorBase::generate(PackageDownloadManager* instance) {
  return instance != nullptr;
}

// Order within each list matters, since a state reads what earlier ones left in the record. END is
// an ordinary entry with its own handler, and the cursor is exhausted only after that has run.
PDMWorkflowGenerator::PDMWorkflowGenerator() {
  lists_[kWorkflowPackageFromManifestUrl] = {DOWNLOAD_ASSET_MANIFEST,
                                             PARSE_ASSET_MANIFEST,
                                             DOWNLOAD_ASSET_VALIDATION,
                                             PARSE_ASSET_VALIDATION,
                                             DOWNLOAD_ASSET,
                                             EXECUTE_ASSET_ACTIONS,
                                             END};
  // A single file has no manifest and no validation document, so no asset or validator is made by
  // its states and the check after the download is the signature.
  lists_[kWorkflowSingleFile] = {DOWNLOAD_ASSET, VALIDATE_ASSET_SIGNATURE, END};
  lists_[kWorkflowPackageFromManifestXml] = {PARSE_ASSET_MANIFEST,
                                             DOWNLOAD_ASSET_VALIDATION,
                                             PARSE_ASSET_VALIDATION,
                                             CHECK_ASSET_PRESENT,
                                             DOWNLOAD_ASSET,
                                             EXECUTE_ASSET_ACTIONS,
                                             END};
  // Extraction starts before the download so that both can run side by side. The wait has to stand
  // between the download and the actions, or the actions could begin while extraction is still
  // busy.
  lists_[kWorkflowPackageOverlapped] = {
      PARSE_ASSET_MANIFEST,       DOWNLOAD_ASSET_VALIDATION,   PARSE_ASSET_VALIDATION,
      CHECK_ASSET_PRESENT,        START_OVERLAPPED_EXTRACTION, DOWNLOAD_ASSET,
      WAIT_OVERLAPPED_EXTRACTION, EXECUTE_ASSET_ACTIONS,       END};
}

bool PDMWorkflowGenerator::generate(PackageDownloadManager* instance) {
  if (!WorkflowGeneratorBase::generate(instance))
    return false;
  auto found = lists_.find(instance->workflowKind());
  // An unknown kind still returns true but leaves an empty list, so the cursor is at its end at
  // once. The cursor reads this vector by reference and its index is not reset here, so the list
  // has to be in place before stepping begins.
  current_ = found == lists_.end() ? std::vector<int32_t>() : found->second;
  return true;
}

void WorkflowManagerBase::runState(int32_t, PackageDownloadManager*, uint32_t) {}

// A result of 0 says that a handler ran, not that its state finished. The index moves only if the
// handler advances the cursor, so repeated steps may run the same state.
int32_t PDMStateCursor::step(WorkflowManagerBase& manager, PackageDownloadManager* instance) {
  if (atEnd())
    return 1;
  manager.runState(generator_.currentList()[index_], instance, index_);
  return 0;
}

// The end value 1 equals the id of PARSE_ASSET_MANIFEST, so a caller must ask atEnd() first to
// tell the two apart.
int32_t PDMStateCursor::current() const {
  return atEnd() ? 1 : generator_.currentList()[index_];
}

// The table is built on the first call and then shared by every manager. It holds member pointers,
// so runState supplies the object. A new state needs an entry here as well as a place in a
// generator list.
const std::map<int32_t, PDMWorkflowManager::Handler>& PDMWorkflowManager::handlers() {
  static const std::map<int32_t, Handler> table = {
      {DOWNLOAD_ASSET_MANIFEST, &PDMWorkflowManager::downloadManifest},
      {PARSE_ASSET_MANIFEST, &PDMWorkflowManager::parseManifest},
      {DOWNLOAD_ASSET_VALIDATION, &PDMWorkflowManager::downloadValidation},
      {PARSE_ASSET_VALIDATION, &PDMWorkflowManager::parseValidation},
      {CHECK_ASSET_PRESENT, &PDMWorkflowManager::checkAssetPresent},
      {START_OVERLAPPED_EXTRACTION, &PDMWorkflowManager::startOverlappedExtraction},
      {DOWNLOAD_ASSET, &PDMWorkflowManager::downloadAsset},
      {WAIT_OVERLAPPED_EXTRACTION, &PDMWorkflowManager::waitOverlappedExtraction},
      {VALIDATE_ASSET_SIGNATURE, &PDMWorkflowManager::validateAssetSignature},
      {EXECUTE_ASSET_ACTIONS, &PDMWorkflowManager::executeAssetActions},
      {END, &PDMWorkflowManager::end},
  };
  return table;
}

void PDMWorkflowManager::runState(int32_t stateId, PackageDownloadManager* instance, uint32_t) {
  currentState_ = stateId;
  auto handler = handlers().find(stateId);
  // An id without a handler leaves the cursor where it is, so the next step meets the same id
  // again.
  if (handler == handlers().end()) {
    PdmLog(nelvo::kLogWarn, kComponent, "Unknown state %d received by PDM workflow Manager",
           stateId);
    return;
  }
  (this->*handler->second)(*instance);
}

void PDMWorkflowManager::stateDone(PackageDownloadManager& pdm, const char* doneLine) {
  // The text goes through "%s", so a percent sign in it would not be read as a format. States
  // without a done line pass null and just advance.
  if (doneLine != nullptr)
    PdmLog(nelvo::kLogTrace, kComponent, "%s", doneLine);
  pdm.stateCursor().advance();
}

// Preparing and starting happen on separate turns: a new downloader is initialised on one call,
// started on a later one and watched after that. Nothing here blocks until the file is complete,
// so callers return on false and wait for their next turn.
bool PDMWorkflowManager::driveDownload(PackageDownloadManager& pdm, int32_t state) {
  FileDownloader& downloader = pdm.fileDownloader();
  bool ok = true;
  switch (downloader.getState()) {
    case FileDownloader::kNew:
    case FileDownloader::kHandleCreated:
    case FileDownloader::kEngineInitialised:
      ok = downloader.initDownload();
      break;
    case FileDownloader::kReady:
      ok = downloader.startDownload();
      break;
    case FileDownloader::kRunning:
      pdm.reportProgress(state, static_cast<int32_t>(downloader.getProgress()), false);
      // With tail-first download, extraction can progress while the asset is still arriving, so
      // its byte count is passed on with the download progress. The two document states never do
      // this.
      if (state == DOWNLOAD_ASSET && pdm.workflowRecord().initiator.preferences.isTailFirstDownload)
        pdm.setExtractedBytes(static_cast<int64_t>(pdm.extractManager().getExtractedBytes()));
      break;
    case FileDownloader::kStoppedRetryable:
    case FileDownloader::kStoppedFatal:
      PdmLog(nelvo::kLogWarn, kComponent, "Manifest file could not be downloaded");
      ok = false;
      break;
    case FileDownloader::kCompleted:
      PdmLog(nelvo::kLogTrace, kComponent, "Download Complete for the file");
      break;
    default:
      break;
  }
  // The three ways to fail, a refused init, a refused start and a stopped download, meet here. The
  // cursor stays on the state, and the error is left on the instance.
  if (!ok) {
    pdm.setDownloadError();
    return false;
  }
  // The state is read again because the calls above may have changed it, so a download that
  // completes during its start is noticed in the same turn.
  return downloader.getState() == FileDownloader::kCompleted;
}

void PDMWorkflowManager::finishDownload(PackageDownloadManager& pdm, int32_t state,
                                        const char* doneLine) {
  // Closing comes before moving on because the next download state sets up its own URL and target
  // only if the shared downloader is not initialised. Left open, it would carry on with the
  // finished file.
  pdm.fileDownloader().close();
  pdm.reportProgress(state, 0, true);
  stateDone(pdm, doneLine);
}

void PDMWorkflowManager::downloadManifest(PackageDownloadManager& pdm) {
  PDMWorkflowRecord& record = pdm.workflowRecord();
  FileDownloader& downloader = pdm.fileDownloader();
  // Setup is done on the first turn only; on later turns the downloader is already initialised and
  // is just driven.
  if (!downloader.isInitialized()) {
    // This is a copy, so the document limits set below do not reach the asset download, which
    // starts again from the initiator's preferences.
    dle::DLEPreferences preferences = record.initiator.preferences;
    downloader.initialize(record.manifestUrl, record.operationLocation, "manifest.xml", "");
    preferences.singleStreamDownload = true;
    preferences.maxSingleStreamBytes = kDocumentMaxBytes;
    preferences.minSingleStreamBytesPerMinute = kDocumentMinBytesPerMinute;
    downloader.setPreferences(preferences);
  }
  if (!driveDownload(pdm, DOWNLOAD_ASSET_MANIFEST))
    return;
  // Must name the same folder and file as the initialize call above, and be set before the state
  // is finished, because parseManifest opens this path next.
  record.manifestFilePath = Joined(record.operationLocation, "manifest.xml");
  finishDownload(pdm, DOWNLOAD_ASSET_MANIFEST, "DOWNLOAD_ASSET_MANIFEST done");
}

void PDMWorkflowManager::parseManifest(PackageDownloadManager& pdm) {
  if (!ReadManifest(pdm)) {
    pdm.setError(Fatal(kPdmManifestOrValidationError), false);
    return;
  }
  PDMWorkflowRecord& record = pdm.workflowRecord();
  // A successful ReadManifest has seen at least one asset, so currentAsset is not null here.
  record.validationUrl = record.currentAsset->getValidationUrl();
  record.assetUrl = record.currentAsset->getAssetUrl();
  stateDone(pdm, "Pasring manifest state done");
}

void PDMWorkflowManager::downloadValidation(PackageDownloadManager& pdm) {
  PDMWorkflowRecord& record = pdm.workflowRecord();
  FileDownloader& downloader = pdm.fileDownloader();
  if (!downloader.isInitialized()) {
    dle::DLEPreferences preferences = record.initiator.preferences;
    downloader.initialize(record.validationUrl, record.operationLocation, "validation.xml", "");
    preferences.singleStreamDownload = true;
    preferences.maxSingleStreamBytes = kDocumentMaxBytes;
    preferences.minSingleStreamBytesPerMinute = kDocumentMinBytesPerMinute;
    // Turned off whatever the initiator asked for: tail-first order belongs to the asset, while
    // this document is fetched as a single stream.
    preferences.isTailFirstDownload = false;
    if (record.initiator.sendUserAgent)
      preferences.extraHeaders["User-Agent"] = getDownloadUserAgent();
    downloader.setPreferences(preferences);
  }
  if (!driveDownload(pdm, DOWNLOAD_ASSET_VALIDATION))
    return;
  record.validationFilePath = Joined(record.operationLocation, "validation.xml");
  finishDownload(pdm, DOWNLOAD_ASSET_VALIDATION, "DOWNLOAD_ASSET_VALIDATION state done");
}

void PDMWorkflowManager::parseValidation(PackageDownloadManager& pdm) {
  PDMWorkflowRecord& record = pdm.workflowRecord();
  // The downloader is given the validator as a raw pointer. It is cleared first because the reset
  // below destroys the old object, which would leave that pointer dangling.
  pdm.fileDownloader().setValidator(nullptr);
  record.validator.reset(record.validatorFactory.createFromPath(record.validationFilePath));
  if (!record.validator) {
    PdmLog(nelvo::kLogWarn, kComponent,
           "Validation data for asset sequence number %u could not be initialized",
           static_cast<unsigned>(record.currentAsset->getSequenceNumber()));
    pdm.setError(Fatal(kPdmManifestOrValidationError), false);
    return;
  }
  // Compares the size computed from the segments with the one the manifest declares. Three
  // segments of 1000 with a last one of 500 describe 2500 bytes, and a manifest saying anything
  // else ends the operation before the asset is fetched.
  if (static_cast<int64_t>(record.validator->getAssetSize()) !=
      record.currentAsset->getAssetSize()) {
    PdmLog(nelvo::kLogError, kComponent,
           "The size of asset does not match with the size in the validator");
    pdm.setError(Fatal(kPdmManifestOrValidationError), false);
    return;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // relative URL is appended to the manifest folder as it stands, with no separator added between
  // them.
  if (record.assetUrl.rfind("http", 0) != 0)
    record.assetUrl = record.manifestFolderUrl + record.assetUrl;
  record.targetFileName = record.initiator.targetFileName;
  // Without a name from the initiator, the part after the last slash is used: "pkg/a.zip" gives
  // "a.zip". If there is no slash, npos + 1 wraps to 0 and the whole string is taken.
  if (record.targetFileName.empty())
    record.targetFileName = record.assetUrl.substr(record.assetUrl.rfind('/') + 1);
  record.downloadedFilePath = Joined(record.operationLocation, record.targetFileName);
  // Has to come before DownloadName is used, since the log lines take the name from the asset's
  // own path, and before the actions work on the file.
  record.currentAsset->setFilePaths(record.downloadedFilePath, record.initiator.operationUrl);
  stateDone(pdm, "validation parsing done done");
  PdmLog(nelvo::kLogTrace, kComponent, "Download Start %s",
         DownloadName(record.currentAsset.get()).c_str());
}

void PDMWorkflowManager::checkAssetPresent(PackageDownloadManager& pdm) {
  PDMWorkflowRecord& record = pdm.workflowRecord();
  const std::string present = Joined(record.operationLocation, record.targetFileName);
  // A missing file fails this check just like a damaged one, hence the separate existence test. A
  // file that fails is deleted so the download does not begin with its remains in place.
  if (!record.validator->isAssetValid(present)) {
    if (fu::PathExists(present))
      fu::DeleteFile(present);
    stateDone(pdm, nullptr);
    return;
  }
  PdmLog(nelvo::kLogInfo, kComponent, "Asset is already downloaded and validated at '%s'",
         present.c_str());
  stateDone(pdm, nullptr);
  // DOWNLOAD_ASSET will be skipped, so its whole share is counted here; otherwise the progress
  // would lack that part.
  pdm.reportProgress(DOWNLOAD_ASSET, 0, true);
  // Straight on to the actions: nothing is downloaded, so nothing is
  // extracted while it downloads either.
  PDMStateCursor& cursor = pdm.stateCursor();
  // In the overlapped list the check is at index 3; stateDone moves to 4, and the loop passes the
  // start, download and wait states to stop at 7. Testing atEnd() first ends the loop if a list
  // has no action state.
  while (!cursor.atEnd() && cursor.current() != EXECUTE_ASSET_ACTIONS)
    cursor.advance();
}

void PDMWorkflowManager::startOverlappedExtraction(PackageDownloadManager& pdm) {
  PDMWorkflowRecord& record = pdm.workflowRecord();
  // The input must be set before the start. The asset file is not there yet, since its download is
  // the next state; how the extraction ended is read later in waitOverlappedExtraction.
  pdm.extractManager().setDownloadInput(record.assetUrl, record.operationLocation,
                                        record.targetFileName);
  pdm.extractManager().startOverlappedExtraction();
  stateDone(pdm, "asset overlapped extraction started");
}

void PDMWorkflowManager::downloadAsset(PackageDownloadManager& pdm) {
  PDMWorkflowRecord& record = pdm.workflowRecord();
  FileDownloader& downloader = pdm.fileDownloader();
  if (!downloader.isInitialized()) {
    dle::DLEPreferences preferences = record.initiator.preferences;
    // Where the manifest declares the asset's size, a stream never brings more.
    if (record.currentAsset && record.currentAsset->getAssetSize() > 0)
      preferences.maxSingleStreamBytes = static_cast<uint64_t>(record.currentAsset->getAssetSize());
    downloader.initialize(record.assetUrl, record.operationLocation, record.targetFileName,
                          record.headCallUrl);
    downloader.setPreferences(preferences);
    // The downloader only borrows the validator, which the record keeps owning, so it must outlive
    // the download. For a single file no state creates one and this may be null.
    downloader.setValidator(record.validator.get());
    // In single-stream mode the size is supplied from what is already known: the manifest's figure
    // if there is an asset, otherwise the initiator's fileSize.
    if (preferences.singleStreamDownload)
      downloader.setRemoteFileSize(record.currentAsset
                                       ? static_cast<uint64_t>(record.currentAsset->getAssetSize())
                                       : static_cast<uint64_t>(record.initiator.fileSize));
  }
  if (driveDownload(pdm, DOWNLOAD_ASSET))
    finishDownload(pdm, DOWNLOAD_ASSET, "Asset download state done");
}

void PDMWorkflowManager::waitOverlappedExtraction(PackageDownloadManager& pdm) {
  FileExtractManager& extractor = pdm.extractManager();
  int32_t state = extractor.getState();
  // Read after the state: once the extraction has ended, the count is final
  // and the status keeps it.
  pdm.setExtractedBytes(static_cast<int64_t>(extractor.getExtractedBytes()));
  // Both outcomes move on to the actions, so a failed extraction does not by itself end the
  // operation here. In other states the handler just returns and looks again on the next step.
  if (state == FileExtractManager::kCompleted || state == FileExtractManager::kFailed)
    stateDone(pdm, "asset overlapped extraction completed");
}

// The check itself belongs to the instance; a false result becomes a fatal error and the cursor
// stays put, so END is not reached.
void PDMWorkflowManager::validateAssetSignature(PackageDownloadManager& pdm) {
  if (pdm.validateAssetSignature())
    stateDone(pdm, "asset signature validation done");
  else
    pdm.setError(Fatal(kPdmSignatureCheckFailed), false);
}

void PDMWorkflowManager::executeAssetActions(PackageDownloadManager& pdm) {
  PDMWorkflowRecord& record = pdm.workflowRecord();
  const std::string name = DownloadName(record.currentAsset.get());
  PdmLog(nelvo::kLogTrace, kComponent, "Download END %s", name.c_str());
  PdmLog(nelvo::kLogTrace, kComponent, "Extraction Start %s", name.c_str());
  // Passed to executeActions, and after a failure its value picks the error code. The starting
  // value of -1 is not 0, so if it is left unchanged the failure is reported as
  // kPdmExtractActionFailed.
  int32_t actionType = -1;
  void* detail = nullptr;
  // Every list containing this state parses the manifest first, so an asset is present. Its
  // actions run within this one call, and a failure skips both the progress report and the
  // advance.
  if (record.currentAsset->executeActions(actionType, detail) == kActionFailed) {
    pdm.setError(Fatal(actionType == 0 ? kPdmActionTypeZeroFailed : kPdmExtractActionFailed),
                 false);
    return;
  }
  pdm.reportProgress(EXECUTE_ASSET_ACTIONS, 0, true);
  stateDone(pdm, "asset execution state done");
  PdmLog(nelvo::kLogTrace, kComponent, "Extraction End %s", name.c_str());
}

// Advancing past this last entry is what makes the next step return 1, which tells the caller that
// the list is exhausted.
void PDMWorkflowManager::end(PackageDownloadManager& pdm) {
  stateDone(pdm, nullptr);
}

}  // namespace PackageDownloadManager
}  // namespace talvo
