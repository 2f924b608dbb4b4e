/*
 * Recomputes each lock's key from the folder and the lock's id, and removes the set found under
 * it.
 */
#include "core/testing/lock_sets.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include "core/workflow_manager.h"

namespace coretest {

void RemoveInstallationLockSets(const std::string& keyFolder) {
  for (int id : {InstallationLockId::kBootstrapper, InstallationLockId::kZeq,
                 InstallationLockId::kTvdInstallation, InstallationLockId::kPlov,
                 InstallationLockId::kTx, InstallationLockId::kKoz}) {
    const key_t key = ftok(keyFolder.c_str(), id);
    // Without IPC_CREAT this only looks up, so a missing set gives -1.
    const int set = key == -1 ? -1 : semget(key, 0, 0);
    if (set >= 0)
      semctl(set, 0, IPC_RMID);
  }
}

}  // namespace coretest
