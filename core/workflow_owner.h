#pragma once

#include "core/api/application_context.h"

struct Neighbours;

// What the workflow manager needs of the context that owns it: the run's
// context and the neighbours' free operations (the temporary-folder checks the
// error dialogs ask). The application context implements it; core tests hand
// the manager a recording owner.
class WorkflowOwner : public IApplicationContext {
 public:
  virtual const Neighbours& neighbours() const = 0;
};
