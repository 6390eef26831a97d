// The managed publisher's client-session table: the life of one client
// session (reported, accepted, gone before or after acceptance, reported
// anew, removed) and where publications go, with the rule that status
// publications need a delivered service publication first.
#include "session/ManagedPublisher/Impl/ChannelInfoTable.h"

#include <gtest/gtest.h>

#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::HandleInt;
using support::SmartPtr;

// Only compared, never dereferenced.
Connection* const kConnA = reinterpret_cast<Connection*>(0x1000);
// A second, different address, so a test can tell a replaced or mixed-up connection from the right
// one.
Connection* const kConnB = reinterpret_cast<Connection*>(0x2000);

// Each test gets its own empty table. The tests call the table directly in place of the publisher
// and its timers, so every step runs at once and in the order written.
class ChannelInfoTableTest : public ::testing::Test {
 protected:
  ChannelInfoTableTest() : handles_(common::HandleTable::acquire()) {}
  SmartPtr<HandleInt> handle(int32_t channelId) {
    // The channel id is set through the HandleSetInt pointer before the handle is passed on as a
    // HandleInt.
    SmartPtr<common::HandleSetInt> h = handles_->acquireHandle();
    h->setClientChannelID(channelId);
    return SmartPtr<HandleInt>(h);
  }
  // Reported and accepted.
  SmartPtr<HandleInt> accepted(int32_t channelId, Connection* c = kConnA) {
    // The report must come first: bindHandle finds a connection only for a channel the table
    // already holds.
    table_.reportActive(channelId, c);
    SmartPtr<HandleInt> h = handle(channelId);
    // A non-fatal check, because ASSERT_EQ cannot be used in a function that returns a value.
    EXPECT_EQ(table_.bindHandle(channelId, h), c);
    return h;
  }

  // Declared before table_, so the table and the handles it still holds are destroyed while this
  // pointer is alive.
  SmartPtr<common::HandleTable> handles_;
  ChannelInfoTable table_;
};

TEST_F(ChannelInfoTableTest, ReportedSessionIsAcceptedAndItsAcceptanceGoesToItsConnection) {
  table_.reportActive(7, kConnA);
  // Read before bindHandle runs: a null handle is what marks a session as reported but not yet
  // accepted.
  const ChannelInfoTable::Entry* e = table_.find(7);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->handle.isNull());
  EXPECT_FALSE(e->inactive);

  SmartPtr<HandleInt> h = handle(7);
  EXPECT_EQ(table_.bindHandle(7, h), kConnA);
  Connection* c = nullptr;
  SmartPtr<HandleInt> told;
  EXPECT_EQ(table_.acceptRequest(7, &c, &told), ChannelInfoTable::AcceptAction::Send);
  EXPECT_EQ(c, kConnA);
  EXPECT_TRUE(told.isNull());

  // Acceptance of a session the table no longer holds finds no connection.
  EXPECT_EQ(table_.bindHandle(99, handle(99)), nullptr);
  // c may still hold kConnA from the earlier call, so only the returned action is checked.
  EXPECT_EQ(table_.acceptRequest(99, &c, &told), ChannelInfoTable::AcceptAction::Drop);
}

TEST_F(ChannelInfoTableTest, SessionGoneBeforeAcceptanceIsToldAtAcceptanceWithoutATimer) {
  table_.reportActive(3, kConnA);
  SmartPtr<HandleInt> none;
  EXPECT_FALSE(table_.reportInactive(3, &none)) << "no handle: no event and no timer";
  ASSERT_NE(table_.find(3), nullptr) << "the entry waits for the acceptance";
  EXPECT_TRUE(table_.find(3)->inactive);

  SmartPtr<HandleInt> h = handle(3);
  // Binding comes before the acceptance request, which hands this same handle back in told so that
  // the client can be notified.
  table_.bindHandle(3, h);
  Connection* c = nullptr;
  SmartPtr<HandleInt> told;
  EXPECT_EQ(table_.acceptRequest(3, &c, &told), ChannelInfoTable::AcceptAction::NotifyInactive);
  EXPECT_EQ(told.get(), h.get());
  EXPECT_EQ(c, kConnA);
}

TEST_F(ChannelInfoTableTest, SessionGoneAfterAcceptanceIsRemovedWhenItsTimerRunsOut) {
  SmartPtr<HandleInt> h = accepted(5);
  // Set first so that the servicePublished check below shows reportInactive clearing the flag.
  table_.markServicePublished(5);
  SmartPtr<HandleInt> told;
  ASSERT_TRUE(table_.reportInactive(5, &told));
  EXPECT_EQ(told.get(), h.get());
  EXPECT_TRUE(table_.find(5)->destroyPending);
  EXPECT_FALSE(table_.find(5)->servicePublished);

  // A late acceptance request for it changes nothing: its client was told.
  Connection* c = nullptr;
  // A fresh pointer, since told already holds the handle and could not show that nothing was
  // handed back.
  SmartPtr<HandleInt> again;
  EXPECT_EQ(table_.acceptRequest(5, &c, &again), ChannelInfoTable::AcceptAction::AlreadyTold);
  EXPECT_TRUE(again.isNull());

  // Called directly where a timer would fire; the table itself does no waiting here.
  EXPECT_EQ(table_.destroyExpired(5), ChannelInfoTable::DestroyResult::Removed);
  EXPECT_EQ(table_.find(5), nullptr);
  EXPECT_EQ(table_.destroyExpired(5), ChannelInfoTable::DestroyResult::Missing);
}

TEST_F(ChannelInfoTableTest, SessionReportedAnewBeforeItsTimerStaysWithItsHandle) {
  SmartPtr<HandleInt> h = accepted(9);
  SmartPtr<HandleInt> told;
  ASSERT_TRUE(table_.reportInactive(9, &told));
  // The second report reuses the entry: it switches the connection from kConnA to kConnB and
  // clears inactive but keeps the bound handle, so the pending expiry answers StillActive.
  table_.reportActive(9, kConnB);
  EXPECT_EQ(table_.destroyExpired(9), ChannelInfoTable::DestroyResult::StillActive);
  const ChannelInfoTable::Entry* e = table_.find(9);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->connection, kConnB);
  EXPECT_EQ(e->handle.get(), h.get());
  EXPECT_FALSE(e->inactive);
  EXPECT_EQ(table_.size(), 1u) << "a channel id is held once";
}

TEST_F(ChannelInfoTableTest, RemoveDeletesAtOnceAndASecondRemoveFindsNothing) {
  SmartPtr<HandleInt> h = accepted(4);
  SmartPtr<HandleInt> out;
  ASSERT_TRUE(table_.remove(4, &out));
  EXPECT_EQ(out.get(), h.get());
  EXPECT_FALSE(table_.remove(4, &out));
  EXPECT_EQ(table_.size(), 0u);
}

// Channel 1 is accepted without a service, 2 is only reported, 3 is accepted and then gone, and 42
// is unknown to the table.
TEST_F(ChannelInfoTableTest, PublicationToOneSessionFollowsTheServiceRule) {
  accepted(1);
  table_.reportActive(2, kConnB);
  SmartPtr<HandleInt> gone;
  accepted(3);
  table_.reportInactive(3, &gone);
  using R = ChannelInfoTable::Route;
  struct Case {
    int32_t channel;
    bool isService;
    bool isClientSession;
    R want;
  };
  const Case cases[] = {
      {1, false, false, R::NeedsService},  // status before any service publication
      {1, true, false, R::Send},           // the service publication itself
      {1, false, true, R::Send},           // closing the session needs no service
      {3, true, false, R::Inactive},       // gone: dropped silently
      {42, false, false, R::Missing},      // never reported, or removed
  };
  // Channel 3 is tried with a service publication, so its Inactive result cannot come from the
  // service rule. Both Send rows use channel 1, hence the single expected connection.
  for (const Case& c : cases) {
    Connection* to = nullptr;
    EXPECT_EQ(table_.routeToSession(c.channel, c.isService, c.isClientSession, &to), c.want)
        << "channel " << c.channel;
    if (c.want == R::Send) {
      EXPECT_EQ(to, kConnA);
    }
  }
  table_.markServicePublished(1);
  Connection* to = nullptr;
  EXPECT_EQ(table_.routeToSession(1, false, false, &to), R::Send) << "status after the service";

  // Item-level publications have no service rule.
  EXPECT_EQ(table_.routeItem(2, &to), R::Send);
  EXPECT_EQ(to, kConnB);
  EXPECT_EQ(table_.routeItem(3, &to), R::Inactive);
  EXPECT_EQ(table_.routeItem(42, &to), R::Missing);
}

TEST_F(ChannelInfoTableTest, BroadcastReachesActiveAcceptedSessionsAndSaysWhichAreServed) {
  SmartPtr<HandleInt> a = accepted(1);
  table_.reportActive(2, kConnA);  // not accepted: skipped
  SmartPtr<HandleInt> b = accepted(3, kConnB);
  SmartPtr<HandleInt> c = accepted(4);
  SmartPtr<HandleInt> gone;
  table_.reportInactive(4, &gone);  // inactive: skipped
  table_.markServicePublished(3);

  std::vector<ChannelInfoTable::Target> targets = table_.broadcastTargets();
  // Of channels 1 to 4, 2 has no handle and 4 is inactive, which leaves 1 and 3. A fatal check,
  // because the lines below index the vector.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].channelId, 1);
  EXPECT_EQ(targets[0].handle.get(), a.get());
  EXPECT_FALSE(targets[0].served);
  EXPECT_EQ(targets[1].channelId, 3);
  EXPECT_EQ(targets[1].connection, kConnB);
  EXPECT_TRUE(targets[1].served);

  SmartPtr<HandleInt> h;
  EXPECT_TRUE(table_.activeHandle(3, &h));
  EXPECT_EQ(h.get(), b.get());
  EXPECT_FALSE(table_.activeHandle(2, &h)) << "not accepted";
  EXPECT_FALSE(table_.activeHandle(4, &h)) << "inactive";

  EXPECT_TRUE(ChannelInfoTable().broadcastTargets().empty());
}

TEST_F(ChannelInfoTableTest, ClearHandsBackEveryHandleForDeactivation) {
  SmartPtr<HandleInt> a = accepted(1);
  table_.reportActive(2, kConnA);
  SmartPtr<HandleInt> b = accepted(3);
  // Three entries give two handles: channel 2 was never accepted, so it has none to deactivate,
  // but its entry is dropped too.
  std::vector<SmartPtr<HandleInt>> out = table_.clear();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].get(), a.get());
  EXPECT_EQ(out[1].get(), b.get());
  EXPECT_EQ(table_.size(), 0u);
}

TEST(ManagedPublisherSettingsTest, DestroyIntervalAndPerfMode) {
  const struct {
    // Zero and negative settings fall back to 600000; from 1 upwards the value is used as it is.
    long configured, want;
  } intervals[] = {{0, 600000}, {-5, 600000}, {1, 1}, {1500, 1500}};
  for (const auto& c : intervals) {
    EXPECT_EQ(channelDestroyInterval(c.configured), c.want) << c.configured;
  }
  const struct {
    const char* value;
    // The whole word must match, ignoring case: "Latenc" and "Latency2" rule out a prefix match
    // either way, and a null value counts as not set to latency.
    bool latency;
  } modes[] = {{"Latency", true}, {"LATENCY", true},   {"latency", true}, {"Throughput", false},
               {"Latenc", false}, {"Latency2", false}, {"", false},       {nullptr, false}};
  for (const auto& m : modes) {
    // A null char pointer must not be streamed, so the failure text replaces it.
    EXPECT_EQ(isLatencyPerfMode(m.value), m.latency) << (m.value ? m.value : "(null)");
  }
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
