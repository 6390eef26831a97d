// The managed publisher and the source/sink consumer on one machine: a
// session with one "PEXED_MP" connection mounts its source on a loopback
// port, a second session's "PEXED" connection is a sink on that port, and
// a market-data subscriber on it asks for an item. The publishing
// application (on a thread of its own, as applications are) accepts the
// client session, announces its service, hears of the item request with its
// token and answers it; what it publishes reaches the subscriber, and what
// it may not publish comes back to it as publication error events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Subscriber/Impl/subscriber_test_util.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "adapters/pexedmp/PEXED_MP_Connection.h"
#include "connections/Events.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataManagedPublisherInterestSpecs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "pex/PexChannel.h"
#include "session/ManagedPublisher/MarketDataManagedPublisher.h"
#include "session/Session/Session.h"
#include "session/Subscriber/Impl/ItemRequest.h"
#include "session/Subscriber/MarketDataSubscriber.h"
#include "support/FreePort.h"

namespace qmx {
namespace {

using sessionLayer::ItemRequest;
using sessionLayer::MarketDataManagedItemPub;
using sessionLayer::RequestToken;
using test::SeenEvent;

using qmx::test::freePort;

// Builds one configuration text for both sessions, so the same port number ends up as
// ipcServerName of MP1, where the source mounts, and as portNumber of C1, where the sink connects.
// With port 5000 the text holds ipcServerName = "5000" in quotes and portNumber = 5000 without
// them. The two retry intervals are set to 200 so that a sink that starts before its source does
// not wait long for the next attempt.
std::string config(int port) {
  const std::string root = test::kSessionSourceRootAtStart;
  const std::string mp = "Connections\\MP1\\";
  const std::string c = "Connections\\C1\\";
  return "Logger\\ComponentLoggers\\PEXED_Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_PEXED_Adapter.mc\"\n"
         "Logger\\ComponentLoggers\\PEXED_MP_Adapter\\messageFile = \"" +
         root + "/etc/messages/QMX6_PEXED_MP_Adapter.mc\"\n" +
         "Logger\\ComponentLoggers\\Adapter\\messageFile = \"" + root +
         "/etc/messages/QMX6_Adapter.mc\"\n"
         "Sessions\\SessionMP\\connectionList = \"MP1\"\n" +
         mp + "connectionType = \"PEXED_MP\"\n" + mp + "ipcServerName = \"" +
         std::to_string(port) + "\"\n" + mp + "reconnectSrcDistInterval = 200\n" +
         "Sessions\\SessionPEXED\\connectionList = \"C1\"\n" + c +
         "connectionType = \"PEXED\"\n" + c + "serverList = \"127.0.0.1\"\n" + c +
         "portNumber = " + std::to_string(port) + "\n" + c + "connectRetryInterval = 200\n" +
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n";
}

// A registration of the given interest-spec type (118: publication errors).
class TypedSpec : public sessionLayer::MarketDataManagedPublisherInterestSpec {
 public:
  // The number is cast to the enum unchecked, so a caller can register for a type by its plain
  // value.
  explicit TypedSpec(int32_t type)
      : MarketDataManagedPublisherInterestSpec(
            static_cast<sessionLayer::SessionLayerInterestSpecType>(type)) {}
  // The copy constructor carries the type along, so a clone registers for the same events. The
  // caller owns the returned object.
  common::InterestSpec* clone() const override { return new TypedSpec(*this); }
};

// The publishing application: its own queue and thread. It accepts every
// client session, announces service SVC to it and records the item
// requests, their ends and the publication errors it is told of.
class Publisher : public common::Client {
 public:
  // The strings are copies that outlive the event they came from. The token is kept as the bare
  // pointer the event gave, and nothing here frees it.
  struct Request {
    RequestToken* token;
    std::string service, item;
    int interaction;
  };
  struct Refusal {
    long id;
    std::string text;
  };

  // Both registrations come before the thread starts, so events raised in between wait in the
  // queue for the first dispatch. The thread is started in the body, not in the initializer list,
  // because stop_ and m_ are declared after thread_ and must be initialized before the loop uses
  // them.
  explicit Publisher(sessionLayer::MarketDataManagedPublisher* mp) : mp_(mp) {
    queue_ = common::EventQueue::create("PublisherQueue");
    sessionLayer::MarketDataManagedPublisherClientSessionListenerInterestSpec listen;
    mp_->registerClient(queue_, listen, this, nullptr);
    TypedSpec errors(118);
    mp_->registerClient(queue_, errors, this, nullptr);
    thread_ = std::thread([this] {
      while (!stop_) {
        queue_->dispatch(10);
      }
    });
  }
  // The thread is joined first, so that the drain below is the only dispatcher left and the queue
  // is not destroyed under a running dispatch. The drain can still call processEvent, which uses
  // mp_, so the managed publisher has to outlive this object.
  ~Publisher() {
    stop_ = true;
    thread_.join();
    while (queue_->dispatch(0) >= 0) {
    }
    queue_->destroy();
  }

  // Runs on the publisher's thread, and in the destructor's drain on the destroying thread. The
  // test thread reads the recorded lists meanwhile, so each change to them is made under m_.
  void processEvent(const common::Event& e) override {
    switch (e.getEventType()) {
      case sessionLayer::MarketDataManagedActiveClientSessionPubEvent::kEventType: {
        const auto& a = static_cast<const sessionLayer::MarketDataManagedActiveClientSessionPubEvent&>(e);
        const common::Handle* session = a.getClientSessionHandle();
        sessionLayer::MarketDataManagedPublisherClientSessionInterestSpec accept;
        // The same session handle goes into the accepting registration and into the service
        // message below, which ties SVC to the client session that was just reported.
        accept.setClientSessionHandle(session);
        mp_->registerClient(queue_, accept, this, nullptr);
        sessionLayer::MarketDataManagedSvcPub svc;
        svc.setClientSessionHandle(session);
        svc.setServiceName("SVC");
        sessionLayer::MarketDataSvcStatus up;
        up.setState(sessionLayer::MarketDataSvcStatus::Up);
        svc.setStatus(up);
        mp_->publish(svc);
        std::lock_guard<std::mutex> g(m_);
        ++sessions_;
        break;
      }
      case sessionLayer::MarketDataManagedActiveItemsPubEvent::kEventType: {
        const auto& r = static_cast<const sessionLayer::MarketDataManagedActiveItemsPubEvent&>(e);
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back({r.getRequestToken(), r.getServiceName().c_str(),
                             r.getItemName().c_str(), r.getInteractionType()});
        break;
      }
      case sessionLayer::MarketDataManagedInactiveItemsPubEvent::kEventType: {
        const auto& r = static_cast<const sessionLayer::MarketDataManagedInactiveItemsPubEvent&>(e);
        std::lock_guard<std::mutex> g(m_);
        closed_.push_back(r.getRequestToken());
        break;
      }
      case 106: {
        const auto& err = static_cast<const sessionLayer::PubErrorEvent&>(e);
        std::lock_guard<std::mutex> g(m_);
        // The publication ID is stored because it is the value publish() returned for the refused
        // message. refusalOf() finds the text again by that ID.
        refusals_.push_back({err.getPubID(), err.getStatus().getStatusText().c_str()});
        break;
      }
      default:
        break;
    }
  }

  // Returns a copy made under the lock, so the test can walk it while the publisher's thread
  // appends further requests.
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  std::vector<RequestToken*> closed() {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
  }
  int sessions() {
    std::lock_guard<std::mutex> g(m_);
    return sessions_;
  }
  // An empty result means that no refusal with this ID has arrived yet, though a refusal without
  // text would look the same. Callers therefore poll until the text is not empty.
  std::string refusalOf(long id) {
    std::lock_guard<std::mutex> g(m_);
    for (const Refusal& r : refusals_)
      if (r.id == id) return r.text;
    return "";
  }

  // Sends one message for the item the token stands for and returns the publication ID, the key
  // for refusalOf(). The test calls it on its own thread, while the service announcement goes out
  // on the publisher's thread. The defaults suit images and updates: state 1, no status text and
  // an empty new name, which only the rename replaces.
  long publishItem(RequestToken* token, const char* item,
                   MarketDataManagedItemPub::MarketDataMsgType type, const std::string& data,
                   int state = 1, const char* text = "", const char* newName = "") {
    MarketDataManagedItemPub p;
    p.setRequestToken(token);
    p.setItemName(item);
    p.setNewItemName(newName);
    p.setMarketDataMsgType(type);
    p.setDataFormat(2);
    // The length is passed explicitly, so the data may hold NUL bytes and may be empty, as it is
    // for the rename and the status message.
    p.setBuffer(common::Buffer(reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<int>(data.size())));
    sessionLayer::MarketDataItemStatus st;
    st.setState(static_cast<sessionLayer::MarketDataItemStatus::State>(state));
    st.setStatusText(text);
    p.setStatus(st);
    return mp_->publish(p);
  }

 private:
  // Borrowed from the fixture, which destroys it after this object.
  sessionLayer::MarketDataManagedPublisher* mp_;
  common::EventQueue* queue_ = nullptr;
  std::thread thread_;
  // Atomic because the destructor sets it on one thread while the dispatch loop reads it on
  // another.
  std::atomic<bool> stop_{false};
  // Guards sessions_ and the three vectors below it.
  std::mutex m_;
  int sessions_ = 0;
  std::vector<Request> requests_;
  std::vector<RequestToken*> closed_;
  std::vector<Refusal> refusals_;
};

class ManagedPublisherToSink : public ::testing::Test {
 protected:
  // The order matters: the port goes into the configuration, the configuration must be in place
  // before a session is acquired, and both connection types must be registered before the sessions
  // ask for them by name. A failed ASSERT leaves the later pointers null, which is why TearDown
  // tests each of them.
  void SetUp() override {
    port_ = freePort();
    world_ = std::make_unique<test::SessionWorld>(config(port_));
    sessionLayer::PEXED_Connection::registerWithConnectionFactory();
    sessionLayer::PEXED_MP_Connection::registerWithConnectionFactory();
    test::Watchdog dog(std::chrono::seconds(40), "sessions start");
    mpSession_ = sessionLayer::Session::acquire("SessionMP", nullptr);
    ASSERT_NE(mpSession_, nullptr);
    mp_ = mpSession_->createMarketDataManagedPublisher("MP", false, nullptr);
    ASSERT_NE(mp_, nullptr);
    // Created before the sink's session, so the listener for client sessions is registered by the
    // time the sink can mount.
    publisher_ = std::make_unique<Publisher>(mp_);
    subSession_ = static_cast<sessionLayer::SessionImpl*>(
        sessionLayer::Session::acquire("SessionPEXED", nullptr));
    ASSERT_NE(subSession_, nullptr);
    sub_ = subSession_->createMarketDataSubscriber("MDSub", false, nullptr);
    ASSERT_NE(sub_, nullptr);
    queue_ = common::EventQueue::create("SubscriberQueue");
  }

  // Takes the consumer side down first and the publishing side after it. The publisher object goes
  // before mp_ because its thread and its final drain still call into mp_.
  void TearDown() override {
    test::Watchdog dog(std::chrono::seconds(60), "tear-down");
    if (sub_ != nullptr) sub_->destroy();
    if (subSession_ != nullptr) subSession_->release();
    if (queue_ != nullptr) {
      drain();
      queue_->destroy();
    }
    publisher_.reset();
    if (mp_ != nullptr) mp_->destroy();
    if (mpSession_ != nullptr) mpSession_->release();
    world_.reset();
    pex_lock();
    // The result is copied under the library's lock, so the lock is already released when the
    // expectation reports.
    bool none = pex_channel_first == nullptr;
    pex_unlock();
    EXPECT_TRUE(none) << "a channel of the library outlived the sessions";
  }

  // Polls for up to 20 seconds. The router's mutex is held through the whole check, since the
  // service entry belongs to the router and is read through a plain pointer.
  bool serviceUp(const char* name) {
    return test::waitUntil(
        [&] {
          sessionLayer::ServiceRouter* router = subSession_->getServiceRouter();
          support::Guard<support::Mutex> g(router->getMutex());
          sessionLayer::ServiceInfoExtended* s = router->getServiceInfo(name);
          return s != nullptr && s->statusReceived &&
                 s->getStatus().getState() == sessionLayer::MarketDataSvcStatus::Up;
        },
        std::chrono::seconds(20));
  }
  // Dispatches without waiting until the queue reports nothing more. Nothing else dispatches this
  // queue, so subscriber events reach app_ only through here.
  void drain() {
    while (queue_->dispatch(0) >= 0) {
    }
  }
  // Drains before each check; without that the condition would never see a new event, because no
  // thread serves the subscriber's queue.
  bool waitFor(const std::function<bool()>& cond) {
    return test::waitUntil(
        [&] {
          drain();
          return cond();
        },
        std::chrono::seconds(20));
  }
  // Returns copies in order of arrival, which stay valid when a later drain makes app_.seen grow.
  std::vector<SeenEvent> eventsOf(common::Handle* h) {
    std::vector<SeenEvent> out;
    for (const SeenEvent& e : app_.seen)
      if (e.handle == h) out.push_back(e);
    return out;
  }

  int port_ = 0;
  std::unique_ptr<test::SessionWorld> world_;
  sessionLayer::Session* mpSession_ = nullptr;
  sessionLayer::MarketDataManagedPublisher* mp_ = nullptr;
  std::unique_ptr<Publisher> publisher_;
  sessionLayer::SessionImpl* subSession_ = nullptr;
  sessionLayer::MarketDataSubscriber* sub_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  test::RecordingApp app_;
};

TEST_F(ManagedPublisherToSink, ARequestedItemIsAnsweredThroughTheManagedPublisher) {
  test::Watchdog dog(std::chrono::seconds(120), "end to end");
  ASSERT_TRUE(serviceUp("SVC")) << "client sessions accepted: " << publisher_->sessions();
  EXPECT_EQ(publisher_->sessions(), 1);

  common::Handle* h =
      sub_->subscribe(queue_, test::itemSub("SVC", "IBM.N"), &app_, nullptr);
  ASSERT_NE(h, nullptr);
  // A plain waitUntil is enough here, as the request arrives on the publisher's own thread and the
  // subscriber's queue plays no part.
  ASSERT_TRUE(test::waitUntil([&] { return !publisher_->requests().empty(); },
                              std::chrono::seconds(20)));
  Publisher::Request req = publisher_->requests().front();
  EXPECT_EQ(req.service, "SVC");
  EXPECT_EQ(req.item, "IBM.N");
  EXPECT_EQ(req.interaction, sessionLayer::MarketDataManagedActiveItemsPubEvent::StreamingInteraction);
  ASSERT_NE(req.token, nullptr);

  // The image, then updates, reach the subscriber in order.
  publisher_->publishItem(req.token, "IBM.N", MarketDataManagedItemPub::ImageMsg, "the image");
  ASSERT_TRUE(waitFor([&] { return !eventsOf(h).empty(); }));
  // Takes the first event of the handle, so the checks below also fail if a status or an update
  // came ahead of the image.
  SeenEvent image = eventsOf(h).front();
  EXPECT_EQ(image.msgType, ItemRequest::MsgImage);
  EXPECT_EQ(image.state, ItemRequest::StateOk);
  EXPECT_EQ(image.data, "the image");
  EXPECT_EQ(image.item, "IBM.N");
  publisher_->publishItem(req.token, "IBM.N", MarketDataManagedItemPub::UpdateMsg, "u1");
  publisher_->publishItem(req.token, "IBM.N", MarketDataManagedItemPub::UpdateMsg, "u2");
  // Filters the events afresh at each call, so the wait below sees updates that were drained since
  // the last one.
  auto updates = [&] {
    std::vector<std::string> out;
    for (const SeenEvent& e : eventsOf(h))
      if (e.msgType == ItemRequest::MsgUpdate) out.push_back(e.data);
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return updates().size() == 2; }));
  EXPECT_EQ(updates(), (std::vector<std::string>{"u1", "u2"}));

  // A rename once the image went out comes back as a publication error.
  long rename = publisher_->publishItem(req.token, "IBM.N", MarketDataManagedItemPub::RenameMsg,
                                        "", 1, "", "IBM.O");
  // publish() has already returned an ID for the rename; the refusal follows as an event on the
  // publisher's queue, so it has to be waited for.
  ASSERT_TRUE(test::waitUntil([&] { return !publisher_->refusalOf(rename).empty(); },
                              std::chrono::seconds(20)));
  EXPECT_EQ(publisher_->refusalOf(rename),
            "Rename item was not sent to PXAPI because the image has been published already.");

  // A stale status reaches the subscriber as a stale state.
  publisher_->publishItem(req.token, "IBM.N", MarketDataManagedItemPub::StatusMsg, "", 2,
                          "slow");
  // Searches all events of the handle, because the image and both updates, with their own state,
  // come before the stale one.
  ASSERT_TRUE(waitFor([&] {
    for (const SeenEvent& e : eventsOf(h))
      if (e.state == ItemRequest::StateStale) return true;
    return false;
  }));

  // The subscriber lets the item go: the application hears of it with the
  // same token.
  sub_->unsubscribe(h);
  ASSERT_TRUE(test::waitUntil([&] { return !publisher_->closed().empty(); },
                              std::chrono::seconds(20)));
  // Only the pointer values are compared; the token is not used again after its item was closed.
  EXPECT_EQ(publisher_->closed().front(), req.token);
}

}  // namespace
}  // namespace qmx
