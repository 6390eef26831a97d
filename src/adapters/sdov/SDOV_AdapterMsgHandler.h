// The SDOV adapter's request handler, on the adapter thread only. Types
// handled:
//   115 close all            nothing here: the adapter has the connections
//                            forget the subscriber's kept items (also while
//                            exiting)
//   118 client shutdown      answered with a shutdown reply (not while exiting)
//   120 capabilities open    the client registered with the connection (not
//                            while exiting)
//   121 capabilities close   the client unregistered (also while exiting)
//   132 market-data open     an item snapshot, or the dictionary refusal (not
//                            while exiting)
// Any other type is logged (0x800010D4) and dropped; so is an open whose
// interest is neither an item nor a dictionary (0x800010D5).
//
// An item open asks the concentrator for the item's subject (service feed
// name, sector or the connection's default, symbol, exchange "NaE") and
// answers with one event per reply entry (SDOV_ReplyEvents.h). The opens a
// turn takes are asked for together: each is gathered into one request (up
// to kRequestBodyLimit bytes, a subject asked for once however many items
// want it), which goes at the end of the turn, or sooner when the next
// subject would not fit, or before any other kind of request is handled, so
// that request sees the items before it answered. Each reply entry goes to
// the items of the subject it names (in a request of one subject, every
// entry goes to its items, as the concentrator may name it otherwise); an
// item the reply leaves out is closed saying so. A request is given up
// while it waits only once every item in it has been closed. An open that
// reaches a connection that is not ready (its socket was lost) waits with the
// connection's held requests for the next connect. A request that fails
// gets a final status CLOSED_RECOVER with the reason, so the session's
// recovery asks again; one given up because its item was closed while it
// waited gets nothing. No closures: every open is answered at once. An
// answer that leaves the item's stream open has the connection keep the
// item, to tell it an outage and ask for it again after (SDOV_Connection.h).
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/sessions/NoxDovWire.h"
#include "busmsg/msg/NoxMsg.h"
#include "common/QMX_String.h"
#include "connections/Adapter/AdapterMsgHandler.h"

namespace qmx {
namespace nox {
class NoxDovReply;
}

namespace sessionLayer {

class SDOV_ConnectionInt;

class SDOV_AdapterMsgHandler : public AdapterMsgHandler {
 public:
  SDOV_AdapterMsgHandler(const config::ConfigTree* tree, logger::ComponentLogger& logger);
  ~SDOV_AdapterMsgHandler() override;

  void processMessage(support::SmartPtr<common::Message>& msg) override;
  AdapterClosureMgr& closureMgr() override { return closures_; }
  const AdapterClosureMgr& closureMgr() const override { return closures_; }
  void processClosureDestroy(AdapterClosure*) override {}
  // An open is only gathered into the request being built while that has
  // room for one more subject of the longest kind: the turn takes the opens
  // queued after its batch until the request is full.
  bool needsNoLibraryCall(const common::Message& msg) const override;
  // The end of every turn (and of every drain pass): the items gathered are
  // asked for.
  void mainLoopIteration() override;
  void cleanup() override;

  void processMarketDataSubOpenReq(support::SmartPtr<MarketDataSubOpenReqMsg>& msg) override;
  void processClientShutdownReqMsg(support::SmartPtr<ClientShutdownReqMsg>& msg) override;

  // Snapshot requests sent so far (tests).
  long requestsSent() const { return requestsSent_; }

  // The largest request body sent: the buffer either end of a concentrator
  // connection reads a frame into without allocating.
  static constexpr uint32_t kRequestBodyLimit = nox::kNoxDovBufferBody;
  // The request bytes a subject of that length takes, at most; and that of
  // the longest subject asked for.
  static uint32_t subjectBytes(size_t subjectLength);
  static const uint32_t kMostBytesOfOneSubject;

 private:
  // What became of the item's stream: open after its answer (the
  // connection keeps the item), ended (final answer or failure, or nobody
  // wants it), or still stale (a kept item asked again on a connection lost
  // meanwhile: asked again at the next connect).
  enum class StreamAfter { Open, Ended, Stale };
  // One item of the request being built, in hand on its connection from the
  // moment it is gathered until its answer or failure is handed over.
  struct Ask {
    SDOV_ConnectionInt* connection = nullptr;
    support::SmartPtr<MarketDataSubOpenReqMsg> msg;
    const ServiceInfo* service = nullptr;
    common::QMX_String subject;
    // The connection's own request for an item it keeps.
    bool again = false;
    // The next item of the same subject (-1: none): a subject is asked for
    // once, and its answer goes to each of them.
    int next = -1;
    int made = 0;
    int finals = 0;
  };
  // Asks the concentrator for every item gathered, in one request, and
  // hands each item its answer or failure.
  void flushAsks();
  // Hands the walker's current entry to each item of the chain from `first`
  // (of the request being asked).
  void deliverEntry(const nox::NoxDovReply& walk, int first);
  StreamAfter afterAnswer(Ask& ask);
  StreamAfter afterFailure(Ask& ask);
  void finish(Ask& ask, StreamAfter after);
  static const char* serviceNameOf(const Ask& ask);
  void processDictionary(SDOV_ConnectionInt& connection, MarketDataSubOpenReqMsg& msg);
  // A final status for the item; ClosedRecover lets the session ask again.
  void deliverFailure(SDOV_ConnectionInt& connection, MarketDataSubOpenReqMsg& msg,
                      const char* serviceName, const char* text,
                      MarketDataItemStatus::State state = MarketDataItemStatus::ClosedRecover);

  // Kept empty: SDOV answers every open at once.
  AdapterClosureMgr closures_;
  // The concentrator request, refilled for every request.
  nox::NoxMsg request_;
  // The items gathered for the next request, the request bytes their
  // subjects take, and (while it is asked) the first item of each subject.
  std::vector<Ask> asks_;
  std::vector<Ask> asking_;
  uint32_t askBytes_ = 0;
  std::unordered_map<std::string_view, int> bySubject_;
  long requestsSent_ = 0;
};

}  // namespace sessionLayer
}  // namespace qmx
