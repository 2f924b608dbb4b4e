#include "download/dle_mutex.h"

#include <cstdlib>

#include "download/engine_log.h"

namespace dle {
namespace {

[[noreturn]] void Die(const char* message, int status) {
  logError("%s", message);
  std::exit(status);
}

}  // namespace

DLEMutex::DLEMutex() {
  if (pthread_mutex_init(&mutex_, nullptr) != 0)
    Die("Error initializing mutex", -21);
}

DLEMutex::~DLEMutex() {
  if (!removed_)
    remove();
}

void DLEMutex::acquire() {
  if (pthread_mutex_lock(&mutex_) != 0)
    Die("Error acquiring mutex", -22);
}

void DLEMutex::release() {
  if (pthread_mutex_unlock(&mutex_) != 0)
    Die("Error releasing mutex", -23);
}

void DLEMutex::remove() {
  if (removed_)
    return;
  removed_ = true;
  if (pthread_mutex_destroy(&mutex_) != 0)
    Die("Error deleting mutex", -24);
}

}  // namespace dle
