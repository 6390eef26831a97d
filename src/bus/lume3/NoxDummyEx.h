// NoxDummyEx: a LUME3 service table that makes and owns its bus transports
// itself (through the transport factory, bus/sessions/NoxTransportFactory.h,
// its first row), so that its user needs only bus sessions or bus
// connection parameters. The bus entitlement agent subscribes to its permission records
// through it.
//
// Every constructor and starter takes a guard that must equal
// NOX_DUMMY_EX_GUARD. A wrong guard is a caller's error, reported as LUME3
// code 1 with a line on the bus error output (a table built with a wrong
// guard refuses every starter); it never ends the process.
#pragma once

#include "bus/lume3/NoxServiceTable.h"

namespace qmx {
namespace nox {

class NoxTransport;

// The guard agreed between the table and its callers.
constexpr int NOX_DUMMY_EX_GUARD = 0x4C334458;

class NoxDummy {
 public:
  virtual ~NoxDummy() = default;
  virtual void Init(int value) = 0;
};

class NoxDummyEx : public NoxDummy, public NoxServiceTable {
 public:
  NoxDummyEx(int guard, bool cacheData);
  ~NoxDummyEx() override;

  // Subscriber transports over existing bus sessions (the second may
  // be null).
  NoxErr StartDummyExS(int guard, void* session, void* session2);
  // Subscriber transports over new bus connections; the listener transport
  // is made when any of its three parameters is given.
  NoxErr StartDummyExS(int guard, const char* service, const char* network, const char* daemon,
                       const char* service2, const char* network2, const char* daemon2);
  NoxErr StartDummyExP(int guard, void* session);
  NoxErr StartDummyExP(int guard, const char* service, const char* network, const char* daemon);
  NoxErr StartDummyExC(int guard, void* session);
  NoxErr StartDummyExC(int guard, const char* service, const char* network, const char* daemon);

  // The bus session of each transport, or null.
  void* GetDummyExSConn();
  void* GetDummyExLConn();
  void* GetDummyExPConn();
  void* GetDummyExCConn();

  void Init(int value) override { initValue_ = value; }

 private:
  bool Guarded(int guard);
  // A transport over the bus session, or opened by the bus names.
  NoxTransport* Attach(void* session, int* rc);
  NoxTransport* Open(const char* service, const char* network, const char* daemon, int* rc);

  bool guardOk_;
  int initValue_ = 0;
  NoxTransport* sub_ = nullptr;
  NoxTransport* listener_ = nullptr;
  NoxTransport* pub_ = nullptr;
  NoxTransport* contrib_ = nullptr;
};

}  // namespace nox
}  // namespace qmx
