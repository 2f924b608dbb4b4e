/*
 * Builds a test owner's collaborators from one table of recording neighbours, so their calls land
 * in the same record.
 */
#include "core/testing/recording_owner.h"

#include "elevation/message_gateway.h"
#include "elevation/product_install_manager.h"
#include "signin/controller/user_profile.h"
#include "ui/view_mediator_base.h"

namespace coretest {

// neighbours_ is declared first in the class and so is built first; the makers below are read from
// it.
RecordingOwner::RecordingOwner(std::shared_ptr<CallRecord> record)
    : neighbours_(RecordingNeighbours(std::move(record))),
      messageGateway_(neighbours_.makeMessageGateway()),
      viewMediator_(neighbours_.makeViewMediatorUI(0, nullptr)),
      userProfile_(neighbours_.makeUserProfile()),
      productInstallManager_(neighbours_.makeProductInstallManager()) {}

RecordingOwner::~RecordingOwner() = default;

}  // namespace coretest
