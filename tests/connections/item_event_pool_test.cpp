// The pooled item event and publication-submit messages: buffer layout and
// reuse, what a disposed message leaves behind, capacity limits of the
// setters, pool configuration and the return rule.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "conn_test_util.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "connections/PubSubmitMsg.h"
#include "foundation/Support/OS/DynamicMessagePool.h"
#include "support/TestClock.h"

namespace qmx {
namespace sessionLayer {
namespace {

using Msg = MarketDataItemEventImplMsg;
using support::DynamicMessagePoolConfig;
using support::SmartPtr;

DynamicMessagePoolConfig smallPool() {
  DynamicMessagePoolConfig c;
  c.initialSize = 100;
  c.increment = 100;
  return c;
}

class ItemEventPoolTest : public ::testing::Test {
 protected:
  ItemEventPoolTest() {
    Msg::clearMsgPool();
    Msg::initMsgPool(smallPool(), 200, 400);
  }
  ~ItemEventPoolTest() override { Msg::clearMsgPool(); }
};

TEST_F(ItemEventPoolTest, SubjectCapacityZeroMeansNamesPlusForty) {
  SmartPtr<common::Message> hold(Msg::create(0, 0, 5, 7, 0, 0, 0));
  EXPECT_EQ(static_cast<Msg*>(hold.get())->getSubjectCapacity(), 52);
}

TEST_F(ItemEventPoolTest, BufferIsKeptOrReplacedByTheResizeRule) {
  struct Row {
    int line;
    int dataLength;  // with subject capacity 1: needed = data + 11
    long wantBuffer;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 789, 1000},  // needs 800: new buffer of 800 + 200 extra
      {__LINE__, 689, 1000},  // needs 700: 700 + 400 is not below 1000, kept
      {__LINE__, 489,  700},  // needs 500: 500 + 400 < 1000, replaced by 500 + 200
      {__LINE__, 989, 1200},  // needs more than it has: needed + 200
  };
  // clang-format on
  Msg* m = Msg::create(0, 1, 0, 0, 0, 0, 0);
  SmartPtr<common::Message> hold(m);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    m->set(r.dataLength, 1, 0, 0, 0, 0, 0);
    EXPECT_EQ(m->getBufferSize(), r.wantBuffer);
  }
}

// A message given back to its pool keeps an ordinary update's buffer (its
// next use allocates nothing) and frees one grown by a large image or a long
// wide status: idle messages, handed out oldest first, would otherwise each
// keep the largest record they ever carried.
// A message given back keeps an ordinary buffer and goes idle; one grown by
// a large record (or a long wide status) does not go idle: it is handed off
// whole, so the thread that gave it back (q's) frees nothing, and a thread
// that makes messages frees it.
TEST_F(ItemEventPoolTest, IdleMessagesKeepOnlyAnOrdinaryBuffer) {
  struct Row {
    int dataLength;
    int wideStatus;
    bool kept;
  };
  // With extra space 200: buffers up to 2248 bytes are kept.
  for (const Row& r : {Row{100, 10, true}, Row{2000, 0, true}, Row{2100, 10, false},
                       Row{100, 300, false}, Row{60000, 1000, false}}) {
    SCOPED_TRACE(r.dataLength);
    Msg::freeHandedBack(INT32_MAX);
    Msg* m = Msg::create(r.dataLength, 1, 0, 0, 0, 0, r.wideStatus);
    ASSERT_NE(m, nullptr);
    std::vector<wchar_t> wide(static_cast<size_t>(r.wideStatus) + 1, L'w');
    wide.back() = L'\0';
    m->setStatusTextWRaw(wide.data());
    const long size = m->getBufferSize();
    ASSERT_GE(size, r.dataLength);
    const int32_t idle = Msg::pool().idleCount();
    const int32_t total = Msg::pool().totalCount();
    SmartPtr<common::Message>(m).release();  // the last holder
    if (r.kept) {
      EXPECT_EQ(Msg::pool().idleCount(), idle + 1);
      EXPECT_EQ(Msg::pool().handedOffCount(), 0);
      EXPECT_EQ(m->getBufferSize(), size);
      // What it holds beside its object: its buffer and its wide status copy.
      const long held = m->footprint() - static_cast<long>(sizeof(Msg));
      EXPECT_GE(held, size + static_cast<long>(sizeof(wchar_t)) * (r.wideStatus + 1));
    } else {
      EXPECT_EQ(Msg::pool().idleCount(), idle);
      EXPECT_EQ(Msg::pool().totalCount(), total - 1);
      EXPECT_EQ(Msg::pool().handedOffCount(), 1);
      EXPECT_EQ(Msg::freeHandedBack(INT32_MAX), 1);
    }
  }
}

// The bytes out follow every message from create() through a relayout in
// hand to its dispose(), and count its buffers, not only its object.
TEST_F(ItemEventPoolTest, BytesOutFollowMessagesUntilTheyGoBack) {
  const long before = Msg::bytesOut();
  Msg* a = Msg::create(1000, 1, 0, 0, 0, 0, 0);
  SmartPtr<common::Message> holdA(a);
  EXPECT_EQ(Msg::bytesOut() - before, a->footprint());
  EXPECT_GE(a->footprint(), static_cast<long>(sizeof(Msg)) + 1000);
  Msg* b = Msg::create(10, 1, 0, 0, 0, 0, 8);
  SmartPtr<common::Message> holdB(b);
  EXPECT_EQ(Msg::bytesOut() - before, a->footprint() + b->footprint());
  b->set(5000, 1, 0, 0, 0, 0, 0);  // a larger buffer while in hand
  EXPECT_EQ(Msg::bytesOut() - before, a->footprint() + b->footprint());
  EXPECT_GE(b->footprint(), 5000);
  holdA.release();
  EXPECT_EQ(Msg::bytesOut() - before, b->footprint());
  holdB.release();
  EXPECT_EQ(Msg::bytesOut(), before);
}

// An adapter that reads many events from one input stamps them all with the
// time it read that input; without a time given the event reads the clock.
TEST_F(ItemEventPoolTest, CreationTimeIsTheArrivalGivenOrTheClock) {
  test::ScopedTestClock clock;
  const int64_t arrival = clock->monotonicNs();
  clock->advanceMs(40);
  SmartPtr<common::Message> given(Msg::create(10, 0, 3, 5, 0, 2, 0, arrival));
  SmartPtr<common::Message> own(Msg::create(10, 0, 3, 5, 0, 2, 0));
  clock->advanceMs(7);
  EXPECT_EQ(static_cast<Msg*>(given.get())->getEventAge(), 47);
  EXPECT_EQ(static_cast<Msg*>(own.get())->getEventAge(), 7);
  // A reused message takes the new stamp, not the one of its last use.
  Msg* reused = static_cast<Msg*>(given.get());
  reused->set(10, 0, 3, 5, 0, 2, 0);
  EXPECT_EQ(reused->getEventAge(), 0);
}

// After a burst the idle messages hold the buffers they grew; renewing the
// reserve replaces them with as many fresh ones, without buffers, and leaves
// messages in use alone.
TEST_F(ItemEventPoolTest, RenewedReserveHoldsNoBuffersGrownInUse) {
  Msg::Pool& pool = Msg::pool();
  std::vector<SmartPtr<common::Message>> burst;
  for (int i = 0; i < 150; ++i) burst.emplace_back(Msg::create(1000, 1, 0, 0, 0, 0, 0));
  Msg* kept = Msg::create(1000, 1, 0, 0, 0, 0, 0);
  SmartPtr<common::Message> holdKept(kept);
  const long keptBuffer = kept->getBufferSize();
  ASSERT_GT(keptBuffer, 1000);
  burst.clear();
  const long idle = pool.idleCount();
  ASSERT_GE(idle, 150);
  EXPECT_EQ(pool.renewIdle(100), idle);
  EXPECT_EQ(pool.idleCount(), 100);
  EXPECT_EQ(pool.totalCount(), 101);
  std::vector<Msg*> reserve;
  for (int i = 0; i < 100; ++i) {
    reserve.push_back(pool.getMessage());
    ASSERT_NE(reserve.back(), nullptr);
    EXPECT_EQ(reserve.back()->getBufferSize(), 0) << "a buffer survived the renewal";
  }
  for (Msg* m : reserve) pool.returnMessage(m);
  EXPECT_EQ(kept->getBufferSize(), keptBuffer);
}

TEST_F(ItemEventPoolTest, FilledMessageReadsBackAndDisposeLeavesNothingBehind) {
  test::StubConnection conn("C");
  Msg* m = Msg::create(5, 0, 4, 5, 3, 6, 4);
  m->setServiceNameRaw("FEED");
  m->setItemNameRaw("IBM.N");
  m->setSubjectRaw("FEED.REC.IBM.N");
  m->setSectorRaw("REC");
  m->setStatusTextRaw("stale!");
  m->setStatusTextWRaw(L"wide");
  const unsigned char data[] = {1, 2, 0, 4, 5};
  m->setData(data, 5);
  const unsigned char lock[] = {9, 8, 7};
  m->setAuthorizationLockBuffer(lock, 3, true, false);
  m->setMarketDataMsgType(MarketDataItemEvent::Update);
  m->setDataFormat(2);
  m->setConnectionPtr(&conn);
  auto* perm = new PermissionDataInfo;
  perm->peList.push_back(12);
  m->addPermissionData(perm);
  m->getStatusRef().setState(MarketDataItemStatus::Stale);
  m->setNewItemName("IBM.O");
  {
    SmartPtr<common::Message> hold(m);
    const MarketDataItemEvent& ev = *m;
    EXPECT_EQ(ev.getEventType(), 101);
    EXPECT_EQ(m->getMsgType(), 101);
    EXPECT_STREQ(ev.getServiceName().c_str(), "FEED");
    EXPECT_STREQ(ev.getItemName().c_str(), "IBM.N");
    EXPECT_EQ(&ev.getItemName(), &ev.getItemName());  // made once
    EXPECT_STREQ(ev.getSubject().c_str(), "FEED.REC.IBM.N");
    EXPECT_STREQ(ev.getNewSubject().c_str(), "FEED.REC.IBM.N");  // no rename: the subject
    EXPECT_STREQ(ev.getNewItemName().c_str(), "IBM.O");
    EXPECT_STREQ(ev.getStatus().getStatusText().c_str(), "stale!");
    EXPECT_EQ(std::wcscmp(ev.getStatus().getStatusTextW().c_str(), L"wide"), 0);
    ASSERT_EQ(ev.getBuffer().getSize(), 5);
    EXPECT_EQ(std::memcmp(ev.getBuffer().getData(), data, 5), 0);
    EXPECT_EQ(m->getAuthorizationLockBuffer().getSize(), 3);
    EXPECT_TRUE(m->getAuthorizationLockFirstFlag());
    EXPECT_STREQ(m->getSectorRaw(), "REC");
    EXPECT_EQ(m->getConnectionPtr(), &conn);
  }
  // Take messages until the same object comes back: it carries nothing of
  // its last use.
  std::vector<SmartPtr<common::Message>> taken;
  Msg* again = nullptr;
  while (again != m && taken.size() <= 200) {
    again = Msg::create(0, 0, 0, 0, 0, 0, 0);
    taken.emplace_back(again);
  }
  ASSERT_EQ(again, m);
  const MarketDataItemEvent& ev = *again;
  EXPECT_STREQ(ev.getItemName().c_str(), "");
  EXPECT_STREQ(ev.getServiceName().c_str(), "");
  EXPECT_STREQ(ev.getNewItemName().c_str(), "");
  EXPECT_EQ(ev.getBuffer().getSize(), 0);
  EXPECT_EQ(ev.getStatus().getStatusText().length(), 0u);
  EXPECT_EQ(again->getAuthorizationLockBuffer().getSize(), 0);
  EXPECT_FALSE(again->getAuthorizationLockFirstFlag());
  EXPECT_EQ(again->getPermissionData().size(), 0u);
  EXPECT_EQ(again->getConnectionPtr(), nullptr);
  EXPECT_EQ(ev.getDataFormat(), 0);
}

TEST_F(ItemEventPoolTest, SettersNeverWritePastTheirRegion) {
  // Regions sized for shorter texts than the caller then sets: each is cut.
  Msg* m = Msg::create(2, 3, 3, 3, 1, 2, 2);
  SmartPtr<common::Message> hold(m);
  m->setServiceNameRaw("LONGSERVICE");
  m->setItemNameRaw("LONGITEM");
  m->setSubjectRaw("LONGSUBJECT");
  m->setSectorRaw("PAGE");
  m->setStatusTextRaw("a long status");
  m->setStatusTextWRaw(L"wider");
  const unsigned char data[] = {1, 2, 3, 4, 5, 6};
  m->setData(data, 6);
  EXPECT_STREQ(m->getServiceName().c_str(), "LON");
  EXPECT_STREQ(m->getItemName().c_str(), "LON");
  EXPECT_STREQ(m->getSubject().c_str(), "LON");
  EXPECT_STREQ(m->getSectorRaw(), "P");
  EXPECT_STREQ(m->getStatus().getStatusText().c_str(), "a ");
  EXPECT_EQ(std::wcscmp(m->getStatus().getStatusTextW().c_str(), L"wi"), 0);
  EXPECT_EQ(m->getBuffer().getSize(), 2);
}

// The setters given a length copy exactly that many bytes of a text that
// need not be terminated, cut to the region, and terminate it; a null text
// is empty whatever the length. A getter read before reads the new text.
TEST_F(ItemEventPoolTest, SettersGivenALengthCopyThatManyBytesCutToTheRegion) {
  // Capacities: subject 6, service 4, item 5, status 3.
  Msg* m = Msg::create(0, 6, 4, 5, 0, 3, 0);
  SmartPtr<common::Message> hold(m);
  const char text[] = {'I', 'B', 'M', '.', 'N', 'X', 'Y', 'Z'};  // no terminator
  struct Case {
    size_t length;
    const char *subject, *service, *item, *status;
  } cases[] = {
      {0, "", "", "", ""},
      {3, "IBM", "IBM", "IBM", "IBM"},
      {5, "IBM.N", "IBM.", "IBM.N", "IBM"},
      {8, "IBM.NX", "IBM.", "IBM.N", "IBM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    (void)m->getItemName();  // a cached copy must not outlive the rewrite
    m->setSubjectRaw(text, c.length);
    m->setServiceNameRaw(text, c.length);
    m->setItemNameRaw(text, c.length);
    m->setStatusTextRaw(text, c.length);
    EXPECT_STREQ(m->getSubject().c_str(), c.subject);
    EXPECT_STREQ(m->getServiceNameRaw(), c.service);
    EXPECT_STREQ(m->getItemName().c_str(), c.item);
    EXPECT_STREQ(m->getStatus().getStatusText().c_str(), c.status);
  }
  m->setItemNameRaw(nullptr, 4);
  m->setServiceNameRaw(nullptr, 2);
  EXPECT_STREQ(m->getItemName().c_str(), "");
  EXPECT_STREQ(m->getServiceNameRaw(), "");
}

// A name read through the event's getter and then rewritten (as the
// session does when it completes an adapter's event) reads back new, also
// after the block was laid out again.
TEST_F(ItemEventPoolTest, GettersFollowTextsRewrittenAfterTheyWereRead) {
  SmartPtr<common::Message> hold(Msg::create(0, 20, 8, 8, 4, 0, 0));
  Msg* m = static_cast<Msg*>(hold.get());
  m->setServiceNameRaw("SVC1");
  m->setItemNameRaw("IBM");
  m->setSubjectRaw("S.A.IBM");
  EXPECT_EQ(m->getServiceName(), common::QMX_String("SVC1"));
  EXPECT_EQ(m->getItemName(), common::QMX_String("IBM"));
  EXPECT_EQ(m->getSubject(), common::QMX_String("S.A.IBM"));
  m->setServiceNameRaw("GROUP");
  m->setItemNameRaw("MSFT");
  m->setSubjectRaw("G.A.MSFT");
  EXPECT_EQ(m->getServiceName(), common::QMX_String("GROUP"));
  EXPECT_EQ(m->getItemName(), common::QMX_String("MSFT"));
  EXPECT_EQ(m->getSubject(), common::QMX_String("G.A.MSFT"));
  EXPECT_STREQ(m->getServiceNameRaw(), "GROUP");
  ASSERT_EQ(m->set(0, 30, 10, 10, 4, 0, 0), m);
  EXPECT_EQ(m->getServiceName(), common::QMX_String(""));
  EXPECT_EQ(m->getServiceCapacity(), 10);
}

TEST_F(ItemEventPoolTest, CloneIsTheSameObjectAndCloneEventMsgIsRefused) {
  Msg* m = Msg::create(0, 0, 0, 0, 0, 0, 0);
  m->incrementReference();
  common::Event* same = m->clone();
  EXPECT_EQ(same, static_cast<common::Event*>(m));
  EXPECT_EQ(m->referenceCount(), 2);
  same->destroy();
  m->destroy();
  EXPECT_DEATH(Msg::create(0, 0, 0, 0, 0, 0, 0)->cloneEventMsg(),
               "MarketDataItemEventImplMsg cannot be cloned");
}

TEST_F(ItemEventPoolTest, SecondInitKeepsSizesButTakesValidSettings) {
  EXPECT_EQ(Msg::getMsgPoolMsgCount(), 100);
  DynamicMessagePoolConfig other;
  other.initialSize = 500;
  Msg::initMsgPool(other, 50, 64);
  EXPECT_EQ(Msg::getMsgPoolMsgCount(), 100);
  EXPECT_EQ(Msg::getExtraSpace(), 50);
  EXPECT_EQ(Msg::getResizeThreshold(), 64);
  Msg::initMsgPool(other, 5000, 63);  // out of range: unchanged
  EXPECT_EQ(Msg::getExtraSpace(), 50);
  EXPECT_EQ(Msg::getResizeThreshold(), 64);
  Msg::initMsgPool(other, 200, 400);
}

// A consumer's dispose run gives its events back when it has gathered a
// full run and when it closes; their bytes count as out until then. A run
// opened inside another joins it.
TEST_F(ItemEventPoolTest, DisposeRunGivesEventsBackWhenFullAndWhenClosed) {
  constexpr int32_t kRun = Msg::DisposeRun::kCapacity;
  const long bytesBefore = Msg::bytesOut();
  std::vector<Msg*> events;
  for (int32_t i = 0; i < kRun + 5; ++i) events.push_back(Msg::create(20, 0, 3, 4, 0, 0, 0));
  const int idleBefore = Msg::getMsgPoolMsgCount();
  {
    Msg::DisposeRun run;
    for (int32_t i = 0; i < kRun - 1; ++i) {
      SmartPtr<common::Message> hold(events[i]);
    }
    EXPECT_EQ(Msg::getMsgPoolMsgCount(), idleBefore)
        << "an event went back before the run was full";
    {
      Msg::DisposeRun inner;  // joins
      SmartPtr<common::Message> hold(events[kRun - 1]);
    }
    EXPECT_EQ(Msg::getMsgPoolMsgCount(), idleBefore + kRun);
    long outNow = Msg::bytesOut();
    for (int32_t i = kRun; i < kRun + 5; ++i) outNow -= events[i]->footprint();
    EXPECT_EQ(outNow, bytesBefore);
    {
      Msg::DisposeRun inner;
      for (int32_t i = kRun; i < kRun + 5; ++i) {
        SmartPtr<common::Message> hold(events[i]);
      }
    }
    EXPECT_EQ(Msg::getMsgPoolMsgCount(), idleBefore + kRun) << "a joined run gave events back";
    EXPECT_GT(Msg::bytesOut() - bytesBefore, 0);
  }
  EXPECT_EQ(Msg::getMsgPoolMsgCount(), idleBefore + kRun + 5);
  EXPECT_EQ(Msg::bytesOut(), bytesBefore);
  // With no run open an event goes back at once.
  { SmartPtr<common::Message> hold(Msg::create(20, 0, 3, 4, 0, 0, 0)); }
  EXPECT_EQ(Msg::getMsgPoolMsgCount(), idleBefore + kRun + 5);
}

TEST(ItemEventPoolUninitialisedTest, CreateWorksAndReturnDeletes) {
  Msg::clearMsgPool();
  EXPECT_FALSE(Msg::pool().isInitialized());
  const int32_t total = Msg::pool().totalCount();
  {
    SmartPtr<common::Message> hold(Msg::create(3, 0, 1, 1, 0, 0, 0));
    ASSERT_TRUE(hold);
    EXPECT_EQ(Msg::pool().totalCount(), total + 1);
  }
  EXPECT_EQ(Msg::pool().totalCount(), total);
  EXPECT_EQ(Msg::getMsgPoolMsgCount(), 0);
}

TEST(PoolConfigTest, CorrectionOfConfiguredValues) {
  struct Row {
    int line;
    long initial, increment, minAvail, maxAvail, factor;
    long wantInitial, wantIncrement, wantMin, wantMax, wantFactor;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 10000, 10000, 10000, 20000, 2,   10000, 10000, 10000, 20000, 2},  // defaults
      {__LINE__,    99, 20001,   500, 20000, 0,   10000, 10000, 10000, 20000, 2},  // out of range
      {__LINE__,   100, 20000, 10000,     0, 10,    100, 20000, 10000,     0, 10}, // 0: no limit
      {__LINE__, 10000, 10000, 15000, 12000, 11,  10000, 10000, 15000, 25000, 2},  // max below min
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    DynamicMessagePoolConfig c;
    c.initialSize = r.initial;
    c.increment = r.increment;
    c.minAvailable = r.minAvail;
    c.maxAvailable = r.maxAvail;
    c.availableFactor = r.factor;
    c.correct();
    EXPECT_EQ(c.initialSize, r.wantInitial);
    EXPECT_EQ(c.increment, r.wantIncrement);
    EXPECT_EQ(c.minAvailable, r.wantMin);
    EXPECT_EQ(c.maxAvailable, r.wantMax);
    EXPECT_EQ(c.availableFactor, r.wantFactor);
  }
}

TEST(PoolReturnRuleTest, KeepsBetweenMinimumAndMaximumAimingAtInUseShifted) {
  using Pool = support::DynamicMessagePool<Msg>;
  struct Row {
    int line;
    long idle, total, minAvail, maxAvail, factor;
    bool keep;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, 30000, 100000, 10000, 20000, 2, false},  // keep = 70000 >> 2 = 17500
      {__LINE__, 15000, 100000, 10000, 20000, 2, true},   // keep = 85000 >> 2 = 21250 -> 20000
      {__LINE__, 10000, 100000, 10000, 20000, 2, true},   // not above the minimum
      {__LINE__, 90000, 100000, 10000,     0, 2, true},   // no maximum: always kept
      {__LINE__, 20001, 200000, 10000, 20000, 1, false},  // keep capped at the maximum
      {__LINE__, 10001,  10001, 10000, 20000, 2, false},  // nothing in use: keep = minimum
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(Pool::shouldKeep(r.idle, r.total, r.minAvail, r.maxAvail, r.factor), r.keep);
  }
}

// A pool of 3 that grows by 2 and keeps between 2 and 3 idle, aiming at
// half of those in use.
DynamicMessagePoolConfig tinyRule() {
  DynamicMessagePoolConfig c;
  c.initialSize = 3;
  c.increment = 2;
  c.minAvailable = 2;
  c.maxAvailable = 3;
  c.availableFactor = 1;
  return c;
}

TEST(PoolReturnRuleTest, RealPoolDeletesSurplusReturns) {
  struct Node : KVTSLink0 {};
  support::DynamicMessagePool<Node> pool;
  DynamicMessagePoolConfig c = tinyRule();
  pool.init(c);
  EXPECT_EQ(pool.idleCount(), 3);
  Node* taken[6];
  for (Node*& n : taken) n = pool.getMessage();  // 3 idle, then two batches of 2
  EXPECT_EQ(pool.totalCount(), 7);
  EXPECT_EQ(pool.idleCount(), 1);
  for (Node* n : taken) pool.returnMessage(n);
  // In use falls as they come back; above 2 idle the keep target is at most
  // (in use >> 1), floored at the minimum 2.
  EXPECT_LE(pool.idleCount(), 3);
  EXPECT_GE(pool.idleCount(), 2);
  EXPECT_EQ(pool.totalCount(), pool.idleCount());
  pool.clearAll();
  EXPECT_EQ(pool.totalCount(), 0);
}

// A pool's sizes: made at first, added when empty, and the return rule's
// bounds of idle messages.
DynamicMessagePoolConfig poolSizes(long initial, long increment, long minAvailable,
                                   long maxAvailable) {
  DynamicMessagePoolConfig c;
  c.initialSize = initial;
  c.increment = increment;
  c.minAvailable = minAvailable;
  c.maxAvailable = maxAvailable;
  return c;
}

// A trimmed pool still gives a message, and with every message back none
// is out.
template <class Pool>
void expectStillGivesWithNoneOut(Pool& pool) {
  auto* again = pool.getMessage();
  ASSERT_NE(again, nullptr);
  pool.returnMessage(again);
  EXPECT_EQ(pool.totalCount(), pool.idleCount());
}

TEST(PoolReturnRuleTest, TrimIdleDeletesIdleMessagesDownToTheSizeGiven) {
  struct Node : KVTSLink0 {};
  support::DynamicMessagePool<Node> pool;
  DynamicMessagePoolConfig c;
  c.initialSize = 10;
  c.increment = 10;
  c.minAvailable = 50;
  c.maxAvailable = 100;
  pool.init(c);
  std::vector<Node*> taken;
  for (int i = 0; i < 35; ++i) taken.push_back(pool.getMessage());
  for (int i = 0; i < 30; ++i) pool.returnMessage(taken[i]);
  EXPECT_EQ(pool.idleCount(), 35);  // 40 made, 5 in use
  EXPECT_EQ(pool.trimIdle(10), 25);
  EXPECT_EQ(pool.idleCount(), 10);
  EXPECT_EQ(pool.totalCount(), 15);
  EXPECT_EQ(pool.trimIdle(10), 0);
  // Messages in use are untouched and still come back; the pool still gives.
  for (int i = 30; i < 35; ++i) pool.returnMessage(taken[i]);
  EXPECT_EQ(pool.idleCount(), 15);
  expectStillGivesWithNoneOut(pool);
}

// With trimming deferred the thread that gives messages back deletes none;
// the owner's trimToRule() then deletes what the return rule would not have
// kept, and nothing while the rule keeps everything.
TEST(PoolReturnRuleTest, DeferredTrimmingDeletesOnlyWhenTheOwnerTrims) {
  static int deleted = 0;
  struct Node : KVTSLink0 {
    ~Node() { ++deleted; }
  };
  support::DynamicMessagePool<Node> pool;
  DynamicMessagePoolConfig c = tinyRule();
  pool.init(c);
  pool.deferTrimming(true);
  std::vector<Node*> taken;
  for (int i = 0; i < 10; ++i) taken.push_back(pool.getMessage());
  ASSERT_EQ(pool.totalCount(), 11);
  deleted = 0;
  for (int i = 0; i < 8; ++i) pool.returnMessage(taken[i]);
  EXPECT_EQ(deleted, 0) << "a return deleted a message";
  EXPECT_EQ(pool.idleCount(), 9);
  // 2 in use: the rule keeps max(2 >> 1, minimum 2) = 2 idle.
  EXPECT_EQ(pool.surplusByRule(), 7);
  EXPECT_EQ(deleted, 0) << "reading the surplus deleted a message";
  EXPECT_EQ(pool.trimToRule(), 7);
  EXPECT_EQ(deleted, 7);
  EXPECT_EQ(pool.idleCount(), 2);
  EXPECT_EQ(pool.surplusByRule(), 0);
  EXPECT_EQ(pool.trimToRule(), 0);
  // Messages in use are untouched and come back.
  pool.returnMessage(taken[8]);
  pool.returnMessage(taken[9]);
  EXPECT_EQ(pool.totalCount(), 4);
  EXPECT_EQ(pool.trimToRule(), 2);
  EXPECT_EQ(pool.totalCount(), pool.idleCount());

  // Without a maximum the rule keeps every message: nothing to trim.
  support::DynamicMessagePool<Node> unbounded;
  c.maxAvailable = 0;
  unbounded.init(c);
  unbounded.deferTrimming(true);
  std::vector<Node*> more;
  for (int i = 0; i < 6; ++i) more.push_back(unbounded.getMessage());
  for (Node* n : more) unbounded.returnMessage(n);
  EXPECT_EQ(unbounded.surplusByRule(), 0);
  EXPECT_EQ(unbounded.trimToRule(), 0);
  EXPECT_EQ(unbounded.idleCount(), unbounded.totalCount());

  // Deferral off: returns follow the rule again.
  pool.deferTrimming(false);
  taken.clear();
  for (int i = 0; i < 6; ++i) taken.push_back(pool.getMessage());
  deleted = 0;
  for (Node* n : taken) pool.returnMessage(n);
  EXPECT_GT(deleted, 0);
  EXPECT_LE(pool.idleCount(), 3);
}

// With surplus handed off, the thread that gives messages back deletes none
// (q's thread, inside its callback): the rule is applied as without it (the
// same idle and total counts: a message it does not keep counts as deleted
// at once) and what it did not keep waits until a thread that may free takes
// it, a slice at a time, oldest first; clearAll() takes what is left. Alike
// for returns one by one and in a run.
TEST(PoolReturnRuleTest, SurplusHandedOffIsFreedByTheFreerNotByTheReturningThread) {
  static std::vector<int> deleted;
  struct Node : KVTSLink0 {
    explicit Node(int n = 0) : id(n) {}
    ~Node() { deleted.push_back(id); }
    int id;
  };
  DynamicMessagePoolConfig c = tinyRule();
  for (const bool inRun : {false, true}) {
    SCOPED_TRACE(inRun ? "returns in a run" : "returns one by one");
    deleted.clear();
    support::DynamicMessagePool<Node> handing, deleting;
    handing.init(c);
    deleting.init(c);
    handing.handOffSurplus(true);
    std::vector<Node*> a, b;
    for (int i = 0; i < 10; ++i) {
      a.push_back(handing.getMessage());
      a.back()->id = i;
      b.push_back(deleting.getMessage());
    }
    auto giveBack = [inRun](support::DynamicMessagePool<Node>& pool, std::vector<Node*>& ms) {
      if (inRun) {
        pool.returnMessages(ms.data(), 8);
      } else {
        for (int i = 0; i < 8; ++i) pool.returnMessage(ms[i]);
      }
    };
    giveBack(deleting, b);
    const size_t deletedByRule = deleted.size();
    ASSERT_GT(deletedByRule, 0u);
    deleted.clear();
    giveBack(handing, a);
    EXPECT_TRUE(deleted.empty()) << "a return deleted a message";
    EXPECT_EQ(handing.handedOffCount(), static_cast<int32_t>(deletedByRule));
    EXPECT_EQ(handing.idleCount(), deleting.idleCount());
    EXPECT_EQ(handing.totalCount(), deleting.totalCount());
    // The first returns were kept (up to 3 idle, by the rule here); the
    // later ones were handed off and go in the order they came.
    EXPECT_EQ(handing.freeHandedOff(2), 2);
    EXPECT_EQ(deleted, (std::vector<int>{3, 4}));
    EXPECT_EQ(handing.handedOffCount(), static_cast<int32_t>(deletedByRule) - 2);
    EXPECT_EQ(handing.freeHandedOff(0), 0);
    EXPECT_EQ(handing.freeHandedOff(100), static_cast<long>(deletedByRule) - 2);
    EXPECT_EQ(handing.handedOffCount(), 0);
    EXPECT_EQ(handing.freeHandedOff(100), 0);
    // What is still handed off when the pool is cleared goes with it.
    std::vector<Node*> more;
    for (int i = 0; i < 8; ++i) more.push_back(handing.getMessage());
    for (Node* n : more) handing.returnMessage(n);
    ASSERT_GT(handing.handedOffCount(), 0);
    handing.returnMessage(a[8]);
    handing.returnMessage(a[9]);
    deleting.returnMessage(b[8]);
    deleting.returnMessage(b[9]);
    handing.clearAll();
    EXPECT_EQ(handing.handedOffCount(), 0);
    EXPECT_EQ(handing.totalCount(), 0);
    deleted.clear();
  }
}

// A pool that a burst grew and that then stays idle shrinks to the floor
// once a whole period has shown the idle messages unused, whatever its
// return rule keeps, a slice at a time; messages out meanwhile are
// untouched and come back.
// Deferred trimming (the adapters' case) changes nothing here.
TEST(PoolIdleTrimTest, ABurstsMessagesGoOnceAnIdlePeriodShowsThemUnused) {
  struct Node : KVTSLink0 {};
  constexpr int64_t kPeriod = 30000;
  constexpr long kAll = 1 << 20;
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "trimming deferred" : "returns follow the rule");
    support::DynamicMessagePool<Node> pool;
    pool.init(poolSizes(100, 100, 1000, 2000));  // the return rule keeps every message
    pool.deferTrimming(deferred);
    EXPECT_EQ(pool.trimUnused(1000, kPeriod, 10, kAll), 0);  // begins the first period
    std::vector<Node*> burst;
    for (int i = 0; i < 500; ++i) burst.push_back(pool.getMessage());
    for (int i = 0; i < 495; ++i) pool.returnMessage(burst[i]);
    ASSERT_EQ(pool.totalCount(), 500);
    ASSERT_EQ(pool.idleCount(), 495);
    // The burst's period took every message: none goes at its end.
    EXPECT_EQ(pool.trimUnused(1000 + kPeriod, kPeriod, 10, kAll), 0);
    // Idle through the next period, but not yet for all of it.
    EXPECT_EQ(pool.trimUnused(1000 + 2 * kPeriod - 1, kPeriod, 10, kAll), 0);
    // At most `limit` a call: the next calls go on at once with the rest,
    // then a new period begins.
    const int64_t over = 1000 + 2 * kPeriod;
    EXPECT_EQ(pool.trimUnused(over, kPeriod, 10, 200), 200);
    EXPECT_EQ(pool.trimUnused(over + 1, kPeriod, 10, 200), 200);
    EXPECT_EQ(pool.trimUnused(over + 2, kPeriod, 10, 200), 85);
    EXPECT_EQ(pool.trimUnused(over + 3, kPeriod, 10, 200), 0);
    EXPECT_EQ(pool.idleCount(), 10);
    EXPECT_EQ(pool.totalCount(), 15);
    for (int i = 495; i < 500; ++i) pool.returnMessage(burst[i]);
    EXPECT_EQ(pool.idleCount(), 15);
    EXPECT_EQ(pool.trimUnused(over + 2 + kPeriod, kPeriod, 10, kAll), 0);  // the five were out
    expectStillGivesWithNoneOut(pool);
  }
}

// A steady load keeps the messages it takes: after the first trim of what
// it never needed, period after period nothing is deleted and nothing is
// built again (no allocation per message), and a larger load later is
// served by building more as before.
TEST(PoolIdleTrimTest, ASteadyLoadKeepsItsMessagesPeriodAfterPeriod) {
  static int made = 0;
  struct Node : KVTSLink0 {
    Node() { ++made; }
  };
  constexpr int64_t kPeriod = 1000;
  constexpr long kAll = 1 << 20;
  support::DynamicMessagePool<Node> pool;
  pool.init(poolSizes(200, 100, 1000, 2000));
  auto load = [&](int inFlight) {
    std::vector<Node*> out;
    for (int i = 0; i < inFlight; ++i) out.push_back(pool.getMessage());
    for (Node* n : out) pool.returnMessage(n);
  };
  int64_t now = 1;
  pool.trimUnused(now, kPeriod, 5, kAll);
  load(50);
  now += kPeriod;
  EXPECT_EQ(pool.trimUnused(now, kPeriod, 5, kAll), 145);  // 200 idle, never fewer than 150
  ASSERT_EQ(pool.totalCount(), 55);
  made = 0;
  for (int period = 0; period < 5; ++period) {
    for (int step = 0; step < 10; ++step) load(50);
    now += kPeriod;
    EXPECT_EQ(pool.trimUnused(now, kPeriod, 5, kAll), 0) << "period " << period;
  }
  EXPECT_EQ(made, 0) << "the steady load built messages again";
  EXPECT_EQ(pool.totalCount(), 55);
  load(120);
  EXPECT_EQ(pool.totalCount(), 155);
}

// Messages given back in one run end as they would one by one: the same
// ones kept (in the same order for the next takers), the same ones deleted,
// the same counts, under each return rule and state of the pool.
TEST(PoolReturnRuleTest, ARunOfReturnsEndsAsReturnsOneByOne) {
  struct Node : KVTSLink0 {
    int id = -1;
  };
  using Pool = support::DynamicMessagePool<Node>;
  struct Row {
    int line;
    support::PoolReturnRule rule;
    bool init, defer;
    long minAvail, maxAvail;
    int taken, returned;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, support::PoolReturnRule::KeepByUse,      true,  false, 2, 3, 12, 12},  // surplus deleted
      {__LINE__, support::PoolReturnRule::KeepByUse,      true,  false, 2, 3, 12,  5},  // some kept, some in use
      {__LINE__, support::PoolReturnRule::KeepByUse,      true,  false, 2, 0, 12, 12},  // no maximum: all kept
      {__LINE__, support::PoolReturnRule::KeepByUse,      true,  true,  2, 3, 12, 12},  // deferred: all kept
      {__LINE__, support::PoolReturnRule::KeepByUse,      false, false, 2, 3,  6,  6},  // not initialised: deleted
      {__LINE__, support::PoolReturnRule::CountedMaximum, true,  false, 2, 4, 12, 12},  // over the maximum
      {__LINE__, support::PoolReturnRule::CountedMaximum, true,  false, 2, 0, 12, 12},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Pool one(r.rule);
    Pool run(r.rule);
    DynamicMessagePoolConfig c;
    c.initialSize = 3;
    c.increment = 2;
    c.minAvailable = r.minAvail;
    c.maxAvailable = r.maxAvail;
    c.availableFactor = 1;
    std::vector<Node*> takenOne;
    std::vector<Node*> takenRun;
    for (Pool* p : {&one, &run}) {
      if (r.init) p->init(c);
      p->deferTrimming(r.defer);
      std::vector<Node*>& taken = p == &one ? takenOne : takenRun;
      for (int i = 0; i < r.taken; ++i) {
        Node* n = p->getMessage();
        ASSERT_NE(n, nullptr);
        n->id = i;
        taken.push_back(n);
      }
    }
    for (int i = 0; i < r.returned; ++i) one.returnMessage(takenOne[i]);
    run.returnMessages(takenRun.data(), r.returned);
    EXPECT_EQ(run.idleCount(), one.idleCount());
    EXPECT_EQ(run.totalCount(), one.totalCount());
    // The next takers get the same messages in the same order.
    const int idle = one.idleCount();
    std::vector<Node*> nextOne;
    std::vector<Node*> nextRun;
    for (int i = 0; i < idle; ++i) {
      nextOne.push_back(one.getMessage());
      nextRun.push_back(run.getMessage());
      ASSERT_NE(nextOne.back(), nullptr);
      ASSERT_NE(nextRun.back(), nullptr);
      EXPECT_EQ(nextOne.back()->id, nextRun.back()->id) << "taker " << i;
    }
    for (int i = 0; i < idle; ++i) {
      one.returnMessage(nextOne[i]);
      run.returnMessage(nextRun[i]);
    }
    for (int i = r.returned; i < r.taken; ++i) {
      one.returnMessage(takenOne[i]);
      run.returnMessage(takenRun[i]);
    }
  }
}

TEST(PubSubmitPoolTest, PooledAndTypedMessages) {
  PubSubmitMsg::clearMsgPool();
  PubSubmitMsg::initMsgPool(smallPool(), -1, -1);
  MarketDataManagedItemPub pub;
  pub.setItemName("X");
  SmartPtr<PubEnv> env(new PubEnv(pub));
  const int32_t envRefs = env->referenceCount();
  PubSubmitMsg* pooled = PubSubmitMsg::create();
  EXPECT_EQ(pooled->getMsgType(), 133);
  EXPECT_TRUE(pooled->isPooled());
  pooled->setPublication(pub);
  ASSERT_NE(pooled->getPublication(), nullptr);
  pooled->setSubmitNumber(7);
  pooled->setPubEnv(env);
  EXPECT_EQ(env->referenceCount(), envRefs + 1);
  { SmartPtr<common::Message> hold(pooled); }
  EXPECT_EQ(PubSubmitMsg::getMsgPoolMsgCount(), 100);
  // An idle message pins nothing of its last use: the envelope's count is
  // back, and the message taken again shows none of it.
  EXPECT_EQ(env->referenceCount(), envRefs);
  std::vector<SmartPtr<common::Message>> taken;
  PubSubmitMsg* again = nullptr;
  while (again != pooled && taken.size() <= 200) {
    again = PubSubmitMsg::create();
    taken.emplace_back(again);
  }
  ASSERT_EQ(again, pooled);
  EXPECT_EQ(again->getPublication(), nullptr);
  EXPECT_TRUE(again->getPubEnv().isNull());
  EXPECT_EQ(again->getSubmitNumber(), 0);

  SmartPtr<MarketDataPubSubmitMsg> typed(new MarketDataPubSubmitMsg);
  typed->setPublication(pub);
  EXPECT_EQ(typed->getPublication(), nullptr);  // unpooled 133 keeps no copy
  SmartPtr<MarketDataManagedClientSessionPubSubmitMsg> session(
      new MarketDataManagedClientSessionPubSubmitMsg);
  session->setPublication(pub);
  EXPECT_NE(session->getPublication(), nullptr);
  EXPECT_EQ(PubSubmitMsg().getMsgType(), 124);
  taken.clear();
  PubSubmitMsg::clearMsgPool();
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
