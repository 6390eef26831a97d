// The plain event API over the process session, the bus client event bridge,
// and the host-loop binding on the process notifier: timer wheels, shared
// descriptors, and installing the host-loop session.
#include "bus/sessions/NoxEvm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bus/sessions/NoxCstSession.h"
#include "bus/sessions/NoxQzEvm.h"
#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/MainLoop/General/KVTEventNotifierInit.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

// Every test starts and ends without a process session or context.
class ProcessSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(noxSession, nullptr); }
  void TearDown() override {
    while (kvtEvmInit > 0) kvtEvmDeleteCst();
    if (noxSession) delete noxSession;
    EXPECT_EQ(noxSession, nullptr);
    EXPECT_EQ(gblcontext, nullptr);
  }
};

// ---- the plain event API -------------------------------------------------------------

TEST_F(ProcessSessionTest, EventApiMakesAPlainSessionOnFirstUseAndMapsResults) {
  _NoxEventId* id = nullptr;
  EXPECT_EQ(evm_ResetTimer(id, 5), EVM_REFUSED);
  EXPECT_EQ(noxSession, nullptr);  // nothing created by a reset
  EXPECT_EQ(evm_AddIo(&id, 0, 3, nullptr, nullptr), EVM_BAD_IO_TYPE);
  ASSERT_NE(noxSession, nullptr);
  EXPECT_EQ(dynamic_cast<NoxCstSession*>(noxSession), nullptr);
  EXPECT_EQ(evm_AddIo(&id, NoxSession::kMaxFd, EVM_IO_READ, nullptr, nullptr), EVM_REFUSED);

  struct S {
    int fired = 0;
  } st;
  ASSERT_EQ(evm_AddTimer(
                &id, 0,
                [](void* cl, _NoxEventId*) {
                  static_cast<S*>(cl)->fired++;
                  evm_ExitLoop();
                },
                &st),
            EVM_OK);
  test::Watchdog dog(std::chrono::seconds(5), "evm loop");
  EXPECT_EQ(evm_MainLoop(), EVM_OK);
  EXPECT_EQ(st.fired, 1);
  EXPECT_EQ(evm_GetCstAppContext(), nullptr);
}

// ---- installing the host-loop session ------------------------------------------------

TEST_F(ProcessSessionTest, HostLoopAfterAPlainSessionIsRefusedWithoutEndingTheProcess) {
  _NoxEventId* id;
  ASSERT_EQ(evm_AddTimer(
                &id, 1000, [](void*, _NoxEventId*) {}, nullptr),
            EVM_OK);
  NoxSession* plain = noxSession;
  testing::internal::CaptureStderr();
  EXPECT_LT(kvtEvmInitCst(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("evm_InitCstSession called after another session was created."),
            std::string::npos);
  EXPECT_NE(err.find("Exiting since some evm calls could have been lost."), std::string::npos);
  EXPECT_EQ(noxSession, plain);
  EXPECT_EQ(gblcontext, nullptr);
  EXPECT_EQ(kvtEvmInit, 0);
  // Once the plain session is gone, the host loop can come.
  delete plain;
  EXPECT_EQ(kvtEvmInitCst(), 1);
  EXPECT_NE(dynamic_cast<NoxCstSession*>(noxSession), nullptr);
}

TEST_F(ProcessSessionTest, HostLoopSessionIsCountedAndEndsWithTheLastUser) {
  EXPECT_EQ(kvtEvmInitCst(), 1);
  NoxSession* s = noxSession;
  ASSERT_NE(dynamic_cast<NoxCstSession*>(s), nullptr);
  EXPECT_EQ(evm_GetCstAppContext(), gblcontext);
  EXPECT_EQ(kvtEvmInitCst(), 2);
  EXPECT_EQ(noxSession, s);
  EXPECT_EQ(kvtEvmDeleteCst(), 1);
  EXPECT_EQ(noxSession, s);
  EXPECT_EQ(kvtEvmDeleteCst(), 0);
  EXPECT_EQ(noxSession, nullptr);
  EXPECT_EQ(gblcontext, nullptr);
  EXPECT_EQ(kvtNoxContext::numContexts, 0);
}

TEST_F(ProcessSessionTest, HostLoopRefusesSignalsAndItsLoopNeedsDepth) {
  ASSERT_EQ(kvtEvmInitCst(), 1);
  _NoxEventId* id = nullptr;
  EXPECT_EQ(evm_AddSignal(
                &id, SIGUSR2, [](void*, int, _NoxEventId*) {}, nullptr),
            EVM_REFUSED);
  // Depth 0: returns at once instead of running the notifier.
  noxSession->MainLoop();
  EXPECT_EQ(noxSession->GetLoopDepth(), 0);
}

// ---- timer wheels ---------------------------------------------------------------------

// Which wheel holds the timer and how many slots ahead of the current one.
std::pair<int, unsigned> where(noxTimer* t) {
  for (int w = 0; w < 4; w++) {
    NOXTimerGroupMgr* m = gblcontext->managers[w];
    if (t->manager != m) continue;
    for (unsigned i = 0; i < m->numSlots; i++)
      for (NOXTimerLink* l = m->slots[i].next; l != &m->slots[i]; l = l->next)
        if (l == t) return {w, (i + m->numSlots - m->current) % m->numSlots};
  }
  return {-1, 0};
}

TEST_F(ProcessSessionTest, TimersArePlacedOnTheWheelTheirDelayNames) {
  ASSERT_EQ(kvtEvmInitCst(), 1);
  struct Case {
    uint32_t ms;
    int wheel;
    unsigned slots;
  } cases[] = {
      {0, kvtNoxContext::kImmediate, 0},
      {1, kvtNoxContext::kShort, 1},
      {25, kvtNoxContext::kShort, 1},
      {26, kvtNoxContext::kShort, 2},
      {9999, kvtNoxContext::kShort, 400},
      {10000, kvtNoxContext::kMedium, 10},
      {199999, kvtNoxContext::kMedium, 200},
      {200000, kvtNoxContext::kLong, 20},
      {6 * 3600 * 1000, kvtNoxContext::kLong, 1000},
  };
  std::vector<noxTimer*> timers;
  for (const Case& c : cases) {
    noxTimer* t = NoxCstAddTimer(
        gblcontext, c.ms, [](void*, _NoxEventId*) {}, nullptr);
    ASSERT_NE(t, nullptr);
    auto [wheel, slots] = where(t);
    EXPECT_EQ(wheel, c.wheel) << c.ms;
    EXPECT_EQ(slots, c.slots) << c.ms;
    timers.push_back(t);
  }
  for (noxTimer* t : timers) NoxCstRemoveTimer(gblcontext, t);
  EXPECT_EQ(gblcontext->managers[0]->numSlots, 1u);
  EXPECT_EQ(gblcontext->managers[1]->numSlots, 402u);
  EXPECT_EQ(gblcontext->managers[2]->numSlots, 202u);
  EXPECT_EQ(gblcontext->managers[3]->numSlots, 1002u);
}

struct LoopRun {
  std::vector<std::string> events;
  // Short-wheel passes seen when "one" and each run of the reset timer fire.
  uint64_t shortEventsAtOne = 0;
  uint64_t shortEventsAtReset[2] = {0, 0};
  int resets = 0;

  std::ptrdiff_t at(const std::string& e) const {
    return std::find(events.begin(), events.end(), e) - events.begin();
  }
};

uint64_t shortWheelEvents() { return gblcontext->managers[kvtNoxContext::kShort]->events; }

void runLoop() {
  test::Watchdog dog(std::chrono::seconds(5), "host loop");
  noxevm_MainLoop();
}

TEST_F(ProcessSessionTest, HostLoopTimersFireSelfRemoveAndSelfReset) {
  ASSERT_EQ(kvtEvmInitCst(), 1);
  LoopRun run;
  _NoxEventId* id;
  // 1 ms: on the short wheel, fired by one of its ticks.
  ASSERT_TRUE(noxSession->AddTimer(
      &id, 1,
      [](void* cl, _NoxEventId*) {
        auto* r = static_cast<LoopRun*>(cl);
        r->shortEventsAtOne = shortWheelEvents();
        r->events.push_back("one");
      },
      &run));
  // Removes itself: destroyed once, after its callback.
  ASSERT_TRUE(noxSession->AddTimer(
      &id, 0,
      [](void* cl, _NoxEventId* self) {
        static_cast<LoopRun*>(cl)->events.push_back("self-remove");
        noxSession->RemoveTimer(self);
      },
      &run));
  // Resets itself once, then ends the loop.
  ASSERT_TRUE(noxSession->AddTimer(
      &id, 0,
      [](void* cl, _NoxEventId* self) {
        auto* r = static_cast<LoopRun*>(cl);
        r->events.push_back("reset" + std::to_string(r->resets));
        r->shortEventsAtReset[r->resets] = shortWheelEvents();
        if (r->resets++ == 0)
          noxSession->ResetTimer(self, 60);
        else
          noxevm_ExitLoop();
      },
      &run));
  runLoop();
  // Each callback ran exactly once. Only the order that holds however late the
  // loop starts is asserted: when the short wheel is already due as the loop
  // starts, "one" may run before the zero-delay timers.
  std::vector<std::string> sorted = run.events;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"one", "reset0", "reset1", "self-remove"}));
  EXPECT_LT(run.at("self-remove"), run.at("reset0"));  // one pass, in the order placed
  EXPECT_LT(run.at("reset0"), run.at("reset1"));
  EXPECT_LT(run.at("one"), run.at("reset1"));  // re-armed 60 ms on a later slot
  EXPECT_EQ(run.events.back(), "reset1");
  // The 1 ms timer ran from a short-wheel tick, and the re-armed one from a
  // short-wheel tick after the reset.
  EXPECT_GE(run.shortEventsAtOne, 1u);
  EXPECT_GT(run.shortEventsAtReset[1], run.shortEventsAtReset[0]);
  EXPECT_GE(run.shortEventsAtReset[1], run.shortEventsAtOne);
}

TEST_F(ProcessSessionTest, AZeroDelayTimerReArmedFromItsCallbackLetsOtherWorkRun) {
  ASSERT_EQ(kvtEvmInitCst(), 1);
  struct S {
    int spins = 0;
    bool other = false;
  } st;
  _NoxEventId* id;
  ASSERT_TRUE(noxSession->AddTimer(
      &id, 0,
      [](void* cl, _NoxEventId* self) {
        auto* s = static_cast<S*>(cl);
        // The other timer is placed from the first spin, so however late the
        // loop starts, it is pending while the zero-delay timer spins.
        if (s->spins++ == 0) {
          _NoxEventId* other;
          noxSession->AddTimer(
              &other, 5, [](void* cl, _NoxEventId*) { static_cast<S*>(cl)->other = true; }, s);
        }
        if (s->other)
          noxevm_ExitLoop();
        else
          noxSession->ResetTimer(self, 0);
      },
      &st));
  runLoop();
  EXPECT_TRUE(st.other);
  EXPECT_GT(st.spins, 1);
}

TEST_F(ProcessSessionTest, ABlockedNotifierCatchesUpMissedSlotsInOneWheelEvent) {
  ASSERT_EQ(kvtEvmInitCst(), 1);
  struct S {
    uint64_t eventsAfterBlock = 0;
    uint64_t eventsAtFire = 0;
  } st;
  _NoxEventId* id;
  ASSERT_TRUE(noxSession->AddTimer(
      &id, 1,
      [](void* cl, _NoxEventId*) {
        auto* s = static_cast<S*>(cl);
        _NoxEventId* later;
        noxSession->AddTimer(
            &later, 75,
            [](void* cl, _NoxEventId*) {
              auto* s = static_cast<S*>(cl);
              s->eventsAtFire = gblcontext->managers[kvtNoxContext::kShort]->events;
              noxevm_ExitLoop();
            },
            s);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // ten ticks missed
        s->eventsAfterBlock = gblcontext->managers[kvtNoxContext::kShort]->events;
      },
      &st));
  runLoop();
  // The ten missed slots are walked in one wheel event: the next one, or the
  // very event that ran the blocking callback, when the loop started that
  // event so late that its walk already reaches the new timer's slot.
  EXPECT_GE(st.eventsAtFire, st.eventsAfterBlock);
  EXPECT_LE(st.eventsAtFire, st.eventsAfterBlock + 1);
}

// ---- descriptors on the host loop -----------------------------------------------------

TEST_F(ProcessSessionTest, ThreeCallbacksShareADescriptorInOrderAndRemovalSkipsALaterOne) {
  ASSERT_EQ(kvtEvmInitCst(), 1);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  struct S {
    std::vector<int> calls;
    _NoxEventId* ids[3] = {};
    int rounds = 0;
  } st;
  NoxIoCallback cbs[3] = {
      [](void* cl, int, _NoxEventId*) {
        auto* s = static_cast<S*>(cl);
        s->calls.push_back(0);
        if (++s->rounds == 2) {
          noxSession->RemoveIo(s->ids[2]);  // skipped in this very dispatch
          noxevm_ExitLoop();
        }
      },
      [](void* cl, int, _NoxEventId*) { static_cast<S*>(cl)->calls.push_back(1); },
      [](void* cl, int, _NoxEventId*) { static_cast<S*>(cl)->calls.push_back(2); },
  };
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(noxSession->AddIo(&st.ids[i], sv[0], NOX_IO_READ, cbs[i], &st));
  _NoxEventId* fourth = nullptr;
  EXPECT_FALSE(noxSession->AddIo(&fourth, sv[0], NOX_IO_READ, cbs[1], &st));
  EXPECT_FALSE(noxSession->AddIo(&fourth, sv[1], 8, cbs[1], &st));  // no condition bit
  ASSERT_EQ(write(sv[1], "x", 1), 1);                               // stays unread: reported again
  runLoop();
  EXPECT_EQ(st.calls, (std::vector<int>{0, 1, 2, 0, 1}));
  KVTEventNotifier* n = KVTEventNotifierInit::notifier;
  EXPECT_NE(n->registeredReadClient(sv[0]), nullptr);
  noxSession->RemoveIo(st.ids[0]);
  noxSession->RemoveIo(st.ids[1]);
  // The last callback gone, the descriptor leaves the notifier.
  EXPECT_EQ(n->registeredReadClient(sv[0]), nullptr);
  int notAnIndex = 5;
  EXPECT_EQ(NoxCstRemoveIo(gblcontext, &notAnIndex), EVM_BAD_IO_ID);
  close(sv[0]);
  close(sv[1]);
}

// ---- the bus client event bridge --------------------------------------------------------

TEST_F(ProcessSessionTest, BridgeRecordTakesTheProcessSessionAtFirstUseAndKeepsIt) {
  qzevm_Manager* lazy = nullptr;
  ASSERT_EQ(qzevm_MakeCst(&lazy, nullptr), 0);
  EXPECT_EQ(noxSession, nullptr);
  NoxSession* first = GetNoxSession(lazy);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(noxSession, first);

  // A given session does not displace an existing process session.
  NoxSession other;
  qzevm_Manager* bound = nullptr;
  ASSERT_EQ(qzevm_MakeCst(&bound, &other), 0);
  EXPECT_EQ(noxSession, first);
  EXPECT_EQ(GetNoxSession(bound), &other);

  delete first;
  EXPECT_EQ(noxSession, nullptr);
  qzevm_Manager* promotes = nullptr;
  ASSERT_EQ(qzevm_MakeCst(&promotes, &other), 0);
  EXPECT_EQ(noxSession, &other);
  noxSession = nullptr;
  qzevm_Destroy(lazy);
  qzevm_Destroy(bound);
  qzevm_Destroy(promotes);
}

struct Calls {
  std::vector<int> kinds;
  std::vector<void*> handles;
  qzevm_Manager* manager = nullptr;
  void* removeInCallback = nullptr;
  int resetInCallback = 0;
};

void record(void* first, void* closure, int kind, void* id) {
  auto* c = static_cast<Calls*>(closure);
  EXPECT_EQ(first, c->manager);
  c->kinds.push_back(kind);
  c->handles.push_back(id);
}

TEST_F(ProcessSessionTest, BridgeHooksRunTimersAndDescriptorsOnTheSession) {
  NoxSession session;
  qzevm_Manager* m = nullptr;
  ASSERT_EQ(qzevm_MakeCst(&m, &session), 0);
  const qzevm_Ops& ops = NoxQzBridge()->ops;
  Calls calls;
  calls.manager = m;

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  qzevm_LowId io = nullptr, timer = nullptr, gone = nullptr, again = nullptr;
  // Bits above 4 are dropped: the descriptor is watched for reading only.
  ASSERT_EQ(ops.addIo(m, &io, p[0], 1 | 8 | 16, record, &calls), 0);
  auto* ioId = static_cast<_NoxEventId*>(session.Impl()->ios.head);
  ASSERT_NE(ioId, nullptr);
  EXPECT_EQ(ioId->flags, 1u);
  EXPECT_EQ(ops.addIo(m, &gone, NoxSession::kMaxFd, 1, record, &calls), 1);

  ASSERT_EQ(ops.addTimer(m, &timer, 0, record, &calls), 0);
  // One removed from its own callback and one reset from its own callback:
  // each freed once (the sanitizer watches), the reset one fires again.
  ASSERT_EQ(ops.addTimer(
                m, &gone, 0,
                [](void* first, void* cl, int kind, void* id) {
                  record(first, cl, kind, id);
                  NoxQzBridge()->ops.removeTimer(static_cast<qzevm_Manager*>(first), id);
                },
                &calls),
            0);
  ASSERT_EQ(ops.addTimer(
                m, &again, 0,
                [](void* first, void* cl, int kind, void* id) {
                  record(first, cl, kind, id);
                  auto* c = static_cast<Calls*>(cl);
                  if (c->resetInCallback++ == 0)
                    NoxQzBridge()->ops.resetTimer(static_cast<qzevm_Manager*>(first), id, 0);
                },
                &calls),
            0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  session.MainLoopCycle();
  EXPECT_EQ(calls.kinds, (std::vector<int>{QZEVM_IO, QZEVM_TIMER, QZEVM_TIMER, QZEVM_TIMER}));
  EXPECT_EQ(calls.handles, (std::vector<void*>{io, timer, gone, again}));
  session.MainLoopCycle();
  EXPECT_EQ(calls.kinds.size(), 6u);  // the descriptor again, the reset timer
  EXPECT_EQ(calls.handles.back(), again);
  EXPECT_EQ(session.Impl()->NumTimers(), 0);

  EXPECT_EQ(ops.removeIo(m, io), 0);
  EXPECT_EQ(session.Impl()->ios.count, 0);
  qzevm_LowId pending = nullptr;
  ASSERT_EQ(ops.addTimer(m, &pending, 1000, record, &calls), 0);
  EXPECT_EQ(ops.removeTimer(m, pending), 0);
  EXPECT_EQ(session.Impl()->NumTimers(), 0);
  qzevm_Destroy(m);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
