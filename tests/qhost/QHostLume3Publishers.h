// The fixture of the tests of several publishers of one LUME3 service, as q
// hears them: the daemon, publishers that each tag their records with their
// own id, qhost holding items of the service LSVC, and what q heard of each
// item (records and the publisher they came from, statuses) read back from
// qhost's lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"

namespace qmx {
namespace test {

namespace qh = qmx::qhost;

const std::vector<std::string> kItems{"A.L", "B.L", "C.L"};

// One watch period (1 s beats, three missed) and room for the beats' phase
// and a busy machine.
constexpr int kPeriodMs = 3000;
constexpr int kSettleMs = kPeriodMs + 2000;

// What a publisher is started with.
struct PublisherSetup {
  const char* id;
  const char* rate;
  std::vector<std::string> items;  // of LSVC, sector REC
  const char* heartbeat = "1";     // seconds between beats
  bool verbose = false;            // a line for every request it gets
};
const PublisherSetup kA{"1001", "2", {"A.L", "B.L"}};
const PublisherSetup kB{"1002", "5", {"A.L", "C.L"}};

inline std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The record a publisher with a four-digit id sends: a packed message of
// one string field, PUB, holding the id (the message's four magic bytes,
// its version, the length of its fields, then the field: its name's length
// and name, the string type, the value's length and value).
inline std::string taggedRecord(const std::string& id) {
  return "ce13aa1f01"
         "0000000c"
         "0450554200"
         "0205" +
         hexOf(id) + "00";
}

// The publisher id a record carries ("" when it is not a tagged record).
inline std::string taggedBy(const std::string& record) {
  if (record.size() < 5 || record.back() != '\0') return "";
  return record.substr(record.size() - 5, 4);
}

// One thing q heard about an item: a record (from the publisher `from`)
// or a status.
struct Event {
  size_t line;
  std::string item;
  bool record;
  std::string from;  // a record: the publisher id it carries
  int state;         // a status
  std::string text;  // a status
};

class QHostLume3Publishers : public QHostConversation {
 protected:
  QHostLume3Publishers() : QHostConversation(8000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    port_ = qmx::test::freePort();
    ASSERT_GT(port_, 0);
    configure(true);
  }

  // The sample lume3.cfg against the daemon, retrying every 200 ms, the
  // watch period 1 s x 3 (`beatMs` x 3) until a monitor announces one;
  // `extra` lines appended.
  void configure(bool fullRecovery, const std::string& extra = "", int beatMs = 1000) {
    writeSampleConfig(dir_, "lume3.cfg",
                      {{"daemon = \"[^\"]*\"", "daemon = \"tcp:" + std::to_string(port_) + "\""},
                       {"connectRetryInterval = [0-9]+", "connectRetryInterval = 200"},
                       {"fullRecovery = true",
                        std::string("fullRecovery = ") + (fullRecovery ? "true" : "false") +
                            "\nConnections\\Lume3Connection\\DQA_HeartbeatInterval = " +
                            std::to_string(beatMs)}});
    if (!extra.empty())
      dir_.write("etc/pexed.cfg", qmx::test::readFile(dir_.path() + "/etc/pexed.cfg") + extra);
  }

  void startDaemon() {
    daemon_ = std::make_unique<ChildProcess>(
        QZD_PROGRAM, std::vector<std::string>{"--port", std::to_string(port_)}, dir_.path());
    ASSERT_FALSE(daemon_->readyLine("qzd: listening on").empty()) << daemon_->all();
  }

  // Publisher `into` with setup `s`; each item it serves gets the
  // publisher's id as its record.
  void startPublisher(std::unique_ptr<ChildProcess>* into, const PublisherSetup& s) {
    std::string service = "LSVC:";
    for (size_t i = 0; i < s.items.size(); ++i) service += (i ? ",REC." : "REC.") + s.items[i];
    std::vector<std::string> args{"--daemon",    "tcp:" + std::to_string(port_),
                                  "--rate",      s.rate,
                                  "--heartbeat", s.heartbeat,
                                  "--dov-id",    s.id,
                                  "--service",   service,
                                  "--etc",       std::string(QMX_SOURCE_DIR) + "/etc"};
    if (s.verbose) args.push_back("--verbose");
    *into = std::make_unique<ChildProcess>(LUME3SVC_PROGRAM, args, dir_.path());
    ChildProcess& p = **into;
    ASSERT_FALSE(p.readyLine("lume3svc: joined the bus").empty()) << p.all();
    for (const std::string& item : s.items) {
      ASSERT_TRUE(p.say("record LSVC.REC." + item + " " + taggedRecord(s.id)));
      ASSERT_FALSE(p.lineWith("lume3svc: record done", 5000).empty()) << p.all();
    }
  }

  void startHost() {
    QHostConversation::startHost();
    ASSERT_EQ(ask("init[\"field\"]"), "::") << all();
  }

  void subscribe(const std::vector<std::string>& items) {
    std::string syms;
    for (const std::string& item : items) syms += "`" + item;
    ASSERT_EQ(ask("ssub[`LSVC;" + syms + "]"), syms) << all();
  }

  // The daemon and both publishers up, q holding the three items, each of
  // them streaming.
  void streaming(const PublisherSetup& a = kA, const PublisherSetup& b = kB) {
    startDaemon();
    startPublisher(&a_, a);
    startPublisher(&b_, b);
    startHost();
    for (int i = 0; i < connections_; ++i) ASSERT_NE(next("rec[]"), "") << all();
    // The publishers' beats are heard, as a user subscribing a little
    // after start-up would find them.
    readFor(2500);
    subscribe(kItems);
    ASSERT_TRUE(waitFor(
        [&] {
          for (const std::string& item : kItems)
            if (records(0, item) < 2) return false;
          return true;
        },
        8000))
        << all();
    for (const std::string& item : kItems)
      ASSERT_NE(follows(item), "") << item << ": a record that names no publisher\n" << all();
  }

  // Everything q heard about items from line `from` on, in order.
  std::vector<Event> events(size_t from = 0) const {
    std::vector<Event> out;
    for (size_t i = from; i < lines_.size(); ++i) {
      const std::string& l = lines_[i];
      if (l.rfind("f[", 0) == 0) {
        FCall c;
        if (!qmx::test::parseFLine(l, &c)) continue;
        for (size_t k = 0; k < c.items.size() && k < c.records.size(); ++k)
          out.push_back(Event{i, c.items[k], true, taggedBy(c.records[k]), 0, ""});
      } else if (l.rfind("stt[`", 0) == 0) {
        const size_t semi = l.find(';');
        const size_t last = l.rfind(';');
        if (semi == std::string::npos || last == semi) continue;
        Event e{i, l.substr(5, semi - 5), false, "", 0, l.substr(semi + 1, last - semi - 1)};
        e.state = std::atoi(l.c_str() + last + 1);
        out.push_back(e);
      }
    }
    return out;
  }

  // Records of `item` from line `from` on (from publisher `id` only when
  // given).
  int records(size_t from, const std::string& item, const std::string& id = "") const {
    int n = 0;
    for (const Event& e : events(from))
      if (e.record && e.item == item && (id.empty() || e.from == id)) ++n;
    return n;
  }

  // Statuses of `item` with `state` from line `from` on.
  int told(size_t from, const std::string& item, int state) const {
    int n = 0;
    for (const Event& e : events(from))
      if (!e.record && e.item == item && e.state == state) ++n;
    return n;
  }

  // The publisher whose records `item` took last, "" when none.
  std::string follows(const std::string& item, size_t from = 0) const {
    std::string id;
    for (const Event& e : events(from))
      if (e.record && e.item == item) id = e.from;
    return id;
  }

  // What must hold from line `from` on, whatever the case: no item takes
  // records from two publishers at once (its records change publisher at
  // most `moves` times), every stale is followed by exactly one ok, and
  // the ok comes before the first record after the stale, except that a
  // publisher's stale group (`groupStale`) holds through its records until
  // it clears. The first break of the rule is reported, for each item.
  void expectTheRule(size_t from, int moves = 1, const std::vector<std::string>& items = kItems,
                     bool groupStale = false) const {
    for (const std::string& item : items) {
      std::string last, broken;
      int changes = 0;
      bool stale = false, closed = false;
      for (const Event& e : events(from)) {
        if (e.item != item || !broken.empty()) continue;
        const std::string at = " (line " + std::to_string(e.line) + ")";
        if (e.record) {
          if (!last.empty() && e.from != last && ++changes > moves)
            broken = "records of two publishers reach q" + at;
          last = e.from;
          if (stale && !groupStale) broken = "a record before the ok of its outage" + at;
          if (closed) broken = "a record after the item was closed" + at;
        } else if (e.state == 2) {
          if (stale) broken = "an outage told stale twice" + at;
          stale = true;
        } else if (e.state == 1) {
          if (!stale) broken = "an ok with no outage to end (two oks for one outage?)" + at;
          stale = false;
        } else if (e.state == 3 || e.state == 4) {
          closed = true;
        }
      }
      EXPECT_EQ(broken, "") << item << "\n" << all();
    }
  }

  // Waits until `item` has `n` records from line `from` on.
  bool recordsCome(size_t from, const std::string& item, int n, int ms,
                   const std::string& id = "") {
    return waitFor([&] { return records(from, item, id) >= n; }, ms);
  }

  int port_ = 0;
  int connections_ = 1;  // each says rec[] as q starts
  std::unique_ptr<ChildProcess> daemon_, a_, b_;
};

}  // namespace test
}  // namespace qmx
