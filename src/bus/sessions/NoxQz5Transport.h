// The subscription transport over the bus client library (one
// implementation of NoxTransport, bus/sessions/NoxTransport.h): packed
// messages travel as bus data (type 7, or 8 for RPC requests), requests use
// reply inboxes or the bus client's RPC, and the bus daemon's advisories
// become alerts with record status codes.
#pragma once

#include <cstdint>
#include <vector>

#include "bus/client/qz.h"
#include "bus/sessions/NoxSession.h"
#include "bus/sessions/NoxTransport.h"
#include "busmsg/containers/NoxList.h"

namespace qmx {
namespace nox {

class NoxQz5Transport;

// One listen, inbox, RPC or alert registration. Callers get an opaque handle
// for it (slot and generation), never its address: a handle kept after its
// listen was stopped answers "invalid", even once the memory is reused.
struct NoxTptClosure : public NoxListItem {
  enum { kInCallback = 1, kActive = 2 };
  NoxQz5Transport* transport = nullptr;
  NoxTptCallback callback = nullptr;
  void* closure = nullptr;
  qz_ListenId listener = nullptr;
  unsigned flags = 0;
  uint32_t slot = 0;
};

class NoxQz5Transport : public NoxTransport {
 public:
  explicit NoxQz5Transport(bool trace = false);
  ~NoxQz5Transport() override;

  // Makes a bus client session on `session` (null: the process session).
  int Init(const char* service, const char* network, const char* daemon, NoxSession* session);
  // Attaches an existing bus client session (not owned).
  int Init(qz_SessionHandle session);
  qz_SessionHandle GetSession() const { return session_; }

  const char* Info() override;
  int StartListenSubject(void** handle, const char* subject, NoxTptCallback cb,
                         void* closure) override;
  int StopListenSubject(void* handle) override;
  int SendData(const char* subject, NoxMsg* msg) override;
  int SendRequest(void** handle, const char* subject, NoxMsg* msg, NoxTptCallback cb, void* closure,
                  int type) override;
  void RegisterAlerts(NoxTptCallback cb, void* closure) override;

  // The advisory handling, by subject.
  void ProcessAdvisory(NoxTptClosure* record, const char* subject);
  // The live record behind a handle, or null for a stale or forged one.
  NoxTptClosure* Lookup(void* handle) const;

 private:
  struct Slot {
    NoxTptClosure* record;
    uint32_t generation;
  };
  NoxTptClosure* newRecord(NoxTptCallback cb, void* closure);
  void* handleOf(const NoxTptClosure* record) const;
  void releaseSlot(NoxTptClosure* record);
  static void dispatch(qz_SessionHandle, const void* subject, const void* reply, int type,
                       uint32_t size, const void* data, void* closure);
  static void advisory(qz_SessionHandle, const void* subject, const void* reply, int type,
                       uint32_t size, const void* data, void* closure);
  void alert(NoxTptClosure* record, const char* subject, int status);

  bool connectedOnce_ = false;
  qz_SessionHandle session_ = nullptr;
  bool ownsSession_ = false;
  NoxTptClosure* alerts_[3] = {};
  int numAlerts_ = 0;
  char inbox0_[101] = {};
  char inbox2_[101] = {};
  NoxList active_;
  NoxList stopped_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> freeSlots_;
};

// Registers the bus client event bridge, so bus client sessions can be made
// on information-bus sessions (idempotent).
void NoxQzBridgeRegister();
// The process bus client session.
void evm_SetQZSession(qz_SessionHandle session);
// The process bus client session, created on the process session with the
// bus client's defaults when none is set; a failed creation is reported on
// the bus error output.
qz_SessionHandle evm_GetQZSession();
// The bus client's plain initialisation on the host loop: installs the
// host-loop session when this is the first user, then opens a bus client
// session on it.
int qz_Init(qz_SessionHandle* out, const char* service, const char* network, const char* daemon);

}  // namespace nox
}  // namespace qmx
