// A "QZ" connection: a plain bus session with the bus daemon, opened on the
// LUME3 adapter's process bus session and retried every
// "connectRetryInterval" until the daemon takes it; its health follows four
// system advisories as connection statuses. It serves no subscriptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "adapters/lume3/LUME3_Adapter.h"
#include "bus/client/qz.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

namespace qmx {
namespace sessionLayer {

class QZ5_Connection : public LUME3_AdapterConnection {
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
      : LUME3_AdapterConnection(name, tree, logger, QZ, factory) {}
};

// The longest host name of a bus daemon "tcp:HOST:PORT" the bus client reads.
constexpr size_t kBusDaemonHostMax = 127;

// Why the bus client cannot reach a daemon by the "daemon" key of a bus
// connection as written: empty for "" (the default "tcp:7500"), "-" (no
// daemon), "tcp:PORT" and "tcp:HOST:PORT" with a port of 1 to 65535 in at
// most five digits; else the value and why, e.g. for "tcp:70000":
//   tcp:70000: port 70000 is out of the port range 1 to 65535
// A host is looked up only as the client connects.
std::string busDaemonFault(const std::string& daemon);

class QZ5_ConnectionImpl : public QZ5_Connection, public support::CalloutClient {
 public:
  enum Callout : intptr_t { DeleteCallout = 0, OpenCallout = 1 };

  static QZ5_ConnectionImpl* acquireImpl(const common::QMX_String& name,
                                         const common::EventSourceFactory* factory);

  bool init() override;
  bool isInitialized() const override { return state_ == 2; }
  void release() override;
  void dispose() override;
  void put(support::SmartPtr<common::Message>& msg) override;
  void processCallout(void* closure) override;
  qz_SessionHandle getQZ5_Session() const override { return session_.load(); }

  // One system advisory, by its exact subject; adapter thread.
  void processAdvisoriesCallback(const char* subject);

  const common::QMX_String& service() const { return qzService_; }
  const common::QMX_String& daemon() const { return qzDaemon_; }
  const common::QMX_String& network() const { return qzNetwork_; }
  int32_t retryInterval() const { return qzRetryInterval_; }

 private:
  QZ5_ConnectionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                     logger::ComponentLogger& logger);
  ~QZ5_ConnectionImpl() override;
  // False when the "daemon" key is refused (the reason noted and logged).
  bool readConfiguration();
  void openSession();
  // The bus names for log inserts, each line ended by `ends`.
  common::QMX_String description(const char* serviceEnd, const char* daemonEnd,
                                 const char* networkEnd) const;
  void sendStatus(ConnectionStatus::State state, ConnectionStatus::StatusCode code,
                  const char* text);

  LUME3_AdapterPackageClass* package_ = nullptr;
  support::Mutex mutex_;
  LUME3_Adapter* adapter_ = nullptr;
  std::atomic<int> state_{1};
  logger::ComponentLogger& logger_;
  // Written on the adapter thread; read from any.
  std::atomic<qz_SessionHandle> session_{nullptr};
  qz_ListenId listenId_ = nullptr;
  int32_t qzRetryInterval_ = -1;
  common::QMX_String qzService_;
  common::QMX_String qzDaemon_;
  common::QMX_String qzNetwork_;
};

}  // namespace sessionLayer
}  // namespace qmx
