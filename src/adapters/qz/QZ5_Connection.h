// A "QZ" connection: a plain bus client session with the bus daemon, opened
// on the LUME3 adapter's process bus session and retried every
// "connectRetryInterval" until the daemon takes it; its health follows four
// system advisories as connection statuses. It serves no subscriptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "adapters/lume3/LUME3_Adapter.h"
#include "adapters/lume3/LUME3_EntryConnection.h"
#include "bus/client/qz.h"

namespace qmx {
namespace sessionLayer {

class QZ5_Connection : public LUME3_EntryConnection {
 public:
  // The shared connection of that name with one more reference, or null
  // (the reason is logged).
  static QZ5_Connection* acquire(const common::QMX_String& name,
                                 const common::EventSourceFactory* factory);
  // Registers acquire() with the connection factory for type "QZ".
  static void registerWithConnectionFactory();
  // The bus session; null before it is open.
  virtual qz_SessionHandle getQZ5_Session() const = 0;

 protected:
  QZ5_Connection(const common::ComponentName& name, const config::ConfigTree* tree,
                 logger::ComponentLogger& logger, const common::EventSourceFactory* factory)
      : LUME3_EntryConnection(name, tree, logger, QZ, factory, true) {}
};

class QZ5_ConnectionImpl : public QZ5_Connection {
 public:
  static QZ5_ConnectionImpl* acquireImpl(const common::QMX_String& name,
                                         const common::EventSourceFactory* factory);

  qz_SessionHandle getQZ5_Session() const override { return session_.load(); }

  // One system advisory, by its exact subject; adapter thread.
  void processAdvisoriesCallback(const char* subject);

  const common::QMX_String& service() const { return service_; }
  const common::QMX_String& daemon() const { return daemon_; }
  const common::QMX_String& network() const { return network_; }
  int32_t retryInterval() const { return connectRetryInterval_; }

 private:
  QZ5_ConnectionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                     logger::ComponentLogger& logger);
  ~QZ5_ConnectionImpl() override;
  // Opens the bus session and listens to the system advisories.
  void start() override;
  common::QMX_String noAdapterInsert() const override { return busNames("\n\n", "\n\n", "\n\n"); }

  // Written on the adapter thread; read from any.
  std::atomic<qz_SessionHandle> session_{nullptr};
  qz_ListenId listenId_ = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
