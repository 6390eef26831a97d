// The managed publisher's whole message set between a stand-in adapter
// thread and a stand-in session thread, with the application on the test's
// thread: the connection opens, two client sessions arrive and are accepted,
// item, contribution and mirroring events reach the client sessions' queues
// by their tokens and ids, every publication type lands in its submit
// message (one copy per client session for a broadcast), an unmanaged
// publication travels with its names, and the connection closes with its
// reply. Afterwards every count is back where it started.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conn_test_util.h"
#include "connections/AdapterUtils/DOVLume3Helper.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataManagedPublisherInterestSpecs.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "connections/MarketData/RequestTokens.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Handle.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::EventMsg;
using common::Handle;
using common::HandleSetInt;
using common::QMX_String;
using support::SmartPtr;

// Unbounded first-in, first-out inbox between two threads. Messages leave in the order they were
// put, and the exact lists wanted at the end of the test rest on that. A null pointer is a valid
// item: the session puts one in the adapter's inbox to end its loop.
class HandOver {
 public:
  void put(SmartPtr<common::Message> m) {
    std::lock_guard<std::mutex> g(lock_);
    items_.push_back(std::move(m));
    // Waking one waiter is enough because each inbox in this test is emptied by a single thread.
    cv_.notify_one();
  }
  // Blocks without a time limit until something is there. The predicate is tested under the lock,
  // so an item put before the wait starts is not missed and a spurious wakeup does not reach
  // front() on an empty deque.
  SmartPtr<common::Message> take() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return !items_.empty(); });
    SmartPtr<common::Message> m = std::move(items_.front());
    items_.pop_front();
    return m;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<SmartPtr<common::Message>> items_;
};

// The session's side of the connection: replies land in its inbox.
struct InboxClient : ConnectionClient {
  explicit InboxClient(HandOver& inbox) : inbox_(inbox) {}
  void incrementCount() override {}
  void decrementCount() override {}
  // Runs on the adapter's thread and only queues the message; the session handles it later on its
  // own thread. That is why the session's map of client sessions needs no lock.
  void putResponse(common::Message* msg) override { inbox_.put(SmartPtr<common::Message>(msg)); }
  bool isConnectionClientExiting() override { return false; }
  HandOver& inbox_;
};

// What the application asks of the publisher, carried to the session thread.
struct AcceptMsg : common::Message {
  // The spec is copied into the message, since the test builds it in a loop body that may end
  // before the session thread reads it. 9001 here and 9002 in CloseMsg are repeated as literals in
  // the session's switch, so change them in both places.
  explicit AcceptMsg(const MarketDataManagedPublisherClientSessionInterestSpec& s)
      : Message(9001), spec(s) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  MarketDataManagedPublisherClientSessionInterestSpec spec;
};
struct CloseMsg : common::Message {
  CloseMsg() : Message(9002) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
};

// Stand-in managed-publisher connection: answers what the session sends and
// records what reached it, by client session.
class AdapterStandIn {
 public:
  AdapterStandIn(HandOver& inbox, Connection* self) : inbox_(inbox), self_(self) {}

  // The adapter's thread. Everything it records stays private to that thread until the test has
  // joined it, so the lines and maps carry no lock. A type it does not know becomes a line of its
  // own and so breaks the comparison with the wanted list.
  void run() {
    for (;;) {
      SmartPtr<common::Message> m = inbox_.take();
      if (m.isNull()) {
        // The connection is gone: so are the records of its requests.
        itemTokens_.clear();
        contTokens_.clear();
        return;
      }
      switch (m->getMsgType()) {
        case MPConnectionReqMsgEnum:
          onConnectionRequest(static_cast<MPConnectionReqMsg&>(*m));
          break;
        case MarketDataManagedActiveClientSessionMsgEnum:
          onAccepted(static_cast<MarketDataManagedActiveClientSessionMsg&>(*m));
          break;
        case MarketDataManagedClientSessionPubSubmitMsgEnum: {
          auto& s = static_cast<MarketDataManagedClientSessionPubSubmitMsg&>(*m);
          seen.push_back("148 pub " + std::to_string(s.getPublication()->getPublicationType()) +
                         " to " + std::to_string(s.getClientSessionID()));
          break;
        }
        case MarketDataPubSubmitMsgEnum:
          onSubmit(static_cast<PubSubmitMsg&>(*m));
          break;
        default:
          seen.push_back("unexpected " + std::to_string(m->getMsgType()));
      }
    }
  }

  std::vector<std::string> seen;

 private:
  void reply(EventMsg* e) { client_->putResponse(e); }

  void onConnectionRequest(MPConnectionReqMsg& m) {
    // Replies go through the client that came with the request, so this has to be set before the
    // first reply(). The session sends its open request before anything else, which guarantees it.
    client_ = m.getConnectionClientPtr();
    if (m.getMPConnectionReq() == MPConnectionReqMsg::MPConnectionOpen) {
      seen.push_back("open");
      // Two client sessions arrive.
      for (int32_t id : {7, 8}) {
        auto* e = new MarketDataManagedActiveClientSessionPubEventImplMsg;
        e->setClientSessionID(id);
        e->setClientHostName(QMX_String(("host" + std::to_string(id)).c_str()));
        e->setClientInstanceID("inst");
        // The session keeps this connection with the client session and hands it back on
        // acceptance, where onAccepted() compares it with self_ and writes "here" or "elsewhere".
        e->setConnection(self_);
        // A password is filled in on purpose, so that the application's line can show whether it
        // got that far. The wanted lines say "no password".
        common::StandardPrincipalIdentity claimed;
        claimed.setName("user");
        claimed.setPassword("secret");
        e->setPrincipalIdentity(claimed);
        reply(e);
      }
      return;
    }
    seen.push_back("close");
    // The order of the three steps matters. The session drops its record of a client session on
    // the inactive event, so an item event sent after that would find nobody to go to; and it
    // stops reading at the connection reply, which must therefore come last. The tokens stay alive
    // here because the session still looks them up to route these events.
    for (auto& t : itemTokens_) {
      auto* e = new MarketDataManagedInactiveItemsPubEventImplMsg;
      e->setRequestToken(t.second->getApplicationToken());
      e->setConnectionPtr(self_);
      reply(e);
    }
    for (int32_t id : accepted_) {
      auto* e = new MarketDataManagedInactiveClientSessionPubEventImplMsg;
      e->setClientSessionID(id);
      e->setConnectionPtr(self_);
      e->setLastEventFromEventStream(true);
      reply(e);
    }
    auto* done = new MPConnectionReplyMsg;
    done->setConnectionPtr(self_);
    client_->putResponse(done);
  }

  // An accepted client session asks for an item, contributes, and the
  // server reports the mirroring mode on its channel.
  void onAccepted(MarketDataManagedActiveClientSessionMsg& m) {
    // Sends three events for each accepted client session, which together with the two arrivals
    // make the eight events the test waits for before it publishes.
    const int32_t id = m.getClientSessionID();
    seen.push_back("accepted " + std::to_string(id) +
                   (m.getConnection() == self_ ? " here" : " elsewhere"));
    accepted_.push_back(id);
    auto token = std::make_unique<ItemRequestToken>();
    token->_clientSessionID = id;
    token->_feedServiceName = "FEED";
    auto* item = new MarketDataManagedActiveItemsPubEventImplMsg;
    item->setRequestToken(token->getApplicationToken());
    item->setServiceName("SVC");
    item->setItemName(QMX_String(("ITEM" + std::to_string(id)).c_str()));
    item->setInteractionType(MarketDataManagedActiveItemsPubEvent::StreamingInteraction);
    item->setConnectionPtr(self_);
    // Moving the unique_ptr changes the owner, not the address of the token, so the application
    // token already placed in the event still refers to it. The map keeps it alive until the
    // connection ends.
    itemTokens_[id] = std::move(token);
    reply(item);

    auto cont = std::make_unique<ContributionRequestToken>();
    cont->_clientSessionID = id;
    cont->_insertTag = 100 + id;
    auto* contReq = new MarketDataManagedItemContReqPubEventImplMsg;
    contReq->setRequestToken(cont->getApplicationToken());
    contReq->setItemName("ITEM");
    contReq->setConnectionPtr(self_);
    contTokens_[id] = std::move(cont);
    reply(contReq);

    auto* mode = new MarketDataManagedPubMirroringModeEventImplMsg;
    mode->setClientSessionID(id);
    mode->setServiceName("SVC");
    // Operating mode 2 comes out as mirroring type 1, as the wanted line "115 mode 1" shows.
    mode->setMirroringModeType(MarketDataManagedPubMirroringModeEvent::fromOperatingMode(2));
    mode->setConnectionPtr(self_);
    reply(mode);
  }

  // Publications addressed by token: the token is resolved before anything
  // is read through it, so a late or a second answer is refused.
  void onSubmit(PubSubmitMsg& m) {
    // A null publication marks the unmanaged message, whose publication travels in the envelope
    // set by setPubEnv() instead of through setPublication().
    const Publication* pub = m.getPublication();
    if (pub == nullptr) {  // the unmanaged publisher's: names, and the envelope
      auto& u = static_cast<MarketDataPubSubmitMsg&>(m);
      const auto& p =
          static_cast<const MarketDataUnmanagedItemPub&>(m.getPubEnv()->getPublication());
      seen.push_back(std::string("133 unmanaged ") + u.getServiceName().c_str() + "/" +
                     u.getSector().c_str() + "/" + u.getItemName().c_str() + " from " +
                     p.getSubject().c_str());
      return;
    }
    // The switch does two things per publication type: it fetches the token through the class that
    // has the accessor, and it sets the kind of request that token must belong to. The raw value
    // is not read here, only passed to the table.
    RequestToken* value = nullptr;
    CommonInfoRequestToken::TokenType want = CommonInfoRequestToken::ItemRequest;
    switch (pub->getPublicationType()) {
      case Publication::MarketDataManagedItem:
        value = static_cast<const MarketDataManagedItemPub*>(pub)->getRequestToken();
        break;
      case Publication::MarketDataManagedItemContReply:
        value = static_cast<const MarketDataManagedItemContReplyPub*>(pub)->getRequestToken();
        want = CommonInfoRequestToken::ContributionRequest;
        break;
      case Publication::MarketDataManagedItemsReply:
        value = static_cast<const MarketDataManagedItemsReplyPub*>(pub)->getRequestToken();
        want = CommonInfoRequestToken::CriteriaRequest;
        break;
      case Publication::MarketDataManagedItemsNames:
        value = static_cast<const MarketDataManagedItemsNamesPub*>(pub)->getRequestToken();
        want = CommonInfoRequestToken::CriteriaRequest;
        break;
      case Publication::MarketDataManagedItemsInfo:
        value = static_cast<const MarketDataManagedItemsInfoPub*>(pub)->getRequestToken();
        want = CommonInfoRequestToken::CriteriaRequest;
        break;
      default:
        seen.push_back("133 pub " + std::to_string(pub->getPublicationType()) + " unknown");
        return;
    }
    // The lookup needs both a live token and the right kind. An item token on a contribution reply
    // is refused although the token itself is still live.
    CommonInfoRequestToken* token = RequestTokenTable::find(value, want);
    if (token == nullptr) {
      seen.push_back("133 pub " + std::to_string(pub->getPublicationType()) + " token refused");
      return;
    }
    seen.push_back("133 pub " + std::to_string(pub->getPublicationType()) + " to " +
                   std::to_string(token->_clientSessionID));
    // Only a contribution is finished by one answer; item tokens stay for further publications.
    // The line above is written first because erasing destroys the token. In the test the first
    // answer gives "133 pub 11 to 7" and the same answer sent again gives "133 pub 11 token
    // refused".
    if (want == CommonInfoRequestToken::ContributionRequest) {
      // Answered: the insert is over and its token goes.
      contTokens_.erase(token->_clientSessionID);
    }
  }

  HandOver& inbox_;
  Connection* self_;
  ConnectionClient* client_ = nullptr;
  std::vector<int32_t> accepted_;
  // Both maps are keyed by client session id and own their tokens, so there is at most one token
  // of each kind per client session. Storing a second under the same id would destroy the first.
  std::map<int32_t, std::unique_ptr<ItemRequestToken>> itemTokens_;
  std::map<int32_t, std::unique_ptr<ContributionRequestToken>> contTokens_;
};

// Stand-in session thread with its managed publisher.
class SessionStandIn {
 public:
  SessionStandIn(HandOver& inbox, HandOver& adapter, Connection* connection,
                 EventSourceHandler* handler, common::HandleTable& table,
                 SmartPtr<HandleInt> listener)
      : inbox_(inbox),
        adapter_(adapter),
        connection_(connection),
        handler_(handler),
        table_(table),
        listener_(std::move(listener)),
        client_(inbox) {}

  // The session's thread. Events from the adapter and requests from the application arrive in the
  // same inbox and are handled one at a time, so a registration is complete before any event that
  // depends on it is looked at.
  void run() {
    // The publisher opens its connection as soon as it exists.
    auto* open = new MPConnectionReqMsg(MPConnectionReqMsg::MPConnectionOpen);
    // The same handler is set on the close request below; sendToConnection() adds the connection
    // and the client for replies.
    open->setEventSourceHandlerPtr(handler_);
    sendToConnection(open);
    for (;;) {
      SmartPtr<common::Message> m = inbox_.take();
      switch (m->getMsgType()) {
        case MarketDataManagedActiveClientSessionPubEventMsgEnum:
          onClientSession(
              static_cast<MarketDataManagedActiveClientSessionPubEventImplMsg*>(m.get()));
          break;
        case 9001:
          onAccept(static_cast<AcceptMsg&>(*m).spec);
          break;
        case MarketDataManagedActiveItemsPubEventMsgEnum:
        case MarketDataManagedInactiveItemsPubEventMsgEnum:
        case MarketDataManagedItemContReqPubEventMsgEnum:
          deliverByToken(static_cast<EventMsg*>(m.get()));
          break;
        case MarketDataManagedPubMirroringModeEventMsgEnum: {
          auto* e = static_cast<MarketDataManagedPubMirroringModeEventImplMsg*>(m.get());
          deliverTo(e, e->getClientSessionID());
          break;
        }
        case MarketDataManagedInactiveClientSessionPubEventMsgEnum: {
          auto* e = static_cast<MarketDataManagedInactiveClientSessionPubEventImplMsg*>(m.get());
          // Delivery comes before the erase: deliverTo() looks the client session up in the map
          // and would drop the event if the entry were gone.
          deliverTo(e, e->getClientSessionID());
          sessions_.erase(e->getClientSessionID());
          break;
        }
        case MarketDataManagedClientSessionPubSubmitMsgEnum:
          onClientSessionSubmit(static_cast<MarketDataManagedClientSessionPubSubmitMsg*>(m.get()));
          break;
        case MarketDataPubSubmitMsgEnum:
          onSubmit(static_cast<PubSubmitMsg*>(m.get()));
          break;
        case 9002: {
          auto* close = new MPConnectionReqMsg(MPConnectionReqMsg::MPConnectionClose);
          close->setEventSourceHandlerPtr(handler_);
          sendToConnection(close);
          break;
        }
        case MPConnectionReplyMsgEnum:
          // Shutdown complete.
          adapter_.put(nullptr);
          sessions_.clear();
          listener_.release();
          return;
        default:
          // A non-fatal failure, so the loop goes on and the shutdown can still complete.
          ADD_FAILURE() << "session got " << m->getMsgType();
      }
    }
  }

 private:
  struct ClientSession {
    Connection* connection = nullptr;
    SmartPtr<HandleSetInt> handle;
  };

  // Takes a reference first, so it works both for a message fresh from new and for one the caller
  // already holds; the count is kept in the message itself. Both pointers must be set before the
  // put, after which the adapter's thread may be reading the message.
  template <class M>
  void sendToConnection(M* m) {
    SmartPtr<common::Message> held(m);
    m->setConnectionPtr(connection_);
    m->setConnectionClientPtr(&client_);
    adapter_.put(held);
  }

  // Records the client session with a handle of its own, but sends the event on the listener's
  // handle: the new one has no client or queue until the application accepts. The new handle
  // travels inside the event and is what the application sends back in its AcceptMsg.
  void onClientSession(MarketDataManagedActiveClientSessionPubEventImplMsg* e) {
    ClientSession& s = sessions_[e->getClientSessionID()];
    s.connection = e->getConnection();
    s.handle = table_.acquireHandle();
    s.handle->setClientChannelID(e->getClientSessionID());
    s.handle->setEventSourceHandler(handler_);
    e->setHandleInt(listener_);
    e->setClientSessionHandle(s.handle);
    listener_->getEventQueueInt()->put(e);
  }

  // Compares the value with the handles on record and does not read through it, so a handle of a
  // client session that has gone gives nullptr. The scan is linear, over two entries here.
  ClientSession* byHandleValue(const Handle* value) {
    for (auto& s : sessions_) {
      if (s.second.handle->getApplicationHandle() == value) return &s.second;
    }
    return nullptr;
  }

  void onAccept(const MarketDataManagedPublisherClientSessionInterestSpec& spec) {
    ClientSession* s = byHandleValue(spec.getClientSessionHandle());
    // A failed assertion leaves only this method; the session's loop keeps running.
    ASSERT_NE(s, nullptr);
    // The registration: the listener's client and queue now serve it.
    s->handle->setClient(listener_->getClient());
    s->handle->setEventQueueInt(SmartPtr<common::EventQueueInt>(listener_->getEventQueueInt()));
    // The adapter answers this with events at once, but they come back through the inbox this
    // thread is serving, so none is delivered before the registration above is done.
    auto* accepted = new MarketDataManagedActiveClientSessionMsg;
    accepted->setClientSessionID(s->handle->getClientChannelID());
    accepted->setConnection(s->connection);
    adapter_.put(SmartPtr<common::Message>(accepted));
  }

  void deliverTo(EventMsg* e, int32_t clientSessionID) {
    auto it = sessions_.find(clientSessionID);
    // An event for a client session that is unknown or whose handle is not active is dropped
    // without a failure; it would show up as a missing line in the application's list.
    if (it == sessions_.end() || !it->second.handle->isActive()) return;
    SmartPtr<HandleInt> h(it->second.handle);
    e->setHandleInt(h);
    it->second.handle->getEventQueueInt()->put(e);
  }

  // Routes events that carry a token and no client session id. The default case stands for the
  // contribution request, as run() sends just three event types here; another type added there
  // needs its own case, or the cast is wrong.
  void deliverByToken(EventMsg* e) {
    RequestToken* value = nullptr;
    switch (e->getMsgType()) {
      case MarketDataManagedActiveItemsPubEventMsgEnum:
        value = static_cast<MarketDataManagedActiveItemsPubEventImplMsg*>(e)->getRequestToken();
        break;
      case MarketDataManagedInactiveItemsPubEventMsgEnum:
        value = static_cast<MarketDataManagedInactiveItemsPubEventImplMsg*>(e)->getRequestToken();
        break;
      default:
        value = static_cast<MarketDataManagedItemContReqPubEventImplMsg*>(e)->getRequestToken();
    }
    // The -1 is a placeholder, read only when the lookup succeeds. A token no longer in the table
    // means the event is dropped.
    int32_t id = -1;
    if (RequestTokenTable::getClientSessionID(value, &id)) deliverTo(e, id);
  }

  // Chooses between one receiver and all of them by the handle in the publication: null means
  // broadcast. The accessor belongs to each class separately, hence the switch; its default
  // expects the client-session publication, the fourth type the test's submit() puts in this
  // message.
  void onClientSessionSubmit(MarketDataManagedClientSessionPubSubmitMsg* m) {
    const Publication* pub = m->getPublication();
    const Handle* addressed = nullptr;
    switch (pub->getPublicationType()) {
      case Publication::MarketDataManagedGroupStatus:
        addressed =
            static_cast<const MarketDataManagedItemGroupStatusPub*>(pub)->getClientSessionHandle();
        break;
      case Publication::MarketDataManagedSvc:
        addressed = static_cast<const MarketDataManagedSvcPub*>(pub)->getClientSessionHandle();
        break;
      case Publication::MarketDataManagedSvcLoad:
        addressed = static_cast<const MarketDataManagedSvcLoadPub*>(pub)->getClientSessionHandle();
        break;
      default:
        addressed =
            static_cast<const MarketDataManagedClientSessionPub*>(pub)->getClientSessionHandle();
    }
    SmartPtr<MarketDataManagedClientSessionPubSubmitMsg> held(m);
    if (addressed != nullptr) {
      ClientSession* s = byHandleValue(addressed);
      // A publication for a client session no longer on record is dropped here, without a line in
      // the adapter's list.
      if (s == nullptr) return;
      m->setClientSessionID(s->handle->getClientChannelID());
      sendToConnection(m);
      return;
    }
    // A broadcast: the message for the first client session, a clone for
    // each further one.
    bool first = true;
    // Each receiver needs its own message because the id is written into it. After the first pass
    // the original is already with the adapter, so writing 8 into it could overwrite the 7 before
    // it is read. The service publication gives "148 pub 5 to 7" and then "148 pub 5 to 8"; with
    // no client sessions nothing is sent.
    for (auto& s : sessions_) {
      SmartPtr<MarketDataManagedClientSessionPubSubmitMsg> out = first ? held : held->clone();
      first = false;
      out->setClientSessionID(s.first);
      sendToConnection(out.get());
    }
  }

  void onSubmit(PubSubmitMsg* m) {
    if (!m->isPooled()) {  // the unmanaged publisher's: split the subject
      auto* u = static_cast<MarketDataPubSubmitMsg*>(m);
      const auto& p =
          static_cast<const MarketDataUnmanagedItemPub&>(m->getPubEnv()->getPublication());
      const char* subject = p.getSubject().c_str();
      // The names are set before the clone so that the copy sent to the adapter carries them.
      // "FEED.REC.VOD.L" splits into service FEED, sector REC and symbol VOD.L: the symbol keeps
      // the dot inside it.
      u->setServiceName(DOVLume3Helper::getService(subject));
      u->setSector(DOVLume3Helper::getSector(subject));
      u->setItemName(DOVLume3Helper::getSymbol(subject));
      SmartPtr<MarketDataPubSubmitMsg> copy = u->clone();
      sendToConnection(copy.get());
      return;
    }
    sendToConnection(m);
  }

  HandOver& inbox_;
  HandOver& adapter_;
  Connection* connection_;
  EventSourceHandler* handler_;
  common::HandleTable& table_;
  SmartPtr<HandleInt> listener_;
  InboxClient client_;
  std::map<int32_t, ClientSession> sessions_;
};

// The application: what it saw, and the client-session handles it got.
struct App : common::Client {
  // Called from dispatch() on the test's thread, which is also the one that reads these vectors,
  // so they need no lock. Each line starts with the event type number, followed by the details the
  // test wants to compare.
  void processEvent(const common::Event& e) override {
    std::string line = std::to_string(e.getEventType());
    switch (e.getEventType()) {
      case MarketDataManagedActiveClientSessionPubEvent::kEventType: {
        const auto& a = static_cast<const MarketDataManagedActiveClientSessionPubEvent&>(e);
        const auto& who =
            static_cast<const common::StandardPrincipalIdentity&>(a.getPrincipalIdentity());
        line += std::string(" ") + a.getClientHostName().c_str() + " " + who.getName().c_str() +
                (who.getPassword().length() == 0 ? " no password" : " PASSWORD");
        handles.push_back(a.getClientSessionHandle());
        break;
      }
      case MarketDataManagedActiveItemsPubEvent::kEventType: {
        const auto& a = static_cast<const MarketDataManagedActiveItemsPubEvent&>(e);
        line += std::string(" ") + a.getItemName().c_str();
        itemTokens.push_back(a.getRequestToken());
        break;
      }
      case MarketDataManagedItemContReqPubEvent::kEventType:
        contTokens.push_back(
            static_cast<const MarketDataManagedItemContReqPubEvent&>(e).getRequestToken());
        break;
      case MarketDataManagedPubMirroringModeEvent::kEventType:
        line +=
            " mode " + std::to_string(static_cast<const MarketDataManagedPubMirroringModeEvent&>(e)
                                          .getMirroringModeType());
        break;
      default:
        break;
    }
    // Added last, after the handle or token has been stored: dispatchUntil() counts these lines,
    // so a counted event has left everything the test goes on to use.
    seen.push_back(line);
  }
  std::vector<std::string> seen;
  // Handles and tokens are kept in order of arrival. Client session 7 is announced and accepted
  // first, so index 0 belongs to 7 and index 1 to 8 in the publications below.
  std::vector<const Handle*> handles;
  std::vector<RequestToken*> itemTokens, contTokens;
};

TEST(ManagedPublisherRoadTest, AdapterAndSessionThreadsExchangeEverything) {
  // The waits below have no limit of their own: dispatchUntil() loops until enough events came and
  // both joins block. A lost message would therefore hang rather than fail, which is what the 60
  // seconds are for.
  test::Watchdog dog(std::chrono::seconds(60), "managed publisher road");
  // Taken before the adapter creates any token, so the check at the end compares a difference and
  // does not assume the table starts empty.
  const int32_t tokensBefore = RequestTokenTable::liveCount();
  test::StubHandler handler;
  test::StubConnection connection("MP", Connection::PEXED_MP);
  App app;
  auto* queue = static_cast<common::EventQueueInt*>(common::EventQueue::create(QMX_String("App")));
  SmartPtr<common::HandleTable> table = common::HandleTable::acquire();
  SmartPtr<HandleInt> listener;
  {
    // The block ends the local reference h before the count is taken, leaving the listener
    // variable as the one this function keeps.
    SmartPtr<HandleSetInt> h = table->acquireHandle();
    h->setClient(app);
    h->setEventSourceHandler(&handler);
    h->setEventQueueInt(SmartPtr<common::EventQueueInt>(queue));
    MarketDataManagedPublisherClientSessionListenerInterestSpec listening;
    h->setInterestSpec(listening);
    listener = h;
  }
  // Taken before the session gets its copy of the listener, so the later comparison notices a
  // reference that the session or an event failed to return.
  const int32_t listenerRefs = listener->referenceCount();
  HandOver toSession, toAdapter;
  AdapterStandIn adapter(toAdapter, &connection);
  SessionStandIn session(toSession, toAdapter, &connection, &handler, *table, listener);
  std::thread adapterThread([&] { adapter.run(); });
  std::thread sessionThread([&] { session.run(); });

  // The number is the total since the start of the test, not the events of one call: 2 for the
  // arrivals, then 8, which is 2 plus three for each of the two client sessions.
  auto dispatchUntil = [&](size_t events) {
    while (app.seen.size() < events) queue->dispatch(100);
  };
  // Two client sessions ask; accept both.
  dispatchUntil(2);
  ASSERT_EQ(app.handles.size(), 2u);
  for (const Handle* h : app.handles) {
    ASSERT_NE(h, nullptr);
    MarketDataManagedPublisherClientSessionInterestSpec spec;
    spec.setClientSessionHandle(h);
    toSession.put(SmartPtr<common::Message>(new AcceptMsg(spec)));
  }
  // Per client session: its item, a contribution and the mirroring mode.
  dispatchUntil(8);
  ASSERT_EQ(app.itemTokens.size(), 2u);
  ASSERT_EQ(app.contTokens.size(), 2u);

  // The application publishes, as publish() does on its own thread.
  int32_t publicationID = 0;
  // Picks the message class by publication type: the four types addressed by client-session handle
  // go in the client-session message, the others in one from PubSubmitMsg::create(). The session
  // relies on this split, since it takes a message that is not pooled on the plain road for an
  // unmanaged one.
  auto submit = [&](const MarketDataManagedPub& pub) {
    const auto type = pub.getPublicationType();
    PubSubmitMsg* m;
    if (type == Publication::MarketDataManagedGroupStatus ||
        type == Publication::MarketDataManagedSvc ||
        type == Publication::MarketDataManagedSvcLoad ||
        type == Publication::MarketDataManagedClientSession) {
      m = new MarketDataManagedClientSessionPubSubmitMsg;
    } else {
      m = PubSubmitMsg::create();
    }
    m->setSubmitNumber(++publicationID);
    m->setEventSourceHandlerPtr(&handler);
    m->setPublication(pub);
    toSession.put(SmartPtr<common::Message>(m));
  };
  MarketDataManagedSvcPub svc;  // to every client session
  svc.setServiceName("SVC");
  submit(svc);
  MarketDataManagedItemGroupStatusPub group;  // to the first only
  group.setClientSessionHandle(app.handles[0]);
  submit(group);
  MarketDataManagedSvcLoadPub load;
  load.setClientSessionHandle(app.handles[1]);
  submit(load);
  // Addressed by token alone: the adapter finds client session 8 from it and writes "133 pub 2 to
  // 8".
  MarketDataManagedItemPub image;
  image.setRequestToken(app.itemTokens[1]);
  submit(image);
  MarketDataManagedItemContReplyPub answer;
  answer.setRequestToken(app.contTokens[0]);
  submit(answer);
  submit(answer);  // a second answer: its token is gone by now
  MarketDataManagedItemContReplyPub wrongKind;
  // This item token is still live, so the refusal is due to its kind and not its age, unlike the
  // repeated answer above.
  wrongKind.setRequestToken(app.itemTokens[0]);  // an item token on a contribution reply
  submit(wrongKind);
  MarketDataManagedItemsReplyPub itemsReply;
  submit(itemsReply);
  MarketDataManagedItemsNamesPub itemsNames;
  submit(itemsNames);
  MarketDataManagedItemsInfoPub itemsInfo;
  submit(itemsInfo);
  MarketDataManagedClientSessionPub refuse;  // ends the second client session's service
  refuse.setClientSessionHandle(app.handles[1]);
  submit(refuse);
  // The unmanaged publisher's road.
  MarketDataUnmanagedItemPub unmanaged;
  unmanaged.setSubject("FEED.REC.VOD.L");
  {
    // Built with new and filled through setPubEnv(), the two marks by which the session and the
    // adapter recognise the unmanaged road.
    SmartPtr<MarketDataPubSubmitMsg> m(new MarketDataPubSubmitMsg);
    m->setSubmitNumber(++publicationID);
    m->setEventSourceHandlerPtr(&handler);
    m->setPubEnv(SmartPtr<PubEnv>(new PubEnv(unmanaged)));
    toSession.put(m);
  }
  // The publisher goes: the connection closes both client sessions and its
  // requests, then replies.
  toSession.put(SmartPtr<common::Message>(new CloseMsg));
  // The close was queued behind every publication, so all of them have reached the adapter before
  // it. The session ends on the connection reply, after putting the null that ends the adapter, so
  // both joins return and the recorded lines can be read without a lock.
  sessionThread.join();
  adapterThread.join();
  // Handles the events of the close still waiting in the queue, until dispatch() returns a
  // negative value. With both threads joined nothing more can arrive. This has to come before the
  // comparisons, as four wanted lines and the handle references of those events depend on it.
  while (queue->dispatch(0) >= 0) {
  }

  // The order is exact: the application feeds one inbox, the session another, and each has one
  // reader. The lines read as message label, publication type and client session id, so "148 pub
  // 10 to 8" is the load publication for client session 8.
  const std::vector<std::string> wantAdapter = {
      "open",
      "accepted 7 here",
      "accepted 8 here",
      "148 pub 5 to 7",
      "148 pub 5 to 8",
      "148 pub 3 to 7",
      "148 pub 10 to 8",
      "133 pub 2 to 8",
      "133 pub 11 to 7",
      "133 pub 11 token refused",  // answered twice
      "133 pub 11 token refused",  // an item token on a contribution reply
      "133 pub 7 token refused",   // no criteria request open
      "133 pub 8 token refused",
      "133 pub 9 token refused",
      "148 pub 12 to 8",
      "133 unmanaged FEED/REC/VOD.L from FEED.REC.VOD.L",
      "close",
  };
  EXPECT_EQ(adapter.seen, wantAdapter);
  // Both sessions: 117 on arrival; then 113, 116 and 115 each (in arrival
  // order per session); at the close 114 and 118 each.
  std::multiset<std::string> got(app.seen.begin(), app.seen.end());
  // A multiset ignores order but still counts, so an event delivered twice or lost makes the
  // comparison fail. There are twelve lines: two arrivals, six after acceptance and four at the
  // close.
  const std::multiset<std::string> want = {
      "117 host7 user no password",
      "117 host8 user no password",
      "113 ITEM7",
      "113 ITEM8",
      "116",
      "116",
      "115 mode 1",
      "115 mode 1",
      "114",
      "114",
      "118",
      "118",
  };
  EXPECT_EQ(got, want);
  // The session and every event gave their references back.
  EXPECT_EQ(listener->referenceCount(), listenerRefs);
  // The listener's handle was given a reference to the queue, so it is let go before the queue is
  // destroyed.
  listener.release();
  queue->destroy();
  // The adapter object still exists here; the count is back only because the answered contribution
  // gave up its token and the end of run() cleared the rest.
  EXPECT_EQ(RequestTokenTable::liveCount(), tokensBefore);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
