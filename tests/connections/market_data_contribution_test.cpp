// The item contribution with the naming rule it shares with the item
// subscription, the contribution submit messages and the contribution reply
// event.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "conn_test_util.h"
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemContReplyEvent.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "events/Event/Handle.h"
#include "support/TempDir.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::Buffer;
using common::QMX_String;
using support::SmartPtr;

// The outcome of one setter call as a value. When nothing is thrown it keeps thrown false and an
// empty text, which is what a passing row of the rule table expects.
struct Refusal {
  bool thrown = false;
  std::string text;
};

// Runs f and turns an InvalidUsageException into a Refusal. An exception of another type is not
// caught here and fails the running test. The error type, severity, classification, state and code
// are checked at this one place, so a refusal from either class is held to the same five values.
// The checks are EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
template <class F>
Refusal refusal(F f) {
  Refusal r;
  try {
    f();
  } catch (const common::InvalidUsageException& e) {
    r.thrown = true;
    r.text = e.getStatus().getStatusText().c_str();
    EXPECT_EQ(e.getErrorType(), 1);
    EXPECT_EQ(e.getSeverity(), 1);
    EXPECT_EQ(e.getClassification(), 4);
    EXPECT_EQ(e.getStatus().getState(), 2);
    EXPECT_EQ(e.getStatus().getStatusCode(), 1);
  }
  return r;
}

// The naming rule, run against the subscription and the contribution alike.
// Each row is one setter call on the object built by the rows before it;
// `text` is the refusal with "%C" standing for the class name ("" when the
// call passes); the last three columns are the values stored afterwards.
enum Field { Subject, Service, Item };
struct RuleRow {
  // The source line of the row, put into the trace so that a failure names the table entry and not
  // just the shared loop.
  int line;
  Field field;
  // A std::string with an explicit length can carry a NUL. The last row passes four bytes, S, V,
  // NUL and C, of which only "SV" is kept.
  std::string value;
  std::string text;
  // On a refused call these three repeat the values of the row before, which checks that a refusal
  // leaves the object as it was.
  std::string subject, service, item;
};

// clang-format off
const std::string kLong(300, 'x');
// The order of the rows is part of the test. A row that is added, moved or removed changes the
// starting state of the rows after it, so their expected values have to be worked out again.
const std::vector<RuleRow> kRuleRows = {
  {__LINE__, Service, "FEED", "", "", "FEED", ""},
  {__LINE__, Item, "IBM.N", "", "", "FEED", "IBM.N"},
  // An empty subject is "not set": it passes and changes no name.
  {__LINE__, Subject, "", "", "", "FEED", "IBM.N"},
  {__LINE__, Subject, "A.B.C", "Subject [A.B.C] cannot be set. Service name [FEED] or item name [IBM.N] has already been set in class [%C] in method [setSubject(...)]", "", "FEED", "IBM.N"},
  {__LINE__, Service, "", "", "", "", "IBM.N"},
  // The item name alone still excludes a subject.
  {__LINE__, Subject, "A.B.C", "Subject [A.B.C] cannot be set. Service name [] or item name [IBM.N] has already been set in class [%C] in method [setSubject(...)]", "", "", "IBM.N"},
  {__LINE__, Item, "", "", "", "", ""},
  {__LINE__, Subject, "A.B.C", "", "A.B.C", "", ""},
  {__LINE__, Service, "F", "Service name [F] cannot be set. Subject [A.B.C] has already been set in class [%C] in method [setServiceName(...)]", "A.B.C", "", ""},
  {__LINE__, Item, "I", "Item name [I] cannot be set. Subject [A.B.C] has already been set in class [%C] in method [setItemName(...)]", "A.B.C", "", ""},
  {__LINE__, Service, "", "", "A.B.C", "", ""},
  {__LINE__, Item, "", "", "A.B.C", "", ""},
  // A refusal longer than 255 characters is cut there (checked below).
  {__LINE__, Item, kLong, "Item name [" + kLong.substr(0, 244), "A.B.C", "", ""},
  // Clearing the subject lets names in again; a name ends at its first NUL.
  {__LINE__, Subject, "", "", "", "", ""},
  {__LINE__, Service, std::string("SV\0C", 4), "", "", "SV", ""},
};
// clang-format on

template <class T>
void runRuleTable(const char* className) {
  // One object serves the whole table. Created inside the loop, it would start each row with empty
  // names, and the refusals that depend on an earlier row would not happen.
  T target;
  for (const RuleRow& r : kRuleRows) {
    SCOPED_TRACE(testing::Message() << className << " row at line " << r.line);
    // Built from pointer and length so that the setter receives the embedded NUL. Going through
    // c_str() would shorten the value before the setter saw it.
    QMX_String value(r.value.data(), static_cast<int>(r.value.size()));
    Refusal got = refusal([&] {
      switch (r.field) {
        case Subject:
          target.setSubject(value);
          break;
        case Service:
          target.setServiceName(value);
          break;
        case Item:
          target.setItemName(value);
          break;
      }
    });
    std::string want = r.text;
    size_t at = want.find("%C");
    // The row with the long value has no "%C", because its text is cut before the class name would
    // appear; find() then returns npos and the text is left alone.
    if (at != std::string::npos) want.replace(at, 2, className);
    EXPECT_EQ(got.thrown, !want.empty());
    // The long row's expected text is already at the limit: "Item name [" is 11 characters, and 11
    // + 244 = 255. The other texts are shorter and stay whole.
    if (want.size() > 255) want.resize(255);
    if (r.value == kLong) {
      EXPECT_EQ(got.text.size(), 255u);
      EXPECT_EQ(got.text.substr(0, want.size()), want);
    } else {
      EXPECT_EQ(got.text, want);
    }
    EXPECT_EQ(std::string(target.getSubject().c_str()), r.subject);
    EXPECT_EQ(std::string(target.getServiceName().c_str()), r.service);
    EXPECT_EQ(std::string(target.getItemName().c_str()), r.item);
    // The comparisons through c_str() stop at the first NUL and would miss bytes kept behind it.
    // The length shows them: after the last row it must be 2, not 4.
    EXPECT_EQ(target.getServiceName().length(), r.service.size());
  }
}

// Both classes run through the same rows, so a change of the rule or of its wording in only one of
// them fails here.
TEST(NamingRuleTest, SubscriptionAndContributionRefuseAlike) {
  runRuleTable<MarketDataItemSub>("MarketDataItemSub");
  runRuleTable<MarketDataItemCont>("MarketDataItemCont");
}

// The zero in the middle makes a copy that stops at a NUL visible: it would keep two of the five
// bytes. For the same reason the buffers are compared with memcmp and an explicit size.
const unsigned char kBytes[] = {1, 2, 0, 3, 4};

TEST(MarketDataItemContTest, CopiesAreDeepAndIndependent) {
  MarketDataItemCont c;
  EXPECT_EQ(c.getContributionType(), Contribution::MarketDataItem);
  EXPECT_EQ(c.getBuffer().getSize(), 0);
  c.setServiceName("FEED");
  c.setItemName("IBM.N");
  c.setBuffer(Buffer(kBytes, 5));

  MarketDataItemCont copied(c);
  MarketDataItemCont assigned;
  assigned.setSubject("X.Y.Z");  // replaced whole, no rule applied to a copy
  assigned = c;
  // clone() returns a new object that the caller owns. The reference taken from it on the next
  // line is valid only as long as this pointer holds it.
  std::unique_ptr<Contribution> cloned(c.clone());
  const auto& cl = static_cast<const MarketDataItemCont&>(*cloned);

  // Change the source afterwards: no copy may follow.
  const unsigned char other[] = {9, 9, 9, 9, 9};
  c.setBuffer(Buffer(other, 5));
  // Both names have to be cleared before the subject is set. With "FEED" or "IBM.N" still stored,
  // setSubject() would throw and end the test.
  c.setItemName("");
  c.setServiceName("");
  c.setSubject("S.T.U");
  const MarketDataItemCont* copies[] = {&copied, &assigned, &cl};
  for (const MarketDataItemCont* x : copies) {
    // Compared with the number and not the enumerator, so that a renumbering of MarketDataItem is
    // noticed as well.
    EXPECT_EQ(x->getContributionType(), 1);
    EXPECT_STREQ(x->getServiceName().c_str(), "FEED");
    EXPECT_STREQ(x->getItemName().c_str(), "IBM.N");
    EXPECT_STREQ(x->getSubject().c_str(), "");
    ASSERT_EQ(x->getBuffer().getSize(), 5);
    EXPECT_EQ(std::memcmp(x->getBuffer().getData(), kBytes, 5), 0);
  }
  // Self-assignment keeps the object and its storage.
  const unsigned char* data = assigned.getBuffer().getData();
  // The data pointer was read beforehand. The same pointer afterwards shows that the buffer was
  // not freed and allocated again, which a comparison of the bytes could not tell.
  assigned = assigned;
  EXPECT_EQ(assigned.getBuffer().getData(), data);
  EXPECT_STREQ(assigned.getItemName().c_str(), "IBM.N");
}

// Provides a handle with an event source handler and an envelope around an item contribution,
// which the messages under test share by reference count, together with a connection and a session
// that they refer to by plain pointer.
class ContributionFixture : public ::testing::Test {
 protected:
  ContributionFixture() {
    table_ = common::HandleTable::acquire();
    // The handler is set through the HandleSetInt pointer; the fixture then keeps the same handle
    // as a HandleInt. The local reference ends with the constructor, so it is not part of the
    // counts the tests read.
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    handle_ = h;
    MarketDataItemCont cont;
    cont.setServiceName("FEED");
    cont.setItemName("IBM.N");
    cont.setBuffer(Buffer(kBytes, 5));
    // The contribution is a local of this constructor, while the tests read its names through the
    // envelope later. The envelope therefore has to hold a copy of its own.
    env_ = new ContEnv(cont);
  }
  // Tests compare this with a value they read earlier and not with a fixed number, since the
  // fixture and the handle table may hold references of their own.
  int32_t handleRefs() const { return handle_->referenceCount(); }
  int32_t envRefs() const { return env_->referenceCount(); }

  // Gives the fields recognisable values, so that one forgotten by a clone shows up. The message
  // takes one reference to the envelope and one to the handle. The handler, connection and session
  // are plain pointers into the fixture, so the message must not outlive it.
  SmartPtr<MarketDataContSubmitMsg> filledSubmit() {
    SmartPtr<MarketDataContSubmitMsg> m(new MarketDataContSubmitMsg);
    m->setContEnv(env_);
    m->setContributionID(42);
    m->setEventSourceHandlerPtr(&handler_);
    m->setServiceName("FEED");
    m->setItemName("IBM.N");
    m->setSector("REC");
    m->setHandleInt(handle_);
    m->setConnectionPtr(&connection_);
    m->setConnectionClientPtr(&session_);
    return m;
  }

  // Members are destroyed in reverse order, so the three smart pointers below go first, while the
  // handler that the handle points to still exists.
  test::StubHandler handler_;
  test::StubConnection connection_{"C"};
  test::RecordingClient session_;
  SmartPtr<common::HandleTable> table_;
  SmartPtr<HandleInt> handle_;
  SmartPtr<ContEnv> env_;
};

TEST_F(ContributionFixture, SubmitCloneKeepsEverythingButTheHandle) {
  SmartPtr<MarketDataContSubmitMsg> m = filledSubmit();
  // Read after the message was filled, so its own references are included. With the copy alive the
  // envelope stands at envs + 1, after the block at envs, and once the message itself is gone at
  // envs - 1.
  const int32_t handles = handleRefs(), envs = envRefs();
  EXPECT_EQ(m->getMsgType(), 134);
  EXPECT_TRUE(m->hasEventSource());
  {
    SmartPtr<MarketDataContSubmitMsg> copy = m->cloneMarketData();
    EXPECT_EQ(copy->getMsgType(), 134);
    EXPECT_EQ(copy->referenceCount(), 1);
    EXPECT_EQ(copy->getContributionID(), 42);
    EXPECT_EQ(copy->getEventSourceHandlerPtr(), &handler_);
    EXPECT_EQ(copy->getContEnv().get(), env_.get());
    EXPECT_STREQ(copy->getServiceName().c_str(), "FEED");
    EXPECT_STREQ(copy->getItemName().c_str(), "IBM.N");
    EXPECT_STREQ(copy->getSector().c_str(), "REC");
    EXPECT_EQ(copy->getConnectionPtr(), &connection_);
    EXPECT_EQ(copy->getConnectionClientPtr(), &session_);
    EXPECT_TRUE(copy->getHandleInt().isNull());
    EXPECT_EQ(envRefs(), envs + 1);
    EXPECT_EQ(handleRefs(), handles);
    // The names belong to each message, unlike the envelope: a change in the copy must not reach
    // the source.
    copy->setItemName("OTHER");
    EXPECT_STREQ(m->getItemName().c_str(), "IBM.N");
  }
  EXPECT_EQ(envRefs(), envs);
  // Releasing the last reference drops one count of the envelope and one of
  // the handle.
  m.release();
  EXPECT_EQ(envRefs(), envs - 1);
  EXPECT_EQ(handleRefs(), handles - 1);
}

TEST_F(ContributionFixture, CloneThroughTheBaseKeepsTheDynamicType) {
  SmartPtr<MarketDataContSubmitMsg> m = filledSubmit();
  SmartPtr<ContSubmitMsg> asBase(m);
  // Called through a ContSubmitMsg pointer, so the result is right only if clone() dispatches on
  // the real type of the object.
  SmartPtr<ContSubmitMsg> copy = asBase->clone();
  // A plain 125 here would reach no adapter and lose the contribution.
  ASSERT_EQ(copy->getMsgType(), 134);
  auto* typed = dynamic_cast<MarketDataContSubmitMsg*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_STREQ(typed->getServiceName().c_str(), "FEED");
  EXPECT_STREQ(typed->getSector().c_str(), "REC");

  // The opposite case: a message that really is of the base type must be cloned as 125 and must
  // not turn into the market-data type.
  SmartPtr<ContSubmitMsg> plain(new ContSubmitMsg);
  plain->setContributionID(7);
  plain->setContEnv(env_);
  SmartPtr<ContSubmitMsg> plainCopy = plain->clone();
  EXPECT_EQ(plainCopy->getMsgType(), 125);
  EXPECT_EQ(dynamic_cast<MarketDataContSubmitMsg*>(plainCopy.get()), nullptr);
  EXPECT_EQ(plainCopy->getContributionID(), 7);
  EXPECT_EQ(plainCopy->getContEnv().get(), env_.get());
}

TEST_F(ContributionFixture, CapabilitiesUpdateReplyHasNoEventSource) {
  SmartPtr<ConnectionCapabilitiesUpdateReplyMsg> r(new ConnectionCapabilitiesUpdateReplyMsg);
  EXPECT_EQ(r->getMsgType(), 123);
  EXPECT_FALSE(r->hasEventSource());
  EXPECT_EQ(r->getEventSourceHandlerPtr(), nullptr);
  EXPECT_EQ(r->getConnectionPtr(), nullptr);
}

TEST_F(ContributionFixture, ReplyEventDefaultsAndReferences) {
  auto* m = new MarketDataItemContReplyEventImplMsg;
  SmartPtr<MarketDataItemContReplyEventImplMsg> held(m);
  EXPECT_EQ(m->getEventType(), 107);
  EXPECT_EQ(m->getMsgType(), 107);
  EXPECT_EQ(m->getContID(), 0);
  EXPECT_EQ(m->getBuffer().getSize(), 0);
  // A reply that nobody filled in reads as Refused, so it cannot be mistaken for an accepted
  // contribution.
  EXPECT_EQ(m->getStatus().getState(), MarketDataItemContReplyStatus::Refused);
  EXPECT_EQ(m->getStatus().getStatusCode(), 1);
  EXPECT_TRUE(m->getContEnv().isNull());
  EXPECT_EQ(m->getConnectionPtr(), nullptr);
  EXPECT_EQ(m->getHandleInt(), nullptr);
  // No handler yet: nothing for the session to route it to.
  EXPECT_FALSE(m->hasEventSource());
  EXPECT_EQ(m->getEventSourceHandlerPtr(), nullptr);
  EXPECT_EQ(m->getAsEvent(), static_cast<const common::Event*>(m));
  m->setEventSourceHandlerPtr(&handler_);
  EXPECT_TRUE(m->hasEventSource());

  // clone() is the same object with one more reference.
  common::Event* c = m->clone();
  EXPECT_EQ(c, static_cast<common::Event*>(m));
  EXPECT_EQ(m->referenceCount(), 2);
  // destroy() gives back the reference that clone() added and does not delete the object while
  // another holder remains: the count goes from 2 to 1.
  c->destroy();
  EXPECT_EQ(m->referenceCount(), 1);
}

TEST_F(ContributionFixture, ReplyEventCopySurvivesItsSource) {
  const int32_t handles = handleRefs(), envs = envRefs();
  SmartPtr<MarketDataItemContReplyEventImplMsg> src(new MarketDataItemContReplyEventImplMsg);
  src->setContID(42);
  src->setBuffer(Buffer(kBytes, 5));
  MarketDataItemContReplyStatus status;
  status.setState(MarketDataItemContReplyStatus::Refused);
  status.setStatusCode(MarketDataItemContReplyStatus::Timeout);
  // The text holds a NUL as its second character. Its length must still be 3 in the copy; a copy
  // made through c_str() alone would end up with 1.
  const char text[] = {'t', '\0', 'o'};
  status.setStatusText(QMX_String(text, 3));
  src->setStatus(status);
  src->setContEnv(env_);
  src->setEventSourceHandlerPtr(&handler_);
  src->setConnectionPtr(&connection_);
  src->setLastEventFromEventStream(true);
  src->setHandleInt(handle_);
  EXPECT_EQ(src->getHandleInt(), handle_.get());

  SmartPtr<common::EventMsg> copyMsg(src->cloneEventMsg());
  auto* copy = static_cast<MarketDataItemContReplyEventImplMsg*>(copyMsg.get());
  EXPECT_NE(copy, src.get());
  EXPECT_EQ(copy->referenceCount(), 1);  // ours: the copy started at 0
  // One reference for the source and one for the copy. Both counts return to their first values
  // only after both messages are gone, which the end of the test checks.
  EXPECT_EQ(handleRefs(), handles + 2);
  EXPECT_EQ(envRefs(), envs + 2);
  // The same address means that the copy shares the envelope and does not duplicate the
  // contribution inside it.
  EXPECT_EQ(&copy->getContribution(), &src->getContribution());
  src.release();  // the source goes first

  EXPECT_EQ(copy->getEventType(), 107);
  EXPECT_EQ(copy->getContID(), 42);
  ASSERT_EQ(copy->getBuffer().getSize(), 5);
  EXPECT_EQ(std::memcmp(copy->getBuffer().getData(), kBytes, 5), 0);
  EXPECT_EQ(copy->getStatus().getStatusCode(), 7);
  EXPECT_EQ(copy->getStatus().getStatusText().length(), 3u);
  EXPECT_EQ(copy->getEventSourceHandlerPtr(), &handler_);
  EXPECT_EQ(copy->getConnectionPtr(), &connection_);
  EXPECT_TRUE(copy->isLastEventFromEventStream());
  EXPECT_EQ(copy->getHandleInt(), handle_.get());
  const auto& cont = static_cast<const MarketDataItemCont&>(copy->getContribution());
  EXPECT_STREQ(cont.getItemName().c_str(), "IBM.N");
  copyMsg.release();
  EXPECT_EQ(handleRefs(), handles);
  EXPECT_EQ(envRefs(), envs);
}

TEST_F(ContributionFixture, ReplyEventCopyOfAnEmptyMessage) {
  // No handle, no handler, no bytes: the copy is as empty, and its buffer is
  // its own.
  SmartPtr<MarketDataItemContReplyEventImplMsg> src(new MarketDataItemContReplyEventImplMsg);
  SmartPtr<common::EventMsg> copyMsg(src->cloneEventMsg());
  auto* copy = static_cast<MarketDataItemContReplyEventImplMsg*>(copyMsg.get());
  EXPECT_EQ(copy->getHandleInt(), nullptr);
  EXPECT_TRUE(copy->getHandleIntPtr().isNull());
  EXPECT_FALSE(copy->hasEventSource());
  EXPECT_EQ(copy->getBuffer().getSize(), 0);
  copy->setBuffer(Buffer(kBytes, 5));
  EXPECT_EQ(src->getBuffer().getSize(), 0);
}

// The names of the problem-report files in `dir`.
std::vector<std::string> reportFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // The prefix test also leaves out the "." and ".." entries that readdir returns.
      if (std::strncmp(e->d_name, "QMX_", 4) == 0) out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

TEST(MarketDataContributionDeathTest, ReplyWithoutEnvelope) {
  test::TempDir dir;
  // Set before the death test, because the process that dies has to find this directory in its
  // environment for the report to be written there.
  test::EnvGuard temp("TEMP", dir.path().c_str());
  MarketDataItemContReplyEventImplMsg m;
  // The call runs in a child process, so this test goes on and can look for the report afterwards.
  // The group (.|\n)* lets the pattern span the lines between the headline and the failed
  // condition.
  EXPECT_DEATH(m.getContribution(),
               "QMX Internal failure(.|\n)*QMX_VERIFY\\( _contEnvPtr \\) failed");
  std::vector<std::string> files = reportFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(test::TempDir::read(files[0]).find("QMX_VERIFY( _contEnvPtr ) failed"),
            std::string::npos);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
