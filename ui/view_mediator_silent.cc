/*
 * Passes outgoing page messages on to the gateway of the application context, and hands incoming
 * ones to the base class.
 */
#include "ui/view_mediator_silent.h"

#include "api/application_context.h"

ViewMediatorSilent::~ViewMediatorSilent() = default;

void ViewMediatorSilent::sendMessageToView(const std::string& name, const std::string& data) {
  IApplicationContext* context = IApplicationContext::getInstance();
  // Without a context or a gateway the message is dropped.
  if (IMessageGateway* gateway = context ? context->getMessageGateway() : nullptr)
    gateway->sendViewMediatorMessage(name, data, false);
}

void ViewMediatorSilent::processMessageFromView(const std::string& name, const std::string& data) {
  ViewMediatorBase::processMessageFromView(name, data);
}
