// Service tables on several threads at once. A table belongs to the thread
// that drives it, but subscriber and subject nodes of all tables come from
// shared slabs, each thread keeping slots of its own: a node may be freed on
// another thread than the one that made it, and a thread that ends leaves its
// slots for the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/lume3/Lume3TestSupport.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxSession.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

using namespace lume3test;

// One table with its session and transport, subscribed to `count`
// subjects; every subject is delivered to once.
struct ThreadTable {
  NoxSession session;
  FakeTransport tpt;
  NoxServiceTable* table = nullptr;
  std::vector<NoxLume3SubHandle*> handles;
  std::atomic<int> delivered{0};
  bool ok = true;

  static void Count(NoxLume3SubHandle* h, NoxLume3SubUpdate*) {
    ++static_cast<ThreadTable*>(h->ClosureData())->delivered;
  }
  void Make(const std::string& prefix, int count) {
    {
      // A table's first subscription sets process-wide message options:
      // one at a time.
      static std::mutex setUp;
      std::lock_guard<std::mutex> lock(setUp);
      table = new NoxServiceTable(false, &session);
      NoxLume3SubHandle* h = nullptr;
      ok = table->ActivateSubscriber(&tpt, nullptr).ok() &&
           table->Subscribe(&h, "SETUP.X", Count, this, 0).ok();
      handles.push_back(h);
    }
    for (int i = 0; ok && i < count; ++i) {
      NoxLume3SubHandle* h = nullptr;
      const std::string n = prefix + std::to_string(i);
      ok = table
               ->Subscribe(&h, n.c_str(), Count, this, NOX_PROPERTY_REQUEST_TYPE,
                           (intptr_t)NOX_LUME3_LISTEN_ONLY, 0)
               .ok();
      handles.push_back(h);
    }
  }
  void DeliverAll(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string n = prefix + std::to_string(i);
      tpt.Deliver(n, Data("", Field(n.c_str(), T_OPQ, "v")));
    }
  }
  // Unsubscribes every other handle, then ends the table with the rest.
  void End() {
    for (size_t i = 0; i < handles.size(); i += 2)
      if (table->Unsubscribe(&handles[i]).errCode != 0) ok = false;
    delete table;
    table = nullptr;
  }
};

TEST(Lume3Threads, NodesMadeOnOneThreadMayGoOnAnother) {
  test::Watchdog dog(std::chrono::seconds(60), "tables on threads");
  constexpr int kSubjects = 600;
  // Made on threads that end before their tables do.
  std::vector<ThreadTable> made(2);
  for (int t = 0; t < 2; ++t) {
    std::thread([&, t] { made[t].Make("SVC.M" + std::to_string(t) + ".", kSubjects); }).join();
    ASSERT_TRUE(made[t].ok);
  }
  // Four threads at once: two end the tables made before, all four make,
  // use and end tables of their own, taking the slots the others left.
  bool ownOk[4] = {false, false, false, false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      if (t < 2) {
        made[t].DeliverAll("SVC.M" + std::to_string(t) + ".", kSubjects);
        made[t].End();
      }
      bool ok = true;
      for (int round = 0; round < 3; ++round) {
        const std::string prefix = "SVC.T" + std::to_string(t) + "." + std::to_string(round) + ".";
        ThreadTable own;
        own.Make(prefix, kSubjects);
        own.DeliverAll(prefix, kSubjects);
        own.End();
        ok = ok && own.ok && own.delivered == kSubjects;
      }
      ownOk[t] = ok;
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 2; ++t) {
    EXPECT_TRUE(made[t].ok) << t;
    EXPECT_EQ(made[t].delivered, kSubjects) << t;
  }
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ownOk[t]) << t;
}

}  // namespace
}  // namespace nox
}  // namespace qmx
