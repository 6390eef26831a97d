// What the two users of a "QZ" connection entry share. The LUME3 transport
// (LUME3_Transport.h) opens a bus transport by the entry for the LUME3
// connections that name it; the QZ connection (QZ5_Connection.h) opens a
// plain bus session by it. Each keeps one shared object per entry (found by
// acquireEntry), reads the entry's bus names the same way, refuses the same
// daemon forms, and lives on the LUME3 adapter thread the same way: init
// asks for the start callout, the bus session is opened there (start()),
// and the object is deleted there.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/lume3/LUME3_Adapter.h"
#include "bus/client/qz.h"
#include "config/ConfigKeys.h"
#include "connections/Adapter/SharedConnection.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

namespace qmx {
namespace sessionLayer {

// The longest host name of a bus daemon "tcp:HOST:PORT" the bus client reads.
constexpr size_t kBusDaemonHostMax = 127;

// Why the bus client cannot reach a daemon by the "daemon" key of a bus
// connection as written: empty for "" (the default "tcp:7500"), "-" (no
// daemon), "tcp:PORT" and "tcp:HOST:PORT" with a port of 1 to 65535 in at
// most five digits; else the value and why, e.g. for "tcp:70000":
//   tcp:70000: port 70000 is out of the port range 1 to 65535
// A host is looked up only as the client connects.
std::string busDaemonFault(const std::string& daemon);

// The live objects of one kind (Impl) made from "QZ" entries, under the
// kind's own lock: one shared object per entry name.
template <class Impl>
struct QzEntryList {
  static support::Mutex& lock() {
    static auto* m = new support::Mutex;
    return *m;
  }
  // Read and changed under lock().
  static std::vector<Impl*>& entries() {
    static auto* v = new std::vector<Impl*>;
    return *v;
  }
  static int count() {
    support::Guard<support::Mutex> g(lock());
    return static_cast<int>(entries().size());
  }
  // Takes a dying object off the list.
  static void forget(const Impl* e) {
    support::Guard<support::Mutex> g(lock());
    auto& v = entries();
    v.erase(std::remove(v.begin(), v.end(), e), v.end());
  }
};

class QzEntryConnection : public LUME3_AdapterConnection, public support::CalloutClient {
 public:
  enum Callout : intptr_t { DeleteCallout = 0, StartCallout = 1 };

  bool init() override;
  bool isInitialized() const override { return state_ == 2; }
  void release() override;
  void dispose() override;
  void put(support::SmartPtr<common::Message>& msg) override;
  void processCallout(void* closure) override;

  // The keys of a "QZ" entry's node, in the order they are read.
  static const config::KeyTable<QzEntryConnection>& keys();

  // The bus client session the entry's object opened: the QZ connection's
  // plain session, or the one under the LUME3 transport's bus transport;
  // null while none is open. What only a bus client session gives (its
  // advisories) is asked of it.
  virtual qz_SessionHandle qzSession() const = 0;

 protected:
  // `listed`: the object is a connection sessions use, listed with the
  // adapter while it lives (the QZ connection); the LUME3 transport is not.
  QzEntryConnection(const common::ComponentName& name, const config::ConfigTree* tree,
                    logger::ComponentLogger& logger, ConnectionType type,
                    const common::EventSourceFactory* factory, bool listed);
  // Drops the adapter's callouts for it (and its listing) and the adapter
  // reference; the subclass has closed its bus session before.
  ~QzEntryConnection() override;

  // The shared object of the "QZ" entry `name` in QzEntryList<Impl>, made
  // by `make(sharedName, tree, logger)` when there is none, with one more
  // reference (and one more package reference); null when the entry is
  // missing, of another type or its object does not initialise (the
  // reason is logged). The object's destructor takes it off the list.
  template <class Impl, class Make>
  static Impl* acquireEntry(const common::QMX_String& name, Make make);

  // Opens the bus session or transport; adapter thread (StartCallout).
  virtual void start() = 0;
  // The inserts of the line that says init obtained no adapter.
  virtual common::QMX_String noAdapterInsert() const = 0;

  // The bus names for log inserts, each line ended by its `end`.
  common::QMX_String busNames(const char* serviceEnd, const char* daemonEnd,
                              const char* networkEnd) const;
  void sendStatus(ConnectionStatus::State state, ConnectionStatus::StatusCode code,
                  const char* text);

  LUME3_AdapterPackageClass* package_ = nullptr;
  support::Mutex mutex_;
  logger::ComponentLogger& logger_;
  LUME3_Adapter* adapter_ = nullptr;
  std::atomic<int> state_{1};

 private:
  // Reads the keys (an entry without a node has their defaults); false
  // when the "daemon" key is refused (the reason noted and logged).
  bool readConfiguration();

  const bool listed_;
};

// The message ids of a missing "QZ" entry and of one of another type.
constexpr uint32_t kQzNoConfiguration = 0xC000106Du;
constexpr uint32_t kQzWrongType = 0xC000106Eu;

template <class Impl, class Make>
Impl* QzEntryConnection::acquireEntry(const common::QMX_String& name, Make make) {
  support::Guard<support::Mutex> g(QzEntryList<Impl>::lock());
  std::vector<Impl*>& entries = QzEntryList<Impl>::entries();
  LUME3_AdapterPackageClass* package = LUME3_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  return acquireSharedConnection(name, "QZ", package, entries, kQzNoConfiguration, kQzWrongType,
                                 [&](const common::ComponentName& shared,
                                     const config::ConfigTree* tree, logger::ComponentLogger& log) {
                                   Impl* created = make(shared, tree, log);
                                   created->package_ = package;
                                   entries.push_back(created);
                                   return created;
                                 });
}

}  // namespace sessionLayer
}  // namespace qmx
