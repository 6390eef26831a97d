// Parts the LUME3 item benchmarks share: a client queue that keeps the last
// events, a LUME3 connection that is up with its services from the
// configuration, a named handler, a closure client that ignores destroys,
// and the packed update packets a LUME service sends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "adapters/lume3/LUME3_Connection.h"
#include "adapters/lume3/LUME3_MarketDataSubDrvr.h"
#include "adapters/lume3/Lume3DriverFixture.h"
#include "bus/lume3/NoxServiceTable.h"
#include "busmsg/msg/NoxMsg.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/EventSourceHandler.h"

namespace lume3bench {

using namespace qmx;
using namespace qmx::nox;
using namespace qmx::sessionLayer;

constexpr size_t kKept = 4096;

// The client's event queue: the last kKept events are kept.
class Queue : public ConnectionClient {
 public:
  Queue() : kept(kKept) {}
  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(common::Message* msg) override {
    kept[next++ % kKept] = support::SmartPtr<common::Message>(msg);
  }
  bool isConnectionClientExiting() override { return false; }
  std::vector<support::SmartPtr<common::Message>> kept;
  size_t next = 0;
};

// A LUME3 connection named "F" that is up, with its services from the
// configuration and its feed "SVC" self-described.
class UpConnection : public lume3drv::TestLume3Connection {
 public:
  UpConnection(const config::ConfigTree* tree, logger::ComponentLogger& logger)
      : TestLume3Connection(tree, logger, "F") {
    setSubscriberOnly();
    setFeedUp(true, true, MarketDataEnums::NoxMsgSelfDescribed);
  }
};

class NamedHandler : public common::EventSourceHandler {
 public:
  NamedHandler() : EventSourceHandler(common::ComponentName("Bench"), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return nullptr; }
  bool processReqMsg(support::SmartPtr<common::Message>&) override { return true; }
  bool processResponseMsg(support::SmartPtr<common::Message>&) override { return true; }
};

struct NoClient : LUME3_AdapterClosureMgrClient {
  void processClosureDestroy(LUME3_AdapterClosure*) override {}
};

inline std::string Packed(NoxMsg& m) {
  const char* p = m.Packed();
  return std::string(p, m.PackSize(nullptr));
}

inline std::string UpdatePacket(const std::string& subject, uint32_t seq, bool image = false) {
  NoxMsg r;
  r.Append("BID", 100.25 + seq);
  r.Append("ASK", 100.5 + seq);
  r.Append("SEQ", seq);
  r.Append("NAME", subject.c_str());
  const std::string rec = Packed(r);
  NoxMsg d;
  d.SetInstanceNameSeparator(0);
  d.Append(subject.c_str(), NOXMSG_OPAQUE, static_cast<uint32_t>(rec.size()), rec.data());
  NoxMsg m;
  m.Append("M", static_cast<uint16_t>(0x5A89));
  if (image) {
    m.Append("I", static_cast<uint8_t>(2));
    m.Append("T", static_cast<uint8_t>(8));
  }
  m.Append("D", &d);
  return Packed(m);
}

}  // namespace lume3bench
