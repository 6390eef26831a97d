// The managed publisher on a started session whose stand-in adapter
// connections run threads of their own: creation and the one-per-session
// rule, a client session's life (arrival, acceptance, publications with the
// service-before-status rule, closing), a broadcast with per-session
// errors, a session gone before its acceptance, the usage checks, and the
// end of a publisher on a session without a managed-publisher connection.
#include <chrono>
#include <string>
#include <vector>

#include "../../Subscriber/Impl/subscriber_test_util.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "session/ManagedPublisher/Impl/MarketDataManagedPublisherImpl.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;
using test::FakeConnection;
using test::waitUntil;

std::string mpConfig(const std::string& timeoutMs = "0") {
  return "Sessions\\S\\connectionList = \"A\"\n"
         "Sessions\\S\\connectionTimeout = " +
         timeoutMs +
         "\n"
         "Connections\\A\\connectionType = \"PEXED_MP\"\n"
         "Control\\Entitlements\\vosk_CbeEnabled = false\n"
         "Control\\Entitlements\\vosk_SbeEnabled = false\n";
}

// A plain registration of the given interest-spec type.
class TypedSpec : public MarketDataManagedPublisherInterestSpec {
 public:
  explicit TypedSpec(int32_t type)
      : MarketDataManagedPublisherInterestSpec(static_cast<SessionLayerInterestSpecType>(type)) {}
  common::InterestSpec* clone() const override { return new TypedSpec(*this); }
};

// A managed publication of a type the publisher does not know.
class OddPub : public MarketDataManagedPub {
 public:
  OddPub() : MarketDataManagedPub(static_cast<PublicationType>(4)) {}
  Publication* clone() const override { return new OddPub(*this); }
};

// What the application's queue delivered.
struct Seen {
  int32_t eventType = 0;
  common::Handle* clientSession = nullptr;  // of an active-client-session event
  std::string text;                         // of a publication error
  long pubId = 0;
};

class App : public common::Client {
 public:
  void processEvent(const common::Event& e) override {
    Seen s;
    s.eventType = e.getEventType();
    if (s.eventType == MarketDataManagedActiveClientSessionPubEvent::kEventType) {
      s.clientSession = const_cast<common::Handle*>(
          static_cast<const MarketDataManagedActiveClientSessionPubEvent&>(e)
              .getClientSessionHandle());
    } else if (s.eventType == 106) {
      const auto& err = static_cast<const PubErrorEvent&>(e);
      s.text = err.getStatus().getStatusText().c_str();
      s.pubId = err.getPubID();
    }
    seen.push_back(s);
  }
  std::vector<Seen> seen;
};

class ManagedPublisherTest : public ::testing::Test {
 protected:
  explicit ManagedPublisherTest(const std::string& config = mpConfig())
      : w_(config, MarketDataManagedPubConnCapability) {
    mp_ = static_cast<MarketDataManagedPublisherImpl*>(
        w_.session().createMarketDataManagedPublisher("MP", false, nullptr));
  }
  ~ManagedPublisherTest() override {
    if (mp_ != nullptr) mp_->destroy();
    EXPECT_TRUE(waitUntil([] { return MarketDataManagedPublisherImpl::liveCount() == 0; },
                          std::chrono::seconds(20)));
  }

  FakeConnection& conn() { return w_.conn("A"); }
  // Dispatches the application's queue until `pred` holds.
  template <class Pred>
  bool until(Pred pred) {
    return waitUntil(
        [&] {
          while (w_.queue()->dispatch(0) >= 0) {
          }
          return pred();
        },
        std::chrono::seconds(20));
  }
  size_t count(int32_t eventType) const {
    size_t n = 0;
    for (const Seen& s : app_.seen) n += s.eventType == eventType;
    return n;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const Seen& s : app_.seen) {
      if (s.eventType == 106) out.push_back(s.text);
    }
    return out;
  }
  // Messages of `type` the connection received, with their client session id.
  std::vector<int32_t> sentTo(int32_t type) {
    std::vector<int32_t> ids;
    for (auto& m : conn().messagesOfType(type)) {
      if (type == MarketDataManagedClientSessionPubSubmitMsgEnum) {
        ids.push_back(
            static_cast<MarketDataManagedClientSessionPubSubmitMsg&>(*m).getClientSessionID());
      } else if (type == MarketDataManagedActiveClientSessionMsgEnum) {
        ids.push_back(
            static_cast<MarketDataManagedActiveClientSessionMsg&>(*m).getClientSessionID());
      } else {
        ids.push_back(-1);
      }
    }
    return ids;
  }

  void listen() {
    MarketDataManagedPublisherClientSessionListenerInterestSpec spec;
    ASSERT_NE(mp_->registerClient(w_.queue(), spec, &app_, nullptr), nullptr);
    TypedSpec errs(118);
    ASSERT_NE(mp_->registerClient(w_.queue(), errs, &app_, nullptr), nullptr);
  }
  // The connection reports a client session; the handle the application got.
  common::Handle* arrive(int32_t channel) {
    FakeConnection* c = &conn();
    const size_t before = count(117);
    c->postFromAdapter([c, channel](ConnectionClient& client) {
      auto* e = new MarketDataManagedActiveClientSessionPubEventImplMsg;
      e->setConnection(c);
      e->setClientSessionID(channel);
      e->setClientHostName("host");
      client.putResponse(e);
    });
    if (!until([&] { return count(117) > before; })) return nullptr;
    for (auto it = app_.seen.rbegin(); it != app_.seen.rend(); ++it) {
      if (it->eventType == 117) return it->clientSession;
    }
    return nullptr;
  }
  void leave(int32_t channel) {
    FakeConnection* c = &conn();
    c->postFromAdapter([c, channel](ConnectionClient& client) {
      auto* e = new MarketDataManagedInactiveClientSessionPubEventImplMsg;
      e->setConnectionPtr(c);
      e->setClientSessionID(channel);
      client.putResponse(e);
    });
  }
  common::Handle* accept(common::Handle* clientSession) {
    MarketDataManagedPublisherClientSessionInterestSpec spec;
    spec.setClientSessionHandle(clientSession);
    return mp_->registerClient(w_.queue(), spec, &app_, nullptr);
  }
  long publishService(common::Handle* to) {
    MarketDataManagedSvcPub pub;
    pub.setClientSessionHandle(to);
    pub.setServiceName("SVC");
    return mp_->publish(pub);
  }
  long publishLoad(common::Handle* to) {
    MarketDataManagedSvcLoadPub pub;
    pub.setClientSessionHandle(to);
    return mp_->publish(pub);
  }

  test::SubscriberWorld w_;
  App app_;
  MarketDataManagedPublisherImpl* mp_ = nullptr;
};

TEST_F(ManagedPublisherTest, OnePerSessionNamedWithItsUseNumber) {
  ASSERT_NE(mp_, nullptr);
  EXPECT_STREQ(mp_->getName().c_str(), "MP1");
  EXPECT_FALSE(mp_->isLatencyMode());
  EXPECT_EQ(mp_->getDestroyInterval(), 600000);
  try {
    w_.session().createMarketDataManagedPublisher("MP", false, nullptr);
    FAIL() << "a second managed publisher was created";
  } catch (const common::InvalidUsageException& e) {
    EXPECT_NE(std::string(e.getStatus().getStatusText().c_str())
                  .find("Multiple ManagedPublishers on a single session are not supported"),
              std::string::npos);
  }
  EXPECT_EQ(MarketDataManagedPublisherImpl::liveCount(), 1u);
}

TEST_F(ManagedPublisherTest, UsageErrors) {
  App other;
  MarketDataManagedPublisherClientSessionListenerInterestSpec spec;
  EXPECT_THROW(mp_->registerClient(nullptr, spec, &other, nullptr), common::InvalidUsageException);
  EXPECT_THROW(mp_->registerClient(w_.queue(), spec, nullptr, nullptr),
               common::InvalidUsageException);
  EXPECT_THROW(mp_->unregisterClient(nullptr), common::InvalidUsageException);
  // A publication of a type the publisher does not know is the caller's
  // error, reported at once.
  OddPub unknown;
  EXPECT_THROW(mp_->publish(unknown), common::InvalidUsageException);
  // Accepting without a handle fails softly.
  MarketDataManagedPublisherClientSessionInterestSpec none;
  EXPECT_EQ(mp_->registerClient(w_.queue(), none, &other, nullptr), nullptr);
}

TEST_F(ManagedPublisherTest, ClientSessionLifeWithServiceBeforeStatus) {
  conn().keepMessages = true;
  listen();
  common::Handle* cs = arrive(7);
  ASSERT_NE(cs, nullptr);
  ASSERT_NE(accept(cs), nullptr);
  ASSERT_TRUE(
      until([&] { return sentTo(MarketDataManagedActiveClientSessionMsgEnum).size() == 1; }));
  EXPECT_EQ(sentTo(MarketDataManagedActiveClientSessionMsgEnum)[0], 7);

  // Status before the service: refused with an error event for its id.
  const long loadId = publishLoad(cs);
  ASSERT_TRUE(until([&] { return errors().size() == 1; }));
  EXPECT_NE(errors()[0].find("MarketDataManagedSvcPub has not yet been published"),
            std::string::npos);
  EXPECT_EQ(app_.seen.back().pubId, loadId);

  const long svcId = publishService(cs);
  EXPECT_GT(svcId, loadId);
  publishLoad(cs);
  ASSERT_TRUE(
      until([&] { return sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum).size() == 2; }));
  EXPECT_EQ(sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum), (std::vector<int32_t>{7, 7}));
  EXPECT_EQ(errors().size(), 1u);

  // Closing the client session by publication: sent, then the record goes.
  MarketDataManagedClientSessionPub close;
  close.setClientSessionHandle(cs);
  mp_->publish(close);
  ASSERT_TRUE(
      until([&] { return sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum).size() == 3; }));
  ASSERT_TRUE(until([&] { return mp_->channelCount() == 0; }));
  publishService(cs);
  ASSERT_TRUE(until([&] { return errors().size() == 2; }));
  EXPECT_NE(errors()[1].find("does not exist within QMX"), std::string::npos);
}

TEST_F(ManagedPublisherTest, BroadcastGivesEachSessionItsCopyOrItsError) {
  conn().keepMessages = true;
  listen();
  common::Handle* a = arrive(1);
  common::Handle* b = arrive(2);
  ASSERT_NE(accept(a), nullptr);
  ASSERT_NE(accept(b), nullptr);
  publishService(a);  // only session 1 is served
  ASSERT_TRUE(
      until([&] { return sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum).size() == 1; }));
  publishLoad(nullptr);  // to every accepted session
  ASSERT_TRUE(until([&] {
    return sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum).size() == 2 &&
           errors().size() == 1;
  }));
  EXPECT_EQ(sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum), (std::vector<int32_t>{1, 1}));
  EXPECT_NE(errors()[0].find("This broadcast status publication rejected"), std::string::npos);

  // A broadcast service reaches both, and then a broadcast status too.
  publishService(nullptr);
  publishLoad(nullptr);
  ASSERT_TRUE(
      until([&] { return sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum).size() == 6; }));
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(ManagedPublisherTest, SessionGoneBeforeAcceptanceIsToldAtAcceptance) {
  conn().keepMessages = true;
  listen();
  common::Handle* cs = arrive(5);
  ASSERT_NE(cs, nullptr);
  leave(5);
  // The inactive report reaches nobody yet; the record stays.
  ASSERT_TRUE(until([&] { return !mp_->isChannelActive(5); }));
  EXPECT_EQ(mp_->channelCount(), 1u);
  EXPECT_EQ(count(118), 0u);
  ASSERT_NE(accept(cs), nullptr);
  ASSERT_TRUE(until([&] { return count(118) == 1; }));
  EXPECT_TRUE(sentTo(MarketDataManagedActiveClientSessionMsgEnum).empty());
}

TEST_F(ManagedPublisherTest, SessionArrivingWithoutListenerIsDroppedWithWarning) {
  FakeConnection* c = &conn();
  c->postFromAdapter([c](ConnectionClient& client) {
    auto* e = new MarketDataManagedActiveClientSessionPubEventImplMsg;
    e->setConnection(c);
    e->setClientSessionID(3);
    client.putResponse(e);
  });
  ASSERT_TRUE(waitUntil([&] { return w_.world().logged("was not be registered to receive"); },
                        std::chrono::seconds(20)));
  EXPECT_EQ(mp_->channelCount(), 0u);
}

TEST_F(ManagedPublisherTest, UnregisteringAnAcceptedSessionRemovesItsRecordOnce) {
  listen();
  common::Handle* cs = arrive(9);
  common::Handle* accepted = accept(cs);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(mp_->channelCount(), 1u);
  mp_->unregisterClient(accepted);
  EXPECT_EQ(mp_->channelCount(), 0u);
}

// Requests made before the session's connection time-out wait for it on a
// timer and then go in their order.
class ManagedPublisherEarlyTest : public ManagedPublisherTest {
 protected:
  ManagedPublisherEarlyTest() : ManagedPublisherTest(mpConfig("400")) {}
};

TEST_F(ManagedPublisherEarlyTest, RequestsBeforeTheTimeOutAreDelivered) {
  conn().keepMessages = true;
  listen();
  common::Handle* cs = arrive(4);
  ASSERT_NE(cs, nullptr);
  accept(cs);
  publishService(cs);
  publishLoad(cs);
  ASSERT_TRUE(
      until([&] { return sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum).size() == 2; }));
  EXPECT_TRUE(errors().empty()) << errors()[0];
  EXPECT_EQ(sentTo(MarketDataManagedActiveClientSessionMsgEnum).size(), 1u);
}

// "MPPerfMode" = "Latency": acceptances and publications are processed in
// the calling thread and handed to the connection through processMessage,
// never queued for the session thread or put into the connection.
class ManagedPublisherLatencyTest : public ManagedPublisherTest {
 protected:
  ManagedPublisherLatencyTest()
      : ManagedPublisherTest(mpConfig() +
                             "Adapters\\PEXED_MP_Adapter\\MPPerfMode = \"Latency\"\n") {}
  // What reached the connection directly, by message type, and whether all
  // of it came from this thread.
  std::vector<int32_t> directTypes(bool* allFromHere) {
    std::vector<int32_t> types;
    *allFromHere = true;
    for (const auto& d : conn().direct()) {
      types.push_back(d.msg->getMsgType());
      *allFromHere = *allFromHere && d.thread == std::this_thread::get_id();
    }
    return types;
  }
};

TEST_F(ManagedPublisherLatencyTest, AcceptanceAndPublicationsReachTheConnectionOnTheCallingThread) {
  ASSERT_NE(mp_, nullptr);
  EXPECT_TRUE(mp_->isLatencyMode());
  conn().keepMessages = true;
  listen();
  common::Handle* cs = arrive(7);
  ASSERT_NE(cs, nullptr);
  // Done by the time each call returns: no waiting for the session thread.
  ASSERT_NE(accept(cs), nullptr);
  bool here = false;
  EXPECT_EQ(directTypes(&here),
            (std::vector<int32_t>{MarketDataManagedActiveClientSessionMsgEnum}));
  EXPECT_TRUE(here);
  const long svc = publishService(cs);
  publishLoad(cs);
  EXPECT_EQ(directTypes(&here),
            (std::vector<int32_t>{MarketDataManagedActiveClientSessionMsgEnum,
                                  MarketDataManagedClientSessionPubSubmitMsgEnum,
                                  MarketDataManagedClientSessionPubSubmitMsgEnum}));
  EXPECT_TRUE(here);
  auto first = conn().direct()[1].msg;
  EXPECT_EQ(static_cast<MarketDataManagedClientSessionPubSubmitMsg&>(*first).getClientSessionID(),
            7);
  EXPECT_EQ(static_cast<PubSubmitMsg&>(*first).getSubmitNumber(), svc);
  // Nothing of it went the queued way.
  EXPECT_TRUE(sentTo(MarketDataManagedActiveClientSessionMsgEnum).empty());
  EXPECT_TRUE(sentTo(MarketDataManagedClientSessionPubSubmitMsgEnum).empty());
  // A refusal is reported to the error clients all the same.
  publishLoad(nullptr);
  MarketDataManagedClientSessionPub close;
  close.setClientSessionHandle(cs);
  mp_->publish(close);
  EXPECT_TRUE(until([&] { return mp_->channelCount() == 0; }));
  publishService(cs);
  ASSERT_TRUE(until([&] { return !errors().empty(); }));
  EXPECT_NE(errors().back().find("does not exist within QMX"), std::string::npos);
}

// The destroy timers of gone client sessions, on the session's own loop:
// the clock is jumped past "ChannelInfoItemDestroyInterval" while the loop
// keeps running.
struct ClockFirst {
  test::TickingClock clock;
};

class ManagedPublisherDestroyTimerTest : public ClockFirst, public ManagedPublisherTest {
 protected:
  ManagedPublisherDestroyTimerTest()
      : ManagedPublisherTest(
            mpConfig() + "Adapters\\PEXED_MP_Adapter\\ChannelInfoItemDestroyInterval = 60000\n") {}
  // An accepted client session that has gone again.
  void acceptedThenGone(int32_t channel) {
    listen();
    common::Handle* cs = arrive(channel);
    ASSERT_NE(cs, nullptr);
    ASSERT_NE(accept(cs), nullptr);
    leave(channel);
    ASSERT_TRUE(until([&] { return !mp_->isChannelActive(channel); }));
  }
  void reportAgain(int32_t channel) {
    FakeConnection* c = &conn();
    c->postFromAdapter([c, channel](ConnectionClient& client) {
      auto* e = new MarketDataManagedActiveClientSessionPubEventImplMsg;
      e->setConnection(c);
      e->setClientSessionID(channel);
      e->setClientHostName("host");
      client.putResponse(e);
    });
  }
};

TEST_F(ManagedPublisherDestroyTimerTest, AGoneSessionsRecordGoesWhenItsTimerFires) {
  EXPECT_EQ(mp_->getDestroyInterval(), 60000);
  acceptedThenGone(3);
  // Kept until the interval has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(mp_->channelCount(), 1u);
  clock.jumpMs(61000);
  EXPECT_TRUE(until([&] { return mp_->channelCount() == 0; }));
}

TEST_F(ManagedPublisherDestroyTimerTest, ASessionReportedAgainBeforeItsTimerStays) {
  acceptedThenGone(3);
  reportAgain(3);
  ASSERT_TRUE(until([&] { return mp_->isChannelActive(3); }));
  w_.world().takeLog();
  clock.jumpMs(61000);
  EXPECT_TRUE(waitUntil(
      [&] { return w_.world().logged("is active, could not be removed from ChannelInfoTable"); },
      std::chrono::seconds(20)));
  EXPECT_EQ(mp_->channelCount(), 1u);
  EXPECT_TRUE(mp_->isChannelActive(3));
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
