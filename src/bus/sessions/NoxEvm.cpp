/*
 * Forwards C-style calls to the one process session held in noxSession and turns its results into
 * EVM codes. The main loop and the calls that add something create a plain session on demand;
 * exit, remove and reset use a session only if there is one.
 */
#include "bus/sessions/NoxEvm.h"

#include <new>

#include "bus/sessions/NoxCstSession.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

NoxSession* NoxProcessSession() {
  if (!noxSession) noxSession = new (std::nothrow) NoxSession;
  return noxSession;
}

int evm_InitCstSession(void* context) {
  // Has to run before any call that goes through NoxProcessSession: a single evm_AddTimer
  // beforehand creates a plain session, and this then fails.
  if (noxSession) {
    NoxOutput.Err("evm_InitCstSession called after another session was created.\n");
    NoxOutput.Err("Exiting since some evm calls could have been lost.\n");
    return EVM_INIT_FAILED;
  }
  auto* s = new (std::nothrow) NoxCstSession(context);
  return s ? EVM_OK : EVM_INIT_FAILED;
}

void* evm_GetCstAppContext() {
  // The cast gives null both for a null session and for one of another type.
  auto* s = dynamic_cast<NoxCstSession*>(noxSession);
  return s ? s->Context() : nullptr;
}

int evm_MainLoop() {
  if (NoxSession* s = NoxProcessSession()) s->MainLoop();
  return EVM_OK;
}

int evm_ExitLoop() {
  if (noxSession) noxSession->ExitLoop();
  return EVM_OK;
}

int evm_AddIo(_NoxEventId** id, int fd, int type, NoxIoCallback cb, void* closure) {
  NoxSession* s = NoxProcessSession();
  unsigned flags;
  switch (type) {
    case EVM_IO_READ:
      flags = NOX_IO_READ;
      break;
    case EVM_IO_WRITE:
      flags = NOX_IO_WRITE;
      break;
    case EVM_IO_EXCEPTION:
      flags = NOX_IO_EXCEPTION;
      break;
    default:
      return EVM_BAD_IO_TYPE;
  }
  // && binds tighter than ?:, so a null session and a refused registration both end as
  // EVM_REFUSED.
  return s && s->AddIo(id, fd, flags, cb, closure) ? EVM_OK : EVM_REFUSED;
}

int evm_RemoveIo(_NoxEventId* id) {
  if (noxSession) noxSession->RemoveIo(id);
  return EVM_OK;
}

int evm_AddTimer(_NoxEventId** id, uint32_t ms, NoxTimerCallback cb, void* closure) {
  NoxSession* s = NoxProcessSession();
  return s && s->AddTimer(id, ms, cb, closure) ? EVM_OK : EVM_REFUSED;
}

int evm_RemoveTimer(_NoxEventId* id) {
  if (noxSession) noxSession->RemoveTimer(id);
  return EVM_OK;
}

int evm_ResetTimer(_NoxEventId* id, uint32_t ms) {
  // Unlike the removals, which report EVM_OK without a session, a reset with no session is
  // refused.
  return noxSession && noxSession->ResetTimer(id, ms) ? EVM_OK : EVM_REFUSED;
}

int evm_AddSignal(_NoxEventId** id, int sig, NoxSignalCallback cb, void* closure) {
  NoxSession* s = NoxProcessSession();
  return s && s->AddSignal(id, sig, cb, closure) ? EVM_OK : EVM_REFUSED;
}

int evm_RemoveSignal(_NoxEventId* id) {
  if (noxSession) noxSession->RemoveSignal(id);
  return EVM_OK;
}

}  // namespace nox
}  // namespace qmx
