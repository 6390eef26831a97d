// Fixtures for the connection framework tests: the test world (a toolkit
// context with the configuration database "QMX" loaded from flat-file text
// and a capture of every logged line, support/TestWorld.h), a stand-in
// session that records what adapters hand it, and a small connection and
// event source handler.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connections/Connection.h"
#include "events/Event/EventSource.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Message.h"
#include "support/TestWorld.h"

namespace qmx {
namespace test {

// The connection and adapter tests' world: in its own directory, on a
// test clock (support/TestWorld.h).
using ConnWorld = TestWorld;

// A stand-in session: records every message an adapter hands back (keeping
// a reference on each) and can be told it is exiting.
class RecordingClient : public sessionLayer::ConnectionClient {
 public:
  ~RecordingClient() override = default;
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(common::Message* msg) override { received.emplace_back(msg); }
  bool isConnectionClientExiting() override { return exiting; }

  std::vector<int32_t> types() const {
    std::vector<int32_t> t;
    for (const auto& m : received) t.push_back(m->getMsgType());
    return t;
  }
  template <class M>
  M* at(size_t i) const {
    return static_cast<M*>(received.at(i).get());
  }

  bool exiting = false;
  std::vector<support::SmartPtr<common::Message>> received;
};

// A connection with nothing of its own; deleted by its last release().
class StubConnection : public sessionLayer::Connection {
 public:
  explicit StubConnection(const char* name, ConnectionType type = PEXED)
      : Connection(common::ComponentName(name), nullptr, type, nullptr,
                   common::EventSourceFactory::Throughput) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void release() override {
    if (decrementReference() == 0) dispose();
  }
};

// An event source handler that only names itself.
class StubHandler : public common::EventSourceHandler {
 public:
  StubHandler() : EventSourceHandler(common::ComponentName("StubHandler"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(support::SmartPtr<common::Message>&) override { return true; }
  bool processResponseMsg(support::SmartPtr<common::Message>&) override { return true; }
};

}  // namespace test
}  // namespace qmx
