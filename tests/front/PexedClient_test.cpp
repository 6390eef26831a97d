// The front's client without a session: the error text of toolkit
// exceptions, and which q function each toolkit event reaches.

#include "front/PexedClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/Events.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "connections/Records.h"
#include "events/Event/EventQueue.h"
#include "events/Event/Impl/EventQueueImpl.h"
#include "events/EventTestSupport.h"
#include "foundation/Plat/Clock.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "front/KdbNotificationClient.h"
#include "qhost/QHost.h"
#include "session/Subscriber/MarketDataSubscriber.h"
#include "support/HeapCalls.h"
#include "support/StandInConnection.h"

namespace qmx {
namespace front {
namespace {

using common::Exception;
using sessionLayer::MarketDataItemEvent;
using support::SmartPtr;

// An exception of a kind the front does not know, with any numbers.
class OddException : public Exception {
 public:
  OddException(int type, int severity, int classification)
      : Exception(static_cast<CommonErrorType>(type),
                  static_cast<CommonErrorSeverityType>(severity),
                  static_cast<CommonErrorClassificationType>(classification)) {}
};

std::string textOfUsage(Exception::CommonErrorSeverityType severity,
                        Exception::CommonErrorClassificationType classification,
                        const char* status) {
  try {
    common::InvalidUsageException::throwInvalidUsageException(
        Exception::InvalidUsageError, severity, classification,
        common::GeneralExceptionStatus::StateInvalidCall,
        common::GeneralExceptionStatus::StatusCodeGeneral, status);
  } catch (const Exception& e) {
    ErrorText t;
    printQmxException(e, t);
    return t.c_str();
  }
  return "not thrown";
}

TEST(PrintQmxException, NamesTypeSeverityClassificationAndStatus) {
  struct Row {
    int line;
    Exception::CommonErrorSeverityType severity;
    Exception::CommonErrorClassificationType classification;
    const char* severityWord;
    const char* classificationWord;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, Exception::Error,       Exception::Anticipated,        "Error",       "Anticipated"},
      {__LINE__, Exception::Warning,     Exception::Internal,           "Warning",     "Internal"},
      {__LINE__, Exception::Information, Exception::External,           "Information", "External"},
      {__LINE__, Exception::Error,       Exception::IncorrectAPIUsage,  "Error",       "IncorrectAPIUsage"},
      {__LINE__, Exception::Error,       Exception::ConfigurationError, "Error",       "ConfigurationError"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(textOfUsage(r.severity, r.classification, "Invalid item name"),
              std::string("QMX EXCEPTION: InvalidUsageException, ") + r.severityWord + ", " +
                  r.classificationWord + ": Invalid item name");
  }
}

// A configuration exception ends with its parameter; texts the toolkit
// writes over several lines (the session's refusals) read as one.
TEST(PrintQmxException, ConfigurationExceptionIsOneLineWithItsParameter) {
  struct Row {
    int line;
    const char* status;
    const char* value;
    std::string want;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "Missing session configuration", "none",
       "QMX EXCEPTION: InvalidConfigurationException, Error, ConfigurationError: Missing session configuration [connectionList none]"},
      {__LINE__, "sessionThread configuration parameter is deprecated.\n\tPlease use VELPerfMode instead", "S",
       "QMX EXCEPTION: InvalidConfigurationException, Error, ConfigurationError: sessionThread configuration parameter is deprecated. Please use VELPerfMode instead [connectionList S]"},
      {__LINE__, "The configuration is not valid - \nThere can only be ZEW connections\n", "a\nb",
       "QMX EXCEPTION: InvalidConfigurationException, Error, ConfigurationError: The configuration is not valid - There can only be ZEW connections [connectionList a b]"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    try {
      common::InvalidConfigurationException::throwInvalidConfigurationException(
          Exception::InvalidConfigurationError, Exception::Error, Exception::ConfigurationError,
          common::GeneralExceptionStatus::StateInvalidCall,
          common::GeneralExceptionStatus::StatusCodeGeneral, r.status, "connectionList", r.value);
      ADD_FAILURE() << "not thrown";
    } catch (const Exception& e) {
      EXPECT_EQ(formatQmxException(e), r.want);
    }
  }
}

TEST(PrintQmxException, UnknownNumbersGetTheirOwnWords) {
  EXPECT_EQ(formatQmxException(OddException(7, 9, 0)),
            "QMX EXCEPTION: UNKNOWN Severity, UNKNOWN Classification: Unknown Exception Type!");
  // A type number that claims a kind the object is not: no status to read.
  EXPECT_EQ(formatQmxException(OddException(1, 1, 4)),
            "QMX EXCEPTION: Error, IncorrectAPIUsage: Unknown Exception Type!");
}

TEST(PrintQmxException, LongTextIsCutTo499Characters) {
  std::string status(700, 's');
  std::string text = textOfUsage(Exception::Error, Exception::IncorrectAPIUsage, status.c_str());
  EXPECT_EQ(text.size(), 499u);
  EXPECT_EQ(text.rfind("QMX EXCEPTION: InvalidUsageException, Error, IncorrectAPIUsage: sss", 0),
            0u);
}

// Any event type the client does not act on.
class OtherEvent : public common::Event {
 public:
  explicit OtherEvent(int32_t type) : Event(type) {}
  Event* clone() const override { return nullptr; }
  void destroy() override {}
};

class ClientEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    qhost::reset();
    queue_ = common::EventQueue::create("ClientEventsQueue");
    client_ = std::make_unique<PexedClient>(*queue_, nullptr, delivery_, error_);
  }
  void TearDown() override {
    client_.reset();
    queue_->destroy();
    EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
  }

  SmartPtr<sessionLayer::MarketDataItemEventImplMsg> item(
      int32_t msgType, const char* name, const std::string& data, const char* text = "",
      int32_t state = 1, const SmartPtr<common::HandleSetInt>& stream = {}) {
    SmartPtr<sessionLayer::MarketDataItemEventImplMsg> e(
        sessionLayer::MarketDataItemEventImplMsg::create(static_cast<int>(data.size()), 0, 3,
                                                         static_cast<int>(std::strlen(name)), 0,
                                                         static_cast<int>(std::strlen(text)), 0));
    e->setServiceNameRaw("IDN");
    e->setItemNameRaw(name);
    e->setMarketDataMsgType(static_cast<MarketDataItemEvent::MarketDataMessageType>(msgType));
    e->getStatusRef().setState(static_cast<sessionLayer::MarketDataItemStatus::State>(state));
    e->setStatusTextRaw(text);
    e->setData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<long>(data.size()));
    if (!stream.isNull()) {
      SmartPtr<common::HandleInt> h(stream);
      e->setHandleInt(h);
    }
    return e;
  }
  SmartPtr<sessionLayer::ConnectionEventImplMsg> connection(int32_t state,
                                                            const char* name = "C1") {
    SmartPtr<sessionLayer::ConnectionEventImplMsg> e(new sessionLayer::ConnectionEventImplMsg);
    e->getStatusRef().setState(static_cast<sessionLayer::ConnectionStatus::State>(state));
    e->setConnectionName(name);
    return e;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const qhost::Call& c : qhost::calls()) out.push_back(c.name);
    return out;
  }

  KdbDelivery delivery_;
  ErrorText error_;
  common::EventQueue* queue_ = nullptr;
  std::unique_ptr<PexedClient> client_;
};

TEST_F(ClientEvents, EachItemMessageTypeReachesItsQFunction) {
  struct Row {
    int line;
    int32_t msgType;
    const char* reaches;  // "" for none
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, MarketDataItemEvent::Image,            "f"},
      {__LINE__, MarketDataItemEvent::UnsolicitedImage, "f"},
      {__LINE__, MarketDataItemEvent::Update,           "f"},
      {__LINE__, MarketDataItemEvent::CorrectionUpdate, "f"},
      {__LINE__, MarketDataItemEvent::ClosingRun,       "f"},
      {__LINE__, MarketDataItemEvent::Rename,           "f"},
      {__LINE__, MarketDataItemEvent::Status,           "stt"},
      {__LINE__, MarketDataItemEvent::Other,            ""},
      {__LINE__, 42,                                    ""},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    qhost::clearCalls();
    client_->processEvent(*item(r.msgType, "IBM.N",
                                "\x1C"
                                "rec\x1C",
                                "Stale data", 2));
    delivery_.publish();
    std::vector<std::string> want;
    if (*r.reaches != '\0') want.push_back(r.reaches);
    EXPECT_EQ(names(), want);
  }
  // The status event carries its item, text and state.
  qhost::clearCalls();
  client_->processEvent(*item(MarketDataItemEvent::Status, "VOD.L", "", "Item closed", 3));
  ASSERT_EQ(qhost::calls().size(), 1u);
  const qhost::Call& stt = qhost::calls()[0];
  ASSERT_EQ(stt.args.size(), 3u);
  EXPECT_EQ(stt.args[0].text, "VOD.L");
  EXPECT_EQ(stt.args[1].text, "Item closed");
  EXPECT_EQ(stt.args[2].j, 3);
}

TEST_F(ClientEvents, ConnectionUpAndDownCallRecAndDisAndOtherEventsNothing) {
  client_->processEvent(*connection(sessionLayer::ConnectionStatus::Up));
  client_->processEvent(*connection(sessionLayer::ConnectionStatus::Down));
  client_->processEvent(*connection(3));
  for (int32_t type : {common::MARKET_DATA_DICT_EVENT_TYPE, common::MARKET_DATA_SVC_EVENT_TYPE,
                       common::ENTITLEMENTS_AUTHENTICATION_EVENT_TYPE,
                       common::LOGGER_NOTIFY_EVENT_TYPE, common::COMPL_EVENT_TYPE}) {
    client_->processEvent(OtherEvent(type));
  }
  delivery_.publish();
  EXPECT_EQ(names(), (std::vector<std::string>{"rec", "dis"}));
}

// rec[] and dis[] tell changes of each connection's state: a report that
// repeats what q last heard of that connection (a failed retry while down)
// calls nothing. A connection's first report is told whichever it is.
TEST_F(ClientEvents, RecAndDisTellEachConnectionsChangesOnly) {
  constexpr int32_t U = sessionLayer::ConnectionStatus::Up;
  constexpr int32_t D = sessionLayer::ConnectionStatus::Down;
  struct Report {
    const char* connection;
    int32_t state;
  };
  struct Row {
    int line;
    std::vector<Report> reports;
    std::vector<std::string> calls;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, {{"C1", D}, {"C1", D}, {"C1", D}},              {"dis"}},
      {__LINE__, {{"C1", U}, {"C1", U}},                         {"rec"}},
      {__LINE__, {{"C1", D}, {"C1", U}, {"C1", D}, {"C1", D}, {"C1", U}, {"C1", U}},
                                                                 {"dis", "rec", "dis", "rec"}},
      // another state is no report: it neither calls nor resets the state
      {__LINE__, {{"C1", U}, {"C1", 3}, {"C1", U}},              {"rec"}},
      // two connections: each one's changes
      {__LINE__, {{"C1", U}, {"C2", D}, {"C2", D}, {"C1", D}, {"C2", U}, {"C2", U}},
                                                                 {"rec", "dis", "dis", "rec"}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    client_ = std::make_unique<PexedClient>(*queue_, nullptr, delivery_, error_);
    qhost::clearCalls();
    for (const Report& report : r.reports)
      client_->processEvent(*connection(report.state, report.connection));
    EXPECT_EQ(names(), r.calls);
  }
}

// A subscriber that opens each item as a stream of a handle table of the
// test's own, so that item events can name the stream the front asked for.
class StreamSubscriber : public sessionLayer::MarketDataSubscriber {
 public:
  void destroy() override {}
  common::Handle* subscribe(common::EventQueue* queue, const sessionLayer::MarketDataSub&,
                            common::Client* client, void*) override {
    streams.push_back(test::openStream(
        *table, *client, handler, onQueue ? static_cast<common::EventQueueInt*>(queue) : nullptr));
    return streams.back()->getApplicationHandle();
  }
  bool subscribeSync(const sessionLayer::MarketDataSub&, common::Client*, void*, long) override {
    return false;
  }
  // As the session's: the stream takes no more events, and those still
  // queued for it are let go.
  void unsubscribe(common::Handle* handle) override {
    for (const SmartPtr<common::HandleSetInt>& stream : streams)
      if (stream->getApplicationHandle() == handle) stream->setInactive();
  }
  void unsubscribeAll() override {}
  common::Handle* registerClient(common::EventQueue*,
                                 const sessionLayer::MarketDataSubscriberInterestSpec&,
                                 common::Client*, void*) override {
    return nullptr;
  }
  void unregisterClient(common::Handle*) override {}
  sessionLayer::Session& getSession() const override { throw std::logic_error("no session"); }
  void pause(common::Handle*) override {}
  void pauseAll() override {}
  void resume(common::Handle*) override {}
  void resumeAll() override {}

  SmartPtr<common::HandleTable> table{common::HandleTable::acquire()};
  test::TestHandler handler;
  std::vector<SmartPtr<common::HandleSetInt>> streams;
  // Streams on the queue the front names (else on none: events are handed
  // to processEvent()).
  bool onQueue = false;
};

// One stale (2) and one ok (1) per item per outage, whoever reports it: a
// stale status for an item q was already told is stale is not passed on,
// the "unchanged" (5) status that comes with a return ends nothing, and the
// first image or update that says the item is ok is preceded by the ok.
TEST_F(ClientEvents, AnOutageIsToldOnceAndItsEndOnceBeforeTheFirstRecordThatSaysOk) {
  constexpr int32_t S = MarketDataItemEvent::Status;
  constexpr int32_t I = MarketDataItemEvent::Image;
  constexpr int32_t U = MarketDataItemEvent::Update;
  struct Step {
    int32_t type;
    int32_t state;
  };
  struct Row {
    int line;
    std::vector<Step> steps;
    std::vector<std::string> calls;
  };
  // clang-format off
  const Row rows[] = {
      // the return's unchanged status, then an update or an image
      {__LINE__, {{S, 2}, {S, 5}, {U, 1}, {U, 1}},         {"stt2", "stt5", "stt1", "f", "f"}},
      {__LINE__, {{S, 2}, {S, 5}, {I, 1}, {U, 1}},         {"stt2", "stt5", "stt1", "f", "f"}},
      // reported by the server, the connection and the watch: told once
      {__LINE__, {{S, 2}, {S, 2}, {S, 5}, {S, 2}, {I, 1}}, {"stt2", "stt5", "stt1", "f"}},
      // a record that still says stale ends nothing
      {__LINE__, {{S, 2}, {U, 2}, {U, 1}},                 {"stt2", "f", "stt1", "f"}},
      // the server's own ok ends it: the records after it bring no other
      {__LINE__, {{S, 2}, {S, 1}, {U, 1}},                 {"stt2", "stt1", "f"}},
      // so does a close
      {__LINE__, {{S, 2}, {S, 3}},                         {"stt2", "stt3"}},
      // two outages, each told
      {__LINE__, {{S, 2}, {U, 1}, {S, 2}, {S, 2}, {I, 1}}, {"stt2", "stt1", "f", "stt2", "stt1", "f"}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    StreamSubscriber subscriber;
    client_ = std::make_unique<PexedClient>(*queue_, &subscriber, delivery_, error_);
    ASSERT_EQ(client_->ssub("IDN", "VOD.L"), 0) << error_.c_str();
    ASSERT_EQ(subscriber.streams.size(), 1u);
    qhost::clearCalls();
    for (const Step& step : r.steps) {
      client_->processEvent(*item(step.type, "VOD.L",
                                  step.type == S ? ""
                                                 : "\x1C"
                                                   "rec\x1C",
                                  step.type == S ? "why" : "", step.state, subscriber.streams[0]));
      delivery_.publish();
    }
    std::vector<std::string> calls;
    for (const qhost::Call& c : qhost::calls())
      calls.push_back(c.name == "stt" ? "stt" + std::to_string(c.args.at(2).j) : c.name);
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(client_->staleCount(), 0u);
    client_.reset();
  }
  client_ = std::make_unique<PexedClient>(*queue_, nullptr, delivery_, error_);
}

// Once ussub has returned, inside one of q's functions or not, q hears
// nothing more of the item: neither the ok of an item that was stale nor
// its record when q drops it in the f handed the records before them, nor a
// status, nor anything still queued for it. X and Y are held; q's function
// `in` drops X at its first call (or its first stt of an item and state).
TEST_F(ClientEvents, AfterUssubInsideACallbackQHearsNothingMoreOfTheItem) {
  constexpr int32_t S = MarketDataItemEvent::Status;
  constexpr int32_t U = MarketDataItemEvent::Update;
  struct Step {
    char item;  // 'X' or 'Y'
    int32_t type;
    int32_t state;
  };
  struct Row {
    int line;
    const char* in;    // "f" or "stt"; "": q drops X before the wake-up
    const char* when;  // "": its first call; "X2": its first stt[`X;...;2]
    std::vector<Step> steps;
    std::vector<std::string> heard;  // f:<items>, stt:<item><state>
  };
  // clang-format off
  const Row kRows[] = {
      // the records before an ok go to f, which drops X: no ok, no record
      {__LINE__, "f",   "",   {{'X', S, 2}, {'Y', U, 1}, {'X', U, 1}, {'X', U, 1}, {'Y', U, 1}},
                              {"stt:X2", "f:Y", "f:Y"}},
      // the records before a status go to f, which drops X: no status
      {__LINE__, "f",   "",   {{'Y', U, 1}, {'X', S, 2}, {'X', U, 1}, {'Y', S, 2}},
                              {"f:Y", "stt:Y2"}},
      {__LINE__, "f",   "",   {{'Y', U, 1}, {'X', S, 3}}, {"f:Y"}},
      // X's own status, and Y's: what is queued for X is let go
      {__LINE__, "stt", "",   {{'X', S, 2}, {'Y', S, 2}, {'X', U, 1}, {'X', S, 2}, {'Y', U, 1}},
                              {"stt:X2", "stt:Y2", "stt:Y1", "f:Y"}},
      {__LINE__, "stt", "Y2", {{'X', S, 2}, {'Y', S, 2}, {'X', U, 1}, {'Y', U, 1}},
                              {"stt:X2", "stt:Y2", "stt:Y1", "f:Y"}},
      // the ok of a stale X, heard before its record: the record is not
      {__LINE__, "stt", "X1", {{'X', S, 2}, {'Y', S, 2}, {'Y', U, 1}, {'X', U, 1}, {'Y', U, 1}},
                              {"stt:X2", "stt:Y2", "stt:Y1", "f:Y", "stt:X1", "f:Y"}},
      // X's close (its stream's last event) was queued before the ussub
      {__LINE__, "",    "",   {{'Y', U, 1}, {'X', S, 3}, {'Y', U, 1}}, {"f:YY"}},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    StreamSubscriber subscriber;
    subscriber.onQueue = true;
    client_.reset();
    client_ = std::make_unique<PexedClient>(*queue_, &subscriber, delivery_, error_);
    ASSERT_EQ(client_->ssub("IDN", "X"), 0) << error_.c_str();
    ASSERT_EQ(client_->ssub("IDN", "Y"), 0) << error_.c_str();
    ASSERT_EQ(subscriber.streams.size(), 2u);
    bool dropped = false;
    const std::string in = *r.in != '\0' ? r.in : "f";
    qhost::setFunction(in, [&](const std::vector<K>& args) -> K {
      const bool now =
          *r.when == '\0' || (args.size() == 3 && args[0]->s != nullptr &&
                              args[0]->s[0] == r.when[0] && args[2]->i == r.when[1] - '0');
      if (!dropped && now && *r.in != '\0') {
        dropped = true;
        EXPECT_EQ(client_->ussub("IDN", "X"), 0) << error_.c_str();
      }
      return nullptr;
    });
    qhost::clearCalls();
    std::vector<SmartPtr<sessionLayer::MarketDataItemEventImplMsg>> made;
    for (const Step& step : r.steps) {
      const char name[] = {step.item, '\0'};
      made.push_back(item(
          step.type, name, step.type == S ? "" : std::string("\x1C") + name + "\x1C",
          step.type == S ? "why" : "", step.state, subscriber.streams[step.item == 'X' ? 0 : 1]));
      // A close ends its stream, as the session marks it.
      if (step.type == S && step.state == 3) made.back()->setLastEventFromEventStream(true);
      static_cast<common::EventQueueInt*>(&client_->roadQueue("IDN"))->put(made.back().get());
    }
    if (*r.in == '\0') {
      EXPECT_EQ(client_->ussub("IDN", "X"), 0) << error_.c_str();
      dropped = true;
    }
    // No time bound: a call on a loaded machine must not end early.
    DispatchBudget untimed;
    untimed.maxNanos = INT64_MAX;
    EXPECT_FALSE(client_->getEvents(untimed));
    std::vector<std::string> heard;
    for (const qhost::Call& c : qhost::calls()) {
      if (c.name == "stt") {
        heard.push_back("stt:" + c.args.at(0).text + std::to_string(c.args.at(2).j));
      } else if (c.name == "f") {
        std::string h = "f:";
        for (const qhost::Value& v : c.args.at(0).items) h += v.text.substr(1, 1);
        heard.push_back(h);
      }
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(heard, r.heard);
    EXPECT_EQ(client_->subscriptionCount(), 1u);
    qhost::setFunction(in, nullptr);
    client_.reset();
  }
  client_ = std::make_unique<PexedClient>(*queue_, nullptr, delivery_, error_);
}

// q's thread allocates and frees nothing of the library's per event: an
// outage and its end over many items (a stale status each, then an image
// that says ok, with the permission record an adapter attaches) is
// dispatched and every event given back to its pool without a call of new
// or delete by the library on the dispatching thread. The status texts are
// read where the message holds them (no string is made of them), the
// permission records, made on the adapter's thread, are freed when the
// message is next laid out there, and a message grown by a large image is
// handed off whole instead of having its buffer freed. The events come from messages the pool
// has not used before, as a stale storm over a universe takes them. The
// harness, standing for q, makes each call's argument list on the heap:
// that is q's, measured here per call and taken off.
TEST_F(ClientEvents, AnOutageOverManyItemsMakesAndFreesNothingOnTheDispatchingThread) {
  using Msg = sessionLayer::MarketDataItemEventImplMsg;
  support::DynamicMessagePoolConfig pool;
  pool.initialSize = 100;
  pool.increment = 100;
  Msg::clearMsgPool();
  Msg::initMsgPool(pool, 200, 400);
  constexpr int kItems = 64;
  StreamSubscriber subscriber;
  client_ = std::make_unique<PexedClient>(*queue_, &subscriber, delivery_, error_);
  std::vector<std::string> names;
  for (int i = 0; i < kItems; ++i) {
    names.push_back("I" + std::to_string(i));
    ASSERT_EQ(client_->ssub("IDN", names.back()), 0) << error_.c_str();
  }
  auto* queue = dynamic_cast<common::EventQueueInt*>(queue_);
  ASSERT_NE(queue, nullptr);
  // Puts an outage of every item, each event a message of its own; `keep`
  // holds them too, so that the next outage takes other messages.
  auto putOutage = [&](std::vector<SmartPtr<Msg>>* keep) {
    std::vector<SmartPtr<Msg>> made;
    for (int i = 0; i < kItems; ++i)
      made.push_back(item(MarketDataItemEvent::Status, names[i].c_str(), "", "Stale: no server",
                          sessionLayer::MarketDataItemStatus::Stale, subscriber.streams[i]));
    for (int i = 0; i < kItems; ++i) {
      // Every other image larger than an idle message keeps.
      const std::string record = "\x1C" + std::string(i % 2 == 0 ? 3 : 3000, 'r') + "\x1C";
      SmartPtr<Msg> image = item(MarketDataItemEvent::Image, names[i].c_str(), record, "",
                                 sessionLayer::MarketDataItemStatus::Ok, subscriber.streams[i]);
      auto* permission = new sessionLayer::PermissionDataInfo;
      permission->serviceName = "IDN";
      permission->peList.push_back(62);
      image->addPermissionData(permission);
      made.push_back(image);
    }
    for (const SmartPtr<Msg>& m : made) queue->put(m.get());
    if (keep != nullptr) *keep = made;
  };
  auto dispatchAll = [&] {
    DispatchBudget budget;
    budget.maxNanos = INT64_MAX;
    while (client_->getEvents(budget)) {
    }
  };
  qhost::setRecording(false);
  // The first outage makes q's own objects (the items' symbols) and the
  // front's tables for a wake-up.
  std::vector<SmartPtr<Msg>> warm;
  putOutage(&warm);
  dispatchAll();
  // What one call of a q function costs the harness itself.
  test::HeapCalls perCall;
  {
    K list = ktn(0, 1);
    kqObjects(list)[0] = kpn(const_cast<char*>("r"), 1);
    test::CountHeapCalls count;
    r0(k(0, "stt", ks(const_cast<char*>("I0")), ks(const_cast<char*>("Ok")), ki(1),
         static_cast<K>(nullptr)));
    r0(k(0, "f", list, static_cast<K>(nullptr)));
    perCall = count.stop();
    perCall.allocations /= 2;
    perCall.frees /= 2;
  }
  putOutage(nullptr);
  const size_t callsBefore = qhost::countCalls("stt") + qhost::countCalls("f");
  test::HeapCalls calls;
  {
    test::CountHeapCalls count;
    dispatchAll();
    calls = count.stop();
  }
  qhost::setRecording(true);
  const size_t qCalls = qhost::countCalls("stt") + qhost::countCalls("f") - callsBefore;
  // Each item's stale, then its ok ahead of its image (and the image in f).
  EXPECT_EQ(qCalls, size_t(3 * kItems));
  EXPECT_EQ(calls.allocations - qCalls * perCall.allocations, 0u);
  EXPECT_EQ(calls.frees - qCalls * perCall.frees, 0u);
  EXPECT_EQ(client_->staleCount(), 0u);
  client_.reset();
  client_ = std::make_unique<PexedClient>(*queue_, nullptr, delivery_, error_);
  warm.clear();
  Msg::clearMsgPool();
}

// A record that calls into q before it is gathered (the ok of an item q was
// told is stale, with the records before it handed to f) has the clock read
// at once, as a status has: after an outage every item's first record does,
// and a stride of them between two looks at the clock would be a stride of
// calls into q, whose functions may take any time.
TEST_F(ClientEvents, ARecordThatToldQItsItemIsOkHasTheClockReadAfterIt) {
  constexpr int kItems = 3;
  StreamSubscriber subscriber;
  client_ = std::make_unique<PexedClient>(*queue_, &subscriber, delivery_, error_);
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(client_->ssub("IDN", "I" + std::to_string(i)), 0) << error_.c_str();
  auto* queue = dynamic_cast<common::EventQueueInt*>(queue_);
  ASSERT_NE(queue, nullptr);
  std::vector<SmartPtr<sessionLayer::MarketDataItemEventImplMsg>> made;
  auto put = [&](int32_t type, int32_t state) {
    for (int i = 0; i < kItems; ++i) {
      const std::string name = "I" + std::to_string(i);
      made.push_back(item(type, name.c_str(),
                          type == MarketDataItemEvent::Status ? ""
                                                              : "\x1C"
                                                                "r\x1C",
                          "", state, subscriber.streams[i]));
      queue->put(made.back().get());
    }
  };
  DispatchBudget budget;
  budget.maxNanos = INT64_MAX;
  put(MarketDataItemEvent::Status, sessionLayer::MarketDataItemStatus::Stale);
  EXPECT_FALSE(client_->getEvents(budget));
  ASSERT_EQ(client_->staleCount(), size_t(kItems));
  const size_t stt = qhost::countCalls("stt");
  const size_t records = qhost::countRecords();
  put(MarketDataItemEvent::Update, sessionLayer::MarketDataItemStatus::Ok);
  budget.maxNanos = 0;  // spent at the first look at the clock
  for (int call = 1; call <= kItems; ++call) {
    SCOPED_TRACE(call);
    client_->getEvents(budget);
    EXPECT_EQ(qhost::countCalls("stt") - stt, size_t(call)) << "one ok per call";
    EXPECT_EQ(qhost::countRecords() - records, size_t(call));
  }
  EXPECT_FALSE(client_->getEvents(budget));
  EXPECT_EQ(client_->staleCount(), 0u);
  client_.reset();
  client_ = std::make_unique<PexedClient>(*queue_, nullptr, delivery_, error_);
}

// A status, rec[] or dis[] never overtakes a record that came before it:
// the records gathered so far go to f first, and those after it start a
// new call of f.
TEST_F(ClientEvents, StatusesAndConnectionCallsFollowTheRecordsBeforeThem) {
  // A record framed as the server sends it, and as f gets it in string mode.
  auto framed = [](const std::string& body) { return "\x1C" + body + "\x1C"; };
  auto delivered = [](const std::string& body) { return "\x1C" + body + "\n"; };
  client_->processEvent(*item(MarketDataItemEvent::Image, "A", framed("a1")));
  client_->processEvent(*item(MarketDataItemEvent::Update, "A", framed("a2")));
  client_->processEvent(*item(MarketDataItemEvent::Status, "B", "", "Stale", 2));
  client_->processEvent(*connection(sessionLayer::ConnectionStatus::Down));
  client_->processEvent(*item(MarketDataItemEvent::Update, "C", framed("c1")));
  client_->processEvent(*connection(sessionLayer::ConnectionStatus::Up));
  delivery_.publish();
  EXPECT_EQ(names(), (std::vector<std::string>{"f", "stt", "dis", "f", "rec"}));
  const std::vector<qhost::Call>& calls = qhost::calls();
  ASSERT_EQ(calls.size(), 5u);
  ASSERT_EQ(calls[0].args.size(), 1u);
  ASSERT_EQ(calls[0].args[0].items.size(), 2u);
  EXPECT_EQ(calls[0].args[0].items[0].text, delivered("a1"));
  EXPECT_EQ(calls[0].args[0].items[1].text, delivered("a2"));
  ASSERT_EQ(calls[3].args.size(), 1u);
  ASSERT_EQ(calls[3].args[0].items.size(), 1u);
  EXPECT_EQ(calls[3].args[0].items[0].text, delivered("c1"));
}

// The records of a burst stay in the item event pool's byte count, with a
// header each, until f has returned: the adapter's byte bound covers what q
// is being handed as well as what waits. Statuses hold nothing; the records
// a status hands to f ahead of it are let go of once f has returned.
TEST_F(ClientEvents, RecordsHandedToFStayCountedUntilFReturns) {
  using Msg = sessionLayer::MarketDataItemEventImplMsg;
  const long before = Msg::bytesDelivered();
  long seenInF = -1;
  qhost::setFunction("f", [&](const std::vector<K>&) -> K {
    seenInF = Msg::bytesDelivered();
    return nullptr;
  });
  const std::string a(100, 'a'), b(300, 'b');
  client_->processEvent(*item(MarketDataItemEvent::Image, "A", a));
  client_->processEvent(*item(MarketDataItemEvent::Update, "C", b));
  // Each event above went back to its pool already: its record did not.
  const long held = Msg::bytesDelivered() - before;
  EXPECT_GE(held, 400);
  EXPECT_LE(held, 400 + 2 * 64);
  EXPECT_FALSE(client_->getEvents(DispatchBudget{}));
  EXPECT_EQ(seenInF, before + held);
  EXPECT_EQ(Msg::bytesDelivered(), before);
  // A status hands the record before it to f, which still sees it counted.
  client_->processEvent(*item(MarketDataItemEvent::Image, "A", a));
  const long heldA = Msg::bytesDelivered() - before;
  EXPECT_GE(heldA, 100);
  seenInF = -1;
  client_->processEvent(*item(MarketDataItemEvent::Status, "B", "", "Stale", 2));
  EXPECT_EQ(seenInF, before + heldA);
  EXPECT_EQ(Msg::bytesDelivered(), before);
  // A client torn down with records gathered lets go of them too.
  client_->processEvent(*item(MarketDataItemEvent::Update, "C", b));
  EXPECT_GT(Msg::bytesDelivered(), before);
  client_.reset();
  EXPECT_EQ(Msg::bytesDelivered(), before);
  client_ = std::make_unique<PexedClient>(*queue_, nullptr, delivery_, error_);
  delivery_.publish();
}

TEST_F(ClientEvents, FieldModeNamesTheEventsItem) {
  delivery_.setFieldMode(true);
  client_->processEvent(*item(MarketDataItemEvent::Image, "EUR=",
                              "\x1C"
                              "bid\x1C"));
  client_->processEvent(*item(MarketDataItemEvent::Update, "IBM.N", "\x1C"));
  delivery_.publish();
  ASSERT_EQ(qhost::calls().size(), 1u);
  const qhost::Call& f = qhost::calls()[0];
  ASSERT_EQ(f.args.size(), 2u);
  ASSERT_EQ(f.args[0].items.size(), 2u);
  EXPECT_EQ(f.args[0].items[0].text, "EUR=");
  EXPECT_EQ(f.args[0].items[1].text, "IBM.N");
  EXPECT_EQ(f.args[1].items[0].text, "bid");
  EXPECT_EQ(f.args[1].items[1].text, "");
}

TEST_F(ClientEvents, UssubOfAPairNeverSubscribedFailsNamingThePair) {
  EXPECT_EQ(client_->ussub("IDN", "IBM.N"), -1);
  EXPECT_STREQ(error_.c_str(), "ussub: no subscription held for `IDN`IBM.N");
  EXPECT_EQ(client_->subscriptionCount(), 0u);
}

// getEvents() over a queue with streams of its own: one client gathers a
// record per event, one throws from every event.
class Dispatching : public ::testing::Test {
 protected:
  struct GatherClient : common::Client {
    explicit GatherClient(KdbDelivery& d) : delivery(d) {}
    void processEvent(const common::Event&) override {
      const unsigned char record[] = {'r', 0x1C};
      delivery.gather(record, 2, "I");
      if (busyNs > 0) {
        const int64_t until = support::monotonicNs() + busyNs;
        while (support::monotonicNs() < until) {
        }
      }
    }
    KdbDelivery& delivery;
    int64_t busyNs = 0;  // work per event the front cannot see
  };

  void SetUp() override {
    qhost::reset();
    client_ = std::make_unique<PexedClient>(*q_.queue, nullptr, delivery_, error_);
    gathering_ = test::openStream(*table_, gather_, handler_, q_.queue);
    throwing_ = test::openStream(*table_, thrower_, handler_, q_.queue);
    thrower_.throwOnEvent = true;
  }
  void TearDown() override {
    client_.reset();
    EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
  }
  void put(const SmartPtr<common::HandleSetInt>& stream) {
    test::TestEvent* e = test::makeEvent(stream);
    SmartPtr<common::EventMsg> producer(e);
    q_.queue->put(e);
  }
  // An item event with a record of `size` bytes on a stream of the
  // front's own client.
  void putItem(const SmartPtr<common::HandleSetInt>& stream, size_t size,
               MarketDataItemEvent::MarketDataMessageType type = MarketDataItemEvent::Update,
               char fill = 'r') {
    putData(q_.queue, stream, std::string(size, fill), type);
  }
  void putData(common::EventQueueInt* queue, const SmartPtr<common::HandleSetInt>& stream,
               const std::string& data,
               MarketDataItemEvent::MarketDataMessageType type = MarketDataItemEvent::Update,
               const char* item = "I") {
    const size_t size = data.size();
    SmartPtr<sessionLayer::MarketDataItemEventImplMsg> e(
        sessionLayer::MarketDataItemEventImplMsg::create(static_cast<int>(size), 0, 3, 1, 0, 0, 0));
    e->setServiceNameRaw("IDN");
    e->setItemNameRaw(item);  // one character: the size the event was made for
    e->setMarketDataMsgType(type);
    e->setData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<long>(size));
    SmartPtr<common::HandleInt> h(stream);
    e->setHandleInt(h);
    queue->put(e.get());
  }
  // No time bound: another client's events have the clock read after each,
  // and a test about counts must not end early on a loaded machine.
  static DispatchBudget untimed() {
    DispatchBudget budget;
    budget.maxNanos = INT64_MAX;
    return budget;
  }
  // Records in each call of f.
  std::vector<size_t> recordsPerF() {
    std::vector<size_t> out;
    for (const qhost::Call& c : qhost::calls())
      if (c.name == "f") out.push_back(c.args[0].items.size());
    return out;
  }
  size_t recordsInF() {
    size_t n = 0;
    for (const qhost::Call& c : qhost::calls())
      if (c.name == "f") n += c.args[0].items.size();
    return n;
  }

  SmartPtr<common::HandleTable> table_{common::HandleTable::acquire()};
  test::TestHandler handler_;
  KdbDelivery delivery_;
  ErrorText error_;
  GatherClient gather_{delivery_};
  test::RecordingClient thrower_;
  test::QueueHolder q_{"DispatchingQueue"};
  SmartPtr<common::HandleSetInt> gathering_, throwing_;
  std::unique_ptr<PexedClient> client_;
};

// One wake-up whose events are records and statuses of the front's own
// items: q hears them in the order they were put, each status after the
// records put before it, each run of records in one call of f.
TEST_F(Dispatching, EachStatusOfAWakeUpFollowsTheRecordsPutBeforeIt) {
  struct Row {
    int line;
    const char* put;  // r: a record (named by its position), s: a status
    std::vector<std::string> heard;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "rrsrr",  {"f:ab", "stt", "f:de"}},
      {__LINE__, "rrrr",   {"f:abcd"}},              // records alone: one call
      {__LINE__, "ssrr",   {"stt", "stt", "f:cd"}},
      {__LINE__, "rrs",    {"f:ab", "stt"}},
      {__LINE__, "rsrsr",  {"f:a", "stt", "f:c", "stt", "f:e"}},
      {__LINE__, "srrss",  {"stt", "f:bc", "stt", "stt"}},
  };
  // clang-format on
  SmartPtr<common::HandleSetInt> items = test::openStream(*table_, *client_, handler_, q_.queue);
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    qhost::clearCalls();
    const std::string put = r.put;
    for (size_t i = 0; i < put.size(); ++i) {
      if (put[i] == 's') {
        putItem(items, 0, MarketDataItemEvent::Status);
      } else {
        putItem(items, 3, MarketDataItemEvent::Update, static_cast<char>('a' + i));
      }
    }
    EXPECT_FALSE(client_->getEvents(untimed()));
    std::vector<std::string> heard;
    for (const qhost::Call& c : qhost::calls()) {
      std::string h = c.name;
      if (c.name == "f") {
        h += ":";
        for (const qhost::Value& v : c.args.at(0).items) h += v.text.at(0);
      }
      heard.push_back(h);
    }
    EXPECT_EQ(heard, r.heard);
  }
}

TEST_F(Dispatching, AClientThatThrowsIsReportedAndTheBurstStillReachesQ) {
  put(gathering_);
  put(throwing_);
  put(gathering_);
  put(throwing_);
  put(gathering_);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client_->getEvents(untimed()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "consume: exception while dispatching: client failure\n"
            "consume: exception while dispatching: client failure\n");
  ASSERT_EQ(qhost::calls().size(), 1u);
  EXPECT_EQ(recordsInF(), 3u);
  EXPECT_EQ(q_.queue->dispatch(0), common::DISPATCH_NO_EVENT);
}

TEST_F(Dispatching, TheBudgetLeavesTheRestQueuedForTheNextCall) {
  for (int i = 0; i < 7; ++i) put(gathering_);
  DispatchBudget budget = untimed();
  budget.maxEvents = 3;
  EXPECT_TRUE(client_->getEvents(budget));
  EXPECT_EQ(recordsInF(), 3u);
  EXPECT_TRUE(client_->getEvents(budget));
  EXPECT_EQ(recordsInF(), 6u);
  EXPECT_FALSE(client_->getEvents(budget));
  EXPECT_EQ(recordsInF(), 7u);
  EXPECT_EQ(qhost::countCalls("f"), 3u) << "one call of f per getEvents";
  // A time budget already spent still dispatches the first few events.
  for (int i = 0; i < 100; ++i) put(gathering_);
  budget.maxEvents = 1000;
  budget.maxNanos = 0;
  EXPECT_TRUE(client_->getEvents(budget));
  EXPECT_LT(recordsInF(), 107u);
  while (client_->getEvents(budget)) {
  }
  EXPECT_EQ(recordsInF(), 107u);
}

// Work bounds a call as well as time: the record that reaches the byte bound
// (its bytes and a q object's header each) is the call's last, and large
// records have the clock read after each 64 KiB, not only every few events.
TEST_F(Dispatching, RecordBytesBoundACallAndHaveTheClockReadSooner) {
  SmartPtr<common::HandleSetInt> items = test::openStream(*table_, *client_, handler_, q_.queue);
  for (int i = 0; i < 10; ++i) putItem(items, 1000);
  DispatchBudget budget;
  budget.maxRecordBytes = 2500;
  EXPECT_TRUE(client_->getEvents(budget));
  EXPECT_TRUE(client_->getEvents(budget));
  EXPECT_TRUE(client_->getEvents(budget));
  EXPECT_FALSE(client_->getEvents(budget));
  EXPECT_EQ(recordsPerF(), (std::vector<size_t>{3, 3, 3, 1}));

  qhost::clearCalls();
  for (int i = 0; i < 3; ++i) putItem(items, 70000);
  budget = DispatchBudget();
  budget.maxNanos = 0;  // spent at the first look at the clock
  while (client_->getEvents(budget)) {
  }
  EXPECT_EQ(recordsPerF(), (std::vector<size_t>{1, 1, 1}));
}

// An event that gathers no record has the clock read at once: a status calls
// q's stt, which may take any time, and another client's event is work the
// front cannot weigh. Records alone are counted in strides of a few.
TEST_F(Dispatching, AnEventThatGathersNoRecordHasTheClockReadAfterIt) {
  SmartPtr<common::HandleSetInt> items = test::openStream(*table_, *client_, handler_, q_.queue);
  for (int i = 0; i < 3; ++i) putItem(items, 0, MarketDataItemEvent::Status);
  for (int i = 0; i < 3; ++i) putItem(items, 10);
  DispatchBudget budget;
  budget.maxNanos = 0;  // spent at the first look at the clock
  for (size_t statuses = 1; statuses <= 3; ++statuses) {
    EXPECT_TRUE(client_->getEvents(budget));
    EXPECT_EQ(qhost::countCalls("stt"), statuses) << "one status per call";
    EXPECT_EQ(qhost::countCalls("f"), 0u);
  }
  EXPECT_FALSE(client_->getEvents(budget));
  EXPECT_EQ(recordsPerF(), (std::vector<size_t>{3}));

  // Events of another client that take 1 ms each, in a call of 3 ms: the
  // call ends at the first look at the clock past its time, after the
  // third event (the clock has then moved by 3 ms at least), not at the
  // eighth. A call that waited for a processor ends sooner, never later.
  qhost::clearCalls();
  gather_.busyNs = 1000 * 1000;
  for (int i = 0; i < 6; ++i) put(gathering_);
  budget = DispatchBudget();
  budget.maxNanos = 3 * 1000 * 1000;
  while (client_->getEvents(budget)) {
  }
  EXPECT_EQ(recordsInF(), 6u);
  for (size_t n : recordsPerF()) EXPECT_LE(n, 3u);
}

// A backlog of a stream closed meanwhile (q dropped the items while their
// updates waited) is dropped a run per look at the clock, not whole in the
// call's first dispatch; the records after it still reach f.
TEST_F(Dispatching, AClosedStreamsBacklogIsDroppedARunPerLookAtTheClock) {
  constexpr int32_t kRun = common::EventQueueImpl::kStaleDropsPerCall;
  SmartPtr<common::HandleSetInt> gone = test::openStream(*table_, *client_, handler_, q_.queue);
  SmartPtr<common::HandleSetInt> items = test::openStream(*table_, *client_, handler_, q_.queue);
  for (int32_t i = 0; i < 3 * kRun; ++i) putItem(gone, 100);
  putItem(items, 10);
  gone->setInactive();
  DispatchBudget budget;
  budget.maxNanos = 0;  // spent at the first look at the clock
  EXPECT_TRUE(client_->getEvents(budget));
  EXPECT_EQ(q_.queue->size(), 2 * kRun + 1);
  while (client_->getEvents(budget)) {
  }
  EXPECT_EQ(recordsPerF(), (std::vector<size_t>{1}));
  EXPECT_EQ(q_.queue->size(), 0);
}

// Two roads, each with a queue of its own as ssub makes them (A and B), and
// the connection events on the client's own queue. Records carry their road
// and their place: "A17" is road A's eighteenth.
class Roads : public Dispatching {
 protected:
  common::EventQueueInt* road(const char* service) {
    return static_cast<common::EventQueueInt*>(&client_->roadQueue(service));
  }
  SmartPtr<common::HandleSetInt> itemsOf(const char* service) {
    return test::openStream(*table_, *client_, handler_, road(service));
  }
  void record(const char* service, const SmartPtr<common::HandleSetInt>& stream, int n) {
    // The last byte is the record's end (a newline in string mode).
    putData(road(service), stream, service + std::to_string(n) + "\n", MarketDataItemEvent::Update,
            service);
  }
  void status(const char* service, const SmartPtr<common::HandleSetInt>& stream) {
    putData(road(service), stream, "", MarketDataItemEvent::Status, service);
  }
  // An item event named `label` (a record's bytes are the label and its
  // end), from the connection `from` (nullptr: none named).
  void putNamed(common::EventQueueInt* queue, const SmartPtr<common::HandleSetInt>& stream,
                const std::string& label, MarketDataItemEvent::MarketDataMessageType type,
                const sessionLayer::Connection* from) {
    const std::string data = type == MarketDataItemEvent::Status ? "" : label + "\n";
    SmartPtr<sessionLayer::MarketDataItemEventImplMsg> e(
        sessionLayer::MarketDataItemEventImplMsg::create(static_cast<int>(data.size()), 0, 3,
                                                         static_cast<int>(label.size()), 0, 0, 0));
    e->setServiceNameRaw("IDN");
    e->setItemNameRaw(label.c_str());
    e->setMarketDataMsgType(type);
    e->setData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<long>(data.size()));
    e->setConnectionPtr(from);
    SmartPtr<common::HandleInt> h(stream);
    e->setHandleInt(h);
    queue->put(e.get());
  }
  void connectionEvent(int32_t state) {
    if (connections_.isNull())
      connections_ = test::openStream(*table_, *client_, handler_, q_.queue);
    SmartPtr<sessionLayer::ConnectionEventImplMsg> e(new sessionLayer::ConnectionEventImplMsg);
    e->getStatusRef().setState(static_cast<sessionLayer::ConnectionStatus::State>(state));
    e->setConnectionName("C1");
    SmartPtr<common::HandleInt> h(connections_);
    e->setHandleInt(h);
    q_.queue->put(e.get());
  }
  // What q heard since the last look, in order: each record ("A17"), and
  // "stt:A", "rec", "dis"; `perCall` gets the index into it where each
  // call of f began.
  std::vector<std::string> heard(std::vector<size_t>* fStarts = nullptr) {
    std::vector<std::string> out;
    for (const qhost::Call& c : qhost::calls()) {
      if (c.name == "f") {
        if (fStarts != nullptr) fStarts->push_back(out.size());
        for (const qhost::Value& v : c.args.at(0).items)
          out.push_back(v.text.substr(0, v.text.size() - 1));
      } else if (c.name == "stt") {
        out.push_back("stt:" + c.args.at(0).text);
      } else {
        out.push_back(c.name);
      }
    }
    qhost::clearCalls();
    return out;
  }
  static bool has(const std::vector<std::string>& v, const std::string& what) {
    return std::find(v.begin(), v.end(), what) != v.end();
  }
  // The entries of one road (its records and statuses), in the order heard.
  static std::vector<std::string> ofRoad(const std::vector<std::string>& v, char road) {
    std::vector<std::string> out;
    for (const std::string& h : v)
      if (h[0] == road || h == std::string("stt:") + road) out.push_back(h);
    return out;
  }
  static std::vector<std::string> records(char road, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(road + std::to_string(i));
    return out;
  }

  SmartPtr<common::HandleSetInt> connections_;
};

// Road B's one record, put behind thousands of road A's (more than one
// wake-up's events), reaches q with the next call of f, however far A's
// backlog has drained; the budget still bounds each call, and each road's
// records come once each and in their order.
TEST_F(Roads, ARoadsRecordIsNotHeldBehindAnotherRoadsBacklog) {
  struct Row {
    int line;
    int backlog;      // road A's records put first
    int callsBefore;  // calls made before B's record is put
  };
  const Row kRows[] = {
      {__LINE__, 12000, 0},  // queued behind the whole backlog
      {__LINE__, 12000, 1},  // put while the backlog drains
      {__LINE__, 300, 0},    // a backlog of about one slice
  };
  DispatchBudget budget = untimed();  // 8,192 events a call
  SmartPtr<common::HandleSetInt> a = itemsOf("A"), b = itemsOf("B");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    for (int i = 0; i < r.backlog; ++i) record("A", a, i);
    std::vector<std::string> all;
    for (int i = 0; i < r.callsBefore; ++i) EXPECT_TRUE(client_->getEvents(budget));
    const std::vector<std::string> before = heard();
    all.insert(all.end(), before.begin(), before.end());
    record("B", b, 0);
    const bool left = client_->getEvents(budget);
    std::vector<size_t> fStarts;
    const std::vector<std::string> next = heard(&fStarts);
    ASSERT_EQ(fStarts.size(), 1u);
    EXPECT_TRUE(has(next, "B0")) << "B's record waits for a later call";
    EXPECT_LE(next.size(), size_t(budget.maxEvents));
    all.insert(all.end(), next.begin(), next.end());
    EXPECT_EQ(left, all.size() < size_t(r.backlog) + 1);
    while (client_->getEvents(budget)) {
    }
    const std::vector<std::string> rest = heard();
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(ofRoad(all, 'A'), records('A', 0, r.backlog));
    EXPECT_EQ(ofRoad(all, 'B'), records('B', 0, 1));
  }
  EXPECT_EQ(client_->roadCount(), 2u);
}

// Statuses and records of two roads put in turn: each road's are heard in
// the order put, each status after the records put before it on its road.
TEST_F(Roads, EachRoadKeepsItsOrderWithItsStatuses) {
  SmartPtr<common::HandleSetInt> a = itemsOf("A"), b = itemsOf("B");
  const int n = 3 * int(PexedClient::kSliceEvents);
  for (int i = 0; i < n; ++i) {
    record("A", a, i);
    if (i % 100 == 50) status("A", a);
    if (i % 3 == 0) record("B", b, i / 3);
    if (i % 200 == 7) status("B", b);
  }
  EXPECT_FALSE(client_->getEvents(untimed()));
  const std::vector<std::string> all = heard();
  std::vector<std::string> wantA, wantB;
  for (int i = 0; i < n; ++i) {
    wantA.push_back("A" + std::to_string(i));
    if (i % 100 == 50) wantA.push_back("stt:A");
    if (i % 3 == 0) wantB.push_back("B" + std::to_string(i / 3));
    if (i % 200 == 7) wantB.push_back("stt:B");
  }
  EXPECT_EQ(ofRoad(all, 'A'), wantA);
  EXPECT_EQ(ofRoad(all, 'B'), wantB);
  // The roads take turns: B's records are not all after A's.
  const auto firstB = std::find(all.begin(), all.end(), "B1");
  const auto lastA = std::find(all.begin(), all.end(), "A" + std::to_string(n - 1));
  EXPECT_LT(firstB, lastA);
}

// A connection event put while road A's backlog drains reaches q before
// anything a road puts after it, whichever road's turn it is: rec[] before
// the records of the recovery it announces. The records already waiting
// (their road has named no connection yet, so it is held for every one)
// reach q before it.
TEST_F(Roads, AConnectionEventGoesAheadOfWhatRoadsPutAfterIt) {
  SmartPtr<common::HandleSetInt> a = itemsOf("A"), b = itemsOf("B");
  for (int i = 0; i < 1000; ++i) record("A", a, i);
  DispatchBudget budget = untimed();
  budget.maxEvents = 100;  // within road A's slice
  EXPECT_TRUE(client_->getEvents(budget));
  heard();
  connectionEvent(sessionLayer::ConnectionStatus::Up);
  record("B", b, 0);
  record("A", a, 1000);
  std::vector<std::string> all;
  for (bool more = true; more;) {
    more = client_->getEvents(budget);
    const std::vector<std::string> h = heard();
    all.insert(all.end(), h.begin(), h.end());
  }
  const auto rec = std::find(all.begin(), all.end(), "rec");
  ASSERT_NE(rec, all.end());
  EXPECT_LT(rec, std::find(all.begin(), all.end(), "B0"));
  EXPECT_LT(rec, std::find(all.begin(), all.end(), "A1000"));
  // Records waiting since before it precede it.
  EXPECT_GT(rec, std::find(all.begin(), all.end(), "A999"));
  EXPECT_EQ(ofRoad(all, 'A'), records('A', 100, 1001));
}

// Each connection's rec[] and dis[] keep their place among its own records
// and statuses, whichever road those wait on: what a road already held of
// the connection when the call came (thousands of records and statuses when
// it is lost) reaches q before it, and what the connection put after it
// comes after it. What another connection put is free to pass a call that
// waits. A road that has not yet delivered a record naming its connection
// is held for every connection; a road made after the call holds nothing
// from before it.
TEST_F(Roads, EachConnectionsCallsKeepTheirPlaceAmongItsOwnRecordsOnEveryRoad) {
  test::StandInConnection c1("C1"), c2("C2");
  struct Row {
    int line;
    const char* roadA;  // the connection road A's records name: "C1", "C2", "" none
    const char* roadB;
    // A script of puts: "<n>a" n records on A, "<n>b" on B, "<n>s" n
    // statuses on A (each after a record), "D"/"U" a Down/Up of C1, "N"
    // a record on road N, made by the script (its records name no connection).
    const char* script;
    bool otherPasses;  // a record of B put after a call of C1 is heard before it
  };
  // clang-format off
  const Row kRows[] = {
      // the road of a connection lost holding thousands of records and statuses
      {__LINE__, "C1", "C2", "3000a 3000s D 5a U 20a",         false},
      // its records name no connection: held all the same
      {__LINE__, "",   "C2", "3000a 3000s D 5a U 20a",         false},
      // both roads of the lost connection: each one's backlog before dis[]
      {__LINE__, "C1", "C1", "2000a 2000b 500s D 10a 10b U 10b", false},
      // another connection's road passes a call that waits for its backlog
      {__LINE__, "C1", "C2", "12000a D 50b 10a U 50b",         true},
      // a road made after the call, for the lost connection
      {__LINE__, "C1", "C2", "4000a D 30N U 30N",              false},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    client_.reset();  // its end takes its watch off the queue
    client_ = std::make_unique<PexedClient>(*q_.queue, nullptr, delivery_, error_);
    connections_ = SmartPtr<common::HandleSetInt>();
    qhost::clearCalls();
    const std::string roadN = "N" + std::to_string(r.line);
    SmartPtr<common::HandleSetInt> a = itemsOf("A"), b = itemsOf("B"), n;
    auto connectionOf = [&](const char* name) -> const sessionLayer::Connection* {
      return std::string(name) == "C1" ? &c1 : std::string(name) == "C2" ? &c2 : nullptr;
    };
    const sessionLayer::Connection* fromA = connectionOf(r.roadA);
    const sessionLayer::Connection* fromB = connectionOf(r.roadB);
    // What each put is, by the label q hears it with: its connection (""
    // for none, counted as C1's: its road is held for every connection).
    std::vector<std::string> labels;
    std::map<std::string, std::string> connectionOfLabel;
    int puts = 0;
    auto put = [&](common::EventQueueInt* queue, const SmartPtr<common::HandleSetInt>& stream,
                   const char* road, MarketDataItemEvent::MarketDataMessageType type,
                   const sessionLayer::Connection* from) {
      const std::string label = road + std::to_string(puts++);
      putNamed(queue, stream, label, type, from);
      labels.push_back(type == MarketDataItemEvent::Status ? "stt:" + label : label);
      connectionOfLabel[labels.back()] =
          from == &c2 ? "C2" : "C1";  // a road of no connection is held as C1's
    };
    // Each road delivers a record first, so that it knows its connection.
    put(road("A"), a, "A", MarketDataItemEvent::Update, fromA);
    put(road("B"), b, "B", MarketDataItemEvent::Update, fromB);
    EXPECT_FALSE(client_->getEvents(untimed()));
    heard();
    labels.clear();
    std::istringstream script(r.script);
    for (std::string step; script >> step;) {
      if (step == "D" || step == "U") {
        connectionEvent(step == "U" ? sessionLayer::ConnectionStatus::Up
                                    : sessionLayer::ConnectionStatus::Down);
        labels.push_back("E" + std::to_string(puts++));
        connectionOfLabel[labels.back()] = "C1";
        continue;
      }
      const int count = std::stoi(step);
      const char what = step.back();
      for (int i = 0; i < count; ++i) {
        if (what == 'a') put(road("A"), a, "A", MarketDataItemEvent::Update, fromA);
        if (what == 'b') put(road("B"), b, "B", MarketDataItemEvent::Update, fromB);
        if (what == 's') {
          put(road("A"), a, "A", MarketDataItemEvent::Update, fromA);
          put(road("A"), a, "A", MarketDataItemEvent::Status, fromA);
        }
        if (what == 'N') {
          if (n.isNull()) n = itemsOf(roadN.c_str());
          put(road(roadN.c_str()), n, "N", MarketDataItemEvent::Update, nullptr);
        }
      }
    }
    DispatchBudget budget = untimed();
    budget.maxEvents = 700;
    std::vector<std::string> all;
    for (int calls = 0;; ++calls) {
      ASSERT_LT(calls, 1000) << "never drained";
      const bool more = client_->getEvents(budget);
      const std::vector<std::string> h = heard();
      all.insert(all.end(), h.begin(), h.end());
      if (!more) break;
    }
    // The connection calls, in order, stand for the connection events put.
    std::vector<std::string> events;
    for (const std::string& l : labels)
      if (l[0] == 'E') events.push_back(l);
    size_t nextEvent = 0;
    for (std::string& h : all) {
      if (h != "rec" && h != "dis") continue;
      ASSERT_LT(nextEvent, events.size()) << "a call no event was put for";
      h = events[nextEvent++];
    }
    EXPECT_EQ(nextEvent, events.size()) << "a call never made";
    ASSERT_EQ(all.size(), labels.size()) << "each put heard once";
    std::map<std::string, size_t> heardAt;
    for (size_t i = 0; i < all.size(); ++i) heardAt[all[i]] = i;
    bool passed = false;
    size_t outOfPlace = 0;
    std::string first;
    for (size_t e = 0; e < labels.size(); ++e) {
      if (labels[e][0] != 'E') continue;
      for (size_t x = 0; x < labels.size(); ++x) {
        if (x == e) continue;
        ASSERT_EQ(heardAt.count(labels[x]), 1u) << labels[x];
        const bool heardBefore = heardAt[labels[x]] < heardAt[labels[e]];
        if (connectionOfLabel[labels[x]] == "C1") {
          if (heardBefore == (x < e)) continue;
          if (outOfPlace++ == 0)
            first = labels[x] + " put " + (x < e ? "before " : "after ") + labels[e] +
                    ", heard the other way";
        } else if (x > e && heardBefore) {
          passed = true;
        }
      }
    }
    EXPECT_EQ(outOfPlace, 0u) << first;
    EXPECT_EQ(passed, r.otherPasses);
    client_.reset();
  }
  client_ = std::make_unique<PexedClient>(*q_.queue, nullptr, delivery_, error_);
}

// A road whose items were all dropped with their events still queued gives
// way to the other road and drops its backlog; a road that has drained
// fills again and is served again; the client's end lets every event still
// waiting in a road go, and the road's queue takes nothing after it.
TEST_F(Roads, DroppedDrainedAndRefilledRoadsAndTheEnd) {
  SmartPtr<common::HandleSetInt> gone = itemsOf("A"), b = itemsOf("B");
  for (int i = 0; i < 5000; ++i) record("A", gone, i);
  record("B", b, 0);
  gone->setInactive();
  EXPECT_FALSE(client_->getEvents(untimed()));
  EXPECT_EQ(heard(), records('B', 0, 1));
  EXPECT_EQ(road("A")->size(), 0);

  SmartPtr<common::HandleSetInt> a = itemsOf("A");
  record("A", a, 0);
  record("B", b, 1);
  EXPECT_FALSE(client_->getEvents(untimed()));
  const std::vector<std::string> again = heard();
  EXPECT_TRUE(has(again, "A0") && has(again, "B1"));
  EXPECT_EQ(client_->roadCount(), 2u);

  std::atomic<int> disposed{0};
  common::EventQueueInt* queueA = road("A");
  SmartPtr<common::HandleSetInt> gathering = test::openStream(*table_, gather_, handler_, queueA);
  for (int i = 0; i < 50; ++i) {
    SmartPtr<common::EventMsg> e(test::makeEvent(gathering, &disposed));
    queueA->put(e.get());
  }
  client_.reset();
  EXPECT_EQ(disposed.load(), 50) << "the events waiting are let go";
  {
    SmartPtr<common::EventMsg> e(test::makeEvent(gathering, &disposed));
    queueA->put(e.get());  // the stream still holds the queue
  }
  EXPECT_EQ(disposed.load(), 51) << "refused";
}

// The host's wake-up: one byte after rearm() for an event put on any of the
// queues, roads made before the notification client was set and after; and
// a call that leaves events in any road asks to be called again.
TEST_F(Roads, AnEventOnAnyQueueWakesTheHost) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  KdbNotificationClient notifier(KdbNotificationClient::WakeMode::FirstEvent);
  notifier.setDescriptor(fds[1]);
  auto bytes = [&] {
    char buffer[64];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    return n < 0 ? 0 : int(n);
  };
  SmartPtr<common::HandleSetInt> a = itemsOf("A");
  client_->setNotificationClient(&notifier);
  SmartPtr<common::HandleSetInt> b = itemsOf("B");
  struct Row {
    int line;
    std::function<void()> put;
  };
  const Row kRows[] = {
      {__LINE__, [&] { record("A", a, 0); }},
      {__LINE__, [&] { record("B", b, 0); }},
      {__LINE__, [&] { connectionEvent(sessionLayer::ConnectionStatus::Up); }},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    notifier.rearm();
    EXPECT_EQ(bytes(), 0);
    r.put();
    r.put();
    EXPECT_EQ(bytes(), 1);
    EXPECT_FALSE(client_->getEvents(untimed()));
  }

  for (int i = 0; i < 9000; ++i) record(i % 2 == 0 ? "A" : "B", i % 2 == 0 ? a : b, i);
  notifier.rearm();
  bytes();
  EXPECT_TRUE(client_->getEvents(untimed()));
  EXPECT_FALSE(client_->getEvents(untimed()));

  client_->setNotificationClient(nullptr);
  record("B", b, 1);
  notifier.rearm();
  record("B", b, 2);
  EXPECT_EQ(bytes(), 0) << "unregistered";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace front
}  // namespace qmx
