// Several publishers of one LUME3 service (lume3svc processes with their
// own publisher ids, beating every second; the connection's watch period is
// the monitor's 1 s x 3) and q holding items of it. An item takes its
// records from one publisher at a time, so q sees one publisher's rate of
// records per item, never the sum; when that publisher is lost, stopped,
// drops the service or tells a group status, the item goes on from the
// other within one watch period without being told anything, and new
// subscriptions go on being served. Publishers that serve parts of the
// service (their heartbeats list their items) serve their items whatever
// order their answers come in; an item nobody serves is closed NOT_FOUND.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
namespace qh = qmx::qhost;

// Records per second each publisher sends for each subscribed item.
constexpr int kRate = 10;
// A window over which records are counted, and the watch period.
constexpr int kWindowMs = 2000;
constexpr int kPeriodMs = 3000;

class QHostLume3OneStream : public QHostConversation {
 protected:
  QHostLume3OneStream() : QHostConversation(15000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    std::string port;
    daemon_ = qmx::test::startQzd(dir_, &port);
    ASSERT_FALSE(port.empty()) << daemon_->all();
    daemonName_ = "tcp:" + port;
    qmx::test::writeWatchedLume3Config(dir_, daemonName_);
  }

  // Publisher i (id 1001 + i), serving `service` (lume3svc's --service).
  // With `beats` false it sends no heartbeats.
  void start(int i, const std::string& service = "LSVC", bool beats = true, int rate = kRate) {
    pub_[i] = std::make_unique<ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", daemonName_, "--rate", std::to_string(rate),
                                 "--heartbeat", beats ? "1" : "0", "--dov-id",
                                 std::to_string(1001 + i), "--service", service, "--etc",
                                 std::string(QMX_SOURCE_DIR) + "/etc"},
        dir_.path());
    ASSERT_FALSE(pub_[i]->readyLine("lume3svc: joined the bus").empty()) << pub_[i]->all();
  }

  // q up, with the publishers' first beats heard.
  void hostUp() {
    startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
    ASSERT_NE(next("rec[]"), "") << all();
    readFor(1500);
  }

  void subscribe(const std::string& item) {
    ASSERT_EQ(ask("ssub[`LSVC;`" + item + "]"), "`" + item) << all();
  }

  // The records of `item` in one line (a call of f), and in the f calls
  // from line `from` on.
  static int recordsIn(const std::string& line, const std::string& item) {
    if (line.rfind("f[", 0) != 0) return 0;
    int n = 0;
    const std::string sym = "`" + item;
    for (size_t p = line.find(sym); p != std::string::npos; p = line.find(sym, p + 1)) {
      const char after = p + sym.size() < line.size() ? line[p + sym.size()] : ']';
      if (after == ';' || after == '`' || after == ']' || after == ')') ++n;
    }
    return n;
  }
  int records(size_t from, const std::string& item) const {
    int n = 0;
    for (size_t i = from; i < lines_.size(); ++i) n += recordsIn(lines_[i], item);
    return n;
  }

  // Where item's first stale from `from` on was told, its first ok after
  // that, and its first record after the stale; -1 for none.
  struct Outage {
    long stale = -1, ok = -1, record = -1;
  };
  Outage outage(size_t from, const std::string& item) const {
    Outage o;
    const std::string stt = "stt[`" + item + ";";
    for (size_t i = from; i < lines_.size(); ++i) {
      const std::string& l = lines_[i];
      if (o.stale < 0) {
        if (l.rfind(stt, 0) == 0 && l.find(";2i]") != std::string::npos)
          o.stale = static_cast<long>(i);
        continue;
      }
      if (o.ok < 0 && l.rfind(stt, 0) == 0 && l.find(";1i]") != std::string::npos)
        o.ok = static_cast<long>(i);
      if (o.record < 0 && recordsIn(l, item) > 0) o.record = static_cast<long>(i);
    }
    return o;
  }

  // An item told stale from `from` on is told ok before its first record.
  void okBeforeTheFirstRecord(size_t from, const std::string& item) const {
    const Outage o = outage(from, item);
    if (o.stale < 0) return;
    EXPECT_GE(o.ok, 0) << item << " never told ok\n" << all();
    if (o.record >= 0) EXPECT_LT(o.ok, o.record) << item << ": a record before the ok\n" << all();
  }

  int lines(size_t from, const std::string& prefix, const std::string& part = "") const {
    int n = 0;
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind(prefix, 0) == 0 && lines_[i].find(part) != std::string::npos) ++n;
    return n;
  }

  // Over one window from now, each item gets one publisher's rate of
  // records: not the sum of two, and not silence.
  void oneStreamEach(const std::vector<std::string>& items, const char* when) {
    const size_t from = lines_.size();
    readFor(kWindowMs);
    const int one = kRate * kWindowMs / 1000;
    for (const std::string& item : items) {
      SCOPED_TRACE(std::string(when) + ": " + item);
      const int n = records(from, item);
      EXPECT_GE(n, one / 2) << "the item fell silent\n" << all();
      EXPECT_LE(n, one * 3 / 2) << "records of two publishers reach q\n" << all();
    }
  }

  std::unique_ptr<ChildProcess> daemon_, pub_[3];
  std::string daemonName_;
};

const std::vector<std::string> kItems{"ABC.L", "VOD.L"};

// How publisher 1001 leaves, and how it comes back.
struct Loss {
  const char* name;
  const char* leave;  // a control line, or "stop"
  const char* back;   // a control line, or "start"
  bool beats = true;  // the publishers send heartbeats
};

class QHostLume3OneStreamLoss : public QHostLume3OneStream,
                                public ::testing::WithParamInterface<Loss> {};

TEST_P(QHostLume3OneStreamLoss, EachItemFollowsOnePublisherThroughALossAndReturn) {
  const Loss& loss = GetParam();
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 3 * qmx::test::kChildReady,
                          "LUME3 one stream per item");
  start(0, "LSVC", loss.beats);
  start(1, "LSVC", loss.beats);
  hostUp();
  if (HasFatalFailure()) return;
  for (const std::string& item : kItems) subscribe(item);
  readFor(1500);
  oneStreamEach(kItems, "both publishers up");

  const size_t left = lines_.size();
  if (std::string(loss.leave) == "stop")
    pub_[0]->stop();
  else
    ASSERT_TRUE(pub_[0]->say(loss.leave));
  // Within a watch period the items go on from the other publisher; a new
  // subscription is served meanwhile.
  readFor(kPeriodMs + 500);
  subscribe("BP.L");
  readFor(1000);
  oneStreamEach({"ABC.L", "VOD.L", "BP.L"}, "after the loss");
  for (const std::string& item : {"ABC.L", "VOD.L", "BP.L"})
    EXPECT_EQ(lines(left, "stt[`" + item + ";"), 0) << item << "\n" << all();
  EXPECT_EQ(lines(left, "dis[]"), 0) << all();

  const size_t back = lines_.size();
  if (std::string(loss.back) == "start")
    start(0, "LSVC", loss.beats);
  else
    ASSERT_TRUE(pub_[0]->say(loss.back));
  readFor(kPeriodMs);
  oneStreamEach({"ABC.L", "VOD.L", "BP.L"}, "after the return");
  for (const std::string& item : {"ABC.L", "VOD.L", "BP.L"})
    EXPECT_EQ(lines(back, "stt[`" + item + ";"), 0) << item << "\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(EveryKindOfLoss, QHostLume3OneStreamLoss,
                         ::testing::Values(Loss{"Stopped", "stop", "start"},
                                           Loss{"Quiet", "quiet", "resume"},
                                           Loss{"DroppedTheService", "drop LSVC", "restore LSVC"},
                                           Loss{"GroupStatus", "group LSVC 12", "group LSVC 0"},
                                           Loss{"DroppedTheServiceWithoutHeartbeats", "drop LSVC",
                                                "restore LSVC", false}),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                           return std::string(info.param.name);
                         });

// Without heartbeats: one publisher is restarted (after its loss, or
// within one watch period), then the other is stopped. The restarted one
// is asked for the items when it is heard again, so the items go on from it
// within a watch period, told at most one stale and one ok, the ok before
// the first record after it.
class QHostLume3PublishersWithoutHeartbeats : public QHostLume3OneStream,
                                              public ::testing::WithParamInterface<int> {};

TEST_P(QHostLume3PublishersWithoutHeartbeats, ARestartedPublisherServesTheItemsWhenTheOtherIsLost) {
  qmx::test::Watchdog dog(std::chrono::seconds(60) + 4 * qmx::test::kChildReady,
                          "LUME3 publishers without heartbeats");
  const int downMs = GetParam();
  start(0, "LSVC", false);
  start(1, "LSVC", false);
  hostUp();
  if (HasFatalFailure()) return;
  for (const std::string& item : kItems) subscribe(item);
  readFor(1500);
  oneStreamEach(kItems, "both publishers up");
  for (int restarted = 0; restarted < 2; ++restarted) {
    SCOPED_TRACE(restarted == 0 ? "1001 restarted, 1002 lost" : "1002 restarted, 1001 lost");
    const int other = 1 - restarted;
    pub_[restarted]->stop();
    readFor(downMs);
    start(restarted, "LSVC", false);
    readFor(kPeriodMs + 1500);
    const size_t lost = lines_.size();
    pub_[other]->stop();
    readFor(kPeriodMs + 1500);
    oneStreamEach(kItems, "the other lost");
    for (const std::string& item : kItems) {
      EXPECT_LE(lines(lost, "stt[`" + item + ";", ";2i]"), 1) << item << "\n" << all();
      EXPECT_EQ(lines(lost, "stt[`" + item + ";", ";2i]"),
                lines(lost, "stt[`" + item + ";", ";1i]"))
          << item << "\n"
          << all();
    }
    for (const std::string& item : kItems) okBeforeTheFirstRecord(lost, item);
    start(other, "LSVC", false);
    readFor(kPeriodMs + 1500);
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(RestartedAfterOrWithinAPeriod, QHostLume3PublishersWithoutHeartbeats,
                         ::testing::Values(kPeriodMs + 1500, 300),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param > kPeriodMs ? "AfterItsLoss"
                                                                     : "WithinAPeriod");
                         });

// The last publisher left (the other was lost before) drops the service
// and restores it: the items are told stale, then ok before their first
// record.
TEST_F(QHostLume3OneStream, TheOkEndingAnOutageComesBeforeTheFirstRecordAfterIt) {
  qmx::test::Watchdog dog(std::chrono::seconds(40) + 3 * qmx::test::kChildReady,
                          "LUME3 ok before the first record");
  start(0);
  start(1);
  hostUp();
  if (HasFatalFailure()) return;
  for (const std::string& item : kItems) subscribe(item);
  readFor(1500);
  pub_[0]->stop();
  readFor(kPeriodMs + 1500);
  const size_t dropped = lines_.size();
  ASSERT_TRUE(pub_[1]->say("drop LSVC"));
  readFor(1000);
  ASSERT_TRUE(pub_[1]->say("restore LSVC"));
  readFor(2500);
  for (const std::string& item : kItems) {
    EXPECT_EQ(lines(dropped, "stt[`" + item + ";", ";2i]"), 1) << item << "\n" << all();
    okBeforeTheFirstRecord(dropped, item);
    EXPECT_GT(records(dropped, item), 0) << item << "\n" << all();
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

// Three publishers of a service and a thousand items, one record a second
// each: q sees one publisher's records for each, not three, before and
// after one of them is stopped, and nothing is told.
TEST_F(QHostLume3OneStream, AThousandItemsFromThreePublishersStreamOnceEach) {
  qmx::test::Watchdog dog(std::chrono::seconds(90) + 4 * qmx::test::kChildReady,
                          "LUME3 three publishers, a thousand items");
  for (int i = 0; i < 3; ++i) start(i, "LSVC", true, 1);
  hostUp();
  if (HasFatalFailure()) return;
  std::string items;
  for (int i = 0; i < 1000; ++i) items += "`I" + std::to_string(i) + ".L";
  ASSERT_NE(ask("ssub[`LSVC;" + items + "]", 30000), "") << all();
  readFor(3000);
  // Records of every item over a window of ms.
  auto total = [&](int ms) {
    const size_t from = lines_.size();
    readFor(ms);
    long n = 0;
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind("f[", 0) == 0)
        for (size_t p = lines_[i].find("`I"); p != std::string::npos;
             p = lines_[i].find("`I", p + 1))
          ++n;
    return n;
  };
  // Every item streams: each has a record from `from` on within a while (a
  // second idle; on a machine loaded many times over q's lines come slower
  // than the records' rate, so no count over a fixed window says that).
  auto everyItemStreams = [&](size_t from) {
    return waitFor(
        [&] {
          std::set<std::string> seen;
          for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].rfind("f[", 0) == 0)
              for (size_t p = lines_[i].find("`I"); p != std::string::npos;
                   p = lines_[i].find("`I", p + 1))
                seen.insert(lines_[i].substr(p, lines_[i].find_first_of("`;]", p + 1) - p));
          return seen.size() == 1000;
        },
        20000);
  };
  EXPECT_TRUE(everyItemStreams(lines_.size())) << "a thousand items at one record a second";
  // At one record a second, 4000 over the window: three publishers' would be 12000.
  const long before = total(4000);
  EXPECT_LE(before, 6000) << "records of several publishers reach q";
  const size_t stopped = lines_.size();
  pub_[0]->stop();
  readFor(kPeriodMs + 1500);
  EXPECT_TRUE(everyItemStreams(lines_.size())) << "items lost with the stopped publisher";
  const long after = total(4000);
  EXPECT_LE(after, 6000);
  EXPECT_EQ(lines(stopped, "stt["), 0) << lines_[lines_.size() - 1];
  EXPECT_EQ(quitHost(), 0);
}

// Partitioned publishers: 1001 serves A.L and B.L, 1002 serves B.L and C.L,
// nobody D.L. Started in either order (their answers to one request race
// either way): every served item streams at one publisher's rate, B.L from
// one of its two, and D.L alone is closed NOT_FOUND, once.
class QHostLume3Partitions : public QHostLume3OneStream,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(QHostLume3Partitions, EachItemIsServedByAPublisherThatServesIt) {
  qmx::test::Watchdog dog(std::chrono::seconds(40) + 3 * qmx::test::kChildReady,
                          "LUME3 partitioned publishers");
  const bool reversed = GetParam();
  const std::string parts[2] = {"LSVC:REC.A.L,REC.B.L", "LSVC:REC.B.L,REC.C.L"};
  start(reversed ? 1 : 0, parts[reversed ? 1 : 0]);
  start(reversed ? 0 : 1, parts[reversed ? 0 : 1]);
  hostUp();
  if (HasFatalFailure()) return;
  for (const std::string& item : {"A.L", "B.L", "C.L", "D.L"}) subscribe(item);
  readFor(1500);
  oneStreamEach({"A.L", "B.L", "C.L"}, "partitions");
  for (const std::string& item : {"A.L", "B.L", "C.L"})
    EXPECT_EQ(lines(0, "stt[`" + item + ";"), 0) << item << "\n" << all();
  EXPECT_EQ(lines(0, "stt[`D.L;", "NOT_FOUND"), 1) << all();
  EXPECT_EQ(records(0, "D.L"), 0) << all();

  // The only publisher of A.L is lost: A.L alone is told stale; B.L goes on
  // from 1002, which refused A.L and so does not count as serving it.
  const size_t lost = lines_.size();
  pub_[0]->stop();
  readFor(kPeriodMs + 1500);
  EXPECT_EQ(lines(lost, "stt[`A.L;", ";2i]"), 1) << all();
  oneStreamEach({"B.L", "C.L"}, "one partition lost");
  for (const std::string& item : {"B.L", "C.L"})
    EXPECT_EQ(lines(lost, "stt[`" + item + ";"), 0) << item << "\n" << all();
  EXPECT_EQ(quitHost(), 0) << all();
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, QHostLume3Partitions, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SecondStartedFirst"
                                                         : "FirstStartedFirst");
                         });

}  // namespace
