// The self-contained service table: its transports are made from bus
// sessions or connection parameters and owned by the table.
#include "bus/lume3/NoxDummyEx.h"

#include "bus/sessions/NoxTransportFactory.h"
#include "busmsg/runtime/NoxPrint.h"

namespace qmx {
namespace nox {

NoxDummyEx::NoxDummyEx(int guard, bool cacheData)
    : NoxServiceTable(cacheData), guardOk_(guard == NOX_DUMMY_EX_GUARD) {
  if (!guardOk_) NoxOutput.Err("LUME3: NoxDummyEx created without its guard\n");
}

NoxDummyEx::~NoxDummyEx() {
  CleanUp();
  delete sub_;
  delete listener_;
  delete pub_;
  delete contrib_;
}

bool NoxDummyEx::Guarded(int guard) {
  if (guardOk_ && guard == NOX_DUMMY_EX_GUARD) return true;
  NoxOutput.Err("LUME3: NoxDummyEx called without its guard\n");
  return false;
}

NoxTransport* NoxDummyEx::Attach(void* session, int* rc) {
  return NoxTransportFactory::Attach(session, reportForeignPackets, rc);
}

NoxTransport* NoxDummyEx::Open(const char* service, const char* network, const char* daemon,
                               int* rc) {
  NoxTransportEntry entry;
  entry.service = service;
  entry.network = network;
  entry.daemon = daemon;
  return NoxTransportFactory::Open(entry, nullptr, reportForeignPackets, rc);
}

NoxErr NoxDummyEx::StartDummyExS(int guard, void* session, void* session2) {
  if (!Guarded(guard) || !session) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (sub_ || listener_) {
    NoxOutput.Err("LUME3: Subscriber transports have already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  int rc = 0;
  sub_ = Attach(session, &rc);
  if (rc != 0) return Result(rc);
  if (session2) {
    listener_ = Attach(session2, &rc);
    if (rc != 0) return Result(rc);
  }
  return ActivateSubscriber(sub_, listener_);
}

NoxErr NoxDummyEx::StartDummyExS(int guard, const char* service, const char* network,
                                 const char* daemon, const char* service2, const char* network2,
                                 const char* daemon2) {
  if (!Guarded(guard)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (sub_ || listener_) {
    NoxOutput.Err("LUME3: Subscriber transport has already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  int rc = 0;
  sub_ = Open(service, network, daemon, &rc);
  if (rc != 0) return Result(rc);
  if (service2 || network2 || daemon2) {
    listener_ = Open(service2, network2, daemon2, &rc);
    if (rc != 0) return Result(rc);
  }
  return ActivateSubscriber(sub_, listener_);
}

NoxErr NoxDummyEx::StartDummyExP(int guard, void* session) {
  if (!Guarded(guard)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (pub_) {
    NoxOutput.Err("LUME3: Publisher transport has already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  // The start's result is not reported: the table activates the transport
  // either way, as it always has (so for the other starters below).
  int rc = 0;
  pub_ = Attach(session, &rc);
  return ActivatePublisher(pub_);
}

NoxErr NoxDummyEx::StartDummyExP(int guard, const char* service, const char* network,
                                 const char* daemon) {
  if (!Guarded(guard)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (pub_) {
    NoxOutput.Err("LUME3: Publisher transport has already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  int rc = 0;
  pub_ = Open(service, network, daemon, &rc);
  return ActivatePublisher(pub_);
}

NoxErr NoxDummyEx::StartDummyExC(int guard, void* session) {
  if (!Guarded(guard)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (contrib_) {
    NoxOutput.Err("LUME3: Contributor transport has already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  int rc = 0;
  contrib_ = Attach(session, &rc);
  return ActivateContribution(contrib_);
}

NoxErr NoxDummyEx::StartDummyExC(int guard, const char* service, const char* network,
                                 const char* daemon) {
  if (!Guarded(guard)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (contrib_) {
    NoxOutput.Err("LUME3: Contributor transport has already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  int rc = 0;
  contrib_ = Open(service, network, daemon, &rc);
  return ActivateContribution(contrib_);
}

void* NoxDummyEx::GetDummyExSConn() { return NoxTransportFactory::BusSession(sub_); }
void* NoxDummyEx::GetDummyExLConn() { return NoxTransportFactory::BusSession(listener_); }
void* NoxDummyEx::GetDummyExPConn() { return NoxTransportFactory::BusSession(pub_); }
void* NoxDummyEx::GetDummyExCConn() { return NoxTransportFactory::BusSession(contrib_); }

}  // namespace nox
}  // namespace qmx
