// Market-data status values and the dictionary event.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conn_test_util.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataStatuses.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// The defaults are compared as plain numbers, so a renumbered enum fails here too. The default
// state differs from class to class: 1, 2, 3 or 5.
TEST(MarketDataStatusTest, DefaultsAndUncheckedValues) {
  EXPECT_EQ(MarketDataDictStatus().getState(), 1);
  EXPECT_EQ(MarketDataDictStatus().getStatusCode(), 1);
  EXPECT_EQ(MarketDataItemContReplyStatus().getState(), 2);
  EXPECT_EQ(MarketDataItemContReplyStatus().getStatusCode(), 1);
  EXPECT_EQ(MarketDataItemGroupStatus().getState(), 5);
  EXPECT_EQ(MarketDataItemGroupStatus().getStatusCode(), 1);
  EXPECT_EQ(MarketDataItemsInfoStatus().getState(), 1);
  EXPECT_EQ(MarketDataItemsNamesStatus().getState(), 1);
  EXPECT_EQ(MarketDataItemsReplyStatus().getState(), 3);
  EXPECT_EQ(MarketDataSvcLoadStatus().getState(), 1);
  EXPECT_EQ(MarketDataItemContReplyStatus().getStatusText().length(), 0u);

  MarketDataItemGroupStatus g;
  // The setters do not check the range. 77 and -3 are stored as given and come out of the copy
  // unchanged, so code that switches on these values has to expect unknown ones.
  g.setState(static_cast<MarketDataItemGroupStatus::State>(77));
  g.setStatusCode(static_cast<MarketDataItemGroupStatus::StatusCode>(-3));
  g.setStatusText("merge");
  MarketDataItemGroupStatus copy(g);
  EXPECT_EQ(copy.getState(), 77);
  EXPECT_EQ(copy.getStatusCode(), -3);
  EXPECT_STREQ(copy.getStatusText().c_str(), "merge");
  g = g;
  EXPECT_EQ(g.getState(), 77);
}

TEST(MarketDataStatusTest, ContributionReplyTextKeepsEmbeddedNuls) {
  MarketDataItemContReplyStatus s;
  const char raw[] = {'a', '\0', 'b'};
  common::QMX_String text(raw, 3);
  // Checks the input first. If the string itself had lost the part after the NUL, the later checks
  // would blame the status for it.
  ASSERT_EQ(text.length(), 3u);
  s.setStatusText(text);
  EXPECT_EQ(s.getStatusText().length(), 3u);
  // Compared with memcmp, because a string comparison would stop after the "a".
  EXPECT_EQ(std::memcmp(s.getStatusText().c_str(), raw, 3), 0);
  s.setState(MarketDataItemContReplyStatus::Accepted);
  s.setStatusCode(123456);
  MarketDataItemContReplyStatus copy;
  copy = s;
  EXPECT_EQ(copy.getStatusText().length(), 3u);
  EXPECT_EQ(copy.getState(), 1);
  EXPECT_EQ(copy.getStatusCode(), 123456);
  MarketDataItemContReplyStatus built(s);
  EXPECT_EQ(built.getStatusText().length(), 3u);
  // Through a plain Status the override still runs.
  common::Status& base = copy;
  base.setStatusText(common::QMX_String("plain"));
  EXPECT_STREQ(copy.getStatusText().c_str(), "plain");
}

// The status keeps one text: whichever way it was set (its own setter, the
// base's raw or in-place setters), every reader, through the class or a
// plain Status, and every later copy shows that text.
TEST(MarketDataStatusTest, ContributionReplyKeepsOneText) {
  const char raw[] = {'a', '\0', 'b'};
  const common::QMX_String whole(raw, 3);
  const std::string wholeText(raw, 3);
  // Builds the string from pointer and length. With c_str() alone "a" and "a\0b" would look equal,
  // and the rows could not tell a cut text from a whole one.
  auto textOf = [](const common::QMX_String& t) { return std::string(t.c_str(), t.length()); };
  struct Row {
    int line;
    // The setters take a plain Status, so each row reaches the reply status through its base
    // class. The lambdas capture nothing, which is what lets them be stored as function pointers.
    void (*set)(common::Status&, const common::QMX_String&);
    std::string expected;
  };
  const Row rows[] = {
      {__LINE__, [](common::Status& s, const common::QMX_String& t) { s.setStatusText(t); },
       wholeText},
      {__LINE__, [](common::Status& s, const common::QMX_String&) { s.setStatusTextRaw("raw"); },
       "raw"},
      {__LINE__,
       [](common::Status& s, const common::QMX_String& t) { s.assignStatusText(t.c_str(), 3); },
       wholeText},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    MarketDataItemContReplyStatus s;
    // Starts from a different text, so that a setter which updates only part of the state leaves
    // "earlier" visible to one of the readers.
    s.setStatusText(common::QMX_String("earlier"));
    r.set(s, whole);
    const common::Status& base = s;
    EXPECT_EQ(textOf(s.getStatusText()), r.expected);
    EXPECT_EQ(textOf(base.getStatusText()), r.expected);
    MarketDataItemContReplyStatus built(s);
    EXPECT_EQ(textOf(built.getStatusText()), r.expected);
    MarketDataItemContReplyStatus assigned;
    assigned.setStatusText(common::QMX_String("other"));
    assigned = s;
    EXPECT_EQ(textOf(assigned.getStatusText()), r.expected);
    EXPECT_EQ(textOf(static_cast<const common::Status&>(assigned).getStatusText()), r.expected);
  }
}

// Only the handle is given the event source handler. The event has to find it through the handle,
// as the tests below check before and after one is set.
class DictEventTest : public ::testing::Test {
 protected:
  DictEventTest() {
    table_ = common::HandleTable::acquire();
    SmartPtr<common::HandleSetInt> h = table_->acquireHandle();
    h->setEventSourceHandler(&handler_);
    handle_ = h;
  }
  test::StubHandler handler_;
  SmartPtr<common::HandleTable> table_;
  SmartPtr<HandleInt> handle_;
};

TEST_F(DictEventTest, NewMessage) {
  SmartPtr<MarketDataDictEventImplMsg> m(new MarketDataDictEventImplMsg);
  EXPECT_EQ(m->getEventType(), 102);
  EXPECT_EQ(m->getMsgType(), 102);
  EXPECT_EQ(m->getDictInfo().getDictType(), 0);
  EXPECT_EQ(m->getStatus().getState(), 1);
  EXPECT_EQ(m->getStatus().getStatusCode(), 1);
  EXPECT_EQ(m->getBuffer().getSize(), 0);
  EXPECT_FALSE(m->isLastEventFromEventStream());
  EXPECT_EQ(m->getHandleInt(), nullptr);
  EXPECT_EQ(m->getConnectionPtr(), nullptr);
  EXPECT_EQ(m->referenceCount(), 1);  // the test's pointer
  // Without a delivery handle there is nobody to hand it to.
  EXPECT_FALSE(m->hasEventSource());
  EXPECT_EQ(m->getEventSourceHandlerPtr(), nullptr);
}

TEST_F(DictEventTest, HandleCloneAndDeepCopy) {
  test::StubConnection conn("C");
  auto* m = new MarketDataDictEventImplMsg;
  SmartPtr<common::Message> hold(m);
  const int32_t refs = handle_->referenceCount();
  SmartPtr<HandleInt> h(handle_);
  m->setHandleInt(h);
  // The local reference is dropped before counting, so that refs + 1 stands for the message's
  // reference alone.
  h.release();
  EXPECT_EQ(handle_->referenceCount(), refs + 1);
  EXPECT_EQ(m->getHandleInt(), handle_.get());
  EXPECT_TRUE(m->hasEventSource());
  EXPECT_EQ(m->getEventSourceHandlerPtr(), &handler_);
  m->dictInfo().setDictType(DataDictInfo::Tickerline);
  const unsigned char bytes[] = {1, 2, 3, 4};
  // The source is filled with 64 as the last argument, yet the copy further down must have a
  // capacity of 4, equal to its size.
  m->buffer().setFrom(bytes, 4, 64);
  m->status().setState(MarketDataDictStatus::Failed);
  m->status().setStatusCode(MarketDataDictStatus::NotObtained);
  m->status().setStatusText("no dictionary");
  m->setLastEventFromEventStream(true);
  m->setConnectionPtr(&conn);

  common::Event* same = m->clone();
  EXPECT_EQ(same, static_cast<common::Event*>(m));
  EXPECT_EQ(m->referenceCount(), 2);
  // Gives back the reference taken by clone(). Without it the release of hold would not be the
  // last one, and the check that the copy survives its source would prove nothing.
  same->destroy();

  SmartPtr<common::EventMsg> copy(m->cloneEventMsg());
  EXPECT_EQ(handle_->referenceCount(), refs + 2);
  // Points into the object owned by copy, so it can be used after the source is gone but not after
  // copy is released.
  const auto* ev = static_cast<const MarketDataDictEvent*>(copy->getAsEvent());
  EXPECT_EQ(ev->getDictInfo().getDictType(), DataDictInfo::Tickerline);
  ASSERT_EQ(ev->getBuffer().getSize(), 4);
  EXPECT_EQ(ev->getBuffer().getCapacity(), 4);
  EXPECT_EQ(std::memcmp(ev->getBuffer().getData(), bytes, 4), 0);
  EXPECT_EQ(ev->getStatus().getState(), 2);
  EXPECT_EQ(ev->getStatus().getStatusCode(), 2);
  EXPECT_STREQ(ev->getStatus().getStatusText().c_str(), "no dictionary");
  EXPECT_TRUE(ev->isLastEventFromEventStream());
  EXPECT_EQ(static_cast<MarketDataDictEventImplMsg*>(copy.get())->getConnectionPtr(), &conn);
  hold.release();  // the source goes; the copy stays whole
  EXPECT_EQ(ev->getBuffer().getData()[3], 4);
  copy.release();
  // Source and copy held one reference each, refs + 2 in all. Being back at refs shows that both
  // gave theirs up.
  EXPECT_EQ(handle_->referenceCount(), refs);

  // Cloning a message without a handle or data must work as well and give an equally empty copy.
  SmartPtr<MarketDataDictEventImplMsg> empty(new MarketDataDictEventImplMsg);
  SmartPtr<common::EventMsg> emptyCopy(empty->cloneEventMsg());
  EXPECT_EQ(static_cast<const MarketDataDictEvent*>(emptyCopy->getAsEvent())->getBuffer().getSize(),
            0);
  EXPECT_FALSE(emptyCopy->hasEventSource());
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
