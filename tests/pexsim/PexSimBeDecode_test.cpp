// The decoder of what sinks of the older big-endian form send to the
// simulated server: each request as the sink writes it, and the ways a
// message can be short, overlong or out of place, which must be refused
// without reading past the bytes that came.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pex/PexTestBytes.h"
#include "pexsim/PexSimBe.h"

namespace {

using qmx::pexsim::pexsimBeDecode;
using qmx::pexsim::PexSimBeRequest;
using Bytes = std::vector<uint8_t>;

// A compact message: length, flags, code, header length [message flags], body.
Bytes msg(uint8_t code, Bytes body, uint8_t flags = 0, int messageFlags = -1) {
  pextest::Bytes b;
  b.b = std::move(body);
  return pextest::pt1be(code, b, flags, messageFlags);
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PexSimBeDecode, RequestsAsSinksWriteThem) {
  const Bytes name = {5, 'I', 'B', 'M', '.', 'N'};
  PexSimBeRequest m;
  // Image request with both priorities.
  Bytes open = msg(19, cat(cat({0, 1, 0, 0, 0, 7, 2}, name), {0, 1, 0, 0, 0, 1}), 0, 3);
  ASSERT_EQ(pexsimBeDecode(open.data(), open.size(), false, &m), static_cast<int>(open.size()));
  EXPECT_EQ(m.code, 19);
  EXPECT_EQ(m.service, 1);
  EXPECT_EQ(m.id, 7u);
  EXPECT_EQ(m.type, 2u);
  EXPECT_EQ(m.name, "IBM.N");

  m = {};
  Bytes close = msg(20, cat({0, 2}, name));
  ASSERT_EQ(pexsimBeDecode(close.data(), close.size(), false, &m), static_cast<int>(close.size()));
  EXPECT_EQ(m.service, 2);
  EXPECT_EQ(m.name, "IBM.N");

  m = {};
  Bytes config = msg(16, {0, 0, 0, 9, 0, 1, 0, 5});
  ASSERT_EQ(pexsimBeDecode(config.data(), config.size(), false, &m), 13);
  EXPECT_EQ(m.id, 9u);
  EXPECT_EQ(m.type, 1u);
  EXPECT_EQ(m.option, 5u);

  // An insert in two fragments: the first with its names, the second only
  // data; both in one buffer, walked one after the other.
  Bytes first = msg(24, cat(cat({0, 1, 0, 0, 0, 42}, name), {0, 3, 'a', 'b', 'c'}), 1);
  Bytes second = msg(24, {0, 2, 'd', 'e'});
  Bytes both = cat(first, second);
  m = {};
  int n = pexsimBeDecode(both.data(), both.size(), false, &m);
  ASSERT_EQ(n, static_cast<int>(first.size()));
  EXPECT_TRUE(m.more);
  EXPECT_EQ(m.id, 42u);
  EXPECT_EQ(m.data, "abc");
  m = {};
  ASSERT_EQ(pexsimBeDecode(both.data() + n, both.size() - n, true, &m),
            static_cast<int>(second.size()));
  EXPECT_FALSE(m.more);
  EXPECT_EQ(m.data, "de");
  EXPECT_EQ(m.name, "");

  // What the server takes no notice of still decodes (a ping answer).
  m = {};
  Bytes pingAnswer = msg(18, {0, 0, 0, 5});
  EXPECT_EQ(pexsimBeDecode(pingAnswer.data(), pingAnswer.size(), false, &m), 9);
  EXPECT_EQ(m.code, 18);
}

TEST(PexSimBeDecode, MalformedMessagesAreRefused) {
  const Bytes name = {5, 'I', 'B', 'M', '.', 'N'};
  Bytes open = msg(19, cat({0, 1, 0, 0, 0, 7, 2}, name));
  struct Row {
    int line;
    Bytes in;
    bool continuation;
  };
  Bytes longName = open;
  longName[12] = 200;  // the name's length runs past the message
  Bytes shortLen = open;
  shortLen[1] = 4;  // shorter than a header
  Bytes pastEnd = open;
  pastEnd[1] = static_cast<uint8_t>(open.size() + 1);  // longer than the bytes that came
  Bytes badHdr = open;
  badHdr[4] = static_cast<uint8_t>(open.size() + 1);  // body starts past the end
  Bytes noFlagsByte = open;
  noFlagsByte[2] = 2;  // says a message-flags byte follows, header length 5
  // clang-format off
  const Row rows[] = {
      {__LINE__, {}, false},                                      // nothing
      {__LINE__, {0, 5, 0, 19}, false},                           // header cut short
      {__LINE__, shortLen, false},
      {__LINE__, pastEnd, false},
      {__LINE__, badHdr, false},
      {__LINE__, noFlagsByte, false},
      {__LINE__, longName, false},
      {__LINE__, msg(19, cat({0, 1, 0, 0, 0, 7, 2}, name), 0, 1), false},  // priority class missing
      {__LINE__, msg(20, {0, 1}), false},                         // close without its name
      {__LINE__, msg(16, {0, 0, 0, 9, 0, 1, 0}), false},          // option cut short
      {__LINE__, msg(15, {0, 0}), false},                         // request id cut short
      {__LINE__, msg(24, {0, 1, 0, 0, 0, 1, 1, 'X', 0, 9, 'a'}), false},  // data past the end
      {__LINE__, open, true},                                     // an open inside an insert chain
      {__LINE__, msg(24, {0, 5, 'a'}), true},                     // continuation data past the end
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    PexSimBeRequest m;
    // An exact-size copy, so the sanitizer sees any read past it.
    std::vector<uint8_t> exact(r.in.begin(), r.in.end());
    EXPECT_EQ(pexsimBeDecode(exact.data(), exact.size(), r.continuation, &m), -1);
  }
  // Deterministic cuts of a valid message: every prefix is refused.
  for (size_t cut = 0; cut < open.size(); ++cut) {
    std::vector<uint8_t> exact(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(cut));
    PexSimBeRequest m;
    EXPECT_EQ(pexsimBeDecode(exact.data(), exact.size(), false, &m), -1) << cut;
  }
}

}  // namespace
