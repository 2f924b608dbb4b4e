/*
 * Takes the shared lock for the guard's lifetime and looks up the console user once it is held.
 */
#include "nelvoutils/login_user_section.h"

SwitchToLoginUserCriticalSection::SwitchToLoginUserCriticalSection() {
  Lock().lock();
  consoleUser_ = platform::ConsoleUser();
}

SwitchToLoginUserCriticalSection::~SwitchToLoginUserCriticalSection() {
  Lock().unlock();
}

NamedLock& SwitchToLoginUserCriticalSection::Lock() {
  static NamedLock lock("SwitchToLoginUserCriticalSection");
  return lock;
}
