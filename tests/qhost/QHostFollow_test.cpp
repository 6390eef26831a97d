// The harness's commands for a q that falls behind, in process over a
// scripted front: the counter read from both kinds of record, the told and
// untold jumps of a followed field, f's cost per record, and a block that
// dispatches nothing while q's thread is held.
#include "qhost/QHostFollow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "busmsg/msg/NoxMsg.h"
#include "qhost/QHost.h"
#include "qhost/QHostScript.h"

namespace {

using namespace qmx::qhost;
using qmx::nox::NoxMsg;

std::string packed(NoxMsg& m) {
  const char* p = m.Packed();
  return p ? std::string(p, m.PackSize(nullptr)) : std::string();
}

// A field list record of `item` with the field 32 at `value`, as PEXED
// hands it to q (no record marks at its ends).
std::string fieldList(const std::string& item, const std::string& value) {
  return "316\x1d" + item +
         "\x1e"
         "1\x1f"
         "62\x1e"
         "3\x1f"
         "SIM\x1e"
         "32\x1f" +
         value +
         "\x1e"
         "6\x1f"
         "1.5";
}

TEST(QHostFollow, ReadsTheCounterOfEitherKindOfRecord) {
  NoxMsg plain;
  plain.Append("BID", 100.25);
  plain.Append("SEQ", uint32_t{70000});
  plain.Append("NAME", "LSVC.REC.A");
  NoxMsg negative;
  negative.Append("SEQ", int16_t{-3});
  NoxMsg real;
  real.Append("SEQ", 1.5);
  NoxMsg wide;
  wide.Append("SEQN", uint64_t{1} << 40);  // a longer name with SEQ in front
  wide.Append("SEQ", uint8_t{9});
  const std::string whole = packed(plain);
  ASSERT_FALSE(whole.empty());
  struct Row {
    int line;
    std::string bytes;
    std::string field;
    bool found;
    int64_t value;
  } rows[] = {
      {__LINE__, whole, "SEQ", true, 70000},
      {__LINE__, whole, "ASK", false, 0},
      {__LINE__, whole, "BID", false, 0},                               // not an integer
      {__LINE__, whole.substr(0, whole.size() - 21), "SEQ", false, 0},  // ends inside SEQ
      {__LINE__, packed(negative), "SEQ", true, -3},
      {__LINE__, packed(real), "SEQ", false, 0},
      {__LINE__, packed(wide), "SEQ", true, 9},
      {__LINE__, packed(wide), "SEQN", true, int64_t{1} << 40},
      {__LINE__, fieldList("A", "1230"), "32", true, 1230},
      {__LINE__, fieldList("A", "1230"), "3", false, 0},  // a text field
      {__LINE__, fieldList("A", "1230"), "2", false, 0},  // no field 2, nor a prefix of 32
      {__LINE__, fieldList("A", "-40"), "32", true, -40},
      {__LINE__, fieldList("A", ""), "32", false, 0},
      {__LINE__,
       "316\x1d"
       "A\x1e"
       "32",
       "32", false, 0},  // ends before the value
      {__LINE__, whole, "32", false, 0},
      {__LINE__, fieldList("A", "7"), "SEQ", false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int64_t v = 0;
    EXPECT_EQ(recordCounter(r.bytes.data(), r.bytes.size(), r.field, &v), r.found);
    if (r.found) EXPECT_EQ(v, r.value);
  }
}

// The scripted front: sub[`A.5`B.7] gives f a record of A with 5 and one of
// B with 7 in field 32 (`C alone: a record without it); ssub[`A;2i] tells
// A that state; usub[x] says dis[]; ussub is f in string mode.
K scriptedSub(K x) {
  K items = ktn(KQ_SYMBOLS, 0);
  K records = knk(0);
  const long long n = x->t == KQ_SYMBOL ? 1 : x->n;
  for (long long i = 0; i < n; ++i) {
    std::string s = x->t == KQ_SYMBOL ? x->s : kqSymbols(x)[i];
    const size_t dot = s.rfind('.');
    std::string item = s.substr(0, dot);
    js(&items, ss(&item[0]));
    std::string r =
        dot == std::string::npos ? "316\x1d" + item : fieldList(item, s.substr(dot + 1));
    jk(&records, kpn(&r[0], static_cast<long long>(r.size())));
  }
  r0(k(0, "f", items, records, (K)0));
  return nullptr;
}
K scriptedSsub(K s, K x) {
  r0(k(0, "stt", ks(s->s), ks(const_cast<char*>("told")), ki(x->i), (K)0));
  return nullptr;
}
K scriptedUsub(K) {
  r0(k(0, "dis", (K)0));
  return nullptr;
}
K scriptedUssub(K, K x) {
  K records = knk(0);
  for (long long i = 0; i < x->n; ++i) {
    std::string r = fieldList(kqSymbols(x)[i], "1000");
    jk(&records, kpn(&r[0], static_cast<long long>(r.size())));
  }
  r0(k(0, "f", records, (K)0));
  return nullptr;
}
K scriptedInit(K) { return nullptr; }

class QHostScriptBehind : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    entries_.init = scriptedInit;
    entries_.sub = scriptedSub;
    entries_.usub = scriptedUsub;
    entries_.ssub = scriptedSsub;
    entries_.ussub = scriptedUssub;
    out_ = tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    if (out_) fclose(out_);
    EXPECT_TRUE(clean()) << faultReport();
    reset();
  }
  std::string printed() {
    fflush(out_);
    std::string text;
    rewind(out_);
    char b[512];
    size_t n;
    while ((n = fread(b, 1, sizeof b, out_)) > 0) text.append(b, n);
    return text;
  }
  ScriptOptions options() {
    ScriptOptions o;
    o.quiet = true;
    o.out = out_;
    return o;
  }
  EntryPoints entries_;
  FILE* out_ = nullptr;
};

TEST_F(QHostScriptBehind, CountsJumpsToldAndUntold) {
  ScriptRunner run(entries_, options());
  const char* lines[] = {
      "follow 32 10",
      "sub[`A.100`B.7]",    // first records: no jump
      "sub[`A.110]",        // one step
      "sub[`A.140]",        // untold, 2 missing
      "ssub[`A;2i]",        // A stale
      "sub[`A.170`A.180]",  // told, 2 missing; then one step
      "usub[`B]",           // dis[]
      "sub[`B.27]",         // told (dis), 1 missing
      "sub[`B.47]",         // untold, 1 missing
      "ssub[`A;1i]",        // ok: tells nothing
      "sub[`A.150]",        // a fall: no jump
      "sub[`A.200`C]",      // untold, 4 missing; C has no field 32
      "ussub[`IDN;`A`B]",   // string mode: no items, not followed
      "stats",
  };
  for (const char* l : lines) EXPECT_TRUE(run.runLine(l)) << l;
  const FollowCounts& c = run.followed();
  EXPECT_EQ(c.records, 10u);
  EXPECT_EQ(c.withoutField, 1u);
  EXPECT_EQ(c.toldJumps, 2u);
  EXPECT_EQ(c.toldMissing, 3u);
  EXPECT_EQ(c.untoldJumps, 3u);
  EXPECT_EQ(c.untoldMissing, 7u);
  const std::string text = printed();
  EXPECT_NE(text.find("qhost: follow 32 step 10: records 10 (1 without it), jumps told 2 (3 "
                      "missing), untold 3 (7 missing)"),
            std::string::npos)
      << text;
  EXPECT_NE(run.summary().find(", jumps told 2, untold 3"), std::string::npos) << run.summary();

  // until reads the jumps: reached at once, or not at all.
  EXPECT_TRUE(run.runLine("until 0 untold 10"));
  EXPECT_FALSE(run.runLine("until 1 told 20"));
  // A new follow starts afresh; off stops, and the summary says none.
  EXPECT_TRUE(run.runLine("follow SEQ"));
  EXPECT_EQ(run.followed().records, 0u);
  EXPECT_TRUE(run.runLine("follow off"));
  EXPECT_TRUE(run.runLine("sub[`A.900]"));
  EXPECT_EQ(run.followed().records, 0u);
  EXPECT_EQ(run.summary().find("jumps"), std::string::npos) << run.summary();
}

TEST_F(QHostScriptBehind, RefusesBadArguments) {
  ScriptRunner run(entries_, options());
  for (const char* l : {"block", "block soon", "fcost", "fcost 5 spin", "fcost -1", "follow",
                        "follow SEQ 0", "follow SEQ x", "until 1 jumps"}) {
    EXPECT_FALSE(run.runLine(l)) << l;
  }
  EXPECT_EQ(run.failures(), 9);
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

TEST_F(QHostScriptBehind, FSpendsItsCostPerRecord) {
  for (const char* how : {"busy", "sleep"}) {
    SCOPED_TRACE(how);
    ScriptRunner run(entries_, options());
    ASSERT_TRUE(run.runLine(std::string("fcost 100000 ") + how));
    auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.runLine("sub[`A.1`B.1`C.1]"));
    EXPECT_GE(msSince(t), 300);  // three records
    ASSERT_TRUE(run.runLine("fcost 0"));
    t = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.runLine("sub[`A.2`B.2`C.2]"));
    EXPECT_LT(msSince(t), 250);  // a margin: what is left is no cost at all
  }
}

int g_pipe[2] = {-1, -1};
int g_reads = 0;
K drain(int fd) {
  char b[64];
  while (read(fd, b, sizeof b) > 0) {
  }
  ++g_reads;
  return nullptr;
}

TEST_F(QHostScriptBehind, ABlockDispatchesNothingUntilTheLoopPlaysAgain) {
  ScriptRunner run(entries_, options());
  ASSERT_EQ(pipe2(g_pipe, O_NONBLOCK), 0);
  g_reads = 0;
  r0(sd1(g_pipe[0], drain));
  ASSERT_EQ(write(g_pipe[1], "x", 1), 1);
  auto t = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.runLine("block 200"));
  EXPECT_GE(msSince(t), 200);
  EXPECT_EQ(g_reads, 0);
  EXPECT_EQ(callbacksMade(), 0u);
  ASSERT_TRUE(run.runLine("run 50"));  // the loop plays: the callback comes
  EXPECT_EQ(g_reads, 1);
  close(g_pipe[0]);
  close(g_pipe[1]);
}

}  // namespace
