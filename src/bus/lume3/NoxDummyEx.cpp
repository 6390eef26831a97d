// The self-contained service table: its transports are made from bus client
// sessions or connection parameters and owned by the table.
#include "bus/lume3/NoxDummyEx.h"

#include "bus/sessions/NoxQz5Transport.h"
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

NoxErr NoxDummyEx::StartDummyExS(int guard, void* session, void* session2) {
  if (!Guarded(guard) || !session) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (sub_ || listener_) {
    NoxOutput.Err("LUME3: Subscriber transports have already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  sub_ = new NoxQz5Transport(reportForeignPackets);
  int rc = sub_->Init(static_cast<qz_SessionHandle>(session));
  if (rc != 0) return Result(rc);
  if (session2) {
    listener_ = new NoxQz5Transport(reportForeignPackets);
    rc = listener_->Init(static_cast<qz_SessionHandle>(session2));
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
  sub_ = new NoxQz5Transport(reportForeignPackets);
  int rc = sub_->Init(service, network, daemon, nullptr);
  if (rc != 0) return Result(rc);
  if (service2 || network2 || daemon2) {
    listener_ = new NoxQz5Transport(reportForeignPackets);
    rc = listener_->Init(service2, network2, daemon2, nullptr);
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
  pub_ = new NoxQz5Transport(reportForeignPackets);
  pub_->Init(static_cast<qz_SessionHandle>(session));
  return ActivatePublisher(pub_);
}

NoxErr NoxDummyEx::StartDummyExP(int guard, const char* service, const char* network,
                                 const char* daemon) {
  if (!Guarded(guard)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (pub_) {
    NoxOutput.Err("LUME3: Publisher transport has already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  pub_ = new NoxQz5Transport(reportForeignPackets);
  pub_->Init(service, network, daemon, nullptr);
  return ActivatePublisher(pub_);
}

NoxErr NoxDummyEx::StartDummyExC(int guard, void* session) {
  if (!Guarded(guard)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (contrib_) {
    NoxOutput.Err("LUME3: Contributor transport has already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  contrib_ = new NoxQz5Transport(reportForeignPackets);
  contrib_->Init(static_cast<qz_SessionHandle>(session));
  return ActivateContribution(contrib_);
}

NoxErr NoxDummyEx::StartDummyExC(int guard, const char* service, const char* network,
                                 const char* daemon) {
  if (!Guarded(guard)) return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  if (contrib_) {
    NoxOutput.Err("LUME3: Contributor transport has already been initialized");
    return Result(NOX_LUME3_ERR_BAD_ARGUMENT);
  }
  contrib_ = new NoxQz5Transport(reportForeignPackets);
  contrib_->Init(service, network, daemon, nullptr);
  return ActivateContribution(contrib_);
}

void* NoxDummyEx::GetDummyExSConn() { return sub_ ? sub_->GetSession() : nullptr; }
void* NoxDummyEx::GetDummyExLConn() { return listener_ ? listener_->GetSession() : nullptr; }
void* NoxDummyEx::GetDummyExPConn() { return pub_ ? pub_->GetSession() : nullptr; }
void* NoxDummyEx::GetDummyExCConn() { return contrib_ ? contrib_->GetSession() : nullptr; }

}  // namespace nox
}  // namespace qmx
