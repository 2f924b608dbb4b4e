#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace talvo {
namespace PackageDownloadManager {

class AssetBase;

enum ActionType : int32_t {
  kActionExtract = 1,
};

// Results of an action and of an asset's action runner.
enum ActionResult : int32_t {
  kActionDone = 0,
  kActionCallAgain = 1,
  kActionFailed = 2,
};

// One action of an asset, built from its `action` element.
class ActionBase {
 public:
  explicit ActionBase(int32_t actionType) : actionType_(actionType) {}
  ActionBase(const ActionBase&) = delete;
  ActionBase& operator=(const ActionBase&) = delete;

  // Reads `sequence_no` (required, not 0) and the `action_data/data` pairs.
  virtual bool initialize(const std::string& actionXml);
  virtual int32_t execute(AssetBase* asset) = 0;
  // Reserved; nothing sets it.
  virtual void* getDetail() const { return detail_; }
  virtual int32_t getSequenceNumber() const { return sequenceNumber_; }
  virtual ~ActionBase() = default;

  int32_t getActionType() const { return actionType_; }
  // key -> value pairs, every pair of a repeated key kept in document order.
  const std::multimap<std::string, std::string>& getData() const { return data_; }

 protected:
  int32_t sequenceNumber_ = 0;
  std::multimap<std::string, std::string> data_;
  void* detail_ = nullptr;
  int32_t actionType_;
};

// Unpacks a compressed asset through its `extract`.
class ExtractAction : public ActionBase {
 public:
  ExtractAction() : ActionBase(kActionExtract) {}
  int32_t execute(AssetBase* asset) override;
};

class ActionFactory {
 public:
  virtual ~ActionFactory() = default;
  // A new action for the XML, owned by the caller, or null.
  virtual ActionBase* createAction(const std::string& actionXml);
};

}  // namespace PackageDownloadManager
}  // namespace talvo
