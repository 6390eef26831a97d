// Encoded subjects and the listener tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus/client/qzprivate.h"

namespace {

std::vector<unsigned char> enc(const std::string& text) {
  std::vector<unsigned char> b(1000);
  int n = _qz_subjFromString(b.data(), static_cast<int>(b.size()), text.c_str());
  if (n < 0) return {};
  b.resize(static_cast<size_t>(n));
  return b;
}

std::string text(const unsigned char* s) {
  char buf[1001];
  return _qz_subjToString(buf, sizeof buf, s) ? buf : "<fail>";
}

TEST(QzSubject, GoldenEncoding) {
  EXPECT_EQ(enc("A.B"),
            (std::vector<unsigned char>{0x00, 0x09, 0x02, 0x03, 0x41, 0x00, 0x03, 0x42, 0x00}));
  unsigned char empty[3];
  EXPECT_EQ(_qz_subjCreate(empty, 3), 3);
  EXPECT_EQ(std::vector<unsigned char>(empty, empty + 3), (std::vector<unsigned char>{0, 3, 0}));
  EXPECT_EQ(enc("*"), (std::vector<unsigned char>{0, 6, 1, 0x03, 0x2A, 0x00}));
  auto ab = enc("A.B");
  char out[9];
  EXPECT_EQ(_qz_subjToString(out, 8, ab.data()), nullptr);
  ASSERT_NE(_qz_subjToString(out, 9, ab.data()), nullptr);
  EXPECT_STREQ(out, "A.B");
}

TEST(QzSubject, ParseLimits) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"A..B", false},
      {".A", false},
      {"A.", false},
      {"", false},
      {std::string(250, 'x'), true},
      {std::string(251, 'x'), false},
      {"A.>.C", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!enc(c.text).empty(), c.ok) << c.text.substr(0, 20);
  std::string t101 = "a", t102 = "a";
  for (int i = 0; i < 101; i++) t101 += ".a";
  for (int i = 0; i < 102; i++) t102 += ".a";
  EXPECT_EQ(_qz_subjNumTokens(enc(t101).data()), 102);
  EXPECT_TRUE(enc(t102).empty());
  // A long subject beyond the 1000-byte limit of a parse.
  std::string longText = std::string(250, 'a') + "." + std::string(250, 'b') + "." +
                         std::string(250, 'c') + "." + std::string(250, 'd');
  EXPECT_TRUE(enc(longText).empty());
}

TEST(QzSubject, TokenOperations) {
  unsigned char s[64];
  _qz_subjCreate(s, sizeof s);
  EXPECT_EQ(_qz_subjAddToken(s, sizeof s, "A"), 6);
  EXPECT_EQ(_qz_subjAddToken(s, sizeof s, "BC"), 10);
  EXPECT_EQ(_qz_subjAddToken(s, 10, "D"), -1);  // would not stay below the capacity
  EXPECT_STREQ(_qz_subjFindToken(s, 0), "A");
  EXPECT_STREQ(_qz_subjFindToken(s, 2), "BC");
  EXPECT_EQ(_qz_subjFindToken(s, 3), nullptr);
  EXPECT_EQ(subjRemoveLastToken(s), 6);
  EXPECT_EQ(text(s), "A");
  EXPECT_EQ(_qz_subjHasWildCards(enc("A.*").data()), 1);
  EXPECT_EQ(_qz_subjHasWildCards(enc("A.x*").data()), 0);
  auto src = enc("a.b.c.d");
  unsigned char dst[64];
  _qz_subjCreate(dst, sizeof dst);
  EXPECT_GT(_qz_subjCopyTokens(dst, sizeof dst, src.data(), 2, 3), 0);
  EXPECT_EQ(text(dst), "b.c");
  EXPECT_EQ(_qz_subjCopyTokens(dst, sizeof dst, src.data(), 3, 2), 0);
}

TEST(QzSubject, ValidationOfReceivedBytes) {
  auto ok = enc("A.B");
  EXPECT_TRUE(_qz_subjValidate(ok.data(), 9));
  EXPECT_FALSE(_qz_subjValidate(ok.data(), 8));  // length word beyond the bytes
  std::vector<std::vector<unsigned char>> bad = {
      {0x00, 0x09, 0x03, 0x03, 0x41, 0x00, 0x03, 0x42, 0x00},  // count disagrees
      {0x00, 0x09, 0x02, 0x03, 0x41, 0x00, 0x04, 0x42, 0x00},  // token past the end
      {0x00, 0x09, 0x02, 0x03, 0x41, 0x01, 0x03, 0x42, 0x00},  // no NUL
      {0x00, 0x05, 0x01, 0x02, 0x00},                          // empty token
      {0x00, 0x02, 0x00},                                      // length below the header
  };
  for (const auto& b : bad)
    EXPECT_FALSE(_qz_subjValidate(b.data(), static_cast<uint32_t>(b.size())));
}

TEST(QzSubject, ReservedAdvisorySubjects) {
  EXPECT_TRUE(_qz_subjIsReserved(enc("_QZ.WARN.SYSTEM.X").data()));
  EXPECT_TRUE(_qz_subjIsReserved(enc("_QZ.WARN.SYSTEM").data()));
  EXPECT_FALSE(_qz_subjIsReserved(enc("_QZ.DEBUG.SYSTEM.X").data()));
  EXPECT_FALSE(_qz_subjIsReserved(enc("_QZ.WARN.OTHER.X").data()));
  EXPECT_FALSE(_qz_subjIsReserved(enc("_QZ.WARN").data()));
}

// ---- listener tree ---------------------------------------------------------------------

struct Tree {
  qz_SubListNode* root = _qz_subListCreate();
  std::vector<std::pair<std::string, qz_SubListItem>> items;
  ~Tree() { _qz_subListDestroy(root); }
  void* add(const std::string& pattern) {
    void* item = reinterpret_cast<void*>(items.size() + 1);
    qz_SubListItem h;
    auto s = enc(pattern);
    EXPECT_EQ(_qz_subListInsert(root, &h, s.data(), item), 1);
    items.push_back({pattern, h});
    return item;
  }
  std::string name(void* item) { return items[reinterpret_cast<size_t>(item) - 1].first; }
  std::vector<std::string> match(const std::string& subject) {
    std::vector<void*> got;
    auto s = enc(subject);
    _qz_subListMatch(
        root, s.data(),
        [](void* c, void* item) { static_cast<std::vector<void*>*>(c)->push_back(item); }, &got);
    std::vector<std::string> names;
    for (void* g : got) names.push_back(name(g));
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> find(const std::string& pattern, bool wc) {
    std::vector<void*> got;
    auto s = enc(pattern);
    auto cb = [](void* c, void* item) -> void* {
      static_cast<std::vector<void*>*>(c)->push_back(item);
      return nullptr;  // keep going: collect everything the search visits
    };
    if (wc)
      _qz_subListFindWC(root, s.data(), cb, &got, nullptr);
    else
      _qz_subListFind(root, s.data(), cb, &got, nullptr);
    std::vector<std::string> names;
    for (void* g : got) names.push_back(name(g));
    std::sort(names.begin(), names.end());
    return names;
  }
};

using V = std::vector<std::string>;

TEST(QzSubList, MatchWithWildcards) {
  Tree t;
  for (const char* p : {"A.>", ">", "A.*", "*.B", "A.B", "A.>.C", "A", "B.C"}) t.add(p);
  EXPECT_EQ(t.match("A.B"), (V{"*.B", ">", "A.*", "A.>", "A.B"}));
  EXPECT_EQ(t.match("A.B.C"), (V{">", "A.>"}));
  EXPECT_EQ(t.match("A"), (V{">", "A"}));
  // A ">" inside a pattern is a literal token, not a wildcard.
  EXPECT_EQ(t.match("A.X.C"), (V{">", "A.>"}));
  // A published ">" inside a subject stops at the star terminals.
  EXPECT_EQ(t.match("A.>.C"), (V{">", "A.*", "A.>"}));
  EXPECT_EQ(t.match("X.Y.Z"), (V{">"}));
}

TEST(QzSubList, TwoListenersOnOnePatternAndPruning) {
  Tree t;
  void* a = t.add("A.B.C");
  void* b = t.add("A.B.C");
  EXPECT_EQ(t.match("A.B.C"), (V{"A.B.C", "A.B.C"}));
  _qz_subListDeleteItem(&t.items[0].second, a);
  EXPECT_EQ(t.match("A.B.C"), (V{"A.B.C"}));
  _qz_subListDeleteItem(&t.items[1].second, b);
  EXPECT_TRUE(t.match("A.B.C").empty());
  // Every node below the root is gone.
  EXPECT_EQ(_qz_subListFind(
                t.root, nullptr, [](void*, void* item) { return item; }, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(_qz_subListChildCount(t.root), 0);
}

// A node whose last tokens are all different stops a look-up at the first
// entry; two listeners on one last token must both be delivered however the
// node got there, also after its last tokens all went and came back.
TEST(QzSubList, RepeatedLastTokensFollowListenersComingAndGoing) {
  Tree t;
  t.add("A.B.C.D");  // keeps node B while its own last tokens come and go
  void* x = t.add("A.B.C");
  void* y = t.add("A.B.X");
  EXPECT_EQ(t.match("A.B.C"), (V{"A.B.C"}));
  void* z = t.add("A.B.C");
  EXPECT_EQ(t.match("A.B.C"), (V{"A.B.C", "A.B.C"}));
  _qz_subListDeleteItem(&t.items[1].second, x);
  EXPECT_EQ(t.match("A.B.C"), (V{"A.B.C"}));
  void* w = t.add("A.B.C");
  EXPECT_EQ(t.match("A.B.C"), (V{"A.B.C", "A.B.C"}));
  _qz_subListDeleteItem(&t.items[3].second, z);
  _qz_subListDeleteItem(&t.items[4].second, w);
  _qz_subListDeleteItem(&t.items[2].second, y);  // node B has no last tokens left
  EXPECT_TRUE(t.match("A.B.C").empty());
  EXPECT_EQ(t.match("A.B.C.D"), (V{"A.B.C.D"}));
  t.add("A.B.C");
  EXPECT_EQ(t.match("A.B.C"), (V{"A.B.C"}));
  t.add("A.B.C");
  t.add("A.B.C");
  EXPECT_EQ(t.match("A.B.C"), (V{"A.B.C", "A.B.C", "A.B.C"}));
}

TEST(QzSubList, ExactAndOverlapFind) {
  Tree t;
  for (const char* p : {"A.B", "A.*", "A.>", ">", "*.B", "A.B.C", "C.D"}) t.add(p);
  EXPECT_EQ(t.find("A.*", false), (V{"A.*"}));
  EXPECT_EQ(t.find("A.B", false), (V{"A.B"}));
  EXPECT_EQ(t.find("A.*", true), (V{"*.B", ">", "A.*", "A.>", "A.B"}));
  EXPECT_EQ(t.find("A.>", true), (V{"*.B", ">", "A.*", "A.>", "A.B", "A.B.C"}));
}

TEST(QzSubList, SubjectOfAnItem) {
  Tree t;
  t.add("A.*.C");
  unsigned char buf[64];
  int n = _qz_subListSubject(&t.items[0].second, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(text(buf), "A.*.C");
  char s[16];
  EXPECT_EQ(_qz_subListSubjectString(&t.items[0].second, s, sizeof s, '.'), 5);
  EXPECT_STREQ(s, "A.*.C");
  char tiny[5];
  EXPECT_EQ(_qz_subListSubjectString(&t.items[0].second, tiny, sizeof tiny, '.'), -1);
}

// ---- the tree against a plain reference matcher --------------------------------------------

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t dot; (dot = s.find('.', from)) != std::string::npos; from = dot + 1)
    out.push_back(s.substr(from, dot - from));
  out.push_back(s.substr(from));
  return out;
}

// Where a matching pattern's items come in the delivery order of a plain
// subject: level by level, a final ">" first, then the exact token, then
// "*". Items with equal ranks share a table, whose slot order is free.
std::vector<int> deliveryRank(const std::vector<std::string>& p) {
  std::vector<int> rank;
  for (size_t i = 0; i < p.size(); i++) {
    if (i + 1 == p.size() && p[i] == ">") {
      rank.push_back(0);
      break;
    }
    rank.push_back(p[i] == "*" ? 2 : 1);
  }
  return rank;
}

bool referenceMatch(const std::vector<std::string>& p, const std::vector<std::string>& s) {
  for (size_t i = 0; i < p.size(); i++) {
    if (i + 1 == p.size() && p[i] == ">") return s.size() > i;
    if (i >= s.size() || (p[i] != "*" && p[i] != s[i])) return false;
  }
  return p.size() == s.size();
}

// Two different tokens of one length whose table hashes are equal, so the
// tree must tell them apart by their bytes.
std::pair<std::string, std::string> sameHashTokens(size_t length) {
  // The second byte enters the hash five bits up: flipping its lowest bit and
  // the first byte's sixth bit leaves the hash as it was.
  std::string a(length, 'k'), b = a;
  b[0] = static_cast<char>(b[0] ^ 0x20);
  b[1] = static_cast<char>(b[1] ^ 0x01);
  EXPECT_EQ(_qz_assocHash(a.c_str()), _qz_assocHash(b.c_str()));
  return {a, b};
}

// A table that holds one entry is read without its slots: the tree must
// notice every move between one entry and more, for ">" and "*" listeners
// on one node and for a node's children, as listeners come and go.
TEST(QzSubList, OneEntryTablesFollowListenersComingAndGoing) {
  struct Case {
    const char* first;
    const char* second;
    const char* subjectOfFirst;
    const char* subjectOfSecond;
  } cases[] = {
      {"X.>", "X.>", "X.Y.Z", "X.Y.Z"},
      {"X.*", "X.*", "X.Y", "X.Y"},
      {"X.A.L", "X.B.L", "X.A.L", "X.B.L"},  // two children of X, then one
      {"*.A", "*.B", "Q.A", "Q.B"},          // two children of the star node
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    Tree t;
    void* one = t.add(c.first);
    void* two = t.add(c.second);
    auto items = [&](const char* subject) {
      std::vector<void*> got;
      auto e = enc(subject);
      _qz_subListMatch(
          t.root, e.data(),
          [](void* cl, void* item) { static_cast<std::vector<void*>*>(cl)->push_back(item); },
          &got);
      std::sort(got.begin(), got.end());
      return got;
    };
    auto both = std::vector<void*>{one, two};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(items(c.subjectOfFirst),
              std::string(c.subjectOfFirst) == c.subjectOfSecond ? both : std::vector<void*>{one});
    _qz_subListDeleteItem(&t.items[0].second, one);  // two entries down to one
    EXPECT_EQ(items(c.subjectOfSecond), std::vector<void*>{two});
    if (std::string(c.subjectOfFirst) != c.subjectOfSecond)
      EXPECT_EQ(items(c.subjectOfFirst), std::vector<void*>{});
    void* three = t.add(c.first);  // one entry up to two again
    EXPECT_EQ(items(c.subjectOfFirst),
              std::string(c.subjectOfFirst) == c.subjectOfSecond
                  ? (two < three ? std::vector<void*>{two, three} : std::vector<void*>{three, two})
                  : std::vector<void*>{three});
    _qz_subListDeleteItem(&t.items[1].second, two);
    EXPECT_EQ(items(c.subjectOfFirst), std::vector<void*>{three});
    _qz_subListDeleteItem(&t.items[2].second, three);  // down to none
    EXPECT_EQ(items(c.subjectOfFirst), std::vector<void*>{});
    EXPECT_EQ(_qz_subListChildCount(t.root), 0);
  }
}

// A node with many children finds a child through a tag and a pointer kept
// beside the slots, then the child's own token: both must follow every child
// that comes and goes, under a plain node and under the star node, also for
// children whose tokens share a hash.
TEST(QzSubList, LargeChildTablesFollowChildrenComingAndGoing) {
  auto shortPair = sameHashTokens(3);
  auto longPair = sameHashTokens(14);
  std::vector<std::string> tokens = {shortPair.first, shortPair.second, longPair.first,
                                     longPair.second};
  for (int i = 0; i < 100; i++) tokens.push_back("C" + std::to_string(i));
  for (const char* prefix : {"R", "*"}) {
    SCOPED_TRACE(prefix);
    Tree t;
    std::vector<size_t> where(tokens.size());  // index in t.items of each token's listener
    auto add = [&](size_t i) {
      where[i] = t.items.size();
      t.add(std::string(prefix) + "." + tokens[i] + ".L");
    };
    std::vector<bool> live(tokens.size(), true);
    auto check = [&](const char* stage) {
      for (size_t i = 0; i < tokens.size(); i++) {
        std::string pattern = std::string(prefix) + "." + tokens[i] + ".L";
        V want = live[i] ? V{pattern} : V{};
        EXPECT_EQ(t.match("R." + tokens[i] + ".L"), want) << stage << " " << tokens[i];
        EXPECT_EQ(t.find(pattern, false), want) << stage << " " << tokens[i];
        EXPECT_EQ(t.find("R." + tokens[i] + ".*", true), want) << stage << " " << tokens[i];
      }
      EXPECT_TRUE(t.match("R.C100.L").empty()) << stage;
    };
    for (size_t i = 0; i < tokens.size(); i++) add(i);
    check("full");
    for (size_t i = 0; i < tokens.size(); i += 2) {  // one of each same-hash pair too
      _qz_subListDeleteItem(&t.items[where[i]].second, reinterpret_cast<void*>(where[i] + 1));
      live[i] = false;
    }
    check("half removed");
    for (size_t i = 0; i < tokens.size(); i += 2) {
      add(i);
      live[i] = true;
    }
    check("reinserted");
    for (size_t i = 0; i < tokens.size(); i++) {
      _qz_subListDeleteItem(&t.items[where[i]].second, reinterpret_cast<void*>(where[i] + 1));
      live[i] = false;
    }
    check("all removed");
    EXPECT_EQ(_qz_subListChildCount(t.root), 0);
  }
}

// A node keeps the item of its ">" and of its "*" table beside its last
// tokens: every listener that comes or goes must show, down to none while
// the node itself stays.
TEST(QzSubList, WildcardItemsOfANodeFollowListenersComingAndGoing) {
  for (const char* pattern : {"X.>", "X.*"}) {
    SCOPED_TRACE(pattern);
    Tree t;
    t.add("X.K.L");  // keeps node X
    const V one{pattern}, two{pattern, pattern};
    void* a = t.add(pattern);
    EXPECT_EQ(t.match("X.Y"), one);
    _qz_subListDeleteItem(&t.items[1].second, a);
    EXPECT_TRUE(t.match("X.Y").empty());
    void* b = t.add(pattern);
    void* c = t.add(pattern);
    EXPECT_EQ(t.match("X.Y"), two);
    _qz_subListDeleteItem(&t.items[2].second, b);
    EXPECT_EQ(t.match("X.Y"), one);
    _qz_subListDeleteItem(&t.items[3].second, c);
    EXPECT_TRUE(t.match("X.Y").empty());
    EXPECT_EQ(t.match("X.K.L"), (V{"X.K.L"}));
  }
}

TEST(QzSubList, AgreesWithAReferenceAcrossGrowthRemovalAndReinsertion) {
  auto shortPair = sameHashTokens(3);
  auto longPair = sameHashTokens(14);  // longer than what a table slot holds inline
  ASSERT_NE(shortPair.first, shortPair.second);
  ASSERT_NE(longPair.first, longPair.second);
  std::vector<std::string> words = {"A",
                                    "B",
                                    shortPair.first,
                                    shortPair.second,
                                    longPair.first,
                                    longPair.second,
                                    "averyveryverylongtoken"};
  // Enough patterns under "A" for its tables to outgrow 64 slots.
  std::vector<std::string> patterns;
  for (int i = 0; i < 120; i++) patterns.push_back("A.N" + std::to_string(i));
  for (size_t i = 0; i < words.size(); i++)
    for (size_t j = 0; j < words.size(); j++) {
      patterns.push_back(words[i] + "." + words[j]);
      patterns.push_back(words[i] + ".*." + words[j]);
    }
  for (const std::string& w : words) {
    for (const char* tail : {".>", ".*", ".>.X", ""}) patterns.push_back(w + tail);
    patterns.push_back("*." + w);
  }
  patterns.push_back(">");
  patterns.push_back("*.*");
  patterns.push_back("A.N7");  // a second listener on one pattern

  std::vector<std::string> subjects = {"A", "A.N7", "A.N119.Z", "X.Y.Z", "A.>.X"};
  for (const std::string& a : words)
    for (const std::string& b : words) {
      subjects.push_back(a + "." + b);
      subjects.push_back(a + "." + b + ".X");
      subjects.push_back(a + ".Q." + b);
    }

  Tree t;
  for (const std::string& p : patterns) t.add(p);
  std::vector<bool> live(patterns.size(), true);

  auto check = [&](const char* stage) {
    for (const std::string& subject : subjects) {
      std::vector<std::string> s = split(subject);
      std::vector<void*> got;
      auto e = enc(subject);
      _qz_subListMatch(
          t.root, e.data(),
          [](void* c, void* item) { static_cast<std::vector<void*>*>(c)->push_back(item); }, &got);
      std::vector<std::string> gotNames, want;
      for (void* g : got) gotNames.push_back(t.name(g));
      bool published = subject.find('>') != std::string::npos;
      for (size_t i = 0; i < patterns.size(); i++)
        if (live[i] && referenceMatch(split(patterns[i]), s)) want.push_back(patterns[i]);
      if (published) continue;  // a published ">" follows its own rule, tested above
      // Delivery order: ranks never go down.
      for (size_t i = 1; i < gotNames.size(); i++)
        EXPECT_LE(deliveryRank(split(gotNames[i - 1])), deliveryRank(split(gotNames[i])))
            << stage << " " << subject << ": " << gotNames[i - 1] << " before " << gotNames[i];
      std::sort(gotNames.begin(), gotNames.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(gotNames, want) << stage << " " << subject;
    }
  };
  check("full");

  // Remove every other listener through the handles taken before the tables
  // grew, then insert those patterns again.
  for (size_t i = 0; i < patterns.size(); i += 2) {
    _qz_subListDeleteItem(&t.items[i].second, reinterpret_cast<void*>(i + 1));
    EXPECT_EQ(t.items[i].second.node, nullptr);
    live[i] = false;
  }
  check("half removed");
  for (size_t i = 0; i < patterns.size(); i += 2) {
    auto e = enc(patterns[i]);
    ASSERT_EQ(
        _qz_subListInsert(t.root, &t.items[i].second, e.data(), reinterpret_cast<void*>(i + 1)), 1);
    live[i] = true;
  }
  check("reinserted");

  // Every listener's subject is rebuilt from its place in the tree.
  for (size_t i = 0; i < patterns.size(); i++) {
    char out[600];
    ASSERT_GT(_qz_subListSubjectString(&t.items[i].second, out, sizeof out, '.'), 0);
    EXPECT_EQ(std::string(out), patterns[i]);
  }

  // Removing everything prunes the tree down to the root.
  for (size_t i = 0; i < patterns.size(); i++)
    _qz_subListDeleteItem(&t.items[i].second, reinterpret_cast<void*>(i + 1));
  EXPECT_EQ(_qz_subListChildCount(t.root), 0);
  EXPECT_EQ(_qz_subListFind(
                t.root, nullptr, [](void*, void* item) { return item; }, nullptr, nullptr),
            nullptr);
}

}  // namespace
