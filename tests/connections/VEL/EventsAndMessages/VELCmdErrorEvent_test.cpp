// Command error events: their status, their delivery to two command-error
// registrations (the message and a copy) through a real queue, and the
// closure each event answers.
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"

#include <gtest/gtest.h>

#include <vector>

#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// A command that counts its live copies.
class CountedCmd : public VELCmd {
 public:
  // live_ refers to the test's counter, so that counter must outlive every copy of the command,
  // including those inside queued messages.
  explicit CountedCmd(int& live) : VELCmd(VELHandleItemCmdEnum), live_(live) { ++live_; }
  // Written out so that copies count themselves. A generated copy constructor would skip the
  // increment while the destructor still decremented, and live_ would drift below zero.
  CountedCmd(const CountedCmd& o) : VELCmd(VELHandleItemCmdEnum), live_(o.live_) { ++live_; }
  ~CountedCmd() override { --live_; }
  common::Cmd* clone() const override { return new CountedCmd(*this); }
  int& live_;
};

TEST(VELErrorStatusTest, CopiesHaveTheirOwnText) {
  VELErrorStatus s;
  EXPECT_EQ(s.getState(), VELErrorStatus::StateFailed);
  EXPECT_EQ(s.getStatusCode(), 1);
  EXPECT_EQ(s.getStatusText().length(), 0u);
  s.setStatusText("refused");
  s.setStatusCode(VELErrorStatus::StatusCodeRefused);
  s.setState(static_cast<VELErrorStatus::State>(9));  // stored as given
  VELErrorStatus copy(s);
  VELErrorStatus assigned;
  assigned = s;
  // Both copies were taken while the text was "refused", so they must keep it after the source
  // changes.
  s.setStatusText("changed");
  for (const VELErrorStatus* c : {&copy, &assigned}) {
    EXPECT_STREQ(c->getStatusText().c_str(), "refused");
    EXPECT_EQ(c->getStatusCode(), 3);
    EXPECT_EQ(c->getState(), 9);
  }
  // Self-assignment must keep the text; an assignment that freed its own text before copying would
  // lose it.
  VELErrorStatus& self = s;
  s = self;
  EXPECT_STREQ(s.getStatusText().c_str(), "changed");
}

class VELCmdErrorEventTest : public ::testing::Test {
 protected:
  VELCmdErrorEventTest() {
    first_ = world_.handle(app_);
    second_ = world_.handle(app_);
    for (auto* h : {first_.get(), second_.get()}) h->setInterestSpec(VELCmdErrorIntSpec());
  }
  // The message keeps its own copy of cmd, so the caller's command may be destroyed before
  // delivery. The closure is kept as a plain pointer.
  VELCmdErrorEventImplMsg* make(VELCmdErrorEventImplMsg::VELCmdErrorEventType type, void* closure,
                                const common::Cmd& cmd) {
    auto* m = new VELCmdErrorEventImplMsg(type);
    VELErrorStatus status;
    status.setStatusCode(VELErrorStatus::StatusCodeRefused);
    status.setStatusText(
        "NULL handle passed into VELHandleItemCmd during VELConsumer::submit() call");
    m->setStatus(status);
    m->setCmdID(17);
    m->setCmd(cmd);
    m->setSubmitClosure(closure);
    m->setEventSourceHandler(&world_.handler());
    return m;
  }
  // What an event source's delivery does for one registration.
  static void deliver(common::EventMsg* m, common::HandleSetInt& h, void* closure) {
    // The handle must be on the message before it is queued, because dispatch finds the
    // registration through it. Setting the closure on the registration overwrites the one from an
    // earlier delivery.
    h.setInternalClosure(closure);
    SmartPtr<common::HandleInt> handle(&h);
    m->setHandleInt(handle);
    h.getEventQueueInt()->put(m);
  }

  test::RecordingApp app_;
  test::HandleWorld world_;
  SmartPtr<common::HandleSetInt> first_;
  SmartPtr<common::HandleSetInt> second_;
};

// Counts commands to follow ownership: submitted, the message's copy and the second message's copy
// make 3, and leaving the block destroys submitted. The queue then keeps both messages alive
// without m.
TEST_F(VELCmdErrorEventTest, TwoRegistrationsGetTheMessageAndACopy) {
  int live = 0;
  int closure = 0;
  {
    CountedCmd submitted(live);
    SmartPtr<common::EventMsg> m(
        make(VELCmdErrorEventImplMsg::VELConsumerCmdErrorEnum, &closure, submitted));
    deliver(m.get(), *first_, &closure);
    deliver(m->cloneEventMsg(), *second_, &closure);
  }
  EXPECT_EQ(live, 2);  // one command copy per message
  std::vector<const common::Cmd*> cmds;
  app_.onEvent = [&](const common::Event& e) {
    const auto& ev = static_cast<const VELCmdErrorEvent&>(e);
    EXPECT_EQ(ev.getCmdID(), 17u);
    EXPECT_EQ(ev.getStatus().getStatusCode(), 3);
    EXPECT_STREQ(ev.getStatus().getStatusText().c_str(),
                 "NULL handle passed into VELHandleItemCmd during VELConsumer::submit() call");
    EXPECT_EQ(ev.getSubmitClosure(), &closure);
    EXPECT_EQ(ev.getCmd().getCmdType(), VELHandleItemCmdEnum);
    cmds.push_back(&ev.getCmd());
  };
  EXPECT_EQ(world_.drain(), 2);
  EXPECT_EQ(app_.types, std::vector<int32_t>(2, VELCmdErrorEventEnum));
  ASSERT_EQ(cmds.size(), 2u);
  // The commands are deleted by now, so just their addresses are compared. Both existed before the
  // drain began, so neither could have reused the other's address.
  EXPECT_NE(cmds[0], cmds[1]);
  EXPECT_EQ(live, 0);  // each last release deleted its copy
}

// Several provider errors pending on one registration: each answers the
// closure of its own command, not the one its handle was given last.
TEST_F(VELCmdErrorEventTest, EachPendingEventAnswersItsOwnClosure) {
  // Both events go to first_ before either is dispatched, so its internal closure is already &b
  // when the first one is read. Taking the closure from the handle would give {&b, &b} instead of
  // {&a, &b}.
  int live = 0;
  int a = 0, b = 0;
  CountedCmd submitted(live);
  deliver(make(VELCmdErrorEventImplMsg::VELProviderCmdErrorEnum, &a, submitted), *first_, &a);
  deliver(make(VELCmdErrorEventImplMsg::VELProviderCmdErrorEnum, &b, submitted), *first_, &b);
  std::vector<void*> closures;
  app_.onEvent = [&](const common::Event& e) {
    closures.push_back(static_cast<const VELCmdErrorEvent&>(e).getSubmitClosure());
  };
  world_.drain();
  EXPECT_EQ(closures, (std::vector<void*>{&a, &b}));
  // A kind the message does not know answers none.
  SmartPtr<VELCmdErrorEventImplMsg> odd(
      make(static_cast<VELCmdErrorEventImplMsg::VELCmdErrorEventType>(5), &a, submitted));
  // The closure &a was stored in this message, yet an unrecognised type yields null rather than
  // falling back to either source.
  EXPECT_EQ(odd->getSubmitClosure(), nullptr);
}

TEST_F(VELCmdErrorEventTest, ACloneIsTheSameEventUntilItsDestroy) {
  int live = 0;
  {
    CountedCmd submitted(live);
    auto* m = make(VELCmdErrorEventImplMsg::VELConsumerCmdErrorEnum, nullptr, submitted);
    common::Event* e1 = m->clone();
    common::Event* e2 = e1->clone();
    EXPECT_EQ(e1, e2);
    e1->destroy();
    // The submitted command and the message's copy make 2. Destroying e1 drops one of two
    // references, so the copy survives until e2 is destroyed.
    EXPECT_EQ(live, 2);
    e2->destroy();
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
