// The bus client event bridge: the bus client library's event-manager record
// and its nine operations, carried out on an information-bus session, so a bus
// client session runs on whatever loop serves that session. Also the
// process-wide bus client session.
#pragma once

#include "bus/client/qz.h"
#include "bus/sessions/NoxSession.h"

// The event-manager record the bridge hands to the bus client: the session it
// works on (null: the process session, taken at first use).
struct qzevm_Manager {
  qmx::nox::NoxSession* session;
};

namespace qmx {
namespace nox {

// Makes a record for `session` (null: the process session at first use);
// a session given while no process session exists becomes the process
// session. 0, or 20 when the record cannot be allocated.
int qzevm_MakeCst(qzevm_Manager** out, NoxSession* session);
void qzevm_Destroy(qzevm_Manager* record);
// The record's session; the process session (made as a plain session when
// there is none) for a record that has none yet, kept from then on.
NoxSession* GetNoxSession(qzevm_Manager* record);

// The bridge's operations and record maker, as the bus client takes them.
const qzevm_Bridge* NoxQzBridge();
}  // namespace nox
}  // namespace qmx
