// The host harness core on its own: reference counts and the faults it must
// report instead of crashing, appends that move lists, k() with the fake q
// functions, the sd1 loop, q text, and entry points called as q calls them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "qhost/QHost.h"
#include "qhost/QHostInternal.h"

namespace {

using namespace qmx::qhost;

class QHostCore : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static bool reported(const std::string& part) {
    return faultReport().find(part) != std::string::npos;
  }
};

TEST_F(QHostCore, ReferenceCountsFreeAtLastReleaseAndListsReleaseTheirItems) {
  K a = sym("x");
  K b = chars("abc");
  K l = knk(2, a, r1(b));  // the list owns a and one reference of b
  EXPECT_EQ(liveObjects(), 3u);
  EXPECT_EQ(b->r, 1);
  r0(l);  // frees l and a, drops b to one owner
  EXPECT_EQ(liveObjects(), 1u);
  EXPECT_EQ(b->r, 0);
  r0(b);
  EXPECT_TRUE(clean()) << faultReport();
}

TEST_F(QHostCore, FaultsAreReportedNotCrashed) {
  struct Row {
    int line;
    std::function<void()> act;
    const char* text;  // part of the report
  };
  const Row rows[] = {
      {__LINE__,
       [] {
         K x = ki(1);
         r0(x);
         r0(x);
       },
       "released twice"},
      {__LINE__,
       [] {
         K x = ki(1);
         r0(x);
         r1(x);
       },
       "r1 of a released object"},
      {__LINE__, [] { r0(nullptr); }, "release of a null object"},
      {__LINE__,
       [] {
         // memory of the test's own, with room before it where a header would be
         std::vector<long long> fake(16);
         r0(reinterpret_cast<K>(fake.data() + 8));
       },
       "no object of the host"},
      {__LINE__, [] { ki(7); }, "leaked: "},
      {__LINE__,
       [] {
         K s = ktn(KQ_SYMBOLS, 0);
         char t[] = "loose";
         js(&s, t);
         r0(s);
       },
       "not interned"},
      {__LINE__,
       [] {
         K c = chars("ab");
         EXPECT_EQ(js(&c, ss((char*)"a"))->t, KQ_ERROR);
         r0(c);
       },
       "js: not a live symbol list"},
      {__LINE__,
       [] {
         K c = chars("ab");
         EXPECT_EQ(jk(&c, ki(1))->t, KQ_ERROR);
         r0(c);
       },
       "jk: not a live general list"},
      {__LINE__, [] { r0(k(1, "f", (K)0)); }, "handle 1"},
      {__LINE__, [] { r0(k(0, "f x", (K)0)); }, "neither a name"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    reset();
    r.act();
    EXPECT_FALSE(clean());
    EXPECT_TRUE(reported(r.text)) << faultReport();
  }
}

TEST_F(QHostCore, AppendsGrowAndMoveListsAndTheOldBlockIsNoLongerUsable) {
  K s = ktn(KQ_SYMBOLS, 0);
  K l = knk(0);
  K first = l;
  for (int i = 0; i < 100; ++i) {
    std::string name = "i" + std::to_string(i);
    js(&s, ss(&name[0]));
    jk(&l, ki(i));
  }
  ASSERT_EQ(s->n, 100);
  ASSERT_EQ(l->n, 100);
  EXPECT_NE(l, first);
  EXPECT_EQ(kqObjects(l)[99]->i, 99);
  EXPECT_STREQ(kqSymbols(s)[42], "i42");
  EXPECT_EQ(kqSymbols(s)[42], ss((char*)"i42"));  // interned: one address per text
  EXPECT_EQ(format(s).substr(0, 8), "`i0`i1`i");
  r0(s);
  r0(l);
  EXPECT_TRUE(clean()) << faultReport();
  r0(first);  // a caller still holding the list from before the move
  EXPECT_TRUE(reported("released twice (or used after release or a move)"));
}

TEST_F(QHostCore, FreedBlocksWaitBySizeForTheNextObjectOfThatSize) {
  setQuarantine(0);
  K a = chars(std::string(100, 'x'));
  K at = a;
  r0(a);
  const size_t kept = storedBytes();
  EXPECT_GE(kept, 100u);
  r0(at);  // still known as freed while it waits
  EXPECT_TRUE(reported("released twice"));
  reset();
  setQuarantine(0);
  EXPECT_EQ(storedBytes(), 0u);  // reset gives the stores back

  a = chars(std::string(100, 'x'));
  at = a;
  r0(a);
  K bigger = ktn(KQ_CHARS, 1000);  // another size: not that block
  EXPECT_NE(bigger, at);
  K b = ktn(KQ_CHARS, 90);  // the same size: that block, zeroed
  EXPECT_EQ(b, at);
  EXPECT_EQ(b->n, 90);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(kqBytes(b)), 90), std::string(90, '\0'));
  r0(b);
  r0(bigger);

  // A callback's lists, made and dropped again and again: once warm, every
  // block comes from the stores and none is added.
  auto round = [] {
    K items = ktn(KQ_SYMBOLS, 0);
    K records = knk(0);
    for (int i = 0; i < 3000; ++i) {
      js(&items, ss(const_cast<char*>("ITEM")));
      jk(&records, chars("record " + std::to_string(i)));
    }
    EXPECT_EQ(records->n, 3000);
    EXPECT_EQ(format(kqObjects(records)[2999]), "\"record 2999\"");
    r0(items);
    r0(records);
  };
  round();
  const size_t warm = storedBytes();
  round();
  round();
  EXPECT_EQ(storedBytes(), warm);
  EXPECT_TRUE(clean()) << faultReport();
  setQuarantine(1 << 16);
}

TEST_F(QHostCore, KCallsTheFakeFunctionsAndConsumesItsArguments) {
  K items = syms({"A", "B"});
  K records = knk(2, chars("x1"), chars("y"));
  K res = k(0, "f", items, records, (K)0);
  EXPECT_EQ(res->t, kTypeNull);
  r0(res);
  r0(k(0, "stt", sym("A"), sym("stale"), ki(2), (K)0));
  r0(k(0, "rec[]", (K)0));
  EXPECT_EQ(liveObjects(), 0u);  // the arguments went to the host

  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[0].name, "f");
  EXPECT_EQ(format(calls()[0].args[0]), "`A`B");
  EXPECT_EQ(format(calls()[0].args[1]), "(\"x1\";,\"y\")");
  EXPECT_EQ(format(calls()[1].args[2]), "2i");
  EXPECT_EQ(calls()[2].name, "rec");
  EXPECT_TRUE(calls()[2].args.empty());
  EXPECT_EQ(countRecords(), 2u);

  setDefined("f", false);
  K err = k(0, "f", knk(0), (K)0);
  ASSERT_EQ(err->t, KQ_ERROR);
  EXPECT_STREQ(err->s, "f");
  r0(err);  // errors belong to the host: releasing one is harmless
  EXPECT_EQ(countCalls("f"), 2u);

  setFunction("dis", [](const std::vector<K>&) { return krr("boom"); });
  K e2 = k(0, "dis[]", (K)0);
  EXPECT_STREQ(e2->s, "boom");
  K e3 = k(0, "nosuch", ki(1), (K)0);
  EXPECT_STREQ(e3->s, "nosuch");
  EXPECT_TRUE(clean()) << faultReport();
}

TEST_F(QHostCore, RecordingOffStillCounts) {
  setRecording(false);
  int seen = 0;
  setObserver([&](const std::string& name, const std::vector<K>& args) {
    EXPECT_EQ(name, "f");
    EXPECT_EQ(args.size(), 1u);
    ++seen;
  });
  r0(k(0, "f", knk(3, chars("a"), chars("b"), chars("c")), (K)0));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(countCalls("f"), 1u);
  EXPECT_EQ(countRecords(), 3u);
}

int g_pipe[2];
int g_reads;
K drain(int fd) {
  char b[64];
  while (read(fd, b, sizeof b) > 0) ++g_reads;
  return ki(0);  // the loop releases a callback's result
}

// Runs on the processor until this thread has used `ns` of processor time,
// so both its processor time and its wall time are at least `ns` (a thread
// preempted meanwhile spins on when it runs again).
// It reads the clock the harness times callbacks with.
void spinNs(int64_t ns) {
  const int64_t until = qmx::qhost::detail::threadCpuNs() + ns;
  while (qmx::qhost::detail::threadCpuNs() < until) {
  }
}
constexpr int64_t kMs = 1000 * 1000;

// The front's shape: a status to q, 2 ms gathering, then f with the records.
K gatherThenF(int fd) {
  char b[64];
  while (read(fd, b, sizeof b) > 0) {
  }
  r0(k(0, "stt", ks(const_cast<char*>("A")), ks(const_cast<char*>("")), ki(1), (K)0));
  spinNs(2 * kMs);
  r0(k(0, "f", knk(3, chars("a"), chars("b"), chars("c")), (K)0));
  return nullptr;
}

// A timed callback splits into q's time and the library's, and the
// library's into its time before its last call into q (the gathering before
// f) and after: the time before f leaves out q's earlier calls; the records
// handed to q are counted; the processor it ran on and the counts of the
// machine's interruptions are kept.
TEST_F(QHostCore, ATimedCallbackKeepsItsTimeBeforeTheLastCallIntoQ) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  r0(sd1(fds[0], gatherThenF));
  for (const char* fn : {"stt", "f"}) {
    setFunction(fn, [](const std::vector<K>&) -> K {
      spinNs(kMs);
      return nullptr;
    });
  }
  recordCallbackTimes(true);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(runUntil([] { return countCalls("f") == 1; }, 2000));
  recordCallbackTimes(false);
  std::vector<CallbackTime> times = takeCallbackTimes();
  ASSERT_EQ(times.size(), 1u);
  const CallbackTime& t = times[0];
  EXPECT_EQ(t.recordsToQ, 3) << "f's records; stt's atoms count none";
  EXPECT_GE(t.inQNs, 2 * kMs);
  EXPECT_GE(t.inQCpuNs, 2 * kMs);
  EXPECT_GE(t.beforeLastQNs, 2 * kMs);
  EXPECT_GE(t.beforeLastQCpuNs, 2 * kMs);
  // Not q's time: at most the library's whole part.
  EXPECT_LE(t.beforeLastQNs, t.totalNs - t.inQNs);
  EXPECT_LE(t.beforeLastQCpuNs, t.totalCpuNs - t.inQCpuNs);
  // The 2 ms between stt and f made no vector: one step, outside q.
  EXPECT_GE(t.longestStepNs, 2 * kMs);
  EXPECT_LE(t.longestStepNs, t.totalNs - t.inQNs);
  EXPECT_GE(t.slowStepsNs, t.longestStepNs);
  EXPECT_LE(t.slowStepsNs, t.totalNs - t.inQNs);
  EXPECT_GE(t.cpu, 0);
  EXPECT_GE(t.stealNs, 0);
  // q's part lies inside the whole callback.
  EXPECT_LE(t.inQVoluntarySwitches, t.voluntarySwitches);
  EXPECT_LE(t.inQInvoluntarySwitches, t.involuntarySwitches);
  EXPECT_LE(t.inQMinorFaults, t.minorFaults);
  EXPECT_LE(t.inQRunQueueWaitNs, t.runQueueWaitNs);
  EXPECT_TRUE(clean()) << faultReport();
  reset();  // drops the registration before its descriptor closes
  close(fds[0]);
  close(fds[1]);
}

TEST_F(QHostCore, LoopCallsTheRegisteredCallbackWhenItsDescriptorIsReadable) {
  ASSERT_EQ(pipe2(g_pipe, O_NONBLOCK), 0);
  g_reads = 0;
  // A registration answers an int atom holding the descriptor, the
  // caller's to release.
  K registered = sd1(g_pipe[0], drain);
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->t, KQ_INT);
  EXPECT_EQ(registered->i, g_pipe[0]);
  r0(registered);
  EXPECT_EQ(registrations(), 1u);
  EXPECT_EQ(pollOnce(0), 0);  // nothing to read
  ASSERT_EQ(write(g_pipe[1], "x", 1), 1);
  EXPECT_TRUE(runUntil([] { return g_reads == 1; }, 2000));
  EXPECT_EQ(callbacksMade(), 1u);
  EXPECT_GT(longestCallbackNs(), 0);
  // A phase's longest: the one callback so far, then none until the next.
  EXPECT_EQ(takeLongestCallbackNs(), longestCallbackNs());
  EXPECT_EQ(takeLongestCallbackNs(), 0);
  EXPECT_FALSE(runUntil([] { return g_reads == 2; }, 30));

  // Timed callbacks: each taken once, and timing goes on after a take.
  recordCallbackTimes(true);
  for (int want : {2, 3}) {
    ASSERT_EQ(write(g_pipe[1], "x", 1), 1);
    EXPECT_TRUE(runUntil([want] { return g_reads == want; }, 2000));
  }
  std::vector<CallbackTime> times = takeCallbackTimes();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GT(times[0].totalNs, 0);
  EXPECT_LE(times[0].startNs, times[1].startNs);
  EXPECT_TRUE(takeCallbackTimes().empty());
  ASSERT_EQ(write(g_pipe[1], "x", 1), 1);
  EXPECT_TRUE(runUntil([] { return g_reads == 4; }, 2000));
  EXPECT_EQ(takeCallbackTimes().size(), 1u);
  const int64_t phase = takeLongestCallbackNs();
  EXPECT_GT(phase, 0);
  EXPECT_LE(phase, longestCallbackNs());
  recordCallbackTimes(false);

  // A callback that makes no call into q has no time before one.
  EXPECT_EQ(times[0].recordsToQ, 0);
  EXPECT_EQ(times[0].beforeLastQNs, 0);

  close(g_pipe[0]);  // closed while registered: reported and dropped
  EXPECT_EQ(pollOnce(10), 0);
  EXPECT_EQ(registrations(), 0u);
  EXPECT_TRUE(reported("was closed"));
  close(g_pipe[1]);

  // A refused registration closes the descriptor and answers nothing.
  ASSERT_EQ(pipe2(g_pipe, O_NONBLOCK), 0);
  refuseRegistrations(1);
  EXPECT_EQ(sd1(g_pipe[0], drain), nullptr);
  EXPECT_EQ(registrations(), 0u);
  EXPECT_EQ(fcntl(g_pipe[0], F_GETFD), -1);
  close(g_pipe[1]);
}

TEST_F(QHostCore, QTextParsesAndFormatsAsQDoes) {
  struct Row {
    int line;
    const char* in;
    const char* out;  // nullptr: refused
    signed char type;
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "`IBM.N",        "`IBM.N",        KQ_SYMBOL},
      {__LINE__, "`A`B`C",        "`A`B`C",        KQ_SYMBOLS},
      {__LINE__, ",`A",           ",`A",           KQ_SYMBOLS},
      {__LINE__, "0#`",           "0#`",           KQ_SYMBOLS},
      {__LINE__, "`$()",          "0#`",           KQ_SYMBOLS},
      {__LINE__, "(`A;`B)",       "`A`B",          KQ_SYMBOLS},   // atoms of one type: a vector
      {__LINE__, "(`A;1)",        "(`A;1)",        KQ_LIST},      // mixed: a general list
      {__LINE__, "\"x\"",         "\"x\"",         kTypeChar},    // one character: an atom
      {__LINE__, "\"a\\036b\\n\"", "\"a\\036b\\n\"", KQ_CHARS},
      {__LINE__, " 5i ",          "5i",            KQ_INT},
      {__LINE__, "-5",            "-5",            kTypeLong},
      {__LINE__, "1.5",           "1.5",           kTypeFloat},
      {__LINE__, "2f",            "2f",            kTypeFloat},
      {__LINE__, "1b",            "1b",            kTypeBool},
      {__LINE__, "(1i;2i)",       "1 2i",          6},
      {__LINE__, "()",            "()",            KQ_LIST},
      {__LINE__, "(`A)",          "`A",            KQ_SYMBOL},    // parentheses only group
      {__LINE__, "::",            "::",            kTypeNull},
      {__LINE__, "(`A;(1;\"ab\"))", "(`A;(1;\"ab\"))", KQ_LIST},
      {__LINE__, "`EUR=`A",       "`EUR=`A",       KQ_SYMBOLS},   // item names as they print
      {__LINE__, "`$\"a b\"",      "`$\"a b\"",      KQ_SYMBOL},    // reads back
      {__LINE__, "(`$\"a;b\";`c)", "(`$\"a;b\";`c)", KQ_SYMBOLS},
      {__LINE__, "`A b",          nullptr,         0},
      {__LINE__, "\"abc",         nullptr,         0},
      {__LINE__, "(1;2",          nullptr,         0},
      {__LINE__, "$x",            nullptr,         0},
      {__LINE__, "",              nullptr,         0},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string error;
    K x = parse(r.in, &error);
    if (!r.out) {
      EXPECT_EQ(x, nullptr);
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_NE(x, nullptr) << error;
    EXPECT_EQ(x->t, r.type);
    EXPECT_EQ(format(x), r.out);
    r0(x);
  }
  std::string error;
  EXPECT_EQ(parse(std::string(100, '(') + "1" + std::string(100, ')'), &error), nullptr);
  EXPECT_EQ(error, "lists nested too deep");
  EXPECT_EQ(parse(std::string(100, ',') + "1", &error), nullptr);
  EXPECT_TRUE(clean()) << faultReport();
}

K echo1(K x) { return r1(x); }
K fails1(K) { return krr("type"); }
K nothing2(K, K) { return nullptr; }
K leaks1(K) { return ki(3); }  // returns a new object: the caller owns it, no leak

TEST_F(QHostCore, EntryPointsAreCalledAsQCallsThem) {
  Value v = call(echo1, syms({"A", "B"}));
  EXPECT_EQ(format(v), "`A`B");
  EXPECT_TRUE(call(fails1, sym("x")).isError());
  EXPECT_EQ(call(fails1, sym("x")).text, "type");
  EXPECT_TRUE(call(nothing2, sym("S"), sym("x")).isNull());
  EXPECT_EQ(format(call(leaks1, ki(0))), "3i");
  EXPECT_TRUE(clean()) << faultReport();
}

}  // namespace
