// A connection that is a name, a type and a record of what it is given: the
// session tests' stand-in for an adapter's connection where no adapter
// thread answers (for one that answers, see tests/session's FakeConnection).
//
//   qmx::test::StandInConnection a("A");                         // PEXED
//   qmx::test::StandInConnection w("w", Connection::LYNX);       // a wire type
//   qmx::test::StandInConnection l("L", Connection::PEXED,
//                                  common::EventSourceFactory::Latency);
//
// It keeps every message put into it (`got`, unless keepMessages is
// cleared: a test whose messages must not outlive the session), counts the
// puts, answers holdsOpenRequest() for the handles in `holding`, records
// putSync() and answers it with `putSyncResult`, and counts references
// without freeing itself: the test owns the object. NullConnectionClient is
// the session's side where nothing needs to hear the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connections/Connection.h"
#include "events/Event/Message.h"

namespace qmx {
namespace test {

class StandInConnection : public sessionLayer::Connection {
 public:
  explicit StandInConnection(const std::string& name = "c", ConnectionType type = PEXED,
                             VELPerfOptimizationEnum mode = common::EventSourceFactory::Throughput)
      : Connection(common::ComponentName(name.c_str()), nullptr, type, nullptr, mode) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override { --refs; }
  // Any thread: counted, and kept while keepMessages is set.
  void put(support::SmartPtr<common::Message>& msg) override {
    ++puts;
    if (!keepMessages) return;
    std::lock_guard<std::mutex> g(mutex_);
    got.push_back(msg);
  }
  bool putSync(void* msg, common::QMX_String& errorText) override {
    syncPuts.push_back(msg);
    if (!putSyncResult) errorText = "stand-in refused";
    return putSyncResult;
  }
  // A connection that queues: it still holds the open requests of these
  // handles.
  bool holdsOpenRequest(const common::HandleInt* handle) override {
    return holding.count(handle) != 0;
  }

  // The messages of that type kept so far.
  int count(int32_t type) const {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const auto& m : got) n += m->getMsgType() == type;
    return n;
  }
  // The types of the messages kept, in order ("132 114").
  std::string types() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::string t;
    for (const auto& m : got) t += (t.empty() ? "" : " ") + std::to_string(m->getMsgType());
    return t;
  }

  // What put() kept; read it directly once the threads that put are done.
  std::vector<support::SmartPtr<common::Message>> got;
  std::atomic<int> puts{0};
  bool keepMessages = true;
  std::set<const common::HandleInt*> holding;
  std::vector<void*> syncPuts;
  bool putSyncResult = true;
  // References taken (by a test's acquire function) and not given back, and
  // the acquisitions in all.
  int refs = 0;
  int acquisitions = 0;

 private:
  mutable std::mutex mutex_;
};

// A connection client that drops what it is handed and never exits.
class NullConnectionClient : public sessionLayer::ConnectionClient {
 public:
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(common::Message*) override {}
  bool isConnectionClientExiting() override { return false; }
};

}  // namespace test
}  // namespace qmx
