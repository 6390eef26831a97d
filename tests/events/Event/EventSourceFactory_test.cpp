#include "events/Event/EventSourceFactory.h"

#include <gtest/gtest.h>

#include "EventTestSupport.h"
#include "events/Event/EventSource.h"
#include "support/TempDir.h"

namespace qmx {
namespace {

using common::ComponentName;
using common::EventSourceFactory;
using common::EventSourceHandler;
using common::QMX_String;

class BareFactory : public EventSourceFactory {
 public:
  BareFactory() : EventSourceFactory(ComponentName(QMX_String("S::F")), nullptr) {}
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  void shutdown(long) override {}
  bool waitForInitialized(long) override { return true; }
  void prepareToShutdown() override { ++prepared; }
  void putResponse(common::Message*) override {}
  void dispatchResponseProcedure() override {}
  void dispatchRequestProcedure() override {}
  KVTEventNotifier* getNotifier() const override { return nullptr; }

  std::vector<EventSourceHandler*> list() const {
    auto v = getEventSourceHandlers();
    return std::vector<EventSourceHandler*>(&v[0], &v[0] + v.size());
  }

  int prepared = 0;
};

class Source : public common::EventSource {
 public:
  Source() : EventSource(common::APP_LOGGER_MONITOR_TYPE) {}
  void destroy() override {}
  void name(const char* n) { setName(QMX_String(n)); }
};

TEST(EventSource, TypeNameAndStream) {
  Source s;
  EXPECT_EQ(s.getEventSourceType(), 201);
  EXPECT_STREQ(s.getName().c_str(), "");
  EXPECT_TRUE(s.hasActiveEventStream());
  s.name("Default::LoggerMonitor");
  EXPECT_STREQ(s.getName().c_str(), "Default::LoggerMonitor");
}

TEST(EventSourceFactory, StartsClearAndKeepsTheVersionPair) {
  BareFactory f;
  EXPECT_EQ(f.getExternalReferenceCount(), 0u);
  EXPECT_EQ(f.getRequestPipe(), nullptr);
  EXPECT_EQ(f.getResponsePipe(), nullptr);
  EXPECT_EQ(f.getVersionToBeUsed().first, 0);
  EXPECT_EQ(f.getEventSourceHandlerCount(), 0u);
  f.setVersionToBeUsed(3, 7);
  EXPECT_EQ(f.getVersionToBeUsed().first, 3);
  EXPECT_EQ(f.getVersionToBeUsed().second, 7);
  f.notifyFromEventSourceHandler(5);  // base hooks do nothing
  f.sendFromEventSourceHandler(nullptr);
  EXPECT_STREQ(f.getComponentName().getFullName().c_str(), "S::F");
}

TEST(EventSourceFactory, HandlerListKeepsOrderAndRefusesDuplicates) {
  test::TestHandler a, b, c, never;
  BareFactory f;
  f.registerEventSourceHandler(&a);
  f.registerEventSourceHandler(&b);
  f.registerEventSourceHandler(&c);
  f.registerEventSourceHandler(&b);  // already there
  EXPECT_EQ(f.list(), (std::vector<EventSourceHandler*>{&a, &b, &c}));

  f.unregisterEventSourceHandler(&never);
  EXPECT_EQ(f.getEventSourceHandlerCount(), 3u);
  f.unregisterEventSourceHandler(&b);
  EXPECT_EQ(f.list(), (std::vector<EventSourceHandler*>{&a, &c}));
  f.unregisterEventSourceHandler(&a);
  f.unregisterEventSourceHandler(&c);
  EXPECT_EQ(f.getEventSourceHandlerCount(), 0u);
}

TEST(EventSourceFactory, DuplicateRegistrationThenOneUnregisterLeavesDestructionClean) {
  test::TestHandler h;
  {
    BareFactory f;
    f.registerEventSourceHandler(&h);
    f.registerEventSourceHandler(&h);
    f.unregisterEventSourceHandler(&h);
  }  // would abort on a non-empty list
  SUCCEED();
}

TEST(EventSourceFactoryDeathTest, DestroyedWithAHandlerStillRegistered) {
  test::TempDir reports;  // the failed check writes its problem report here
  test::EnvGuard temp("TEMP", reports.path().c_str());
  test::TestHandler h;
  EXPECT_DEATH(
      {
        BareFactory f;
        f.registerEventSourceHandler(&h);
      },
      "EventSourceHandler List is not empty");
}

TEST(EventSourceFactory, ExternalReferencesPrepareShutdownOnceAtZero) {
  BareFactory f;
  f.incrementExternalReferenceCount();
  f.incrementExternalReferenceCount();
  f.decrementExternalReferenceCount();
  EXPECT_EQ(f.prepared, 0);
  EXPECT_EQ(f.getExternalReferenceCount(), 1u);
  f.decrementExternalReferenceCount();
  EXPECT_EQ(f.prepared, 1);
  f.decrementExternalReferenceCount();  // nothing left to release
  EXPECT_EQ(f.prepared, 1);
  EXPECT_EQ(f.getExternalReferenceCount(), 0u);
}

}  // namespace
}  // namespace qmx
