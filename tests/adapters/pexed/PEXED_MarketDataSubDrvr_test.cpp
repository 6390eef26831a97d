// The adapter's pure rules: user-name normalisation, option texts, the PE of
// a record, status code mapping, the feed-name hash, the pool settings and
// which requests need no library call.

#include "adapters/pexed/PEXED_MarketDataSubDrvr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapters/pexed/PEXED_Adapter.h"
#include "adapters/pexed/PEXED_AdapterMsgHandler.h"
#include "adapters/pexed/PEXED_Connection.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/ConnectionMsgs.h"
#include "connections/conn_test_util.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "pex/PexApi.h"
#include "pex/PexEvents.h"
#include "pex/PexTagTable.h"

namespace {

using qmx::common::QMX_String;
using qmx::sessionLayer::PEXED_AdapterPackageClass;
using qmx::sessionLayer::PEXED_ConnectionImpl;
using qmx::sessionLayer::PEXED_MarketDataSubDrvr;

TEST(PexedUserNameTest, NamesAreCutIntoUserApplicationAndPosition) {
  struct Row {
    int line;
    const char* in;
    const char* out;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "", ""},
      {__LINE__, "alice", "alice+256+net"},
      {__LINE__, "alice+7", "alice+7+net"},
      {__LINE__, "alice+7+pos+x", "alice+7+pos"},   // a fourth part is dropped
      {__LINE__, "alice++pos", "alice+pos+net"},    // a run of "+" separates once
      {__LINE__, "+alice", "alice+256+net"},        // a leading "+" is skipped
      {__LINE__, "+++", ""},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_STREQ(PEXED_ConnectionImpl::normaliseUserName(QMX_String(r.in)).c_str(), r.out);
  }
}

TEST(PexedSessionOptionTest, TextNamesEachOptionBit) {
  EXPECT_STREQ(PEXED_ConnectionImpl::sessionOptionText(0).c_str(),
               "Session Option Information: Session has no option\n");
  EXPECT_STREQ(PEXED_ConnectionImpl::sessionOptionText(0x6).c_str(),
               "Session Option Information: SINGLE_OPEN SRC_LOAD \n");
  EXPECT_STREQ(PEXED_ConnectionImpl::sessionOptionText(0x8).c_str(),
               "Session Option Information: RENAME_RECALL \n");
}

TEST(PexedPermissionTest, PEComesFromFieldOneOrFieldFourFiftySix) {
  struct Row {
    int line;
    int type;
    std::string record;
    long pe;
    bool product;
  };
  const std::string FS = "\x1c", RS = "\x1e", US = "\x1f";
  // clang-format off
  const Row rows[] = {
      {__LINE__, PEX_ET_ITEM_IMAGE, FS + "340" + RS + "1" + US + "62" + FS, 62, true},
      {__LINE__, PEX_ET_ITEM_IMAGE, FS + "340" + RS + "1" + US + "511" + FS, -1, false},  // 511: none
      {__LINE__, PEX_ET_ITEM_UPDATE, FS + "316" + RS + "2" + US + "x" + RS + "1" + US + "7" + FS, 7, true},
      // Field 456 wins over field 1: ('A'&0x3F) | ('B'<<6 & 0xFFF) | ('C'<<12 & 0x3FFFF).
      {__LINE__, PEX_ET_ITEM_IMAGE, FS + "340" + RS + "1" + US + "62" + RS + "456" + US + "ABC" + FS,
       (0x41 & 0x3F) | ((0x42 << 6) & 0xFFF) | ((0x43 << 12) & 0x3FFFF), false},
      // A byte above 0x7F counts as a negative character: its bits still shift in.
      {__LINE__, PEX_ET_ITEM_IMAGE, FS + "340" + RS + "456" + US + "A\xc2" "C" + FS, 0x3081, false},
      {__LINE__, PEX_ET_ITEM_IMAGE, "340" + RS + "1" + US + "62" + FS, -1, false},   // no leading FS
      {__LINE__, PEX_ET_ITEM_IMAGE, FS + "340" + RS + "1" + US + "62", -1, false},   // no closing FS
      {__LINE__, PEX_ET_UNSOLICITED_IMAGE, FS + "340" + RS + "1" + US + "62" + FS, -1, false},
      {__LINE__, PEX_ET_ITEM_IMAGE, FS + "340" + RS + "1234567890123" + US + "62" + FS, -1, false},
      {__LINE__, PEX_ET_ITEM_IMAGE, FS + RS + "1" + FS, -1, false},  // a field without its separator
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    PEX_EVENT_INFO e{};
    if (r.type == PEX_ET_ITEM_UPDATE) {
      e.ItemUpdate.Data = r.record.data();
      e.ItemUpdate.DataLength = static_cast<int32_t>(r.record.size());
    } else {
      e.ItemImage.Data = r.record.data();
      e.ItemImage.DataLength = static_cast<int32_t>(r.record.size());
    }
    long pe = -1;
    bool product = false;
    PEXED_MarketDataSubDrvr::calculatePE(r.type, &e, &pe, &product);
    EXPECT_EQ(pe, r.pe);
    EXPECT_EQ(product, r.product);
  }
}

TEST(PexedStatusCodeTest, StateInfoCodesMapToItemStatusCodes) {
  const int in[] = {0, 1, 2, 3, 4, -1, 99};
  const int want[] = {1, 2, 3, 4, 1, 1, 1};
  for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i)
    EXPECT_EQ(PEXED_MarketDataSubDrvr::convertPEX_StateInfoCode2QMX_StatusCode(in[i]), want[i]);
}

TEST(PexedServiceHashTest, HashFollowsTheDesignedFormula) {
  QMX_String empty;
  EXPECT_EQ(PEXED_MarketDataSubDrvr::strHashFunction(&empty), 0u);
  QMX_String ab("AB");
  EXPECT_EQ(PEXED_MarketDataSubDrvr::strHashFunction(&ab), 0x41u * 256u + 0x42u);
  // Bytes count as signed characters.
  QMX_String high("\xff");
  EXPECT_EQ(PEXED_MarketDataSubDrvr::strHashFunction(&high), 0xFFFFFFFFu);
}

TEST(PexedPoolSettingsTest, MissingNodeAndMissingKeysTakeTheirDefaults) {
  auto s = PEXED_AdapterPackageClass::readPoolSettings(nullptr);
  EXPECT_EQ(s.initialSize, 10000);
  EXPECT_EQ(s.increment, 10000);
  EXPECT_EQ(s.extraSpace, -1);
  EXPECT_EQ(s.minAvailable, 10000);
  EXPECT_EQ(s.maxAvailable, 20000);
  EXPECT_EQ(s.factor, 2);
}

TEST(PexedPoolSettingsTest, OutstandingBoundsAreCountsOrTheDefault) {
  constexpr long kCount = PEXED_AdapterPackageClass::kDefaultMaxOutstanding;
  constexpr long kBytes = PEXED_AdapterPackageClass::kDefaultMaxOutstandingBytes;
  struct Row {
    int line;
    const char* keys;  // under the pool node
    long count;
    bool countInvalid;
    long bytes;
    bool bytesInvalid;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "initialSize = 500\n", kCount, false, kBytes, false},
      {__LINE__, "maxOutstanding = 50\n", 50, false, kBytes, false},
      {__LINE__, "MaxOutstanding = 70\n", 70, false, kBytes, false},
      {__LINE__, "maxOutstanding = 0\n", 0, false, kBytes, false},
      {__LINE__, "maxOutstanding = -1\n", kCount, true, kBytes, false},
      {__LINE__, "maxOutstanding = \"many\"\n", kCount, true, kBytes, false},
      {__LINE__, "maxOutstanding = true\n", kCount, true, kBytes, false},
      {__LINE__, "maxOutstandingBytes = 65536\n", kCount, false, 65536, false},
      {__LINE__, "MaxOutstandingBytes = 0\n", kCount, false, 0, false},
      {__LINE__, "maxOutstandingBytes = -5\n", kCount, false, kBytes, true},
      {__LINE__, "maxOutstandingBytes = \"64MB\"\n", kCount, false, kBytes, true},
      // One bad key leaves the other as set.
      {__LINE__, "maxOutstanding = 9\nmaxOutstandingBytes = -1\n", 9, false, kBytes, true},
  };
  // clang-format on
  const std::string node = "Control\\MessagePools\\MarketDataItemEventPool";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string text;
    for (const char* k = r.keys; *k != '\0';) {
      const char* end = std::strchr(k, '\n');
      text += node + "\\" + std::string(k, end + 1);
      k = end + 1;
    }
    qmx::test::ConnWorld world(text);
    auto* db = qmx::config::ConfigDatabase::acquire("QMX");
    QMX_String path(qmx::common::Context::getDefaultNamespace());
    path.append(("\\" + node).c_str());
    const auto* n = db->getConfigTree()->getNode(path);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->getType(), qmx::config::treeNode);
    auto s =
        PEXED_AdapterPackageClass::readPoolSettings(static_cast<const qmx::config::ConfigTree*>(n));
    EXPECT_EQ(s.maxOutstanding, r.count);
    EXPECT_EQ(s.maxOutstandingInvalid, r.countInvalid);
    EXPECT_EQ(s.maxOutstandingBytes, r.bytes);
    EXPECT_EQ(s.maxOutstandingBytesInvalid, r.bytesInvalid);
    db->release();
  }
  auto none = PEXED_AdapterPackageClass::readPoolSettings(nullptr);
  EXPECT_EQ(none.maxOutstanding, kCount);
  EXPECT_EQ(none.maxOutstandingBytes, kBytes);
}

// Memory is given back once per burst: after the bytes out reached the
// worth level, once they have stayed below the drained level for the quiet
// time; a stream that never builds a backlog gives nothing back.
TEST(PexedBacklogTrimTest, GivesBackOnceABacklogHasStayedDrained) {
  struct Step {
    long bytes;
    int64_t atMs;
    bool due;
  };
  struct Row {
    int line;
    std::vector<Step> steps;
  };
  // Worth 1000 bytes, drained below 100, quiet for 1000 ms.
  // clang-format off
  const Row rows[] = {
      {__LINE__, {{50, 0, false}, {50, 5000, false}}},                      // no backlog ever
      {__LINE__, {{999, 0, false}, {0, 10, false}, {0, 5000, false}}},      // never worth it
      {__LINE__, {{1000, 0, false}, {0, 10, false}, {0, 1009, false},
                  {0, 1010, true}, {0, 9000, false}}},                      // once, at the quiet time
      {__LINE__, {{5000, 0, false}, {99, 100, false}, {100, 900, false},    // a dip is not a drain
                  {0, 1000, false}, {0, 1999, false}, {0, 2000, true}}},
      {__LINE__, {{5000, 0, false}, {0, 100, false}, {0, 1100, true},       // a second burst
                  {2000, 1200, false}, {0, 1300, false}, {0, 2300, true}}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::sessionLayer::BacklogTrim trim(1000, 100, 1000LL * 1000 * 1000);
    for (const Step& s : r.steps)
      EXPECT_EQ(trim.due(s.bytes, s.atMs * 1000 * 1000), s.due) << "at " << s.atMs << " ms";
  }
}

// The pool is trimmed by its rule only by what has stayed surplus for the
// whole settle time: a stream whose events in use swing with q's calls
// trims nothing (a warm stream builds no messages), a burst that is over is
// trimmed to the least surplus seen.
TEST(PexedSettledPoolTrimTest, TrimsOnlyWhatStayedSurplus) {
  struct Step {
    long surplus;
    int64_t atMs;
    long due;
  };
  struct Row {
    int line;
    std::vector<Step> steps;
  };
  // Settle time 1000 ms.
  // clang-format off
  const Row rows[] = {
      {__LINE__, {{0, 0, 0}, {0, 5000, 0}}},                                   // never surplus
      {__LINE__, {{500, 0, 0}, {300, 999, 0}, {400, 1000, 300}}},               // least of the window
      {__LINE__, {{500, 0, 0}, {0, 400, 0}, {500, 800, 0}, {500, 1700, 0},      // a swing back to
                  {500, 1800, 500}}},                                          // none restarts it
      {__LINE__, {{500, 0, 0}, {500, 1000, 500}, {200, 1100, 0},               // the next window
                  {200, 2100, 200}}},                                          // opens after a trim
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    qmx::sessionLayer::SettledPoolTrim trim(1000LL * 1000 * 1000);
    for (const Step& s : r.steps)
      EXPECT_EQ(trim.due(s.surplus, s.atMs * 1000 * 1000), s.due) << "at " << s.atMs << " ms";
  }
}

}  // namespace

namespace {

using qmx::sessionLayer::PEXED_AdapterClosure;

TEST(PexedClosureTagTest, ATagResolvesTheSameWithOrWithoutTheProcessLockHeld) {
  // A dispatch pass's handlers hold the process lock and look the tag up
  // without taking it again; any other caller takes it. Both must give the
  // live closure, and nothing once its tag is given back.
  PEXED_AdapterClosure closure;
  const int32_t tag = closure.getTag();
  ASSERT_NE(tag, 0);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "lock held" : "lock not held");
    if (held) pex_lock();
    EXPECT_EQ(PEXED_AdapterClosure::closureForTag(tag), &closure);
    EXPECT_EQ(PEXED_AdapterClosure::closureForTag(0), nullptr);
    // The same slot under another generation is a tag given back before.
    EXPECT_EQ(PEXED_AdapterClosure::closureForTag(tag ^ (1 << PEX_TAG_SLOT_BITS)), nullptr);
    if (held) {
      EXPECT_TRUE(pex_lock_held());  // the look-up left the caller's hold as it was
      pex_unlock();
    }
    EXPECT_FALSE(pex_lock_held());
  }
  closure.cleanUp();  // gives the tag back
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "lock held" : "lock not held");
    if (held) pex_lock();
    EXPECT_EQ(PEXED_AdapterClosure::closureForTag(tag), nullptr);
    if (held) pex_unlock();
  }
}

}  // namespace

namespace {

using qmx::sessionLayer::PEXED_AdapterMsgHandler;

// Which requests the adapter serves beyond its batch, with no pass of
// dispatch before them: those that only answer the session, and a close-all
// once its event source has no closure left. A request that may call the
// library is never among them.
TEST(PexedRequestsWithoutLibraryTest, OnlyAnswersAndEmptyCloseAllsNeedNoLibraryCall) {
  qmx::test::ConnWorld world;
  qmx::logger::ApplicationLogger* app = qmx::logger::ApplicationLogger::acquire("QMX");
  qmx::logger::ComponentLogger* logger = app->createComponentLogger("PEXED_Adapter");
  {
    PEXED_AdapterMsgHandler handler(nullptr, *logger);
    ASSERT_TRUE(handler.init());
    qmx::test::StubHandler subscriber, other;
    auto closeAll = [](qmx::common::EventSourceHandler* h) {
      auto* m = new qmx::sessionLayer::SubCloseAllReqMsg;
      m->setEventSourceHandlerPtr(h);
      return qmx::support::SmartPtr<qmx::common::Message>(m);
    };
    using Msg = qmx::support::SmartPtr<qmx::common::Message>;
    const Msg open(new qmx::sessionLayer::ConnectionCapabilitiesOpenReqMsg);
    const Msg close(new qmx::sessionLayer::ConnectionCapabilitiesCloseReqMsg);
    const Msg shutdown(new qmx::sessionLayer::ClientShutdownReqMsg);
    const Msg subOpen(new qmx::sessionLayer::SubOpenReqMsg);
    const Msg subClose(new qmx::sessionLayer::SubCloseReqMsg);
    for (const Msg& m : {open, close, shutdown})
      EXPECT_TRUE(handler.needsNoLibraryCall(*m)) << m->getMsgType();
    for (const Msg& m : {subOpen, subClose})
      EXPECT_FALSE(handler.needsNoLibraryCall(*m)) << m->getMsgType();
    EXPECT_TRUE(handler.needsNoLibraryCall(*closeAll(&subscriber)));

    // A closure of the subscriber's in use: its close-all has work to do,
    // another event source's has none.
    qmx::sessionLayer::AdapterClosure* closure = handler.closureMgr().allocateClosure();
    closure->setEventSourceHandler(&subscriber);
    EXPECT_FALSE(handler.needsNoLibraryCall(*closeAll(&subscriber)));
    EXPECT_TRUE(handler.needsNoLibraryCall(*closeAll(&other)));
    handler.closureMgr().disposeRecyclableObject(closure);
    EXPECT_TRUE(handler.needsNoLibraryCall(*closeAll(&subscriber)));
  }
  logger->destroy();
  app->release();
}

}  // namespace
