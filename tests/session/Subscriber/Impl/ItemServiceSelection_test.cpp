// Choosing a service for an item: the quality-of-service match, the
// administrative override, and the walk over a service group with its
// ordered checks from the best member, a lost member's hold, disabled
// services and entitlement refusals.
#include "session/Subscriber/Impl/ItemServiceSelection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/StandInConnection.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::QualityOfService;
using common::QualityOfServiceRequest;
using test::StandInConnection;

// The unspecified values are what a service reports when it states nothing. The two below are
// special values of a request, which compareQoS treats as rules of their own and not as plain
// numbers.
constexpr int32_t kUnspecT = QualityOfService::unspecifiedTimeliness;
constexpr int32_t kUnspecR = QualityOfService::unspecifiedRate;
constexpr int32_t kDelayed = QualityOfServiceRequest::delayed;
constexpr int32_t kSlowest = QualityOfServiceRequest::slowestRate;

// Smaller numbers are better in both places: timeliness 0 is real time and rate 0 is tick by tick.
// So qos(0, 0) cannot be beaten.
QualityOfService qos(int32_t timeliness, int32_t rate) {
  QualityOfService q;
  q.setTimeliness(timeliness);
  q.setRate(rate);
  return q;
}

// Best is the lower bound and worst the upper one, both inclusive. request(0, 10, 0, 10) accepts
// qos(10, 0) but not qos(11, 5).
QualityOfServiceRequest request(int32_t bestT, int32_t worstT, int32_t bestR, int32_t worstR) {
  QualityOfServiceRequest r;
  r.setBestTimeliness(bestT);
  r.setWorstTimeliness(worstT);
  r.setBestRate(bestR);
  r.setWorstRate(worstR);
  return r;
}

// Timeliness and rate must both fit. A service better than the best bound is refused too:
// timeliness 1 fails against bounds 2 to 10. The single flag matters for a service that states
// neither value: alone it is accepted whatever the bounds, as a group member it is refused. Once
// it states a timeliness, here 5 against 0 to 0, the bounds apply again even to a single service.
TEST(CompareQoS, MatchesTheRequestedBoundsAndTheSpecialValues) {
  struct Case {
    const char* what;
    QualityOfServiceRequest req;
    bool single;
    QualityOfService service;
    bool expected;
  };
  const Case cases[] = {
      {"inside both bounds", request(0, 10, 0, 10), false, qos(5, 5), true},
      {"on the bounds", request(0, 10, 0, 10), false, qos(10, 0), true},
      {"too late", request(0, 10, 0, 10), false, qos(11, 5), false},
      {"too slow", request(0, 10, 0, 10), false, qos(5, 11), false},
      {"better than best", request(2, 10, 0, 10), false, qos(1, 5), false},
      {"delayed wants anything but real time", request(kDelayed, kDelayed, 0, kSlowest), false,
       qos(kUnspecT, 3), true},
      {"delayed refuses real time", request(kDelayed, kDelayed, 0, kSlowest), false, qos(0, 3),
       false},
      {"slowest rate takes an unspecified rate", request(0, 10, kSlowest, kSlowest), false,
       qos(3, kUnspecR), true},
      {"slowest rate refuses a stated rate", request(0, 10, kSlowest, kSlowest), false, qos(3, 5),
       false},
      {"slowest rate still needs the timeliness", request(0, 10, kSlowest, kSlowest), false,
       qos(11, kUnspecR), false},
      {"single service stating nothing", request(0, 0, 0, 0), true, qos(kUnspecT, kUnspecR), true},
      {"group member stating nothing", request(0, 0, 0, 0), false, qos(kUnspecT, kUnspecR), false},
      {"single service stating a timeliness", request(0, 0, 0, 0), true, qos(5, kUnspecR), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compareQoS(c.req, c.single, c.service), c.expected) << c.what;
}

TEST(ApplyAdminQoS, CopiesOnlyWhatTheOverrideSpecifies) {
  QualityOfServiceRequest client = request(1, 20, 2, 30);
  client.setStreamProperty(QualityOfServiceRequest::DynamicStream);

  QualityOfServiceRequest nothing = request(kUnspecT, kUnspecT, kUnspecR, kUnspecR);
  // Zero is used as a stream property that specifies nothing, so the client's dynamic stream has
  // to survive the override.
  nothing.setStreamProperty(static_cast<QualityOfServiceRequest::StreamPropertyEnum>(0));
  // Works on a copy, because the second half of the test needs the client's request unchanged.
  QualityOfServiceRequest kept = client;
  applyAdminQoS(kept, nothing);
  EXPECT_TRUE(kept == client);

  QualityOfServiceRequest some = request(kUnspecT, 7, 4, kUnspecR);
  some.setStreamProperty(QualityOfServiceRequest::StaticStream);
  // Each field is taken on its own. Worst timeliness goes from 20 to 7 and best rate from 2 to 4,
  // while best timeliness 1 and worst rate 30 stay because the override leaves them unspecified.
  applyAdminQoS(client, some);
  EXPECT_EQ(client.getBestTimeliness(), 1);
  EXPECT_EQ(client.getWorstTimeliness(), 7);
  EXPECT_EQ(client.getBestRate(), 4);
  EXPECT_EQ(client.getWorstRate(), 30);
  EXPECT_EQ(client.getStreamProperty(), QualityOfServiceRequest::StaticStream);
}

// A group of services, each Up on one Up connection, in the order given.
struct SelectionWorld {
  // The order of the calls is the order of the group, and so the order in which the selector tries
  // the members. The default quality is the best possible, so a test that does not care about
  // quality gets members that are all equal.
  ServiceInfoExtended* addService(const char* name, QualityOfService q = qos(0, 0)) {
    auto s = std::make_unique<ServiceInfoExtended>();
    s->setName(name);
    s->setQualityOfService(q);
    MarketDataSvcStatus st;
    st.setState(MarketDataSvcStatusValues::Up);
    s->setStatus(st);
    addConnection(*s, Connection::PEXED, ConnectionStatusValues::Up);
    // The group holds plain pointers and services_ owns the objects, so the pointer is taken
    // before the move that empties s.
    group_.members.push_back(s.get());
    services_.push_back(std::move(s));
    // Worked out again at each addition: true after the first service, false from the second on.
    // This changes how services without a stated quality and disabled services are treated.
    group_.singleService = group_.members.size() == 1;
    return services_.back().get();
  }

  // Adds to a service that may already have connections. addService() gives each one an Up
  // connection, so a call from a test normally makes the second.
  ConnectionInfoExtended* addConnection(ServiceInfoExtended& s, Connection::ConnectionType type,
                                        ConnectionStatusValues::State state) {
    conns_.push_back(std::make_unique<StandInConnection>("c", type));
    auto c = std::make_unique<ConnectionInfoExtended>();
    c->connection = conns_.back().get();
    ConnectionStatus st;
    st.setState(state);
    c->setConnectionStatus(st);
    s.connections.push_back(c.get());
    records_.push_back(std::move(c));
    return records_.back().get();
  }

  // Part of the result is fixed at the call and part is read later. The counter and the pointer to
  // the recovering list are copied, so a test that changes either must call inputs() again. The
  // two callbacks go through this, so they see the current group and the current denied_, and the
  // world must outlive the inputs.
  ItemServiceSelector::Inputs inputs() {
    ItemServiceSelector::Inputs in;
    in.findGroup = [this](const common::QMX_String& name) -> const ServiceGroupInfo* {
      return name == "GROUP" ? &group_ : nullptr;
    };
    in.groupChangeCounter = counter_;
    in.checkSbe = [this](const ServiceInfoExtended& s, int usage) {
      // Keeps the usage of the latest check, so a test can see which mode the selector asked for.
      lastUsage_ = usage;
      return denied_ != s.getName().c_str();
    };
    // With an empty list the fields keep their defaults, so no pointer to an empty vector is
    // handed over.
    if (!recovering_.empty()) {
      in.recovering = recovering_.data();
      in.recoveringCount = static_cast<unsigned>(recovering_.size());
    }
    return in;
  }

  // Turns a null result into "-", so a failed selection shows up as a mismatch of strings and not
  // as a crash.
  static std::string name(const ServiceInfoExtended* s) { return s ? s->getName().c_str() : "-"; }

  ServiceGroupInfo group_{common::QMX_String("GROUP")};
  std::vector<std::unique_ptr<ServiceInfoExtended>> services_;
  std::vector<std::unique_ptr<StandInConnection>> conns_;
  std::vector<std::unique_ptr<ConnectionInfoExtended>> records_;
  std::vector<const ServiceInfoExtended*> recovering_;
  long counter_ = 5;
  std::string denied_;
  int lastUsage_ = -1;
  ItemServiceSelector sel_{common::QMX_String("GROUP")};
};

class SelectionTest : public ::testing::Test, public SelectionWorld {};

TEST_F(SelectionTest, UnknownGroupFindsNothing) {
  ItemServiceSelector other{common::QMX_String("NOSUCH")};
  // The lookup knows only "GROUP", so the service added here must not be found by a selector made
  // for another name.
  addService("A");
  EXPECT_EQ(other.findSuitableQoS(inputs()), nullptr);
  EXPECT_EQ(other.group(), nullptr);
}

// Every selection walks the group from its first (best) member: the item
// goes to the best member up, never to the next one in line.
TEST_F(SelectionTest, EverySelectionWalksFromTheBestMember) {
  ServiceInfoExtended* a = addService("A");
  addService("B");
  addService("C");
  std::string seen;
  // Three selections with nothing changed between them. A walk that went on from the last choice
  // would give "ABC".
  for (int i = 0; i < 3; ++i) seen += name(sel_.findSuitableQoS(inputs()));
  EXPECT_EQ(seen, "AAA");

  MarketDataSvcStatus down;
  down.setState(MarketDataSvcStatusValues::Down);
  a->setStatus(down);
  // The new counter value goes along with the changed status. The selector records the value it
  // was given, which the check of 6 below confirms.
  counter_ = 6;
  EXPECT_EQ(name(sel_.findSuitableQoS(inputs())), "B");
  EXPECT_EQ(name(sel_.findSuitableQoS(inputs())), "B");
  EXPECT_EQ(sel_.groupSynchIndex(), 6);
}

TEST_F(SelectionTest, EachCheckRefusesItsService) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture and get the world as a
    // parameter.
    void (*prepare)(SelectionWorld&, ServiceInfoExtended& a);
    bool accepted;
  };
  const Case cases[] = {
      {"all fine", [](SelectionWorld&, ServiceInfoExtended&) {}, true},
      {"a Down connection",
       [](SelectionWorld& t, ServiceInfoExtended& a) {
         // Service A now has one Up and one Down connection and is refused. The same with a
         // snapshot connection as the Down one is accepted two cases further on.
         t.addConnection(a, Connection::PEXED, ConnectionStatusValues::Down);
       },
       false},
      {"its only connection a Down snapshot connection",
       [](SelectionWorld&, ServiceInfoExtended& a) {
         ConnectionStatus down;
         down.setState(ConnectionStatusValues::Down);
         a.connections[0]->setConnectionStatus(down);
         // Static because the record keeps only a plain pointer, which must stay valid after the
         // lambda returns.
         static StandInConnection sdov("sdov", Connection::SDOV);
         a.connections[0]->connection = &sdov;
       },
       false},
      {"a Down snapshot connection beside an Up one",
       [](SelectionWorld& t, ServiceInfoExtended& a) {
         t.addConnection(a, Connection::SDOV, ConnectionStatusValues::Down);
       },
       true},
      {"service Down",
       [](SelectionWorld&, ServiceInfoExtended& a) {
         MarketDataSvcStatus st;
         st.setState(MarketDataSvcStatusValues::Down);
         a.setStatus(st);
       },
       false},
      {"service Down taking stale subscriptions",
       [](SelectionWorld&, ServiceInfoExtended& a) {
         MarketDataSvcStatus st;
         st.setState(MarketDataSvcStatusValues::Down);
         a.setStatus(st);
         // This flag lifts the refusal of a Down service. The status is the same as in the case
         // before, so the flag alone accounts for the different result.
         a.setStaleSubscriptionEnabled(true);
       },
       true},
      {"quality of service out of bounds",
       [](SelectionWorld&, ServiceInfoExtended& a) { a.setQualityOfService(qos(50, 0)); }, false},
      {"already recovering there",
       [](SelectionWorld& t, ServiceInfoExtended& a) { t.recovering_.push_back(&a); }, false},
      {"refused by the entitlement check",
       [](SelectionWorld& t, ServiceInfoExtended&) { t.denied_ = "A"; }, false},
  };
  for (const Case& c : cases) {
    // A fresh world for each case, so that changes such as a denied name or a recovering entry do
    // not reach the next one.
    SelectionWorld t;
    t.sel_.qosRequest() = request(0, 10, 0, 10);
    ServiceInfoExtended* a = t.addService("A");
    t.addService("B", qos(20, 0));  // never acceptable: out of bounds
    // Has to run before inputs() is called, since the recovering list is copied into the inputs
    // there.
    c.prepare(t, *a);
    const ServiceInfoExtended* got = t.sel_.findSuitableQoS(t.inputs());
    EXPECT_EQ(got, c.accepted ? a : nullptr) << c.what;
    // No single refusal of A ends the search for good. That holds for the entitlement case too,
    // because the group has a second member.
    EXPECT_FALSE(t.sel_.giveUp()) << c.what;
  }
}

TEST_F(SelectionTest, OnlyStrictlyBetterServicesReplaceALiveWatchedOne) {
  // Bounds wide enough for all three services, so in this test the comparison with the watched
  // service decides and not the request.
  sel_.qosRequest() = request(0, 100, 0, 100);
  ServiceInfoExtended* a = addService("A", qos(0, 0));
  addService("B", qos(10, 0));
  ServiceInfoExtended* c = addService("C", qos(20, 0));

  ItemServiceSelector::Inputs in = inputs();
  in.watched = a;  // nothing beats real time, tick by tick
  EXPECT_EQ(sel_.findSuitableQoS(in), nullptr);

  in.watched = c;  // B is better; A better still and first in the walk
  EXPECT_EQ(sel_.findSuitableQoS(in), a);

  // A stale watched service is judged by the recovering requests only, and
  // its own service is never asked again.
  recovering_.push_back(services_[1].get());
  in = inputs();
  in.watched = a;
  in.watchedStale = true;
  EXPECT_EQ(sel_.findSuitableQoS(in), nullptr);
  recovering_.clear();
  in = inputs();
  in.watched = a;
  in.watchedStale = true;
  EXPECT_EQ(name(sel_.findSuitableQoS(in)), "B");

  // A static stream's lost member that still holds the item gives way only
  // to a member at least as good; a dynamic stream's does not hold it.
  sel_.qosRequest().setStreamProperty(QualityOfServiceRequest::StaticStream);
  // The lost member still holds the item. A has timeliness 0 and both others are worse, so on a
  // static stream none of them may take over.
  in.watchedHolds = true;
  EXPECT_EQ(sel_.findSuitableQoS(in), nullptr);
  in.watched = services_[1].get();
  EXPECT_EQ(sel_.findSuitableQoS(in), a);
  in.watched = c;
  EXPECT_EQ(sel_.findSuitableQoS(in), a);
  // A changed in place is seen without new inputs, because the selector reaches the services
  // through pointers. Equal is enough here: A with 20 replaces C with 20, whereas a live watched
  // service gives way only to a better one.
  a->setQualityOfService(qos(20, 0));  // now equal to C
  EXPECT_EQ(sel_.findSuitableQoS(in), a);
  // A with 30 is now worse than C with 20, so the walk passes over it and stops at B with 10.
  a->setQualityOfService(qos(30, 0));
  EXPECT_EQ(name(sel_.findSuitableQoS(in)), "B");
  // Measured against B with 10, A has 30 and C has 20, so both are refused.
  in.watched = services_[1].get();
  EXPECT_EQ(sel_.findSuitableQoS(in), nullptr);
  // On a dynamic stream the hold does not count. A is taken as the first member of the walk,
  // although its 30 is worse than B's 10.
  sel_.qosRequest().setStreamProperty(QualityOfServiceRequest::DynamicStream);
  EXPECT_EQ(sel_.findSuitableQoS(in), a);
}

// The outcome depends on the reason and on the size of the group. A single service that timed out
// is only waited for, while one closed recoverably ends the search. In larger groups one
// recoverable close of two does not, but three of three do, and then a later retry is allowed.
// Finding a service and giving up do not exclude each other: with A closed for good, B is returned
// and giveUp() is still true.
TEST_F(SelectionTest, DisabledServicesAndGivingUp) {
  struct Case {
    const char* what;
    int services;
    std::vector<int> reasons;  // one per service, 0 none
    bool found;
    bool giveUp;
    bool retryLater;
  };
  const Case cases[] = {
      {"single service timed out before: wait", 1, {1}, false, false, false},
      {"single service closed recoverably: give up", 1, {3}, false, true, false},
      {"single service refused entitlement: give up", 1, {4}, false, true, false},
      {"closed for good in a group: give up, another serves", 2, {2, 0}, true, true, false},
      {"one of two closed recoverably", 2, {3, 0}, true, false, false},
      {"all three closed recoverably", 3, {3, 3, 3}, false, true, true},
      {"three timed out", 3, {1, 1, 1}, false, false, false},
  };
  for (const Case& c : cases) {
    SelectionWorld t;
    t.sel_.qosRequest() = request(0, 10, 0, 10);
    static const char* const names[] = {"A", "B", "C"};
    for (int i = 0; i < c.services; ++i) {
      ServiceInfoExtended* s = t.addService(names[i]);
      // A reason of 0 adds no entry, which leaves that member free to be chosen.
      if (c.reasons[static_cast<size_t>(i)])
        t.sel_.addDisabledService(c.reasons[static_cast<size_t>(i)], s->getName().c_str());
    }
    // The selection has to come first, because giveUp() and retryLater() report what this pass
    // found.
    EXPECT_EQ(t.sel_.findSuitableQoS(t.inputs()) != nullptr, c.found) << c.what;
    EXPECT_EQ(t.sel_.giveUp(), c.giveUp) << c.what;
    EXPECT_EQ(t.sel_.retryLater(), c.retryLater) << c.what;
  }
}

TEST_F(SelectionTest, RecoverableClosesCountOncePerService) {
  sel_.qosRequest() = request(0, 10, 0, 10);
  addService("A");
  addService("B");
  addService("C");
  sel_.addDisabledService(DisabledService::ClosedRecoverable, "A");
  sel_.addDisabledService(DisabledService::ClosedRecoverable, "B");
  // Each pass meets the closed A and B again before it reaches C. The count must stay at 2 and not
  // grow to 6, or the group would be given up while C still serves.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(name(sel_.findSuitableQoS(inputs())), "C");
  EXPECT_EQ(sel_.closedRecoverableCount(), 2);
  EXPECT_FALSE(sel_.giveUp());

  // The third service closes too: the pass that meets it gives up.
  sel_.addDisabledService(DisabledService::ClosedRecoverable, "C");
  // Now A, B and C are all closed recoverably, so the count covers the whole group of three.
  EXPECT_EQ(sel_.findSuitableQoS(inputs()), nullptr);
  EXPECT_TRUE(sel_.giveUp());
  EXPECT_TRUE(sel_.retryLater());
}

TEST_F(SelectionTest, EntitlementRefusalDisablesTheServiceAndRecordsTheFailure) {
  sel_.qosRequest() = request(0, 10, 0, 10);
  // The selector keeps this name to report it with a failure, as checked at the end of the test.
  sel_.setItemName("IBM.N");
  addService("A");
  addService("B");
  denied_ = "A";
  ItemServiceSelector::Inputs in = inputs();
  // Makes the selector pass usage 2 to the entitlement check. The last selection of this test
  // leaves the flag unset and passes 0.
  in.logAllDenied = true;
  // A is refused and disabled; B is chosen, which clears the failure again.
  EXPECT_EQ(name(sel_.findSuitableQoS(in)), "B");
  EXPECT_EQ(lastUsage_, 2);
  ASSERT_GE(sel_.findInDisabledServices("A"), 0);
  EXPECT_EQ(sel_.disabledServices()[0].reason, DisabledService::SbeDenied);
  EXPECT_EQ(sel_.failureKind(), ItemServiceSelector::NoFailure);
  EXPECT_FALSE(sel_.giveUp());

  // B refused too: nothing left, the failure names B and the item.
  denied_ = "B";
  // Takes A off the disabled list, and the Down status set below then rules A out in another way.
  // B is left as the one candidate, so the recorded failure has to name B.
  sel_.removeDisabledServices(DisabledService::SbeDenied);
  EXPECT_EQ(sel_.findInDisabledServices("A"), -1);
  MarketDataSvcStatus down;
  down.setState(MarketDataSvcStatusValues::Down);
  services_[0]->setStatus(down);
  EXPECT_EQ(sel_.findSuitableQoS(inputs()), nullptr);
  EXPECT_FALSE(sel_.giveUp());
  EXPECT_EQ(sel_.failureKind(), ItemServiceSelector::SbeFailure);
  EXPECT_STREQ(sel_.failedServiceName().c_str(), "B");
  EXPECT_STREQ(sel_.failedItemName().c_str(), "IBM.N");
  EXPECT_EQ(lastUsage_, 0);
}

TEST_F(SelectionTest, WithoutAnEntitlementCheckNothingIsAllowed) {
  sel_.qosRequest() = request(0, 10, 0, 10);
  addService("A");
  ItemServiceSelector::Inputs in = inputs();
  // A missing callback counts as a refusal, not as permission. With a single service in the group
  // that also means giving up.
  in.checkSbe = nullptr;
  EXPECT_EQ(sel_.findSuitableQoS(in), nullptr);
  EXPECT_TRUE(sel_.giveUp());
  EXPECT_EQ(sel_.failureKind(), ItemServiceSelector::SbeFailure);
}

TEST_F(SelectionTest, TheRecoveryLimitStopsEverySelection) {
  sel_.qosRequest() = request(0, 10, 0, 10);
  addService("A");
  ItemServiceSelector::Inputs in = inputs();
  // Selection stops as soon as the count reaches the limit, so 1 of 1 is already too many and 0 of
  // 1 is allowed.
  in.recoveryLimit = 1;
  in.managerRecoveringCount = 1;
  // This must be the first selection of the test. A successful one looks the group up, and the
  // null check below would then prove nothing.
  EXPECT_EQ(sel_.findSuitableQoS(in), nullptr);
  EXPECT_EQ(sel_.group(), nullptr);  // not even looked up
  in.managerRecoveringCount = 0;
  EXPECT_EQ(name(sel_.findSuitableQoS(in)), "A");
  // A limit of -1 means no limit, so even 1000 recovering items do not stop the selection.
  in.recoveryLimit = -1;
  in.managerRecoveringCount = 1000;
  EXPECT_EQ(name(sel_.findSuitableQoS(in)), "A");
}

TEST_F(SelectionTest, DisabledEntriesAreFoundAndRemovedByReasonAndName) {
  // The list accepts duplicates: A stands at index 0 and again at index 2, with B at index 1. A
  // search returns the first match and compares whole names, so "AB" gives -1.
  sel_.addDisabledService(DisabledService::RecoveryTimedOut, "A");
  sel_.addDisabledService(DisabledService::CbeDenied, "B");
  sel_.addDisabledService(DisabledService::RecoveryTimedOut, "A");
  EXPECT_EQ(sel_.findInDisabledServices("A"), 0);
  EXPECT_EQ(sel_.findInDisabledServices("B"), 1);
  EXPECT_EQ(sel_.findInDisabledServices("AB"), -1);
  // Removes one entry, not every match, so three entries become two and A can still be found at
  // the end.
  EXPECT_TRUE(sel_.removeDisabledService(DisabledService::RecoveryTimedOut, "A"));
  EXPECT_EQ(sel_.disabledServices().size(), 2u);
  // Reason and name must both match. B is listed, but for another reason, so the call returns
  // false and changes nothing.
  EXPECT_FALSE(sel_.removeDisabledService(DisabledService::RecoveryTimedOut, "B"));
  sel_.removeDisabledServices(DisabledService::CbeDenied);
  EXPECT_EQ(sel_.findInDisabledServices("B"), -1);
  EXPECT_EQ(sel_.findInDisabledServices("A"), 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
