// A LUME3 bus transport: one bus session, named by a connection entry whose
// type names a transport of the bus factory (bus/sessions/
// NoxTransportFactory.h; today "QZ" entries), on which LUME3 service tables
// send and receive. LUME3 connections name
// their transports by role ("subscriberQZ_Connection", ...); every LUME3
// connection naming the same entry shares one transport through reference
// counting. On the adapter thread the transport opens its bus transport on
// the process bus session and retries every "connectRetryInterval" until the
// daemon takes it; its connection status (Up or Down) tells the LUME3
// connection whether a role may be activated on it. It is never handed to a
// session and is not listed with the adapter.
#pragma once

#include <cstdint>

#include "adapters/lume3/LUME3_EntryConnection.h"

namespace qmx {
namespace nox {
class NoxTransport;
class NoxAdvisorySource;
}  // namespace nox
namespace sessionLayer {

class LUME3_TransportImpl : public LUME3_EntryConnection {
 public:
  // The shared transport of that name with one more reference (and one more
  // package reference), or null (the reason is logged).
  static LUME3_TransportImpl* acquireImpl(const common::QMX_String& name,
                                          const common::EventSourceFactory* factory);
  static const char* getClassName() { return "LUME3QZ_Connection"; }
  // Transports alive in the process (tests).
  static int transportCount();

  // The bus transport, as the service tables take it (the transport seam,
  // bus/sessions/NoxTransport.h); null until the daemon took it. Adapter
  // thread.
  nox::NoxTransport* getNoxTransport() const;
  // A new source of the bus transport's advisories, owned by the caller;
  // null until the daemon took the transport, or when its transport has
  // none. Adapter thread.
  nox::NoxAdvisorySource* newAdvisorySource() const;
  bool isDown() const { return getConnectionStatus().getState() == ConnectionStatus::Down; }

 private:
  LUME3_TransportImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                      logger::ComponentLogger& logger, const common::EventSourceFactory* factory);
  ~LUME3_TransportImpl() override;
  // Opens the bus transport; a failed attempt is tried again.
  void start() override;
  // The bus names as the transport's log lines insert them.
  common::QMX_String description() const;
  common::QMX_String noAdapterInsert() const override { return description(); }

  nox::NoxTransport* noxTransport_ = nullptr;
  int startAttempts_ = 0;  // attempts of the current round before the first connect
};

}  // namespace sessionLayer
}  // namespace qmx
