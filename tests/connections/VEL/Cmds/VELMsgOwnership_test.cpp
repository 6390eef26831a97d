// The borrowed/owned message rules of every command and interest spec that
// carries a message, over both values of the copy flag. A counting message
// shows leaks and unexpected clones; ASan shows double frees and reads of
// deleted messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/Exception/InvalidUsageException.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/Cmds/VELSolicitedItemCmd.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::CountingMsg;
using test::MsgCounts;
using test::valueOf;

// One message-carrying class behind one interface.
class Carrier {
 public:
  // The carriers in these tests are held and deleted through std::unique_ptr<Carrier>, so the
  // destructor must be virtual for the wrapped object to be freed with them.
  virtual ~Carrier() = default;
  virtual void set(common::Msg& msg) = 0;
  // Returns null while nothing is held, whichever way the wrapped class itself reports an empty
  // state.
  virtual common::Msg* get() const = 0;
  virtual std::unique_ptr<Carrier> copy() const = 0;
  virtual std::unique_ptr<Carrier> cloned() const = 0;
  virtual void assignFrom(const Carrier& source) = 0;
  virtual void assignSelf() = 0;
};

// Fits one concrete class C to the Carrier interface. The wrapped classes differ in how they take,
// return and report a message, so the private overloads below absorb those differences and the
// tests can treat every class alike.
template <class C>
class CarrierOf : public Carrier {
 public:
  explicit CarrierOf(bool copyMsg) : obj_(new C(copyMsg)) {}
  // Takes ownership of obj; copy() and cloned() pass freshly allocated objects here.
  explicit CarrierOf(C* obj) : obj_(obj) {}
  void set(common::Msg& msg) override { setMsgOf(*obj_, msg); }
  common::Msg* get() const override { return msgOf(*obj_); }
  std::unique_ptr<Carrier> copy() const override {
    return std::unique_ptr<Carrier>(new CarrierOf(new C(*obj_)));
  }
  std::unique_ptr<Carrier> cloned() const override {
    return std::unique_ptr<Carrier>(new CarrierOf(cloneOf(*obj_)));
  }
  // The cast is unchecked, so source must wrap the same C. The tests keep to this by making both
  // carriers from one parameter's factory.
  void assignFrom(const Carrier& source) override {
    *obj_ = *static_cast<const CarrierOf&>(source).obj_;
  }
  // Assigns through a second name for the same object, because compilers may warn about an
  // assignment that is plainly to itself.
  void assignSelf() override {
    C& self = *obj_;
    self = *obj_;
  }

 private:
  static void setMsgOf(const VELItemIntSpec& s, common::Msg& m) { s.setMsg(&m); }
  // For a VELItemIntSpec both overloads match equally well and the non-template one wins, so the
  // pointer form of setMsg is used. The other classes land here and pass a reference.
  template <class T>
  static void setMsgOf(const T& c, common::Msg& m) {
    c.setMsg(m);
  }
  static common::Msg* msgOf(const VELItemIntSpec& s) { return s.getMsg(); }
  static common::Msg* msgOf(const VELHandleItemCmd& c) { return c.getMsg(); }
  // hasMsg() has to be asked first: getMsg() on a command without a message throws
  // InvalidUsageException, while the tests want null for an empty carrier.
  template <class T>
  static common::Msg* msgOf(const T& c) {
    return c.hasMsg() ? &c.getMsg() : nullptr;
  }
  // clone() is declared with a base type as its result, so both overloads cast down to C. This
  // relies on clone() creating an object of the same class as its source.
  static C* cloneOf(const VELItemIntSpec& s) { return static_cast<C*>(s.clone()); }
  template <class T>
  static C* cloneOf(const T& c) {
    return static_cast<C*>(c.clone());
  }

  std::unique_ptr<C> obj_;
};

// One row of the case table: a factory that fixes the class under test, and the copy flag to run
// it with.
struct OwnershipParam {
  const char* name;
  std::unique_ptr<Carrier> (*make)(bool copyMsg);
  bool copyMsg;
};

// Each instantiation has the same signature, which lets plain function pointers to different
// classes stand in one table.
template <class C>
std::unique_ptr<Carrier> makeCarrier(bool copyMsg) {
  return std::unique_ptr<Carrier>(new CarrierOf<C>(copyMsg));
}

class VELMsgOwnershipTest : public ::testing::TestWithParam<OwnershipParam> {
 protected:
  std::unique_ptr<Carrier> make() const { return GetParam().make(GetParam().copyMsg); }
  // For tests that need a flag other than the parameter's, such as a borrowing source with an
  // owning target.
  std::unique_ptr<Carrier> make(bool copyMsg) const { return GetParam().make(copyMsg); }
  bool copies() const { return GetParam().copyMsg; }
  // After the test body every carrier and message is gone: none may be left.
  void TearDown() override { EXPECT_EQ(counts_.live, 0); }

  // A fixture member rather than a local, so it still exists when TearDown reads it after the test
  // body's locals are destroyed.
  MsgCounts counts_;
};

TEST_P(VELMsgOwnershipTest, SetKeepsTheCallersMessageOrAClone) {
  std::unique_ptr<CountingMsg> m1(new CountingMsg(counts_, 1));
  std::unique_ptr<CountingMsg> m2(new CountingMsg(counts_, 2));
  {
    std::unique_ptr<Carrier> c = make();
    EXPECT_EQ(c->get(), nullptr);
    c->set(*m1);
    c->set(*m2);  // an owned first clone is deleted here
    EXPECT_EQ(valueOf(c->get()), 2);
    EXPECT_EQ(c->get() == m2.get(), !copies());
    // When copying, m1, m2 and the clone of m2 make 3; a remaining clone of m1 would make 4. When
    // borrowing there are just the caller's 2.
    EXPECT_EQ(counts_.live, copies() ? 3 : 2);
    // In the copying case the argument is the carrier's own clone, so deleting the old message
    // before cloning the new one would read freed memory.
    c->set(*c->get());  // its own message: nothing freed too early
    EXPECT_EQ(valueOf(c->get()), 2);
    // Limited to the copying case, since a borrowing carrier would be left pointing at a deleted
    // message that the next line reads.
    if (copies()) m2.reset();  // the owned clone does not depend on it
    EXPECT_EQ(valueOf(c->get()), 2);
  }
  EXPECT_EQ(counts_.live, copies() ? 1 : 2);  // only the caller's messages
}

// Copying a carrier clones its message even when the source only borrows, so the copies stay
// readable once the source and m are gone.
TEST_P(VELMsgOwnershipTest, CopiesAndClonesOwnAClone) {
  std::unique_ptr<CountingMsg> m(new CountingMsg(counts_, 7));
  std::unique_ptr<Carrier> source = make();
  std::unique_ptr<Carrier> empty = make();
  source->set(*m);
  std::unique_ptr<Carrier> copy = source->copy();
  std::unique_ptr<Carrier> clone = source->cloned();
  EXPECT_EQ(empty->copy()->get(), nullptr);
  EXPECT_NE(copy->get(), m.get());
  EXPECT_NE(clone->get(), m.get());
  EXPECT_NE(copy->get(), source->get());
  // The copies outlive the source and the caller's message.
  source.reset();
  m.reset();
  EXPECT_EQ(valueOf(copy->get()), 7);
  EXPECT_EQ(valueOf(clone->get()), 7);
  // A copy takes the source's flag: its next message is borrowed or cloned
  // as the source's would be.
  CountingMsg next(counts_, 8);
  // With a borrowing flag this drops the clone the copy owned and points it at next. Since next is
  // declared last it is destroyed first, so the copy's destructor must not touch a borrowed
  // message.
  copy->set(next);
  EXPECT_EQ(copy->get() == &next, !copies());
}

// Runs both target flags against the parameter's source flag, so the two rows of each class
// together cover all four pairings.
TEST_P(VELMsgOwnershipTest, AssignmentReplacesOwnedAndLeavesBorrowed) {
  for (bool targetCopies : {true, false}) {
    SCOPED_TRACE(targetCopies ? "target owns" : "target borrows");
    CountingMsg mine(counts_, 1);
    CountingMsg theirs(counts_, 2);
    std::unique_ptr<Carrier> target = make(targetCopies);
    std::unique_ptr<Carrier> source = make();
    target->set(mine);
    source->set(theirs);
    // With both sides copying this is 4: two originals and two clones. The assignment swaps one
    // clone for another and leaves 4. A borrowing target with a copying source starts at 3 and
    // ends at 4.
    int before = counts_.live;
    target->assignFrom(*source);
    EXPECT_EQ(valueOf(target->get()), 2);
    EXPECT_NE(target->get(), source->get());
    EXPECT_EQ(valueOf(source->get()), 2);
    // An owned clone of `mine` went, a clone of `theirs` came.
    EXPECT_EQ(counts_.live, before + (targetCopies ? 0 : 1));
    // The target took the source's flag.
    CountingMsg next(counts_, 3);
    target->set(next);
    EXPECT_EQ(target->get() == &next, !copies());
  }
}

TEST_P(VELMsgOwnershipTest, SelfAssignmentChangesNothing) {
  CountingMsg m(counts_, 4);
  std::unique_ptr<Carrier> c = make();
  c->set(m);
  common::Msg* held = c->get();
  // One clone so far if the carrier copies, none if it borrows. An assignment that cloned and then
  // deleted would keep the value but change this count and the pointer.
  int clones = counts_.clones;
  c->assignSelf();
  EXPECT_EQ(c->get(), held);
  EXPECT_EQ(counts_.clones, clones);
  EXPECT_EQ(valueOf(c->get()), 4);
}

// A source that borrows the very message the target owns: the target must
// clone it before deleting its old one.
TEST_P(VELMsgOwnershipTest, AssignmentFromASourceBorrowingTheTargetsMessage) {
  // Both flags are given explicitly below, so the parameter selects just the class here and its
  // two rows run the same steps.
  CountingMsg m(counts_, 5);
  std::unique_ptr<Carrier> target = make(true);
  target->set(m);
  common::Msg* owned = target->get();
  std::unique_ptr<Carrier> source = make(false);
  source->set(*owned);
  target->assignFrom(*source);
  EXPECT_EQ(valueOf(target->get()), 5);
  // The replacement is cloned while the old message still occupies its address, so the two
  // pointers must differ.
  EXPECT_NE(target->get(), owned);
  // `owned` is gone now; the source still points at it but never reads or
  // frees a borrowed message, so destroying it is safe.
  source.reset();
  EXPECT_EQ(valueOf(target->get()), 5);
}

// Every class appears once per flag value. A new message-carrying class needs two rows, plus
// overloads in CarrierOf if its message methods differ.
const OwnershipParam kOwnershipCases[] = {
    {"ItemIntSpecCopies", &makeCarrier<VELItemIntSpec>, true},
    {"ItemIntSpecBorrows", &makeCarrier<VELItemIntSpec>, false},
    {"ItemCmdCopies", &makeCarrier<VELItemCmd>, true},
    {"ItemCmdBorrows", &makeCarrier<VELItemCmd>, false},
    {"HandleItemCmdCopies", &makeCarrier<VELHandleItemCmd>, true},
    {"HandleItemCmdBorrows", &makeCarrier<VELHandleItemCmd>, false},
    {"SolicitedItemCmdCopies", &makeCarrier<VELSolicitedItemCmd>, true},
    {"SolicitedItemCmdBorrows", &makeCarrier<VELSolicitedItemCmd>, false},
};

// The row's name becomes part of the test name, so it must be unique and hold only characters
// GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(AllCarriers, VELMsgOwnershipTest, ::testing::ValuesIn(kOwnershipCases),
                         [](const ::testing::TestParamInfo<OwnershipParam>& info) {
                           return std::string(info.param.name);
                         });

// Clearing the message must not clear the flag: live goes from 2 to 1 at the null, and the next
// setMsg clones again.
TEST(VELItemIntSpecTest, SetNullDeletesAnOwnedMessageAndTheFlagStillHolds) {
  MsgCounts counts;
  {
    CountingMsg m(counts, 1);
    VELItemIntSpec spec(true);
    spec.setMsg(&m);
    EXPECT_EQ(counts.live, 2);
    spec.setMsg(nullptr);
    EXPECT_EQ(spec.getMsg(), nullptr);
    EXPECT_EQ(counts.live, 1);
    spec.setMsg(&m);
    EXPECT_NE(spec.getMsg(), &m);
  }
  EXPECT_EQ(counts.live, 0);
}

// Covers clone, copy construction and assignment, one per command class. The tokens and the handle
// are locals, so a command that deleted them would free stack memory.
TEST(VELCmdTest, TokensAndHandlesAreSharedNeverOwned) {
  ItemToken token;
  RequestToken request;
  common::Handle handleObject;
  common::Handle* handle = &handleObject;
  VELItemCmd item(true);
  item.setItemToken(&token);
  VELSolicitedItemCmd solicited(false);
  solicited.setRequestToken(request);
  VELHandleItemCmd byHandle(true);
  byHandle.setHandle(*handle);
  std::unique_ptr<VELItemCmd> itemCopy(static_cast<VELItemCmd*>(item.clone()));
  VELSolicitedItemCmd solicitedCopy(solicited);
  VELHandleItemCmd handleCopy(false);
  handleCopy = byHandle;
  EXPECT_EQ(itemCopy->getItemToken(), &token);
  EXPECT_EQ(&solicitedCopy.getRequestToken(), &request);
  EXPECT_EQ(handleCopy.getHandle(), handle);
}

// An absent item token reads as null, whereas an absent message or request token throws; callers
// are expected to ask hasMsg() or hasRequestToken() first.
TEST(VELCmdTest, ReadingWhatACommandDoesNotHoldIsAUsageError) {
  VELItemCmd item(true);
  VELSolicitedItemCmd solicited(true);
  EXPECT_EQ(item.getItemToken(), nullptr);
  EXPECT_FALSE(item.hasMsg());
  EXPECT_FALSE(solicited.hasRequestToken());
  EXPECT_THROW(item.getMsg(), common::InvalidUsageException);
  EXPECT_THROW(solicited.getMsg(), common::InvalidUsageException);
  EXPECT_THROW(solicited.getRequestToken(), common::InvalidUsageException);
}

TEST(VELClientSessionCmdTest, StatusIsCopiedAndHandleShared) {
  VELClientSessionCmd cmd;
  EXPECT_EQ(cmd.getClientSessionHandle(), nullptr);
  EXPECT_EQ(cmd.getStatus().getState(), ClientSessionStatus::Down);
  EXPECT_EQ(cmd.getStatus().getStatusCode(), ClientSessionStatus::None);
  EXPECT_STREQ(cmd.getStatus().getStatusText().c_str(), "");

  const common::Handle handleObject;
  const common::Handle* handle = &handleObject;
  ClientSessionStatus status;
  status.setStatusText("refused");
  status.setState(ClientSessionStatus::Up);
  cmd.setClientSessionHandle(handle);
  cmd.setStatus(status);
  std::unique_ptr<VELClientSessionCmd> copy(static_cast<VELClientSessionCmd*>(cmd.clone()));
  VELClientSessionCmd assigned;
  assigned = cmd;
  for (const VELClientSessionCmd* c : {copy.get(), &assigned}) {
    EXPECT_EQ(c->getClientSessionHandle(), handle);
    EXPECT_STREQ(c->getStatus().getStatusText().c_str(), "refused");
    EXPECT_EQ(c->getStatus().getState(), ClientSessionStatus::Up);
  }
  // Changing the copy's status must leave both the source and the assigned command at their old
  // text, which shows that no status text is shared.
  ClientSessionStatus other;
  other.setStatusText("changed");
  copy->setStatus(other);
  EXPECT_STREQ(cmd.getStatus().getStatusText().c_str(), "refused");
  EXPECT_STREQ(assigned.getStatus().getStatusText().c_str(), "refused");
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
