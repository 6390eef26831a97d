// Sessions of one process on different threads: each thread owns its
// session; the process-wide identity, user name and link settings are
// filled and read from all of them at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bus/client/qzsession.h"
#include "qzd/QzdServer.h"
#include "support/Watchdog.h"

namespace {

TEST(QzConcurrency, SynchronousSessionsOnSeveralThreads) {
  // Created first, so that a deadlock anywhere below, the joins included, ends the test instead of
  // hanging it.
  qmx::test::Watchdog dog(std::chrono::seconds(60), "bus sessions on threads");
  qzd::Options options;
  // Port 0 lets the system choose a free port; the real number is read after the start and goes
  // into the session's address.
  options.port = 0;
  qzd::Server server(options);
  ASSERT_TRUE(server.start());
  std::atomic<bool> run{true};
  std::thread daemon([&] {
    while (run.load()) server.step(5);
  });
  std::string spec = "tcp:" + std::to_string(server.port());
  const int kThreads = 4, kMessages = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // These settings belong to the process. Setting them from each thread at once, with equal
      // values, is part of what is tested.
      qz_SetLinkTimes(2000, 500, 20);
      qz_SetDaemonProgram("true");
      qz_SessionHandle s = nullptr;
      if (qz_InitSync(&s, "", "", spec.c_str()) != 0) {
        failures++;
        return;
      }
      if (_qz_getUserName()[0] == 0 || qzUserIdent[0] == 0) failures++;
      struct Count {
        int n = 0;
      } count;
      // One subject per thread, "T.0" to "T.3", keeps the counts apart although all sessions share
      // a daemon.
      std::string subject = "T." + std::to_string(t);
      qz_ListenId id;
      qz_ListenSubject(
          s, &id, subject.c_str(),
          [](qz_SessionHandle, const void*, const void*, int, uint32_t, const void*, void* c) {
            static_cast<Count*>(c)->n++;
          },
          &count);
      // Gives the session a turn before the first send, so that the listen can reach the daemon.
      qz_NextMessage(s, 50);
      for (int i = 0; i < kMessages; i++)
        if (qz_Send(s, subject.c_str(), QZMSG_INT, 4, &i) != 0) failures++;
      // Callbacks run inside this call on the thread that owns the session, so the count needs no
      // atomic. The limit of 400 rounds turns a lost message into a failure instead of an endless
      // wait.
      for (int i = 0; i < 400 && count.n < kMessages; i++) qz_NextMessage(s, 20);
      if (count.n != kMessages) failures++;
      qz_Term(s);
    });
  }
  // The clients are joined first, because they need the daemon thread until they have ended their
  // sessions; only then is it told to stop.
  for (auto& th : threads) th.join();
  run.store(false);
  daemon.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
