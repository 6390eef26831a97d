// Responses an adapter thread keeps in a hand-over batch: handed to their
// takers in their order, each run of one taker's responses in one call, when
// the batch ends, when it is full, before anything the thread hands a taker
// directly, and before a batch inside it starts; a response made while a
// taker takes a run goes over at once.
#include "events/Event/HandOverBatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "events/EventTestSupport.h"

namespace qmx {
namespace common {
namespace {

using test::TestRequest;

// Every hand-over of every taker, in the order they happened: "a3" for one
// putResponse, "a[3-5]" for a run of 3, 4 and 5 in one putResponses call (a
// run out of order is listed whole: "a[3 5 4]"), "." where the script put a
// mark.
struct HandOverLog {
  std::string text;
  void add(const std::string& entry) { text += (text.empty() ? "" : " ") + entry; }
};

class RunTaker : public ResponseTaker {
 public:
  RunTaker(char name, HandOverLog& log) : name_(name), log_(log) {}
  void putResponse(Message* msg) override {
    log_.add(name_ + std::to_string(take(msg)));
    react();
  }
  void putResponses(Message* const* msgs, size_t count) override {
    std::vector<int32_t> seqs;
    for (size_t i = 0; i < count; ++i) seqs.push_back(seq(msgs[i]));
    bool contiguous = true;
    for (size_t i = 1; i < count; ++i) contiguous = contiguous && seqs[i] == seqs[0] + int32_t(i);
    std::string run = std::string(1, name_) + "[" + std::to_string(seqs[0]);
    if (contiguous && count > 1) run += "-" + std::to_string(seqs.back());
    for (size_t i = 1; !contiguous && i < count; ++i) run += " " + std::to_string(seqs[i]);
    log_.add(run + "]");
    for (size_t i = 0; i < count; ++i) {
      take(msgs[i]);
      react();
    }
  }
  // Each message this taker takes makes one for `target` on the same thread
  // (a session handling responses at once may lead to another).
  RunTaker* reactsFor = nullptr;
  int32_t* nextSeq = nullptr;

 private:
  static int32_t seq(Message* m) { return static_cast<TestRequest*>(m)->seq(); }
  int32_t take(Message* m) {
    support::SmartPtr<Message> held(m);  // released here, as a session would
    return seq(m);
  }
  void react() {
    if (reactsFor != nullptr) HandOverBatch::put(reactsFor, new TestRequest(1, (*nextSeq)++));
  }
  char name_;
  HandOverLog& log_;
};

std::string repeat(size_t n, const std::string& s) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A script runs on one thread: "a", "b", "r": a put for that taker (the next
// sequence number, from 1); "(" and ")": a batch starts and ends (they
// nest); "!": a direct hand-over (handOverKept(), as the session's link and
// the adapter connections call first); ".": a mark in the log. Taker r makes
// a response for b for each message it takes.
TEST(HandOverBatch, HandsEachTakersResponsesOverInOrderInRunsWhenTheRulesSay) {
  const size_t cap = HandOverBatch::kCapacity;
  const std::string full = std::to_string(cap), next = std::to_string(cap + 1);
  struct Row {
    int line;
    std::string script;
    std::string log;
  } rows[] = {
      // Without a batch each response goes over at once; an ended batch is
      // no longer current.
      {__LINE__, "a.b!()a", "a1 . b2 a3"},
      // Kept to the end, then one call per run, in the order made.
      {__LINE__, "(a.)", ". a[1]"},
      {__LINE__, "(aaaa.)", ". a[1-4]"},
      {__LINE__, "(aabba.)", ". a[1-2] b[3-4] a[5]"},
      {__LINE__, "(abab.)", ". a[1] b[2] a[3] b[4]"},
      {__LINE__, "(.)", "."},
      // Full: what it keeps goes over before the next is kept.
      {__LINE__, "(" + repeat(cap, "a") + ".a.)", ". a[1-" + full + "] . a[" + next + "]"},
      {__LINE__, "(" + repeat(cap, "a") + "b.)", "a[1-" + full + "] . b[" + next + "]"},
      // A direct hand-over first hands over what is kept.
      {__LINE__, "(aa!.a.)", "a[1-2] . . a[3]"},
      {__LINE__, "(!.)", "."},
      // A batch inside another: what the outer one kept goes first, the
      // inner one hands over when it ends, the outer one keeps on.
      {__LINE__, "(a(.b.)a.)", "a[1] . . b[2] . a[3]"},
      {__LINE__, "(a(b(a.).b.).)", "a[1] b[2] . a[3] . . b[4] ."},
      // While a taker takes a run no batch is current: what it makes goes
      // over at once, right after what led to it (as without a batch).
      {__LINE__, "(rrb.)", ". r[1-2] b4 b5 b[3]"},
      {__LINE__, "(r(b.).)", "r[1] b2 . b[3] ."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    HandOverLog log;
    int32_t seq = 1;
    RunTaker a('a', log), b('b', log), r('r', log);
    r.reactsFor = &b;
    r.nextSeq = &seq;
    std::vector<std::unique_ptr<HandOverBatch>> open;
    for (char c : row.script) {
      switch (c) {
        case '(':
          open.push_back(std::make_unique<HandOverBatch>());
          break;
        case ')':
          open.pop_back();
          break;
        case '!':
          HandOverBatch::handOverKept();
          break;
        case '.':
          log.add(".");
          break;
        default:
          HandOverBatch::put(c == 'a' ? &a : c == 'b' ? &b : &r, new TestRequest(1, seq++));
      }
    }
    ASSERT_TRUE(open.empty()) << "unbalanced script";
    EXPECT_EQ(log.text, row.log);
  }
}

}  // namespace
}  // namespace common
}  // namespace qmx
