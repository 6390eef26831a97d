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

#include <atomic>
#include <cstdint>

#include "adapters/lume3/LUME3_Adapter.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

namespace qmx {
namespace nox {
class NoxQz5Transport;
}
namespace sessionLayer {

class LUME3_TransportImpl : public LUME3_AdapterConnection, public support::CalloutClient {
 public:
  enum Callout : intptr_t { DeleteCallout = 0, InitCallout = 1 };

  // The shared transport of that name with one more reference (and one more
  // package reference), or null (the reason is logged).
  static LUME3_TransportImpl* acquireImpl(const common::QMX_String& name,
                                          const common::EventSourceFactory* factory);
  static const char* getClassName() { return "LUME3QZ_Connection"; }
  // Transports alive in the process (tests).
  static int transportCount();

  bool init() override;
  bool isInitialized() const override { return state_ == 2; }
  void release() override;
  void dispose() override;
  void put(support::SmartPtr<common::Message>& msg) override;
  void processCallout(void* closure) override;

  // The bus transport; null until the daemon took it. Adapter thread.
  nox::NoxQz5Transport* getNoxTransport() const { return noxTransport_; }
  bool isDown() const { return getConnectionStatus().getState() == ConnectionStatus::Down; }

 private:
  LUME3_TransportImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                      logger::ComponentLogger& logger, const common::EventSourceFactory* factory);
  ~LUME3_TransportImpl() override;
  // False when the "daemon" key is refused (the reason noted and logged).
  bool readConfiguration();
  void initOnAdapterThread();
  common::QMX_String description(const char* last) const;
  void sendStatus(ConnectionStatus::State state, const char* text);

  LUME3_AdapterPackageClass* package_ = nullptr;
  support::Mutex mutex_;
  logger::ComponentLogger& logger_;
  nox::NoxQz5Transport* noxTransport_ = nullptr;
  int startAttempts_ = 0;  // attempts of the current round before the first connect
  LUME3_Adapter* adapter_ = nullptr;
  std::atomic<int> state_{1};
};

}  // namespace sessionLayer
}  // namespace qmx
