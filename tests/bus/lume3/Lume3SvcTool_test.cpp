// tools/lume3svc as a program on the qzd program, asked by a bus client of
// this test: updates go out at the rate asked, and the counts it keeps of
// the subjects asked for are those of subjects with subscribers and of the
// latest others, so a long run over many subjects holds no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bus/client/QzTestHelpers.h"
#include "busmsg/msg/NoxMsg.h"
#include "support/ChildProcess.h"
#include "support/Watchdog.h"

namespace qmx {
namespace nox {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kImage = 1, kSubscribe = 2, kCancel = 8;

// A subscription request for the subjects, as a LUME3 subscriber sends it.
std::string Request(uint16_t code, const std::vector<std::string>& subjects) {
  NoxMsg s;
  for (const std::string& subject : subjects) s.Append(subject.c_str(), NOXMSG_BOOLEAN, uint8_t{1});
  NoxMsg m;
  m.Append("M", uint16_t{0x5A88});
  m.Append("T", code);
  m.Append("S", &s);
  const char* p = m.Packed();
  return p ? std::string(p, m.PackSize(nullptr)) : std::string();
}

std::vector<std::string> Subjects(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the status line says.
struct Status {
  long subscribed = -1, requests = -1, counted = -1, most = -1, cancels = -1;
};

class Lume3SvcTool : public ::testing::Test {
 protected:
  void SetUp() override {
    qztest::quickLinks();
    ASSERT_NE(qzd_.port(), 0);
  }
  void TearDown() override {
    if (s_) qz_Term(s_);
  }

  void Start(std::vector<std::string> args) {
    std::vector<std::string> all = {"--daemon", qzd_.daemon(), "--heartbeat",
                                    "0",        "--etc",       QMX_SOURCE_DIR "/etc"};
    all.insert(all.end(), args.begin(), args.end());
    // Run with a daemon program that starts nothing, so a join while qzd is
    // away never starts a daemon of the machine's own.
    all.insert(all.begin(), {"QZD_PROGRAM=true", LUME3SVC_PROGRAM});
    svc_ = std::make_unique<test::ChildProcess>("/usr/bin/env", all, ".", true);
    ASSERT_FALSE(svc_->readyLine("lume3svc: joined the bus").empty());
    ASSERT_EQ(qz_InitSync(&s_, "", "", qzd_.daemon().c_str()), 0);
  }

  void Ask(uint16_t code, const std::vector<std::string>& subjects) {
    const std::string bytes = Request(code, subjects);
    ASSERT_EQ(qz_Send(s_, "_LUME.LSVC.SUB", QZMSG_OPAQUE, static_cast<uint32_t>(bytes.size()),
                      bytes.data()),
              0);
  }

  Status Read() {
    Status st;
    svc_->say("status");
    const std::string line = svc_->lineWith("subject requests", 5000);
    std::smatch m;
    if (std::regex_search(line, m,
                          std::regex("([0-9]+) subjects subscribed.* ([0-9]+) subject requests "
                                     "for ([0-9]+) subjects \\(at most ([0-9]+) for one\\), "
                                     "([0-9]+) cancels"))) {
      st.subscribed = std::stol(m[1]);
      st.requests = std::stol(m[2]);
      st.counted = std::stol(m[3]);
      st.most = std::stol(m[4]);
      st.cancels = std::stol(m[5]);
    }
    return st;
  }

  // The status once the service has taken `requests` subject requests and
  // `cancels` cancels.
  Status After(long requests, long cancels) {
    Status st;
    const auto end = Clock::now() + std::chrono::seconds(20);
    do {
      qz_NextMessage(s_, 20);
      st = Read();
    } while ((st.requests < requests || st.cancels < cancels) && Clock::now() < end);
    return st;
  }

  test::Watchdog dog_{std::chrono::seconds(60) + test::kChildReady, "lume3svc tool"};
  qztest::QzdProcess qzd_;
  std::unique_ptr<test::ChildProcess> svc_;
  qz_SessionHandle s_ = nullptr;
};

TEST_F(Lume3SvcTool, SendsUpdatesAtTheRateAsked) {
  // A loaded machine hands some updates to the client late, a fifth of a
  // second's worth or so at a window's end: the bounds leave room for that,
  // and stay far from a rate halved or doubled, or taken for all three
  // subjects together (a third).
  const struct {
    const char* rate;
    int low, high;  // updates of each subject within the window
    int windowMs;
  } cases[] = {
      {"20", 15, 25, 1000},
      {"100", 75, 125, 1000},
      {"2.5", 2, 4, 1000},
      {"0.5", 1, 2, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--rate ") + c.rate);
    // A machine too loaded to keep the rate makes the service say it fell
    // behind: what was counted then says nothing of the rate, and the case
    // is run again (three times at most).
    for (int attempt = 1;; ++attempt) {
      if (s_) qz_Term(s_);
      s_ = nullptr;
      Start({"--rate", c.rate});
      // The arrival times of the updates of each subject.
      std::map<std::string, std::vector<Clock::time_point>> seen;
      qz_ListenId id;
      ASSERT_EQ(qz_ListenSubject(
                    s_, &id, "LSVC.>",
                    [](qz_SessionHandle, const void* subject, const void*, int, uint32_t,
                       const void*, void* closure) {
                      (*static_cast<std::map<std::string, std::vector<Clock::time_point>>*>(
                          closure))[static_cast<const char*>(subject)]
                          .push_back(Clock::now());
                    },
                    &seen),
                0);
      Ask(kSubscribe, {"LSVC.A", "LSVC.B", "LSVC.C"});
      auto until = [&](Clock::time_point end, auto done) {
        while (!done() && Clock::now() < end) qz_NextMessage(s_, 5);
      };
      until(Clock::now() + std::chrono::seconds(20), [&] { return seen.size() == 3; });
      ASSERT_EQ(seen.size(), 3u) << svc_->all();
      const Clock::time_point from = Clock::now() + std::chrono::milliseconds(100);
      const Clock::time_point to = from + std::chrono::milliseconds(c.windowMs);
      until(to + std::chrono::milliseconds(50), [] { return false; });
      svc_->say("quit");
      EXPECT_EQ(svc_->wait(10000), 0);
      const std::string errors = svc_->errors(1000);
      if (errors.find("behind") != std::string::npos && attempt < 3) continue;
      // A machine keeping up says nothing about it.
      EXPECT_EQ(errors, "");
      for (const auto& entry : seen) {
        const long n = std::count_if(entry.second.begin(), entry.second.end(),
                                     [&](Clock::time_point t) { return t >= from && t < to; });
        EXPECT_GE(n, c.low) << entry.first;
        EXPECT_LE(n, c.high) << entry.first;
      }
      break;
    }
  }
}

// The smallest rate taken (one round in some 12 days) is kept: at most the
// round that may fall due as the subscription comes, never a flood (a rate
// below it made the interval overflow into a round every microsecond).
TEST_F(Lume3SvcTool, KeepsTheSmallestRateItTakes) {
  Start({"--rate", "1e-06"});
  std::map<std::string, int> seen;
  qz_ListenId id;
  ASSERT_EQ(qz_ListenSubject(
                s_, &id, "LSVC.>",
                [](qz_SessionHandle, const void* subject, const void*, int, uint32_t, const void*,
                   void* closure) {
                  ++(*static_cast<std::map<std::string, int>*>(
                      closure))[static_cast<const char*>(subject)];
                },
                &seen),
            0);
  Ask(kSubscribe, {"LSVC.A", "LSVC.B"});
  ASSERT_EQ(After(2, 0).subscribed, 2);
  const auto end = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < end) qz_NextMessage(s_, 20);
  for (const auto& entry : seen) EXPECT_LE(entry.second, 1) << entry.first;
  svc_->say("quit");
  EXPECT_EQ(svc_->wait(10000), 0);
  EXPECT_EQ(svc_->errors(1000), "");
}

// It says so once it is a second behind: waited for, since a loaded machine
// may take seconds to subscribe the 3000 subjects before it can fall behind.
TEST_F(Lume3SvcTool, SaysSoWhenItCannotKeepUpWithTheRate) {
  Start({"--rate", "1000"});
  Ask(kSubscribe, Subjects("LSVC.S", 0, 3000));
  const std::string behind = "lume3svc: cannot keep up with --rate 1000 for 3000 subjects";
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (svc_->errors(5).find(behind) == std::string::npos && Clock::now() < end)
    qz_NextMessage(s_, 20);
  svc_->say("quit");
  EXPECT_EQ(svc_->wait(20000), 0);
  EXPECT_NE(svc_->errors(1000).find(behind), std::string::npos) << svc_->errors(0);
}

// Each loss of the daemon (qzd ends the sessions) is said in one line of
// its own, and it joins again; the bus client's raw print of an advisory
// no listener takes ("Assemblage Error Not Handled by User Program") never
// shows.
TEST_F(Lume3SvcTool, SaysEachLossOfTheDaemonInOneLineOfItsOwn) {
  Start({"--rate", "0"});
  const std::string lost = "lume3svc: the daemon is gone; joining again";
  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE(loss);
    ASSERT_TRUE(qzd_.command("drop"));
    ASSERT_FALSE(svc_->lineWith("lume3svc: joined the bus", 20000).empty()) << svc_->errors(0);
  }
  svc_->say("quit");
  EXPECT_EQ(svc_->wait(20000), 0);
  const std::string errors = svc_->errors(1000);
  EXPECT_EQ(occurrences(errors, lost), 2u) << errors;
  EXPECT_EQ(errors.find("Assemblage"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("QZD.DISCONNECTED"), std::string::npos) << errors;
}

// While qzd is away (it stopped listening and ended the sessions) the
// service joins again in rounds of connect attempts and pauses, some 8 s
// each; a control line is answered, and a quit line or SIGTERM ends it,
// within that, and the loss is said once however many rounds fail.
TEST_F(Lume3SvcTool, ServesControlLinesAndSignalsWhileItJoinsAgain) {
  const struct {
    const char* how;
    bool signal;
    int statusLines;  // status lines asked for before it is ended
  } ends[] = {{"a quit line", false, 4}, {"SIGTERM", true, 0}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.how);
    if (s_) qz_Term(s_);
    s_ = nullptr;
    ASSERT_TRUE(qzd_.command("listen"));
    Start({"--rate", "0"});
    ASSERT_TRUE(qzd_.command("stop"));
    ASSERT_TRUE(qzd_.command("drop"));
    const std::string lost = "lume3svc: the daemon is gone; joining again";
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (svc_->errors(20).find(lost) == std::string::npos && Clock::now() < until) {
    }
    ASSERT_NE(svc_->errors(0).find(lost), std::string::npos);
    // Lines spread over more than a connect attempt's pause (2 s), so some
    // come while the bus client pauses and some as it tries.
    for (int i = 0; i < end.statusLines; ++i) {
      SCOPED_TRACE(i);
      const auto asked = Clock::now();
      svc_->say("status");
      EXPECT_EQ(svc_->lineWith("lume3svc: status", 5000), "lume3svc: status done");
      EXPECT_LT(msSince(asked), 1500);
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    const auto asked = Clock::now();
    if (end.signal)
      svc_->signal(SIGTERM);
    else
      svc_->say("quit");
    EXPECT_EQ(svc_->wait(10000), 0);
    EXPECT_LT(msSince(asked), 1500);
    const std::string errors = svc_->errors(1000);
    EXPECT_EQ(occurrences(errors, lost), 1u) << errors;
    EXPECT_EQ(errors.find("cannot join the bus"), std::string::npos) << errors;
  }
}

TEST_F(Lume3SvcTool, ForgetsTheCountsOfSubjectsNoLongerAskedFor) {
  Start({"--rate", "0", "--idle-subjects", "100"});
  // Subjects subscribed keep their counts, however many; their last
  // subscriber's cancel takes them away.
  const std::vector<std::string> many = Subjects("LSVC.S", 0, 3000);
  for (size_t at = 0; at < many.size(); at += 500)
    Ask(kSubscribe, std::vector<std::string>(many.begin() + at, many.begin() + at + 500));
  Status st = After(3000, 0);
  EXPECT_EQ(st.subscribed, 3000);
  EXPECT_EQ(st.counted, 3000);
  EXPECT_EQ(st.most, 1);
  Ask(kSubscribe, {"LSVC.S7"});
  for (size_t at = 0; at < many.size(); at += 500)
    Ask(kCancel, std::vector<std::string>(many.begin() + at, many.begin() + at + 500));
  st = After(3001, 3000);
  EXPECT_EQ(st.subscribed, 0);
  EXPECT_EQ(st.counted, 0);
  EXPECT_EQ(st.most, 2);  // the most is of the whole run
  // Subjects asked for without a subscription (refused, or an image only):
  // the latest hundred keep their counts.
  Ask(kSubscribe, Subjects("NOPE.N", 0, 400));
  Ask(kImage, {"LSVC.I0", "LSVC.I0", "LSVC.I0"});
  Ask(kImage, Subjects("LSVC.I", 0, 400));
  st = After(3001 + 803, 3000);
  EXPECT_EQ(st.counted, 100);
  EXPECT_EQ(st.most, 4);
  // Subscribed ones stay counted while the others pass.
  Ask(kSubscribe, {"LSVC.KEPT"});
  Ask(kImage, Subjects("LSVC.J", 0, 400));
  st = After(3001 + 803 + 401, 3000);
  EXPECT_EQ(st.subscribed, 1);
  EXPECT_EQ(st.counted, 101);
}

// `send-status SUBJECT CODE` sends one plain status packet (type 6, not a
// DROP) with that record status from this publisher for a subject it
// serves, the subject named in its records with no record bytes; a subject
// it does not serve, or a code out of 0..255, is refused with the reason and
// nothing is sent.
TEST_F(Lume3SvcTool, SendsAStatusRecordForASubjectItServes) {
  Start({"--rate", "0", "--dov-id", "3070", "--service", "LSVC:REC.A.L"});
  std::vector<std::string> got;
  qz_ListenId id;
  ASSERT_EQ(qz_ListenSubject(
                s_, &id, "LSVC.>",
                [](qz_SessionHandle, const void*, const void*, int, uint32_t size, const void* data,
                   void* closure) {
                  static_cast<std::vector<std::string>*>(closure)->emplace_back(
                      static_cast<const char*>(data), size);
                },
                &got),
            0);
  const struct {
    const char* line;
    const char* answer;
  } refused[] = {
      {"send-status LSVC.REC.B.L 4",
       "lume3svc: send-status needs a subject this service serves: send-status LSVC.REC.B.L 4"},
      {"send-status LSVC.REC.A.L 256",
       "lume3svc: send-status needs a subject and a code from 0 to 255: send-status "
       "LSVC.REC.A.L 256"},
      {"send-status LSVC.REC.A.L",
       "lume3svc: send-status needs a subject and a code from 0 to 255: send-status "
       "LSVC.REC.A.L"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.line);
    ASSERT_TRUE(svc_->say(r.line));
    EXPECT_EQ(svc_->lineWith("lume3svc: send-status", 5000), r.answer);
  }
  ASSERT_TRUE(svc_->say("send-status LSVC.REC.A.L 4"));
  EXPECT_EQ(svc_->lineWith("lume3svc: send-status", 5000), "lume3svc: send-status done");
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (got.empty() && Clock::now() < end) qz_NextMessage(s_, 20);
  ASSERT_EQ(got.size(), 1u) << "the refused lines sent something, or the good one nothing";
  NoxMsg m;
  m.given_length = static_cast<uint32_t>(got[0].size());
  ASSERT_TRUE(m.UnPack(nullptr, nullptr, got[0].data()).ok());
  NoxField f;
  uint8_t type = 0, status = 0;
  uint32_t publisher = 0;
  ASSERT_TRUE(m.Get("T", f).ok());
  ASSERT_TRUE(f.Convert(type).ok());
  ASSERT_TRUE(m.Get("S", f).ok());
  ASSERT_TRUE(f.Convert(status).ok());
  ASSERT_TRUE(m.Get("U", f).ok());
  ASSERT_TRUE(f.Convert(publisher).ok());
  EXPECT_EQ(type, 6);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(publisher, 3070u);
  ASSERT_TRUE(m.Get("D", f).ok());
  EXPECT_EQ(f.value.type, NOXMSG_MESSAGE);
  EXPECT_NE(std::string(got[0]).find("REC.A.L"), std::string::npos);
  svc_->say("quit");
  EXPECT_EQ(svc_->wait(10000), 0);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
