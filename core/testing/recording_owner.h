#pragma once

#include <memory>

#include "core/config_xml.h"
#include "core/neighbours.h"
#include "core/testing/recording_neighbours.h"
#include "core/workflow_owner.h"

namespace coretest {

// An owner for a workflow manager without an application context: plain
// fields, an empty configuration, and recording neighbours (gateway, windowed
// mediator, user profile, product install) made from RecordingNeighbours.
class RecordingOwner : public WorkflowOwner {
 public:
  explicit RecordingOwner(std::shared_ptr<CallRecord> record);
  ~RecordingOwner() override;

  const Neighbours& neighbours() const override { return neighbours_; }
  ConfigXml& getConfig() override { return config_; }
  MessageGateway* getMessageGateway() override { return messageGateway_.get(); }
  ViewMediatorBase* getViewMediator() override { return viewMediator_.get(); }
  UserProfile* getUserProfile() override { return userProfile_.get(); }
  ProductInstallManager* getProductInstallManager() override {
    return productInstallManager_.get();
  }

 private:
  Neighbours neighbours_;
  ConfigXml config_;
  std::unique_ptr<MessageGateway> messageGateway_;
  std::unique_ptr<ViewMediatorBase> viewMediator_;
  std::unique_ptr<UserProfile> userProfile_;
  std::unique_ptr<ProductInstallManager> productInstallManager_;
};

}  // namespace coretest
