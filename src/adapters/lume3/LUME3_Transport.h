// A LUME3 bus transport: one bus session, named by a "QZ" connection entry,
// on which LUME3 service tables send and receive. LUME3 connections name
// their transports by role ("subscriberQZ_Connection", ...); every LUME3
// connection naming the same entry shares one transport through reference
// counting. On the adapter thread the transport opens its bus transport on
// the process bus session and retries every "connectRetryInterval" until the
// daemon takes it; its connection status (Up or Down) tells the LUME3
// connection whether a role may be activated on it. It is never handed to a
// session and is not listed with the adapter.
#pragma once

#include <cstdint>

#include "adapters/lume3/QzEntryConnection.h"

namespace qmx {
namespace nox {
class NoxTransport;
class NoxQz5Transport;
}  // namespace nox
namespace sessionLayer {

class LUME3_TransportImpl : public QzEntryConnection {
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
  // The bus client session under the bus transport; null until the daemon
  // took it. Adapter thread.
  qz_SessionHandle qzSession() const override;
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

  nox::NoxQz5Transport* noxTransport_ = nullptr;
  int startAttempts_ = 0;  // attempts of the current round before the first connect
};

}  // namespace sessionLayer
}  // namespace qmx
