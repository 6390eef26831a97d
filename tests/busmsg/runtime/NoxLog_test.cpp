#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPrint.h"
#include "busrt_test_util.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

using namespace qmx::nox;

namespace {

using qmx::test::EnvGuard;
using qmx::test::ScopedTestClock;
using qmx::test::TempDir;

// A log writing into a file of its own temp directory.
class LogTest : public qmx::test::TempDirTest {
 protected:
  void SetUp() override {
    path_ = tmp_.file("out.log");
    ASSERT_EQ(log_.SetLogFname(path_.c_str()).errCode, 0);
  }
  std::string text() { return TempDir::read(path_); }

  std::string path_;
  NoxLog log_;
};

TEST_F(LogTest, LeaderAndLevelWords) {
  log_.SetId("bus");
  struct Row {
    int line;
    int type;
    const char* want;
  } rows[] = {
      {__LINE__, 0, "bus: x=5\n"},        {__LINE__, 1, "bus: WARNING: x=5\n"},
      {__LINE__, 2, "bus: ERROR: x=5\n"}, {__LINE__, 3, "bus: FATAL: x=5\n"},
      {__LINE__, 7, "bus: x=5\n"},
  };
  std::string all;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(log_.Print(r.type, 0, "x=%d\n", 5), NoxErr(4, 0));
    all += r.want;
    EXPECT_EQ(text(), all);
  }
}

TEST_F(LogTest, TimeStampInLeaderReadsTheClock) {
  EnvGuard tz("TZ", "UTC");
  tzset();
  ScopedTestClock clock;
  clock->setRealtimeNs(1704200645LL * 1000000000LL);  // 2024-01-02 13:04:05 UTC
  log_.SetId("bus");
  log_.SetTimeStamp(1);
  log_.Print(1, 0, "hi\n");
  log_.SetTimeStampFormat(nullptr);  // "%D %T"
  log_.Print("there\n");
  EXPECT_EQ(text(), "bus: 01/02/24 13:04:05: WARNING: hi\nbus: 01/02/24 13:04:05: there\n");
}

TEST_F(LogTest, NewlinesAndContinuationLines) {
  log_.SetId("bus");
  struct Row {
    int line;
    const char* format;
    const char* want;
  } rows[] = {
      {__LINE__, "\n\nhello\n", "\n\nbus: hello\n"},
      {__LINE__, "a\nb\nc\n", "bus: a\n     b\n     c\n"},
      {__LINE__, "a\nb", "bus: a\nb"},                // one inner newline: no indent
      {__LINE__, "a\n\nb\n", "bus: a\n\n     b\n"},   // a newline before a newline gets none
      {__LINE__, "\n", "\n"},                         // nothing after the newlines: no leader
      {__LINE__, "\na\nb\n", "\nbus: a\n      b\n"},  // the moved newline widens the indent
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    NoxLog l;
    std::string p = tmp_.file("rows.log");
    l.SetLogFname(p.c_str());
    l.SetId("bus");
    l.Print(r.format, 0);
    EXPECT_EQ(TempDir::read(p), r.want);
    l.SetLogFname(nullptr);
  }
}

TEST_F(LogTest, LongContinuationTextUsesHeapArea) {
  log_.SetId("bus");
  std::string body, want = "bus: ab\n";
  for (int i = 0; i < 300; ++i) body += "ab\n";
  for (int i = 0; i < 299; ++i) want += "     ab\n";
  log_.Print(body.c_str(), 0);
  EXPECT_EQ(text(), want);
}

TEST_F(LogTest, LeaderAreaIsBounded) {
  std::string id(1000, 'i');
  log_.SetId(id.c_str());
  log_.SetTimeStamp(1);
  std::string fmt(500, 'f');
  log_.SetTimeStampFormat(fmt.c_str());
  log_.Print(2, 0, "x\n");
  std::string got = text();
  EXPECT_EQ(got.size(), 299u + 2u);  // 299 leader characters, then "x\n"
  EXPECT_EQ(got.substr(got.size() - 2), "x\n");
}

TEST_F(LogTest, OutputLimitDropsWithoutRotation) {
  log_.SetOutputLimit(0);
  EXPECT_EQ(log_.Print("dropped\n"), NoxErr(4, 4));
  EXPECT_EQ(text(), "");

  // The default limit: 5120000 bytes, then every line is dropped.
  NoxLog l;
  std::string p = tmp_.file("big.log");
  l.SetLogFname(p.c_str());
  std::string chunk(5120000, 'z');
  EXPECT_EQ(l.Print("%s", chunk.c_str()).errCode, 0);
  EXPECT_EQ(l.bytesWritten(), 5120000);
  EXPECT_EQ(l.Print("more\n").errCode, 4);
  EXPECT_EQ(TempDir::read(p).size(), 5120000u);
}

TEST_F(LogTest, PrintBufferHexDump) {
  log_.SetId("bus");
  log_.SetTimeStamp(1);
  unsigned char bytes[33];
  for (int i = 0; i < 33; ++i) bytes[i] = static_cast<unsigned char>(i);
  log_.PrintBuffer(bytes, 5);
  EXPECT_EQ(text(), "00010203 04\n");
  log_.PrintBuffer(bytes, 33);
  EXPECT_EQ(text(),
            "00010203 04\n"
            "00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\n"
            "20\n");
  log_.Print("after\n");  // leader and time stamps come back
  std::string got = text();
  std::string last = got.substr(got.rfind("20\n") + 3);
  EXPECT_EQ(last.rfind("bus: ", 0), 0u);
  EXPECT_GT(last.size(), strlen("bus: after\n"));
  EXPECT_EQ(last.substr(last.size() - 8), ": after\n");
}

TEST_F(LogTest, TraceRoles) {
  log_.TraceEnable("B");
  EXPECT_EQ(log_.TraceIsEnabled("A:B"), 1);
  EXPECT_EQ(log_.TraceIsEnabled("A"), 0);
  char buf[64];
  EXPECT_STREQ(log_.GetEnabledTraces(buf, sizeof buf), "B");

  // Trace writes only with the check flag; DoTrace regardless of it.
  log_.Trace("B", "t1\n");
  EXPECT_EQ(text(), "");
  log_.SetCheckTraces(1);
  log_.Trace("A", "t2\n");
  log_.Trace(7, "x :: B", "t3\n");
  EXPECT_EQ(text(), "t3\n");

  log_.TraceEnable("A  ::C");
  char* owned = log_.GetEnabledTraces(nullptr);
  EXPECT_STREQ(owned, "A:B:C");  // by first byte
  free(owned);
  log_.TraceEnable("Bb");
  EXPECT_STREQ(log_.GetEnabledTraces(buf, sizeof buf), "A:Bb:B:C");  // newest first in a bucket

  log_.TraceDisable("B:nothing");
  EXPECT_EQ(log_.TraceIsEnabled("B"), 0);
  EXPECT_EQ(log_.TraceIsEnabled("Bb"), 1);

  log_.TraceEnable("VERBOSE");
  EXPECT_EQ(log_.TraceIsEnabled("zzz"), 1);
  EXPECT_STREQ(log_.GetEnabledTraces(buf, sizeof buf), "VERBOSE:A:Bb:C");
  log_.TraceDisable("VERBOSE");
  EXPECT_EQ(log_.TraceIsEnabled("zzz"), 0);
}

TEST(NoxLogTraceTest, NoTableNoTraces) {
  NoxLog l;
  EXPECT_EQ(l.GetEnabledTraces(nullptr), nullptr);
  EXPECT_EQ(l.TraceIsEnabled("A"), 0);
  l.TraceEnable(nullptr);  // only creates the table
  char* s = l.GetEnabledTraces(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  free(s);
}

TEST_F(LogTest, TraceListIsBounded) {
  std::string roles;
  for (int i = 0; i < 500; ++i) roles += "role" + std::to_string(i) + ":";
  log_.TraceEnable(roles.c_str());
  char* s = log_.GetEnabledTraces(nullptr);
  EXPECT_LT(strlen(s), NoxLog::kTraceListSize);
  free(s);
  char small[8];
  log_.GetEnabledTraces(small, sizeof small);
  EXPECT_EQ(strlen(small), 7u);
}

TEST_F(LogTest, BannerAndExit) {
  log_.SetId("bus");
  log_.Banner("Hello %d");  // plain text, not a format
  const std::string stars = "***********************************************************";
  EXPECT_EQ(text(), "\n" + stars + "\nHello %d\n" + stars + "\n");

  NoxLog l;
  std::string p = tmp_.file("exit.log");
  l.SetLogFname(p.c_str());
  l.Exit(3, "@(#)APP 2.1 2001/01/01");
  EXPECT_EQ(TempDir::read(p),
            "\nVersion   = 2.1      2001/01/01\n"
            "NOX API   = 4.2      2024/01/01\n"
            "Exit code = 3\n\n");
}

TEST(NoxLogVersionTest, GetVersionInfo) {
  struct Row {
    int line;
    const char* in;
    const char* version;
    const char* rest;
  } rows[] = {
      {__LINE__, "@(#)ABC 1.0 2001/01/01", "1.0", "2001/01/01"},
      {__LINE__, "@(#)ABC   1.0   x y", "1.0", "x y"},
      {__LINE__, "1.0", "1.0", ""},
      {__LINE__, "@nospace", "", ""},
      {__LINE__, nullptr, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    char v[32], rest[32];
    GetVersionInfo(r.in, v, sizeof v, rest, sizeof rest);
    EXPECT_STREQ(v, r.version);
    EXPECT_STREQ(rest, r.rest);
  }
  std::string longText = "@(#)X " + std::string(200, 'v') + " " + std::string(200, 'r');
  char v[16], rest[16];
  GetVersionInfo(longText.c_str(), v, sizeof v, rest, sizeof rest);
  EXPECT_EQ(strlen(v), 15u);
  EXPECT_EQ(strlen(rest), 15u);
}

TEST(NoxLogVersionTest, BannerText) {
  static const NoxVid part = {"PART", "", "", "", "1.1", "d1", "", nullptr};
  static const NoxVid* const parts[] = {&part, nullptr};
  static const NoxVid top = {"TOP", "The Title", "sys", "", "9.9", "2020", "", parts};
  char buf[1000];
  NoxBannerToString(&top, buf, sizeof buf);
  const std::string stars = "***********************************************************";
  EXPECT_EQ(std::string(buf), "\n\n" + stars + "\n\nThe Title\n\nVersion  9.9  2020\n\nsys\n\n" +
                                  "PART 1.1 d1\n\n" + stars + "\n\n");
  EXPECT_EQ(NoxBannerGetVID(), &top);
  char small[10];
  NoxBannerToString(&top, small, sizeof small);
  EXPECT_EQ(strlen(small), 9u);
}

struct CbRecord {
  std::vector<std::string> lines;
  std::vector<int> types;
};

void recordCb(NoxLog_type type, int code, char* text, void* arg) {
  CbRecord* r = static_cast<CbRecord*>(arg);
  r->lines.push_back(text);
  r->types.push_back(type * 100 + code);
}

TEST_F(LogTest, CallbackGetsTextWithoutContinuationSpaces) {
  CbRecord rec;
  log_.SetId("bus");
  log_.SetPrintCb(recordCb, &rec);
  log_.Print("plain %d\n", 1);  // type 0: no callback
  log_.Print(2, 42, "\nerr\nnext\nline\n");
  ASSERT_EQ(rec.lines.size(), 1u);
  EXPECT_EQ(rec.lines[0], "err\nnext\nline\n");
  EXPECT_EQ(rec.types[0], 242);
}

struct Captured {
  NoxMsg* msg;
  std::string name, text;
};
Captured g_captured;
void captureFn(NoxMsg* msg, const char* name, const char* text) { g_captured = {msg, name, text}; }

TEST_F(LogTest, CaptureMessageTakesEveryTypeAndBlocksTheCallback) {
  NoxLogCaptureFn installed = NoxLog::GetCaptureAppender();
  NoxLog::SetCaptureAppender(captureFn);
  CbRecord rec;
  log_.SetPrintCb(recordCb, &rec);
  log_.SetId("bus");
  NoxMsg* fake = reinterpret_cast<NoxMsg*>(0x1000);
  EXPECT_EQ(log_.SetNoxMsg(fake), nullptr);
  log_.Print(1, 0, "w%d\n", 9);
  EXPECT_EQ(g_captured.msg, fake);
  EXPECT_EQ(g_captured.name, "bus: WARNING: ");
  EXPECT_EQ(g_captured.text, "w9\n");
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_EQ(log_.SetNoxMsg(nullptr), fake);
  NoxLog::SetCaptureAppender(installed);  // the message library's own appender
}

TEST_F(LogTest, EchoToStandardStreams) {
  log_.SetId("bus");
  testing::internal::CaptureStdout();
  log_.PrintOut(1, 0, "echo %s\n", "me");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "bus: WARNING: echo me\n");
  EXPECT_EQ(text(), "bus: WARNING: echo me\n");
}

TEST(NoxPrintTest, SinkRoutesToStreamsOrAttachedLog) {
  busrt_test::SinkCapture sink;
  NoxOutput.Err("e%d\n", 1);
  NoxOutput.Out("o%d\n", 2);
  EXPECT_EQ(sink.err(), "e1\n");
  EXPECT_EQ(sink.out(), "o2\n");

  TempDir tmp;
  NoxLog log;
  std::string p = tmp.file("sink.log");
  log.SetLogFname(p.c_str());
  log.SetId("bus");
  NoxOutput.log = &log;
  NoxOutput.Err("bad %s\n", "thing");
  NoxOutput.Out("note\n");
  NoxOutput.log = nullptr;
  EXPECT_EQ(TempDir::read(p), "bus: ERROR: bad thing\nbus: note\n");
  EXPECT_EQ(sink.err(), "e1\n");  // nothing more on the stream

  // Null stream fields fall back to the standard streams.
  NoxOutput.SetErrFile(nullptr);
  testing::internal::CaptureStderr();
  NoxOutput.Err("to stderr\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  EXPECT_EQ(NoxOutput.errFile, stderr);
}

}  // namespace
