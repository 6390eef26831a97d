// The wire consumer's adapters: "LYNX_Cons_Adapter" for "LYNX" connections
// and "LYNX_Cons_AdapterEx" for "LYNX_CPROV" (non-interactive provider)
// connections, each one thread serving every connection of its kind, built
// on the adapter skeleton. The thread waits in a notifier of its own over
// the connections' channels and request pipes; a main-loop timer
// ("mainLoopTimerInterval", 100 ms, kept within 50..100000) ends each wait
// so the skeleton's turn runs the due callouts (connects, initialisations,
// deferred deletions). A callout posted from another thread waits for the
// next tick.
//
// The "LYNX" adapter owns the pool of item event messages the connections
// deliver in ("\Control\MessagePools\VELItemEventPool": initialSize /
// increment 100..20000, else 10000; maximumSize, 0 none;
// resetEventCreationTime) and the decoded response and generic message
// pools ("RespMsgPool", "GenericMsgPool": 1..20, else 10 and 1). Each size
// is read under its lower-case name, else its capitalised one. A pool node
// that is not a tree is logged and read as unconfigured. The "LYNX_CPROV"
// adapter has no pools: each event is a new message.
//
// Which adapter serves a session ("singleton" of Adapters\<name>, default
// true; see chooseAdapter): one adapter of each kind for the whole process,
// or (false) one per session. A session in latency mode has its
// connections run on its own notifier (the session's thread): the adapter
// hands out that notifier, and its connections connect, read, take their
// requests and retry there. A singleton adapter cannot serve a session in
// latency mode beside another session: that acquire is refused with a log
// line. The adapter's own thread then has nothing to serve; it idles on its
// main-loop tick.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "adapters/lynx/channel/LYNX_AdapterParts.h"
#include "connections/Adapter/AdapterSkeleton.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "data/message/GenericMsgInt.h"
#include "data/message/RespMsgInt.h"
#include "events/Event/EventSourceFactory.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"
#include "foundation/Support/Util/Pipe.h"

class KVTEventNotifier;
class KVTSelectNotifier;

namespace qmx {
namespace sessionLayer {

class VEL_Cons_Connection;

class LYNX_Cons_AdapterPackageClass : public AdapterTypePackage {
 public:
  static LYNX_Cons_AdapterPackageClass* initialize();
  static const common::QMX_String& staticName();
  bool shutdown() override;
  bool shutdownThreads() override;

 protected:
  void clearPool() override {}

 private:
  explicit LYNX_Cons_AdapterPackageClass(const Resources& resources);
};

using LYNX_Cons_PoolSettings = LYNX_PoolSettings;

class LYNX_Cons_Adapter : public AdapterSkeleton, public KVTTimerCmd {
 public:
  // The adapter of connection type `type` (6 "LYNX", 9 "LYNX_CPROV") for
  // `session` in `mode` with one more reference, its thread started; null
  // when it cannot be had or the adapter rules refuse it.
  static LYNX_Cons_Adapter* acquire(int type, const common::EventSourceFactory* session,
                                    common::EventSourceFactory::VELPerfOptimizationEnum mode);

  // The adapter rules, over the adapters of one kind in creation order:
  // the index of the adapter to share, AdapterSkeleton::kNewAdapter or
  // AdapterSkeleton::kRefuseAdapter.
  //   - not singleton: the first adapter of this session, else a new one;
  //   - singleton: a new one when there is none; the first one when it
  //     serves this session, or when this session is in throughput mode and
  //     that adapter is not in latency mode; otherwise refused.
  struct Listed {
    const common::EventSourceFactory* session;
    bool latency;
  };
  static int chooseAdapter(const std::vector<Listed>& listed, bool singleton,
                           const common::EventSourceFactory* session, bool latency);
  static const char* const kSingletonConflictText;
  static void packageShutdown();
  static int adapterCount(int type);

  // The notifier its connections run on: the adapter's own, or in latency
  // mode the session's.
  KVTEventNotifier* getNotifier() const;
  bool isLatencyMode() const { return latency_; }
  const common::EventSourceFactory* getESF() const { return esf_; }
  void addConsConnection(VEL_Cons_Connection* c);
  void dropConsConnection(VEL_Cons_Connection* c);
  // An item event message for delivery: pooled ("LYNX") or new
  // ("LYNX_CPROV").
  VELItemEventImplMsg* getVELItemEventImplMsg();
  // Asks for the memory that filling the next events will write, one stage
  // per event so that each reads only what an earlier call asked for: the
  // third's own lines, the second's wrapper, and the next one's copy block
  // (as much as a copy of a message of `nextLength` wire bytes fills). Only
  // events already taken from the pool are touched.
  void prefetchEvents(uint32_t nextLength) const;
  bool isCprov() const { return cprov_; }
  int32_t mainLoopTimerInterval() const { return mainLoopTimerInterval_; }
  static LYNX_Cons_PoolSettings readPoolSettings(const config::ConfigTree* node, long initial,
                                                 long increment, bool eventPool);

  void processTimerEvent() override;
  void shutdownRequest() override;

  LYNX_Cons_Adapter(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                    LYNX_Cons_AdapterPackageClass* package, bool cprov);
  ~LYNX_Cons_Adapter() override;

 protected:
  bool waitForWork() override;
  bool readTypeConfiguration() override;
  void stopWaiting() override;

 private:
  void configurePools();

  const bool cprov_;
  const common::EventSourceFactory* esf_ = nullptr;
  bool latency_ = false;
  std::unique_ptr<KVTSelectNotifier> notifier_;
  std::atomic<bool> notifierEnabled_{false};
  std::unique_ptr<LYNX_AdapterWake> wake_;  // made after the notifier, gone before it
  bool tickDue_ = false;
  int32_t mainLoopTimerInterval_ = 100;
  std::vector<VEL_Cons_Connection*> consConnections_;
  VELItemEventImplMsgPool eventPool_;
  message::RespMsgIntPool respPool_;
  message::GenericMsgIntPool genericPool_;
  bool resetCreationTime_ = false;
  // The next pooled events, after the taken ones ran out (or a new one
  // each for a non-interactive provider's connection).
  __attribute__((noinline)) VELItemEventImplMsg* takeEvents();
  // Item events taken from eventPool_ a batch at a time (one hold of its
  // lock per batch) and handed out in the pool's order; the thread that runs
  // this adapter's connections is the pool's only taker.
  static constexpr int32_t kTakeBatch = 16;
  VELItemEventImplMsg* taken_[kTakeBatch];
  int32_t takenNext_ = 0;
  int32_t takenCount_ = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
