// Responses kept in a hand-over batch while an adapter thread serves a
// connection: handed to their clients in their order, each run of one
// client's responses in one call, once the batch ends, when it is full, or
// before anything else this thread hands a client.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conn_test_util.h"
#include "connections/Adapter/HandOverBatch.h"
#include "connections/ConnectionMsgs.h"

namespace qmx {
namespace sessionLayer {
namespace {

// A client that notes every message it takes and how many came in each call.
class RunClient : public test::RecordingClient {
 public:
  void putResponses(common::Message* const* msgs, size_t count) override {
    runs.push_back(count);
    for (size_t i = 0; i < count; ++i) {
      putResponse(msgs[i]);
      if (onTaken) onTaken();
    }
  }
  bool has(const common::Message* m) const {
    for (const auto& r : received)
      if (r.get() == m) return true;
    return false;
  }
  std::vector<size_t> runs;
  std::function<void()> onTaken;  // after each message of a run
};

common::Message* message() { return new ConnectionStatusMsg; }

// A table of puts for two clients (a and b): what each client takes, in what
// runs, and that nothing goes over before the batch ends.
TEST(HandOverBatch, KeepsTheTurnsResponsesAndHandsEachClientsRunsOverInOrderAtTheEnd) {
  struct Row {
    int line;
    std::string puts;  // one letter per put: the client
    std::vector<size_t> runsA, runsB;
  };
  const Row rows[] = {
      {__LINE__, "a", {1}, {}},         {__LINE__, "aaaa", {4}, {}},
      {__LINE__, "aabba", {2, 1}, {2}}, {__LINE__, "abab", {1, 1}, {1, 1}},
      {__LINE__, "", {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    RunClient a, b;
    std::vector<common::Message*> madeA, madeB;
    {
      HandOverBatch batch;
      for (char c : r.puts) {
        common::Message* m = message();
        (c == 'a' ? madeA : madeB).push_back(m);
        HandOverBatch::put(c == 'a' ? &a : &b, m);
      }
      EXPECT_EQ(batch.kept(), r.puts.size());
      EXPECT_TRUE(a.received.empty() && b.received.empty()) << "handed over before the end";
    }
    EXPECT_EQ(a.runs, r.runsA);
    EXPECT_EQ(b.runs, r.runsB);
    ASSERT_EQ(a.received.size(), madeA.size());
    ASSERT_EQ(b.received.size(), madeB.size());
    for (size_t i = 0; i < madeA.size(); ++i) EXPECT_EQ(a.received[i].get(), madeA[i]) << i;
    for (size_t i = 0; i < madeB.size(); ++i) EXPECT_EQ(b.received[i].get(), madeB[i]) << i;
  }
}

TEST(HandOverBatch, WithoutABatchEachResponseGoesOverAtOnce) {
  RunClient a;
  common::Message* m = message();
  HandOverBatch::put(&a, m);
  EXPECT_TRUE(a.has(m));
  EXPECT_TRUE(a.runs.empty()) << "one putResponse, no run";
  HandOverBatch::handOverKept();  // nothing to do, no batch
  { HandOverBatch batch; }
  // The ended batch is no longer current.
  common::Message* later = message();
  HandOverBatch::put(&a, later);
  EXPECT_TRUE(a.has(later));
}

TEST(HandOverBatch, AFullBatchHandsOverWhatItKeptAndGoesOn) {
  RunClient a;
  {
    HandOverBatch batch;
    for (size_t i = 0; i < HandOverBatch::kCapacity; ++i) HandOverBatch::put(&a, message());
    EXPECT_TRUE(a.received.empty());
    HandOverBatch::put(&a, message());
    EXPECT_EQ(a.runs, std::vector<size_t>{HandOverBatch::kCapacity});
    EXPECT_EQ(batch.kept(), 1u);
  }
  EXPECT_EQ(a.runs, (std::vector<size_t>{HandOverBatch::kCapacity, 1}));
  EXPECT_EQ(a.received.size(), HandOverBatch::kCapacity + 1);
}

// What the thread hands a client directly while a batch keeps responses, and
// what a batch inside another one keeps, comes after what was made before.
TEST(HandOverBatch, WhatWasMadeEarlierAlwaysGoesFirst) {
  RunClient a;
  common::Message *first = message(), *second = message(), *third = message();
  {
    HandOverBatch outer;
    HandOverBatch::put(&a, first);
    {
      HandOverBatch inner;  // what the outer one kept goes over now
      EXPECT_TRUE(a.has(first));
      HandOverBatch::put(&a, second);
      EXPECT_FALSE(a.has(second));
    }
    EXPECT_TRUE(a.has(second));
    HandOverBatch::put(&a, third);
    EXPECT_EQ(outer.kept(), 1u);
    // A direct hand-over (as the session's link and the adapter connections
    // make) first hands over what is kept.
    HandOverBatch::handOverKept();
    EXPECT_EQ(outer.kept(), 0u);
    EXPECT_TRUE(a.has(third));
  }
  ASSERT_EQ(a.received.size(), 3u);
  EXPECT_EQ(a.received[0].get(), first);
  EXPECT_EQ(a.received[1].get(), second);
  EXPECT_EQ(a.received[2].get(), third);
}

// A client taking a run may make a response on the same thread (a session
// handling them at once): it goes over at once, right after the one that led
// to it, as it would without the batch.
TEST(HandOverBatch, AResponseMadeWhileAClientTakesARunGoesOverAtOnce) {
  RunClient a, b;
  common::Message* made = nullptr;
  a.onTaken = [&] {
    if (made != nullptr) return;
    made = message();
    HandOverBatch::put(&b, made);
    EXPECT_TRUE(b.has(made));
  };
  {
    HandOverBatch batch;
    HandOverBatch::put(&a, message());
    HandOverBatch::put(&a, message());
    HandOverBatch::put(&b, message());
  }
  EXPECT_EQ(a.runs, std::vector<size_t>{2});
  ASSERT_EQ(b.received.size(), 2u);
  EXPECT_EQ(b.received[0].get(), made);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
