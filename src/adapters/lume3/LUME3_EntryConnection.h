// What the users of a bus connection entry share (an entry whose type names
// a transport of the bus factory, bus/sessions/NoxTransportFactory.h). The
// LUME3 transport (LUME3_Transport.h) opens a bus transport by the entry for
// the LUME3 connections that name it; the connection of
// type "QZ" (a room of its own, beside the adapters) opens a plain bus
// session by it. Each
// keeps one shared object per entry (found by acquireEntry), reads the
// entry's bus names the same way, refuses the daemon forms the entry's
// transport cannot read, and lives on the LUME3 adapter thread the same
// way: init asks for the start callout, the bus session is opened there
// (start()), and the object is deleted there.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "adapters/lume3/LUME3_Adapter.h"
#include "config/ConfigKeys.h"
#include "connections/Adapter/SharedConnection.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"

namespace qmx {
namespace sessionLayer {

// The live objects of one kind (Impl) made from bus connection entries,
// under the kind's own lock: one shared object per entry name.
template <class Impl>
struct LUME3_EntryList {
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

class LUME3_EntryConnection : public LUME3_AdapterConnection, public support::CalloutClient {
 public:
  enum Callout : intptr_t { DeleteCallout = 0, StartCallout = 1 };

  bool init() override;
  bool isInitialized() const override { return state_ == 2; }
  void release() override;
  void dispose() override;
  void put(support::SmartPtr<common::Message>& msg) override;
  void processCallout(void* closure) override;

  // The keys of a bus connection entry's node, in the order they are read.
  static const config::KeyTable<LUME3_EntryConnection>& keys();

 protected:
  // `listed`: the object is a connection sessions use, listed with the
  // adapter while it lives (the QZ connection); the LUME3 transport is not.
  LUME3_EntryConnection(const common::ComponentName& name, const config::ConfigTree* tree,
                        logger::ComponentLogger& logger, ConnectionType type,
                        const common::EventSourceFactory* factory, bool listed);
  // Drops the adapter's callouts for it (and its listing) and the adapter
  // reference; the subclass has closed its bus session before.
  ~LUME3_EntryConnection() override;

  // The shared object of the entry `name` in LUME3_EntryList<Impl>, made by
  // `make(sharedName, tree, logger)` when there is none, with one more
  // reference (and one more package reference); null when the entry is
  // missing, of a type `type` does not take (a type text, matched exactly,
  // or a predicate over the entry's type) or its object does not initialise
  // (the reason is logged). The object's destructor takes it off the list.
  template <class Impl, class Type, class Make>
  static Impl* acquireEntry(const common::QMX_String& name, Type type, Make make);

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
  // The entry's "connectionType", as read with its keys.
  common::QMX_String entryType_;
  support::Mutex mutex_;
  logger::ComponentLogger& logger_;
  LUME3_Adapter* adapter_ = nullptr;
  std::atomic<int> state_{1};

 private:
  // Reads the keys (an entry without a node has their defaults); false
  // when the "daemon" key is refused by the entry's transport (the reason
  // noted and logged).
  bool readConfiguration();

  const bool listed_;
};

// The message ids of a missing entry and of one of another type.
constexpr uint32_t kEntryNoConfiguration = 0xC000106Du;
constexpr uint32_t kEntryWrongType = 0xC000106Eu;

template <class Impl, class Type, class Make>
Impl* LUME3_EntryConnection::acquireEntry(const common::QMX_String& name, Type type, Make make) {
  support::Guard<support::Mutex> g(LUME3_EntryList<Impl>::lock());
  std::vector<Impl*>& entries = LUME3_EntryList<Impl>::entries();
  LUME3_AdapterPackageClass* package = LUME3_AdapterPackageClass::initialize();
  if (package == nullptr) return nullptr;
  return acquireSharedConnection(name, type, package, entries, kEntryNoConfiguration,
                                 kEntryWrongType,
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
