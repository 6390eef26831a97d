#include "busmsg/runtime/NoxLocks.h"

#include <pthread.h>
#include <unistd.h>

namespace qmx {
namespace nox {

int NoxMsg_thread_unlock_delay = 0;

namespace {

int delayedUnlock(pthread_mutex_t* m) {
  int delay = __atomic_load_n(&NoxMsg_thread_unlock_delay, __ATOMIC_RELAXED);
  if (delay > 0) sleep(static_cast<unsigned>(delay));
  return pthread_mutex_unlock(m);
}

}  // namespace

#define NOX_DEFINE_LOCK(lockName, unlockName)                          \
  static pthread_mutex_t lockName##_mutex = PTHREAD_MUTEX_INITIALIZER; \
  int lockName() { return pthread_mutex_lock(&lockName##_mutex); }     \
  int unlockName() { return delayedUnlock(&lockName##_mutex); }

NOX_DEFINE_LOCK(NoxMsg_VodadLock, NoxMsg_VodadUnlock)
NOX_DEFINE_LOCK(NoxMsg_TlineLock, NoxMsg_TlineUnlock)
NOX_DEFINE_LOCK(NoxMsg_IformLock, NoxMsg_IformUnlock)
NOX_DEFINE_LOCK(NoxSessionListLock, NoxSessionListUnlock)
NOX_DEFINE_LOCK(NoxMsg_PrintLock, NoxMsg_PrintUnlock)
NOX_DEFINE_LOCK(NoxOutputLock, NoxOutputUnlock)
NOX_DEFINE_LOCK(NoxTransportLock, NoxTransportUnlock)
NOX_DEFINE_LOCK(NoxDataDict_RefLock, NoxDataDict_RefUnlock)
NOX_DEFINE_LOCK(NoxTlineDict_RefLock, NoxTlineDict_RefUnlock)
NOX_DEFINE_LOCK(NoxMsg_GlobalQFDictLock, NoxMsg_GlobalQFDictUnlock)
NOX_DEFINE_LOCK(NoxMsg_GlobalTLDictLock, NoxMsg_GlobalTLDictUnlock)

}  // namespace nox
}  // namespace qmx
