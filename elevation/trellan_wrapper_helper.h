#pragma once

// The run's use of the maker's messaging library (trellan), through which the
// parent talks to the desktop service; owned by the application context. Only
// what the context calls is declared so far.
class TrellanWrapperHelper {
 public:
  TrellanWrapperHelper() = default;
  // Closes the messaging library.
  virtual ~TrellanWrapperHelper() = default;
  TrellanWrapperHelper(const TrellanWrapperHelper&) = delete;
  TrellanWrapperHelper& operator=(const TrellanWrapperHelper&) = delete;

  // Closes the messaging library ahead of the teardown, so that none of its
  // callbacks reaches a manager that is being destroyed. Nothing when it was
  // never initialised.
  virtual void close();
};
