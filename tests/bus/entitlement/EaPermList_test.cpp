// Permission list reader over hand-written byte fixtures.
#include "bus/entitlement/EaPermList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void str(Bytes& b, const std::string& s) {
  b.push_back(static_cast<unsigned char>(s.size() >> 8));
  b.push_back(static_cast<unsigned char>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  if (b.size() % 2) b.push_back(0);
}

struct Seen {
  std::vector<std::string> rows;
};

int collect(const Ea_PermEntry& e, void* c) {
  auto* s = static_cast<Seen*>(c);
  s->rows.push_back(std::to_string(e.type) + "|" + std::string(e.method, e.methodLength) + "|" +
                    std::string(e.service, e.serviceLength) + "|" +
                    std::string(e.subject, e.subjectLength) + "|" +
                    std::string(e.expression, e.expressionLength));
  return 0;
}

TEST(EaPermList, AlignmentOfMethodLengths) {
  // L1 = 3 and L1 = 4 both put the service length at offset 8.
  for (const char* method : {"pub", "subs"}) {
    Bytes b = {0, 0};
    str(b, method);
    ASSERT_EQ(b.size(), 8u) << method;
    str(b, "NOX");
    str(b, "A.B");
    str(b, "");
    Seen s;
    ASSERT_EQ(Ea_PermList_Walk(b.data(), b.size(), collect, &s), 0);
    ASSERT_EQ(s.rows.size(), 1u);
    EXPECT_EQ(s.rows[0], std::string("0|") + method + "|NOX|A.B|");
  }
}

TEST(EaPermList, HandWrittenTwoEntries) {
  // type 0, "subscribe"(9), "NOX"(3), "X.*"(3), "" ; type 1, "publish"(7), "S"(1), "1-9"(3),
  // "P<5"(3)
  const unsigned char list[] = {0,   0,   0,   9,   's', 'u', 'b', 's', 'c', 'r', 'i',
                                'b', 'e', 0,                 // pad to 14
                                0,   3,   'N', 'O', 'X', 0,  // 14..19
                                0,   3,   'X', '.', '*', 0,  // 20..25
                                0,   0,                      // 26..27 empty expression
                                1,   0,   0,   7,   'p', 'u', 'b', 'l', 'i', 's', 'h',  // 28..38
                                0,   0,   1,   'S', 0,       // pad 39, 40..43
                                0,   3,   '1', '-', '9', 0,  // 44..49
                                0,   3,   'P', '<', '5'};    // 50..54, no final pad
  Seen s;
  ASSERT_EQ(Ea_PermList_Walk(list, sizeof list, collect, &s), 0);
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0], "0|subscribe|NOX|X.*|");
  EXPECT_EQ(s.rows[1], "1|publish|S|1-9|P<5");
}

TEST(EaPermList, LengthsPastTheListStopTheWalk) {
  Bytes good = {0, 0};
  str(good, "subscribe");
  str(good, "NOX");
  str(good, "A.B.C");
  str(good, "");
  struct Case {
    const char* what;
    size_t cut;      // bytes of `good` kept
    size_t patchAt;  // 0: none
    unsigned char hi, lo;
  } cases[] = {
      {"cut inside the method", 6, 0, 0, 0},
      {"cut before the expression length", good.size() - 2, 0, 0, 0},
      {"subject length past the end", good.size(), 20, 0x40, 0x00},
      {"method over 51", good.size(), 2, 0, 52},
      {"single byte", 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes b(good.begin(), good.begin() + static_cast<long>(c.cut));
    if (c.patchAt) {
      b[c.patchAt] = c.hi;
      b[c.patchAt + 1] = c.lo;
    }
    b.shrink_to_fit();
    Seen s;
    EXPECT_EQ(Ea_PermList_Walk(b.data(), b.size(), collect, &s), -1) << c.what;
    EXPECT_TRUE(s.rows.empty()) << c.what;
  }
}

TEST(EaPermList, NameAndTextLimits) {
  auto entry = [](size_t methodLen, size_t subjectLen) {
    Bytes b = {0, 0};
    str(b, std::string(methodLen, 'm'));
    str(b, "svc");
    str(b, std::string(subjectLen, 's'));
    str(b, "");
    return b;
  };
  Seen s;
  Bytes ok = entry(51, 15999);
  EXPECT_EQ(Ea_PermList_Walk(ok.data(), ok.size(), collect, &s), 0);
  Bytes longMethod = entry(52, 1);
  EXPECT_EQ(Ea_PermList_Walk(longMethod.data(), longMethod.size(), collect, &s), -1);
  Bytes longSubject = entry(1, 16000);
  EXPECT_EQ(Ea_PermList_Walk(longSubject.data(), longSubject.size(), collect, &s), -1);
  EXPECT_EQ(s.rows.size(), 1u);
}

TEST(EaPermList, CallbackStops) {
  Bytes b = {0, 0};
  str(b, "m");
  str(b, "s");
  str(b, "x");
  str(b, "");
  Bytes two = b;
  two.insert(two.end(), b.begin(), b.end());
  int calls = 0;
  EXPECT_EQ(Ea_PermList_Walk(
                two.data(), two.size(),
                [](const Ea_PermEntry&, void* c) {
                  ++*static_cast<int*>(c);
                  return 6;
                },
                &calls),
            6);
  EXPECT_EQ(calls, 1);
}

}  // namespace
