#include "elevation/lct_workflow_handler.h"

LctWorkflowHandler::~LctWorkflowHandler() = default;
