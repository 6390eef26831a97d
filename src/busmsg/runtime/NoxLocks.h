// The bus runtime's process-wide locks. Each is a plain (non-recursive)
// mutex that exists for the whole process. Lock functions return the mutex
// lock's result, unlock functions the unlock's result.
//
// Nesting inside the runtime, always in this order: a dictionary lock (VOdad
// or Tline) then the output lock; the VOdad lock then the NoxDataDict
// reference lock. No lock is taken twice by one thread.
#pragma once

namespace qmx {
namespace nox {

// Seconds every unlock function sleeps before unlocking when positive (a
// debugging aid for widening race windows). 0 at load.
extern int NoxMsg_thread_unlock_delay;

int NoxMsg_VodadLock();  // loading/replacing LUME dictionaries, IForm dictionary unpack
int NoxMsg_VodadUnlock();
int NoxMsg_TlineLock();  // loading/replacing Tline dictionaries
int NoxMsg_TlineUnlock();
int NoxMsg_IformLock();  // IForm dictionary singletons and field map
int NoxMsg_IformUnlock();
int NoxSessionListLock();  // the list of bus sessions
int NoxSessionListUnlock();
int NoxMsg_PrintLock();  // kept for message printing; nothing takes it
int NoxMsg_PrintUnlock();
int NoxOutputLock();  // the process-wide output sink
int NoxOutputUnlock();
int NoxTransportLock();  // kept for the bus transports; nothing takes it
int NoxTransportUnlock();
int NoxDataDict_RefLock();  // reference counts of NoxDataDict handles
int NoxDataDict_RefUnlock();
int NoxTlineDict_RefLock();  // reference counts of NoxTlineDict handles
int NoxTlineDict_RefUnlock();
int NoxMsg_GlobalQFDictLock();  // creation of the process-wide LUME dictionary
int NoxMsg_GlobalQFDictUnlock();
int NoxMsg_GlobalTLDictLock();  // creation of the process-wide Tline dictionary
int NoxMsg_GlobalTLDictUnlock();

}  // namespace nox
}  // namespace qmx
