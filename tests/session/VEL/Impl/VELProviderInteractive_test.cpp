// The interactive side of the VEL provider against stand-in "LYNX_PROV"
// connections: listener registrations and their name rules, accepting and
// refusing client sessions, the delivery of client-session and solicited
// events, and the answers of submit() with every failure it reports.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VEL/vel_test_util.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Events.h"
#include "connections/VEL/Cmds/VELSolicitedItemCmd.h"
#include "connections/VEL/Connections/VEL_Prov_Connection.h"
#include "connections/VEL/EventsAndMessages/VELClientSessionEvents.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "connections/VEL/IntSpecs/VELProviderIntSpecs.h"
#include "data/RespStatus.h"
#include "data/message/AttribInfo.h"
#include "data/message/GenericMsg.h"
#include "data/message/RespMsg.h"
#include "events/Event/EventQueue.h"
#include "session/VEL/Impl/VELProviderImpl.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// The session layer's own message texts, so its warnings read as they do.
std::string config() {
  // The type of l2 is spelled in lower case on purpose: the tests expect it to be acquired as a
  // listener just like l1, so the spelling must not matter. c1 is a consumer connection and must
  // be passed over. Session Cons holds nothing but c1, which makes it the session on which a
  // listener registration finds no connection to use.
  return "Logger\\ComponentLoggers\\SessionCore\\messageFile = \"" +
         test::kSessionSourceRootAtStart + "/etc/messages/QMX6_SessionLayer.mc\"\n" +
         "Sessions\\L\\connectionList = \"l1,l2,c1\"\n"
         "Connections\\l1\\connectionType = \"LYNX_PROV\"\n"
         "Connections\\l2\\connectionType = \"lynx_prov\"\n"
         "Connections\\c1\\connectionType = \"LYNX\"\n"
         "Sessions\\Cons\\connectionList = \"c1\"\n";
}

// A listening connection with its clients, each a client session handle
// from the connection's own table, with request tokens and service ids.
class StandInListener : public Connection, public VEL_Prov_Connection {
 public:
  // Tokens are allocated one by one, so their addresses hold while the vector grows. Both the
  // lookup by token address and the references handed to the tests depend on that. `told`
  // remembers that the disconnect was already reported.
  struct Client {
    SmartPtr<common::HandleSetInt> handle;
    bool disconnected = false;
    bool told = false;
    std::vector<std::unique_ptr<LYNXRequestToken>> tokens;
    std::map<std::string, uint16_t> ids;
  };
  // A copy of the few fields the tests check, taken while the message is being sent, so nothing
  // here points into a message that is gone afterwards.
  struct Sent {
    uint8_t mClass;
    int32_t streamId;
    uint16_t keyFlags;
    uint16_t serviceId;
  };

  explicit StandInListener(const std::string& name)
      : Connection(common::ComponentName(name.c_str()), nullptr, LYNX_PROV, nullptr,
                   common::EventSourceFactory::Throughput),
        table_(common::HandleTable::acquire()) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  // Releasing only counts down and deletes nothing. The object belongs to Listeners, so a test can
  // still read its counters after the provider has given it back.
  void release() override { --refs; }
  void closeServerPort() override { ++portsClosed; }
  void checkPingsEnable() override { ++pingChecks; }

  // The returned reference stays good when more clients are added, because the vector holds
  // pointers and not the clients themselves.
  Client& addClient() {
    clients.emplace_back(new Client);
    clients.back()->handle = table_->acquireHandle();
    return *clients.back();
  }
  // The token refers to the handle of its client, so it leads back to the client session it
  // belongs to. The flags go in as the request flags the consumer would have sent.
  LYNXRequestToken& addToken(Client& c, int32_t stream, uint16_t flags = 0) {
    c.tokens.emplace_back(new LYNXRequestToken);
    LYNXRequestToken& t = *c.tokens.back();
    t._streamId = stream;
    t._requestFlags = flags;
    t._spHandleInt = SmartPtr<common::HandleInt>(c.handle.get());
    return t;
  }

  // The client is found by the address of its application handle. The answer is recorded only on a
  // match, so the size of `answers` tells how often a known client session was answered; an
  // unknown handle gives false and leaves no trace.
  bool answerClientSession(const common::Handle* handle, ClientSessionAnswer answer,
                           const std::function<void(common::HandleSetInt&)>& fill) override {
    for (auto& c : clients) {
      if (c->handle->getApplicationHandle() != handle) continue;
      // Callers may pass no function, and calling an empty std::function would throw. When there
      // is one, it changes the handle before the answer is noted.
      if (fill) fill(*c->handle);
      answers.push_back(answer);
      return true;
    }
    return false;
  }
  // The token is compared by address and never read before it is found, so a token of no client is
  // simply answered with false. The stream handed to `work` lives on the stack and must not be
  // kept beyond the call.
  bool withRequestToken(const RequestToken* token,
                        const std::function<void(VEL_Prov_Stream&)>& work) override {
    for (auto& c : clients) {
      for (auto& t : c->tokens) {
        if (t.get() != token) continue;
        Stream s(*this, *c, *t);
        work(s);
        return true;
      }
    }
    return false;
  }

  // Acquisitions minus releases: 0 means the provider has given back everything it took, which is
  // what the tests check after an unregistration, a failed registration or a destroy.
  int refs = 0;
  int portsClosed = 0;
  int pingChecks = 0;
  void* listenerClosure = nullptr;
  // Set to false to make each send fail with the text "peer refused", which then has to turn up in
  // the error event.
  bool sendResult = true;
  std::vector<int> answers;
  std::vector<Sent> sent;
  std::vector<std::unique_ptr<Client>> clients;

 private:
  class Stream : public VEL_Prov_Stream {
   public:
    Stream(StandInListener& l, Client& c, LYNXRequestToken& t) : l_(l), c_(c), t_(t) {}
    LYNXRequestToken& token() override { return t_; }
    const common::Handle* clientSessionHandle() const override {
      return c_.handle->getApplicationHandle();
    }
    bool clientDisconnected() override { return c_.disconnected; }
    // Gives true on the first call and false from then on, so whoever asks first is the one to
    // report the loss of this client.
    bool takeDisconnectReport() override {
      if (c_.told) return false;
      c_.told = true;
      return true;
    }
    // An unknown service name gives 0, the same value as a service that has no id.
    uint16_t serviceIdFor(const common::QMX_String& name) override {
      auto it = c_.ids.find(name.c_str());
      return it == c_.ids.end() ? 0 : it->second;
    }
    // The message is recorded before the result is decided, so a refused message counts in `sent`
    // too. The error text is written only on refusal.
    bool send(XnlMsg* m, common::QMX_String& error) override {
      const XnlKey* key = nullptr;
      if (m->msgBase.mClass == LYNX_MC_REFRESH) key = &m->refreshMsg.refreshKey;
      if (m->msgBase.mClass == LYNX_MC_UPDATE) key = &m->updateMsg.updateKey;
      if (m->msgBase.mClass == LYNX_MC_STATUS) key = &m->statusMsg.statusKey;
      if (m->msgBase.mClass == LYNX_MC_GENERIC) key = &m->genericMsg.genericKey;
      // A message of any other class has no key here and is recorded with flags and service id 0,
      // so a 0 in `sent` can mean either no id or no key.
      l_.sent.push_back({m->msgBase.mClass, m->msgBase.streamId, key ? key->flags : uint16_t{0},
                         key ? key->serviceId : uint16_t{0}});
      if (!l_.sendResult) error = "peer refused";
      return l_.sendResult;
    }

   private:
    StandInListener& l_;
    Client& c_;
    LYNXRequestToken& t_;
  };

  SmartPtr<common::HandleTable> table_;
};

// Every "LYNX_PROV" acquisition of the test goes to one of these.
class Listeners {
 public:
  // The acquire function is a plain static function and cannot carry an object, so it finds this
  // one through `current()`. The pointer is therefore set before the function is installed, and
  // the destructor takes the function out before it clears the pointer.
  Listeners() {
    current() = this;
    saved_ = Connection::setAcquireFunction(Connection::LYNX_PROV, &acquire);
  }
  ~Listeners() {
    Connection::setAcquireFunction(Connection::LYNX_PROV, saved_);
    current() = nullptr;
  }
  StandInListener* find(const std::string& name) {
    auto it = all_.find(name);
    return it == all_.end() ? nullptr : it->second.get();
  }

 private:
  // One slot for the whole process, so only one Listeners object can be in use at a time; a second
  // one would take the acquisitions away from the first.
  static Listeners*& current() {
    static Listeners* c = nullptr;
    return c;
  }
  // Each name gets one object for the whole test. Acquiring it again after a release gives the
  // same object with its old counters, so `portsClosed` and `answers` add up over several
  // registrations. The closure is that of the latest acquisition.
  static Connection* acquire(const common::QMX_String& name, const common::PrincipalIdentity*,
                             void* context, const common::EventSourceFactory*,
                             Connection::VELPerfOptimizationEnum) {
    auto& slot = current()->all_[name.c_str()];
    if (slot == nullptr) slot.reset(new StandInListener(name.c_str()));
    ++slot->refs;
    slot->listenerClosure = context;
    return slot.get();
  }
  std::map<std::string, std::unique_ptr<StandInListener>> all_;
  Connection::AcquireFunction saved_ = nullptr;
};

// Turns each event into one line: the event type, then the status code and text for a command
// error, or the connection name and type for a connection event. A refused send, for example,
// reads "123 3 peer refused".
struct Recorder : common::Client {
  void processEvent(const common::Event& e) override {
    std::string line = std::to_string(e.getEventType());
    if (auto* err = dynamic_cast<const VELCmdErrorEvent*>(&e)) {
      line += " " + std::to_string(err->getStatus().getStatusCode()) + " " +
              err->getStatus().getStatusText().c_str();
    }
    if (auto* c = dynamic_cast<const ConnectionEvent*>(&e)) {
      line += " " + std::string(c->getConnectionName().c_str()) + " type " +
              std::to_string(c->getConnectionType());
    }
    got.push_back(line);
  }
  std::vector<std::string> got;
};

std::string textOf(const common::InvalidUsageException& e) {
  return e.getStatus().getStatusText().c_str();
}

class InteractiveProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { open("L"); }
  void TearDown() override { close(); }
  // Overwrites the session, queue and provider pointers without freeing them, so a test that wants
  // another session must call close() first.
  void open(const char* sessionName) {
    session_ = SessionTestAccess::createUnstarted(sessionName);
    SessionTestAccess::makeRouter(*session_);
    queue_ = common::EventQueue::create("InteractiveQueue");
    provider_ = VELProviderImpl::createImpl("V", false, nullptr, session_);
  }
  // destroy() does not finish by itself: the provider goes away while its own events are
  // dispatched, hence the pump and the check. The queue is emptied before it is destroyed, and the
  // session goes last because the provider was created on it. With the provider already gone, only
  // queue and session are cleaned up.
  void close() {
    if (provider_ != nullptr) {
      provider_->destroy();
      pump();
      EXPECT_EQ(provider_, nullptr);
    }
    drain();
    queue_->destroy();
    SessionTestAccess::destroyUnstarted(session_);
  }
  // Dispatches the provider's own events without waiting until none is left. One of them may
  // delete the provider, and the drop in the live count is the sign of it. The pointer is then
  // cleared, which ends the loop before it is used again. The limit of 1000 keeps events that
  // breed new ones from hanging the test.
  void pump() {
    for (int i = 0; i < 1000 && provider_ != nullptr; ++i) {
      const unsigned before = VELProviderImpl::liveCount();
      if (provider_->dispatch(0) <= 0) break;
      if (VELProviderImpl::liveCount() < before) provider_ = nullptr;
    }
  }
  void drain() {
    while (queue_->dispatch(0) > 0) {
    }
  }
  // An empty name stands for all listening connections of the session; otherwise the name is a
  // list separated by commas.
  common::Handle* listen(const std::string& name, common::Client& client) {
    VELClientSessionListenerIntSpec spec;
    spec.setListenerName(name.c_str());
    return provider_->registerClient(queue_, &spec, client, nullptr);
  }
  // The text of the registration's exception; empty when it succeeded.
  std::string listenFails(const std::string& name) {
    try {
      // A registration that succeeds stays in force after the return, so a later call with the
      // same name meets it.
      listen(name, listener_);
      return "";
    } catch (const common::InvalidUsageException& e) {
      return textOf(e);
    }
  }
  common::Handle* accept(const common::Handle* clientSession, common::Client& client) {
    VELClientSessionIntSpec spec;
    spec.setClientSessionHandle(clientSession);
    return provider_->registerClient(queue_, &spec, client, nullptr);
  }
  // The provider only puts the event into the queue of the handle; the drain is what brings it to
  // the client, so a test can look at its recorder right after this call.
  void respond(SmartPtr<common::Message> msg) {
    provider_->processResponseMsg(msg);
    drain();
  }
  // An accepted client of l1 with one request token on stream 5.
  LYNXRequestToken& acceptedClient(uint16_t requestFlags = 0) {
    // The listener has to come first: l1 does not exist until the registration acquires it, and
    // the lookup on the next line would give null.
    listen("", listener_);
    StandInListener::Client& c = listeners_.find("l1")->addClient();
    c.ids["SVC"] = 7;
    accept(c.handle->getApplicationHandle(), session_client_);
    return listeners_.find("l1")->addToken(c, 5, requestFlags);
  }
  std::unique_ptr<message::RespMsg> response(int32_t type, int streamState = 1,
                                             const char* service = "SVC") {
    auto m = std::make_unique<message::RespMsg>(true);
    m->setRespType(type);
    m->setMsgModelType(6);
    message::AttribInfo info(true);
    info.setName("ITEM");
    if (service != nullptr) info.setServiceName(service);
    m->setAttribInfo(info);
    // An update gets no status, so the stream state passed in has no effect on it.
    if (type != message::RespMsg::UpdateEnum) {
      common::RespStatus st;
      st.setStreamState(streamState);
      st.setDataState(1);
      m->setRespStatus(st);
    }
    return m;
  }
  // Three steps are needed before a result can be seen: submit() takes the command, pump() lets
  // the provider work on it, and drain() delivers an error event to its client. The returned id is
  // the one submit() gave.
  unsigned reply(LYNXRequestToken& token, const common::Msg& msg) {
    VELSolicitedItemCmd cmd(true);
    cmd.setRequestToken(token);
    cmd.setMsg(const_cast<common::Msg&>(msg));
    unsigned id = provider_->submit(&cmd, nullptr);
    pump();
    drain();
    return id;
  }

  // The order of these members matters. They are destroyed from the bottom up, so the listeners
  // restore the acquire function while the world and the adapters still exist. TearDown runs
  // before all of that, so the provider has released its connections by then.
  test::SessionWorld world_{config()};
  test::StandInAdapters adapters_;
  Listeners listeners_;
  SessionImpl* session_ = nullptr;
  VELProviderImpl* provider_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  Recorder listener_;
  Recorder session_client_;
};

// The registration with an empty name covers both l1 and l2, so afterwards neither "l1" nor the
// empty name is free. Unregistering its one handle must release both connections and close the
// port of each once.
TEST_F(InteractiveProviderTest, ListenerNamesAcquireTheirConnectionsOnce) {
  Recorder first;
  common::Handle* all = listen("", first);
  ASSERT_NE(all, nullptr);
  StandInListener* l1 = listeners_.find("l1");
  StandInListener* l2 = listeners_.find("l2");
  ASSERT_NE(l1, nullptr);
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(provider_->listenerConnectionCount(), 2u);
  EXPECT_EQ(listeners_.find("c1"), nullptr);  // not a listening connection
  // The closure passed at acquisition is the internal object behind the returned handle, not the
  // handle the application sees, so the test translates it first.
  EXPECT_EQ(l1->listenerClosure,
            static_cast<void*>(provider_->getHandleTablePtr()->validateHandle(all).get()));
  const std::string illegal =
      "Illegal attempt to register VELClientSessionListenerIntSpec\nwith listener name that is "
      "already registerd\nlistener name : ";
  EXPECT_EQ(listenFails("l1"), illegal + "l1");
  EXPECT_EQ(listenFails(""), illegal + "<not specified or empty>");
  provider_->unregisterClient(all);
  EXPECT_EQ(provider_->listenerConnectionCount(), 0u);
  EXPECT_EQ(l1->refs, 0);
  EXPECT_EQ(l2->refs, 0);
  EXPECT_EQ(l1->portsClosed + l2->portsClosed, 2);

  // `l1Refs` is the count after the row has run. The third row succeeds and keeps l1, so the
  // fourth is refused with the count still at 1. Its error quotes the name as given, blanks
  // included, although the blanks are ignored when the connections are looked up.
  struct Row {
    const char* name;
    std::string error;
    int l1Refs;
  } rows[] = {
      {"l1,l1",
       "Invalid use of duplicate listener names.\nListenerName = \"l1\" was specified "
       "multiple times.\n",
       0},
      // A failed registration gives back what it acquired and its name.
      {"l1, zz",
       "Connection(s): \"zz\" were NOT found on Session\\connectionList of Session "
       "\"L\". Please check your configuration.",
       0},
      {" l1 , l2 ", "", 1},
      {" l1 , l2 ", illegal + " l1 , l2 ", 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(listenFails(r.name), r.error) << r.name;
    EXPECT_EQ(l1->refs, r.l1Refs) << r.name;
  }
  // Comes from the third row alone. The refused fourth row must not have acquired l2 a second
  // time.
  EXPECT_EQ(l2->refs, 1);
  EXPECT_TRUE(test::eventuallyLogged(world_, "were NOT found on Session"));
}

TEST_F(InteractiveProviderTest, SessionsWithoutListenersAreRefused) {
  close();
  open("Cons");
  EXPECT_EQ(listenFails(""),
            "No connection of LYNX_PROV type was found onSession\\connectionList of Session "
            "\"Cons\". Please check your configuration.");
  // Nothing of the failed registration stays: the name is free again.
  EXPECT_EQ(listenFails(""),
            "No connection of LYNX_PROV type was found onSession\\connectionList of Session "
            "\"Cons\". Please check your configuration.");
}

// Follows two client sessions of one listener: `a` is announced, accepted, ended and unregistered,
// while `b` is refused by command. After each step the last entry in `answers` shows what the
// connection was told.
TEST_F(InteractiveProviderTest, ClientSessionsAreAnnouncedAcceptedRefusedAndEnded) {
  common::Handle* listening = listen("", listener_);
  StandInListener* l1 = listeners_.find("l1");
  StandInListener::Client& a = l1->addClient();
  StandInListener::Client& b = l1->addClient();
  Recorder errors;
  VELCmdErrorIntSpec errSpec;
  provider_->registerClient(queue_, &errSpec, errors, nullptr);
  pump();

  // The announcement reaches the listener client.
  SmartPtr<VELActiveClientSessionEventImplMsg> up(new VELActiveClientSessionEventImplMsg);
  SmartPtr<common::HandleInt> lh = provider_->getHandleTablePtr()->validateHandle(listening);
  // The message carries two handles: the listener's decides which client gets the event, and that
  // of the client session tells which session it is about.
  up->setHandleInt(lh);
  up->setClientSessionHandle(SmartPtr<common::HandleInt>(a.handle.get()));
  respond(SmartPtr<common::Message>(up.get()));
  ASSERT_EQ(listener_.got.size(), 1u);

  // Accepting binds the client session's handle to the accepting client.
  const common::Handle* ah = a.handle->getApplicationHandle();
  // No new handle is made: the registration gives back the handle of the client session itself,
  // now bound to the accepting client.
  EXPECT_EQ(accept(ah, session_client_), ah);
  EXPECT_EQ(l1->answers, std::vector<int>{VEL_Prov_Connection::AcceptClientSession});
  EXPECT_EQ(a.handle->getEventSourceHandler(), static_cast<common::EventSourceHandler*>(provider_));
  SmartPtr<VELSolicitedItemEventImplMsg> request(VELSolicitedItemEventImplMsg::create());
  SmartPtr<common::HandleInt> ahi(a.handle.get());
  request->setHandleInt(ahi);
  respond(SmartPtr<common::Message>(request.get()));
  SmartPtr<VELInactiveClientSessionEventImplMsg> down(new VELInactiveClientSessionEventImplMsg);
  down->setHandleInt(ahi);
  respond(SmartPtr<common::Message>(down.get()));
  // Both events carry the handle of the client session, so they go to the client that accepted it
  // and not to the one that listens.
  EXPECT_EQ(session_client_.got.size(), 2u);

  // A handle no listener knows cannot be accepted.
  common::Handle* foreign = listening;
  try {
    // The listener's handle is a valid handle of this provider, so the failure is not about a bad
    // pointer: no listening connection has a client session with it.
    accept(foreign, session_client_);
    ADD_FAILURE();
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(e.getClassification(), common::Exception::Internal);
    EXPECT_EQ(textOf(e), "Attempt to accept client session handle " +
                             std::to_string(reinterpret_cast<uintptr_t>(foreign)) +
                             " via VELProvider::registerClient(...) has failed. See log.\n");
  }

  // Refusing by command; a handle nobody knows is reported.
  VELClientSessionCmd refuse;
  refuse.setClientSessionHandle(b.handle->getApplicationHandle());
  provider_->submit(&refuse, nullptr);
  refuse.setClientSessionHandle(foreign);
  provider_->submit(&refuse, nullptr);
  pump();
  drain();
  // Only `b` left an answer, since the second command matched no client. That command produces the
  // single error event checked next.
  EXPECT_EQ(l1->answers.back(), VEL_Prov_Connection::RefuseClientSession);
  ASSERT_EQ(errors.got.size(), 1u);
  EXPECT_EQ(errors.got[0],
            "123 3 Submit(...) could not reject the client session: its handle names no client "
            "session of this VELProvider");

  // Unregistering an accepted session refuses it and ends its handle; a
  // second time is a usage error.
  provider_->unregisterClient(const_cast<common::Handle*>(ah));
  EXPECT_EQ(l1->answers.back(), VEL_Prov_Connection::UnregisterClientSession);
  EXPECT_FALSE(a.handle->isActive());
  // Taken after the first unregistration, so the comparison at the end shows that the second one
  // failed before it reached the connection.
  const size_t asked = l1->answers.size();
  try {
    provider_->unregisterClient(const_cast<common::Handle*>(ah));
    ADD_FAILURE();
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(textOf(e),
              "An allready unregistered handle passed into VELProvider::unregisterClient()");
    EXPECT_EQ(e.getStatus().getStatusCode(),
              common::GeneralExceptionStatus::StatusCodeAlreadyClosed);
  }
  EXPECT_EQ(l1->answers.size(), asked);  // the connection was not asked again
}

TEST_F(InteractiveProviderTest, ConnectionEventsCarryTheListenersOwnType) {
  listen("", listener_);
  Recorder watcher;
  VELListenerConnectionIntSpec spec;
  spec.setListenerName("l2, l1");
  provider_->registerClient(queue_, &spec, watcher, nullptr);
  pump();
  SmartPtr<ConnectionStatusMsg> status(new ConnectionStatusMsg);
  status->setConnectionPtr(listeners_.find("l1"));
  respond(SmartPtr<common::Message>(status.get()));
  ASSERT_EQ(watcher.got.size(), 1u);
  EXPECT_NE(watcher.got[0].find("l1 type " + std::to_string(Connection::LYNX_PROV)),
            std::string::npos)
      << watcher.got[0];
}

// Walks one request token through its states. An open refresh lets updates and generic messages
// through, a non-streaming refresh ends that, and each failure must come back as one error event
// while nothing reaches the connection.
TEST_F(InteractiveProviderTest, RepliesFollowTheStreamAndReportEveryFailure) {
  LYNXRequestToken& token = acceptedClient();
  StandInListener* l1 = listeners_.find("l1");
  Recorder errors;
  VELCmdErrorIntSpec errSpec;
  provider_->registerClient(queue_, &errSpec, errors, nullptr);
  pump();

  auto update = response(message::RespMsg::UpdateEnum);
  auto open = response(message::RespMsg::RefreshEnum, LYNX_STREAM_OPEN);
  auto snapshot = response(message::RespMsg::RefreshEnum, LYNX_STREAM_NON_STREAMING);
  auto noModel = response(message::RespMsg::RefreshEnum);
  noModel->setMsgModelType(0);
  message::GenericMsg generic(true);
  generic.setMsgModelType(6);
  message::AttribInfo info(true);
  info.setName("ITEM");
  info.setServiceName("SVC");
  generic.setAttribInfo(info);

  const std::string updateText =
      "123 3 VELProvider::Submit(...) received update message when stream is Not established "
      "Or Stream is closed";
  // The rows share one token and run in order, so each depends on the stream state the rows before
  // it left. Update is tried three times: before the refresh, on the open stream and after the
  // snapshot.
  struct Row {
    const char* what;
    const common::Msg* msg;
    std::string error;  // empty: sent
  } rows[] = {
      {"generic before any refresh", &generic,
       "123 3 VELProvider::Submit(...) received Generic message when stream is Not established "
       "Or Stream is closed"},
      {"update before any refresh", update.get(), updateText},
      {"open refresh", open.get(), ""},
      {"update on the open stream", update.get(), ""},
      {"generic on the open stream", &generic, ""},
      {"non-streaming refresh", snapshot.get(), ""},
      {"update after it", update.get(), updateText},
      {"no message model type", noModel.get(),
       "123 3 Submit(...) received message without MessageModelType Or invalid "
       "MessageModelType of 0."},
  };
  unsigned last = 0;
  for (const Row& r : rows) {
    const size_t sent = l1->sent.size();
    const size_t errs = errors.got.size();
    const unsigned id = reply(token, *r.msg);
    // Ids grow with every submit, also for messages that fail, so each error can be told apart by
    // its command.
    EXPECT_GT(id, last) << r.what;
    last = id;
    if (r.error.empty()) {
      EXPECT_EQ(l1->sent.size(), sent + 1) << r.what;
      EXPECT_EQ(errors.got.size(), errs) << r.what;
    } else {
      EXPECT_EQ(l1->sent.size(), sent) << r.what;
      ASSERT_EQ(errors.got.size(), errs + 1) << r.what;
      EXPECT_EQ(errors.got.back(), r.error) << r.what;
    }
  }
  // The refresh went out on the consumer's stream with the client's id for
  // the service; the generic message without any service id.
  ASSERT_GE(l1->sent.size(), 3u);
  // Four messages got through: the open refresh at index 0, the update at 1, the generic message
  // at 2 and the snapshot at 3. The id 7 is the one acceptedClient() gave to "SVC", and it is also
  // kept on the token.
  EXPECT_EQ(l1->sent[0].streamId, 5);
  EXPECT_EQ(l1->sent[0].serviceId, 7);
  EXPECT_EQ(token._serviceId, 7);
  EXPECT_EQ(l1->sent[2].mClass, LYNX_MC_GENERIC);
  EXPECT_EQ(l1->sent[2].keyFlags & LYNX_KEY_HAS_SERVICE_ID, 0);

  // The connection's refusal, a closed stream, a token no client holds.
  reply(token, *open);
  l1->sendResult = false;
  reply(token, *update);
  EXPECT_EQ(errors.got.back(), "123 3 peer refused");
  l1->sendResult = true;
  token._isClosed = true;
  // Both counts are needed: on a closed token the message is dropped, and it is dropped without an
  // error event.
  const size_t quiet = errors.got.size();
  const size_t sentBefore = l1->sent.size();
  reply(token, *update);
  EXPECT_EQ(l1->sent.size(), sentBefore);
  EXPECT_EQ(errors.got.size(), quiet);
  token._isClosed = false;
  LYNXRequestToken stranger;
  reply(stranger, *update);
  EXPECT_EQ(errors.got.back(),
            "123 3 Submit(...) call failed: the request token is not a live stream of this "
            "VELProvider");

  // A client that went away: told once, then dropped quietly.
  l1->clients[0]->disconnected = true;
  // Two replies may add only one error. That is why the last entry is the disconnect text while
  // the one before it still belongs to the stranger's token.
  reply(token, *update);
  reply(token, *update);
  const std::string gone =
      "123 3 Client's Session (handle = " +
      std::to_string(reinterpret_cast<uintptr_t>(l1->clients[0]->handle->getApplicationHandle())) +
      ") has already disconnected. All messages to this client will be dropped.";
  EXPECT_EQ(errors.got.back(), gone);
  EXPECT_EQ(
      errors.got[errors.got.size() - 2],
      "123 3 Submit(...) call failed: the request token is not a live stream of this VELProvider");
}

// The counter must go from 0 after the standard answer to 1 after the first private one and stay
// there. l2 has no client at all and is checked as well.
TEST_F(InteractiveProviderTest, PrivateStreamsCheckPingsOnce) {
  LYNXRequestToken& token = acceptedClient(0x100);
  auto standard = response(message::RespMsg::RefreshEnum, LYNX_STREAM_OPEN);
  auto priv = response(message::RespMsg::RefreshEnum, LYNX_STREAM_OPEN);
  priv->setIndicationMask(message::RespMsg::PrivateStreamFlag);
  // A standard answer to a private request goes out all the same.
  reply(token, *standard);
  EXPECT_EQ(listeners_.find("l1")->pingChecks, 0);
  EXPECT_TRUE(
      test::eventuallyLogged(world_, "VEL provider: Private requested but Standard in effect"));
  // The first private answer to a private request checks every listener's
  // pings; later ones do not.
  reply(token, *priv);
  reply(token, *priv);
  EXPECT_EQ(listeners_.find("l1")->sent.size(), 3u);
  EXPECT_EQ(listeners_.find("l1")->pingChecks, 1);
  EXPECT_EQ(listeners_.find("l2")->pingChecks, 1);
}

// Here no handle is unregistered first, so destroy() itself must release the connections and close
// the ports. TearDown then finds the provider gone and skips that part.
TEST_F(InteractiveProviderTest, DestroyClosesAndReleasesTheListeners) {
  listen("", listener_);
  provider_->destroy();
  pump();
  EXPECT_EQ(provider_, nullptr);
  for (const char* n : {"l1", "l2"}) {
    EXPECT_EQ(listeners_.find(n)->refs, 0) << n;
    EXPECT_EQ(listeners_.find(n)->portsClosed, 1) << n;
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
