// Logger monitors: client registration, the severity filter, the events and
// their content, completion events, and events that outlive their monitor.
#include "logger/Impl/AppLoggerMonitorImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "logger/AppLoggerInterestSpec.h"
#include "logger/AppLoggerMonitor.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/Impl/LoggerNotifyEventImp.h"
#include "logger_test_util.h"

namespace qmx {
namespace logger {
namespace {

using test::kItemFailed;
using test::kItemOpened;
using test::kStamp;

// Logs lines through a component logger and checks what a monitor hands on to its clients. A line
// that passes a client's severity threshold becomes an event on that client's queue, and the
// client sees it when the test dispatches that queue on its own thread. The fixture tests share
// one way in: the logger and component logger made here, with monitors, queues and clients of
// their own. Because delivery waits for the dispatch, a test can unregister a client or destroy
// the monitor first and drain afterwards, which shows what queued events still need.
class MonitorTest : public ::testing::Test {
 protected:
  // The world is built before the body runs, because acquire looks up the configuration database
  // of the same name and throws when it is missing or empty.
  MonitorTest() : world_("MON_Test") {
    logger_ = ApplicationLogger::acquire("MON_Test");
    comp_ = logger_->createComponentLogger("Feed");
  }
  // This is the fixture's one reference, so the release also tears down the component logger and
  // the monitors a test left open.
  ~MonitorTest() override { logger_->release(); }

  // Returns the handle that unregisterLoggerClient takes. The spec is a local that ends with this
  // call, which works because registration copies it.
  common::Handle* registerClient(AppLoggerMonitor* monitor, test::TestQueue& q,
                                 test::RecordingLoggerClient& client, int32_t minSeverity) {
    AppLoggerInterestSpec spec;
    spec.setMinSeverity(minSeverity);
    return monitor->registerLoggerClient(*q.queue, spec, client, &client);
  }

  // The world is destroyed after the destructor body has released the logger, so the configuration
  // outlives the logger made from it.
  test::LoggerWorld world_;
  ApplicationLogger* logger_;
  ComponentLogger* comp_;
};

// The threshold is inclusive: with a minimum of 2, the lines of severity 0 and 1 are dropped while
// 2 and 3 arrive.
TEST_F(MonitorTest, SeverityFilter) {
  AppLoggerMonitor* monitor = logger_->createApplicationLoggerMonitor("Mon", false);
  struct Row {
    int line;
    int32_t minSeverity;  // -1: the default spec
    std::vector<int32_t> want;
  };
  const Row rows[] = {
      {__LINE__, 2, {2, 3}},
      {__LINE__, 0, {0, 1, 2, 3}},
      {__LINE__, -1, {3}},  // default: errors only
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    test::TestQueue q;
    test::RecordingLoggerClient client;
    AppLoggerInterestSpec spec;
    // The row with -1 leaves the spec untouched, so its default of 3 decides and one of the four
    // lines gets through.
    if (r.minSeverity >= 0) spec.setMinSeverity(r.minSeverity);
    common::Handle* h = monitor->registerLoggerClient(*q.queue, spec, client, nullptr);
    for (int32_t sev = 0; sev <= 3; ++sev) {
      comp_->log(kItemOpened, static_cast<common::CommonErrorSeverityType>(sev), "x");
    }
    q.drain();
    std::vector<int32_t> got;
    for (const auto& e : client.events) got.push_back(e.severity);
    EXPECT_EQ(got, r.want);
    // The monitor serves the next row too, while this queue and client end with the loop body; the
    // registration has to end before they do.
    monitor->unregisterLoggerClient(h);
  }
}

TEST_F(MonitorTest, EventContentAndOrderAcrossClients) {
  AppLoggerMonitor* monitor = logger_->createApplicationLoggerMonitor("Ns::Mon", false);
  EXPECT_STREQ(monitor->getName().c_str(), "Ns::Mon");
  // The same object gives two names by the pointer's static type: the interface returns the
  // qualified "Ns::Mon", the implementation the last part alone.
  EXPECT_STREQ(static_cast<AppLoggerMonitorImpl*>(monitor)->getName().c_str(), "Mon");
  test::TestQueue q1, q2;
  test::RecordingLoggerClient c1, c2;
  int order = 0;
  int firstSeen = 0, secondSeen = 0;
  registerClient(monitor, q1, c1, 0);
  registerClient(monitor, q2, c2, 0);
  comp_->log(test::kThreeFeeds, common::SeverityWarning, "!");
  // Both queues got their own event, first for the first client.
  firstSeen = q1.queue->dispatch(0) >= 0 ? ++order : 0;
  // A dispatch that returned a negative value would leave 0 and not advance the counter, so the
  // values 1 and 2 mean that both dispatches succeeded.
  secondSeen = q2.queue->dispatch(0) >= 0 ? ++order : 0;
  EXPECT_EQ(firstSeen, 1);
  EXPECT_EQ(secondSeen, 2);
  ASSERT_EQ(c1.events.size(), 1u);
  ASSERT_EQ(c2.events.size(), 1u);
  const test::ReceivedEvent& e = c1.events[0];
  EXPECT_EQ(e.type, common::LOGGER_NOTIFY_EVENT_TYPE);
  EXPECT_EQ(e.component, "Feed");
  EXPECT_EQ(e.appLogger, "MON_Test");
  EXPECT_EQ(e.logId, 4531);  // 1073746355 without its severity bits
  // The severity comes from the log call and not from the id: the top two bits of 1073746355 hold
  // 1, yet the event reports the Warning passed to log, which is 2.
  EXPECT_EQ(e.severity, 2);
  EXPECT_EQ(e.text, std::string(kStamp) +
                        "(ComponentName) Feed: (Severity) Warning: Three line feeds!\n\n\n");
  EXPECT_TRUE(e.textWEmpty);
  EXPECT_EQ(e.source, "Ns::Mon");
  EXPECT_EQ(c2.events[0].text, e.text);
}

// An Information line passes the threshold of 1 set at registration and would be dropped at 3, so
// the one event drained shows that the monitor looks at its own copy.
TEST_F(MonitorTest, SpecCopiedAtRegistration) {
  AppLoggerMonitor* monitor = logger_->createApplicationLoggerMonitor("Mon", false);
  test::TestQueue q;
  test::RecordingLoggerClient client;
  {
    AppLoggerInterestSpec spec;
    spec.setMinSeverity(1);
    monitor->registerLoggerClient(*q.queue, spec, client, nullptr);
    spec.setMinSeverity(3);  // changed and then dropped: no effect
  }
  comp_->log(kItemOpened, common::SeverityInformation, "x");
  EXPECT_EQ(q.drain(), 1);
}

// The second argument of createApplicationLoggerMonitor decides whether an ended registration is
// announced. With true the client sees the logger event and then one completion event, even though
// the handle is given twice; with false it sees the logger event alone. The line logged before the
// unregister is still delivered.
TEST_F(MonitorTest, UnregisterSendsOneCompletionEventAfterQueuedEvents) {
  for (bool completion : {true, false}) {
    SCOPED_TRACE(completion);
    AppLoggerMonitor* monitor = logger_->createApplicationLoggerMonitor("Mon", completion);
    test::TestQueue q;
    test::RecordingLoggerClient client;
    common::Handle* h = registerClient(monitor, q, client, 0);
    comp_->log(kItemOpened, common::SeverityInformation, "x");
    monitor->unregisterLoggerClient(h);
    monitor->unregisterLoggerClient(h);                         // a second time: ignored
    comp_->log(kItemOpened, common::SeverityInformation, "y");  // not registered any more
    q.drain();
    std::vector<int32_t> types;
    for (const auto& e : client.events) types.push_back(e.type);
    std::vector<int32_t> want = {common::LOGGER_NOTIFY_EVENT_TYPE};
    if (completion) want.push_back(common::COMPL_EVENT_TYPE);
    EXPECT_EQ(types, want);
    monitor->destroy();
  }
}

// An unknown handle is ignored in silence, while a null one is a usage error. Both monitors send
// completion events, so a wrongly ended registration would show up in the drain as well as in the
// client count.
TEST_F(MonitorTest, UnknownAndNullHandles) {
  AppLoggerMonitor* monitor = logger_->createApplicationLoggerMonitor("Mon", true);
  AppLoggerMonitor* other = logger_->createApplicationLoggerMonitor("Other", true);
  test::TestQueue q;
  test::RecordingLoggerClient client;
  common::Handle* foreign = registerClient(other, q, client, 0);
  monitor->unregisterLoggerClient(foreign);  // not this monitor's: nothing happens
  EXPECT_EQ(q.drain(), 0);
  EXPECT_EQ(static_cast<AppLoggerMonitorImpl*>(other)->clientCount(), 1u);
  try {
    monitor->unregisterLoggerClient(nullptr);
    FAIL() << "no exception";
  } catch (const common::InvalidUsageException& e) {
    EXPECT_STREQ(e.getStatus().getStatusText().c_str(),
                 "NULL handle specified in class [AppLoggerMonitor] in method "
                 "[unregisterLoggerClient(...)]");
    EXPECT_EQ(e.getStatus().getState(), 1);
  }
}

// A queue of the application's own making: it cannot carry the toolkit's
// events, so the monitor refuses it as it refuses a missing queue.
class ForeignQueue : public common::EventQueue {
 public:
  // The overrides do the bare minimum, since the queue is turned away at registration and the test
  // dispatches nothing through it.
  ForeignQueue() : EventQueue("Foreign") {}
  bool hasActiveEventStreams() const override { return false; }
  void destroy() override {}
  int32_t dispatch(int32_t) override { return 0; }
  void deactivate() override {}
  void registerNotificationClient(common::DispatchableNotificationClient&, void*) override {}
  void unregisterNotificationClient(common::DispatchableNotificationClient&) override {}
};

// The refusal has to come before the client is stored: a count of 0 afterwards shows that no
// half-made registration is left to receive later lines.
TEST_F(MonitorTest, RefusedQueueThrowsAndRegistersNothing) {
  AppLoggerMonitor* monitor = logger_->createApplicationLoggerMonitor("Mon", false);
  ForeignQueue queue;
  test::RecordingLoggerClient client;
  AppLoggerInterestSpec spec;
  try {
    monitor->registerLoggerClient(queue, spec, client, nullptr);
    FAIL() << "no exception";
  } catch (const common::InvalidUsageException& e) {
    EXPECT_STREQ(e.getStatus().getStatusText().c_str(),
                 "NULL queue specified in class [AppLoggerMonitor] in method "
                 "[registerLoggerClient(...)]");
    EXPECT_EQ(e.getErrorType(), 1);
    EXPECT_EQ(e.getSeverity(), 1);
    EXPECT_EQ(e.getClassification(), 4);
    EXPECT_EQ(e.getStatus().getState(), 1);
    EXPECT_EQ(e.getStatus().getStatusCode(), 1);
  }
  EXPECT_EQ(static_cast<AppLoggerMonitorImpl*>(monitor)->clientCount(), 0u);
}

// Each queue must hold exactly two events: the line "x" and the completion event that destroy adds
// behind it. A third would mean that "y" still found a registration. The component logger itself
// has to stay usable after the monitor is gone.
TEST_F(MonitorTest, DestroyEndsEveryRegistrationAndEventsOutliveTheMonitor) {
  AppLoggerMonitor* monitor = logger_->createApplicationLoggerMonitor("Mon", true);
  test::TestQueue q1, q2, q3;
  test::RecordingLoggerClient c1, c2, c3;
  registerClient(monitor, q1, c1, 0);
  registerClient(monitor, q2, c2, 0);
  registerClient(monitor, q3, c3, 0);
  comp_->log(kItemFailed, common::SeverityError, "x");
  monitor->destroy();
  // Lines after the destroy reach nobody.
  comp_->log(kItemFailed, common::SeverityError, "y");
  // Dispatching reads each event's handle and its monitor (ASan checks).
  for (auto* q : {&q1, &q2, &q3}) EXPECT_EQ(q->drain(), 2);
  for (auto* c : {&c1, &c2, &c3}) {
    ASSERT_EQ(c->events.size(), 2u);
    EXPECT_EQ(c->events[0].type, common::LOGGER_NOTIFY_EVENT_TYPE);
    EXPECT_EQ(c->events[1].type, common::COMPL_EVENT_TYPE);
  }
}

// A client that keeps a clone of every event it receives.
class KeepingClient : public common::Client {
 public:
  // The event is lent for the duration of the call and may carry another line afterwards, so
  // keeping it takes a clone. The clones belong to the test, which destroys them.
  void processEvent(const common::Event& event) override { kept.push_back(event.clone()); }
  std::vector<common::Event*> kept;
};

TEST_F(MonitorTest, ClonedEventOutlivesItsMonitor) {
  AppLoggerMonitor* monitor = logger_->createApplicationLoggerMonitor("Mon", false);
  test::TestQueue q;
  KeepingClient client;
  AppLoggerInterestSpec spec;
  spec.setMinSeverity(0);
  monitor->registerLoggerClient(*q.queue, spec, client, nullptr);
  comp_->log(kItemFailed, common::SeverityError, "kept");
  ASSERT_EQ(q.drain(), 1);
  monitor->destroy();
  ASSERT_EQ(client.kept.size(), 1u);
  common::Event* event = client.kept[0];
  // The source is still readable through the clone after the monitor's destroy, and a monitor
  // named without a namespace reports "Default" in front.
  EXPECT_STREQ(event->getEventSource().getName().c_str(), "Default::Mon");
  const auto* logged = static_cast<const LoggerNotifyEvent*>(event);
  EXPECT_EQ(logged->getLogID(), 0x2720);
  // The monitor does not take this clone back, so the test ends its life itself.
  event->destroy();
}

// Records the address and text of every logger event it receives.
class AddressClient : public common::Client {
 public:
  // The text is copied into a string because the event's own text is overwritten when it is
  // reused. The address is kept for comparison and must not be followed later.
  void processEvent(const common::Event& event) override {
    const auto& e = static_cast<const LoggerNotifyEvent&>(event);
    seen.push_back({&event, e.getMessageText().c_str(), e.getSeverity()});
  }
  struct Seen {
    const common::Event* event;
    std::string text;
    int32_t severity;
  };
  std::vector<Seen> seen;
};

// The thread that dispatches an event frees nothing when it lets go: the
// event goes back to its monitor and carries the next line, with that
// line's content alone, whether longer or shorter.
TEST_F(MonitorTest, EventsLetGoAreReusedForLaterLinesWithTheirOwnContent) {
  auto* monitor =
      static_cast<AppLoggerMonitorImpl*>(logger_->createApplicationLoggerMonitor("Mon", false));
  test::TestQueue q;
  AddressClient client;
  AppLoggerInterestSpec spec;
  spec.setMinSeverity(0);
  monitor->registerLoggerClient(*q.queue, spec, client, nullptr);
  // The lengths go long, short, medium, so the reused text is first cut and then grown; leftovers
  // of the long insert would show in the second and third lines.
  const char* inserts[] = {"<a much longer insert than the others>", "<b>", "<cc>"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    comp_->log(kItemFailed, i == 1 ? common::SeverityWarning : common::SeverityError, inserts[i]);
    // The one event is on the queue at this point, so none is idle; the drain gives it back and
    // the count becomes 1.
    EXPECT_EQ(monitor->idleEventCount(), 0u);
    ASSERT_EQ(q.drain(), 1);
    EXPECT_EQ(monitor->idleEventCount(), 1u);
    ASSERT_EQ(client.seen.size(), size_t(i) + 1);
    EXPECT_EQ(client.seen[i].event, client.seen[0].event);
    EXPECT_NE(client.seen[i].text.find(inserts[i]), std::string::npos) << client.seen[i].text;
    // The first line is checked for "<b>" and the later two for the long first insert, which must
    // have gone completely.
    EXPECT_EQ(client.seen[i].text.find(inserts[i == 0 ? 1 : 0]), std::string::npos);
    EXPECT_EQ(client.seen[i].severity, i == 1 ? 2 : 3);
  }
}

// A burst of lines leaves at most a bounded number of events kept; the rest
// are deleted by the next line's thread, and what is kept goes with the
// monitor (ASan reports a leak otherwise).
TEST_F(MonitorTest, EventsKeptAfterABurstAreBounded) {
  auto* monitor =
      static_cast<AppLoggerMonitorImpl*>(logger_->createApplicationLoggerMonitor("Mon", false));
  test::TestQueue q;
  test::RecordingLoggerClient client;
  registerClient(monitor, q, client, 0);
  // The whole burst is queued before anything is drained, so no event can be reused meanwhile.
  // With a bound of K, 3K events come back, K are counted as idle, and the next line takes one of
  // them, leaving K - 1.
  const int burst = int(AppLoggerMonitorImpl::kIdleEventsKept) * 3;
  for (int i = 0; i < burst; ++i) comp_->log(kItemOpened, common::SeverityInformation, "x");
  ASSERT_EQ(q.drain(), burst);
  EXPECT_EQ(monitor->idleEventCount(), AppLoggerMonitorImpl::kIdleEventsKept);
  comp_->log(kItemOpened, common::SeverityInformation, "y");
  EXPECT_EQ(monitor->idleEventCount(), AppLoggerMonitorImpl::kIdleEventsKept - 1);
  EXPECT_EQ(q.drain(), 1);
  monitor->destroy();
}

// A copy, an assigned spec and a clone all keep the 1 they were given when the original moves on
// to 2, so they share no state with it.
TEST(AppLoggerInterestSpecTest, CopiesAndDefaults) {
  AppLoggerInterestSpec spec;
  EXPECT_EQ(spec.getInterestSpecType(), 201);
  EXPECT_EQ(spec.getMinSeverity(), 3);
  spec.setMinSeverity(1);
  AppLoggerInterestSpec copy(spec);
  AppLoggerInterestSpec assigned;
  assigned = spec;
  // Self-assignment must leave the value alone; it is checked below as 1.
  assigned = assigned;
  std::unique_ptr<common::InterestSpec> cloned(spec.clone());
  spec.setMinSeverity(2);
  EXPECT_EQ(copy.getMinSeverity(), 1);
  EXPECT_EQ(assigned.getMinSeverity(), 1);
  EXPECT_EQ(static_cast<AppLoggerInterestSpec*>(cloned.get())->getMinSeverity(), 1);
}

}  // namespace
}  // namespace logger
}  // namespace qmx
