#pragma once

// The one view mediator of a process, through which the workflow shows screens, dialogs and
// progress; made by the application context's initialisation. The core calls none of its operations
// yet; the user-interface subsystem fills it in.
class ViewMediatorBase {
 public:
  ViewMediatorBase() = default;
  virtual ~ViewMediatorBase();
  ViewMediatorBase(const ViewMediatorBase&) = delete;
  ViewMediatorBase& operator=(const ViewMediatorBase&) = delete;
};
