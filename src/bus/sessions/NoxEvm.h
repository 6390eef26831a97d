// A plain C-style interface to the process session: the first call makes a
// plain NoxSession the process session (except evm_InitCstSession, which
// installs the host-loop session), and true/false results become codes.
#pragma once

#include "bus/sessions/NoxSession.h"

namespace qmx {
namespace nox {

enum EvmReturns {
  EVM_OK = 0,
  EVM_NO_NOTIFIER = -248,
  EVM_BAD_IO_TYPE = -252,
  EVM_BAD_IO_ID = -254,
  EVM_INIT_FAILED = -255,
  EVM_REFUSED = -256,
};

// I/O types of evm_AddIo.
enum { EVM_IO_READ = 0, EVM_IO_WRITE = 1, EVM_IO_EXCEPTION = 2 };

// Installs the host-loop session for the context as the process session.
// When a process session exists already, writes the two lines saying so on
// the bus error output and returns EVM_INIT_FAILED, leaving the process and
// the existing session as they were.
int evm_InitCstSession(void* context);
// The host context of the process session; null when the process session is
// absent or not a host-loop session.
void* evm_GetCstAppContext();
int evm_MainLoop();
int evm_ExitLoop();
int evm_AddIo(_NoxEventId** id, int fd, int type, NoxIoCallback cb, void* closure);
int evm_RemoveIo(_NoxEventId* id);
int evm_AddTimer(_NoxEventId** id, uint32_t ms, NoxTimerCallback cb, void* closure);
int evm_RemoveTimer(_NoxEventId* id);
int evm_ResetTimer(_NoxEventId* id, uint32_t ms);
int evm_AddSignal(_NoxEventId** id, int sig, NoxSignalCallback cb, void* closure);
int evm_RemoveSignal(_NoxEventId* id);

// The process session, made as a plain session when there is none (null
// only when it cannot be allocated).
NoxSession* NoxProcessSession();

}  // namespace nox
}  // namespace qmx
