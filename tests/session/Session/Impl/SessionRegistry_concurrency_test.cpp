// Sessions shared by name under concurrent use: acquires of one name racing
// each other and racing the last release, and a connection whose close reply
// comes after the session gave up waiting for it and is gone.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::FakeAdapters;
using test::SessionWorld;
using test::Watchdog;

const char kOnePexed[] =
    "Sessions\\S\\connectionList = \"C1\"\n"
    "Connections\\C1\\connectionType = \"PEXED\"\n";

// Releases every thread at once, so their calls overlap.
class StartLine {
 public:
  explicit StartLine(int parties) : waiting_(parties) {}
  void arriveAndWait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// Every caller of a name whose session is still being started waits for that
// start and gets the session; none is handed null because it came second.
TEST(SessionRegistryConcurrency, ConcurrentAcquiresOfOneNameAllGetTheSession) {
  SessionWorld world(kOnePexed);
  FakeAdapters adapters;
  Watchdog dog(std::chrono::seconds(60), "concurrent acquires");
  constexpr int kThreads = 6;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<Session*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    StartLine start(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arriveAndWait();
        got[i] = Session::acquire("S", nullptr);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_NE(got[i], nullptr) << "caller " << i;
      EXPECT_EQ(got[i], got[0]) << "caller " << i;
    }
    EXPECT_EQ(SessionImpl::registeredSessionCount(), 1);
    for (Session* s : got) {
      if (s != nullptr) s->release();
    }
    EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
    EXPECT_EQ(adapters.alive(), 0);
  }
}

// The last release and an acquire of the same name race: the acquire either
// shares the session before the release decides (which then is not the
// last), or gets a new one; it never gets the one being destroyed.
TEST(SessionRegistryConcurrency, AcquireRacingTheLastReleaseGetsALiveSession) {
  SessionWorld world(kOnePexed);
  FakeAdapters adapters;
  Watchdog dog(std::chrono::seconds(60), "acquire racing release");
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Session* first = Session::acquire("S", nullptr);
    ASSERT_NE(first, nullptr);
    Session* second = nullptr;
    StartLine start(2);
    std::thread releaser([&] {
      start.arriveAndWait();
      first->release();
    });
    std::thread acquirer([&] {
      start.arriveAndWait();
      second = Session::acquire("S", nullptr);
    });
    releaser.join();
    acquirer.join();
    ASSERT_NE(second, nullptr);
    // Still registered and whole: its name reads back and it starts event
    // sources' requests on its thread.
    EXPECT_EQ(SessionImpl::registeredSessionCount(), 1);
    EXPECT_EQ(std::string(second->getName().c_str()), "S");
    EXPECT_EQ(static_cast<SessionImpl*>(second)->getConnections().size(), 1u);
    second->release();
    EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  }
  EXPECT_TRUE(test::waitUntil([&] { return adapters.alive() == 0; }));
}

// A connection answers its close request after the release stopped waiting
// (the connection time-out) and deleted the session: the late reply reaches
// nothing of the session and is dropped with a log line.
TEST(SessionRegistryConcurrency, LateCloseReplyAfterTheSessionIsGoneIsDropped) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"C1,C2\"\n"
      "Sessions\\S\\connectionTimeout = 200\n"
      "Connections\\C1\\connectionType = \"PEXED\"\n"
      "Connections\\C2\\connectionType = \"PEXED\"\n");
  FakeAdapters adapters;
  Watchdog dog(std::chrono::seconds(30), "late close reply");
  Session* s = Session::acquire("S", nullptr);
  ASSERT_NE(s, nullptr);
  test::FakeConnection* late = adapters.find("C1");
  ASSERT_NE(late, nullptr);
  // C1's reply waits until the release has given up on it, however long
  // the release takes; let go also when the test stops before it does.
  late->holdClose = true;
  struct LetGo {
    test::FakeConnection* c;
    ~LetGo() {
      if (c != nullptr) c->holdClose = false;
    }
  } letGo{late};
  // Links of silent connections left by other tests in this process.
  const int orphansBefore = SessionClientLink::orphanCount();
  s->release();
  // The link waits for C1's reply.
  EXPECT_EQ(SessionClientLink::orphanCount(), orphansBefore + 1);
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  EXPECT_EQ(late->closesAnswered.load(), 0) << "the release did not wait for the late reply";
  // C2 answered in time and was given back; C1 answers now.
  late->holdClose = false;
  letGo.c = nullptr;
  ASSERT_TRUE(
      test::waitUntil([&] { return late->closesAnswered.load() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(world.logged("close reply of connection 'C1') dropped"));
  // That was the last connection holding the link: it is gone too (ASan
  // tells a leak or a double delete).
  EXPECT_EQ(SessionClientLink::orphanCount(), orphansBefore);

  // A session of that name made afterwards works as usual.
  Session* again = Session::acquire("S", nullptr);
  ASSERT_NE(again, nullptr);
  again->release();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
