// Named access: lookups by name, index and path, separators, typed getters,
// Apply, activation of nested messages, and the light packet reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxMsgView.h"
#include "noxaccess_test_util.h"

using namespace qmx::nox;

using noxaccess_test::dump;
using noxaccess_test::reread;

namespace {

NoxMsg_error code(const NoxErr& e) { return static_cast<NoxMsg_error>(e.errCode); }

// x:INT, a:{b:INT, c:{d:STRING}}, s:STRING
class NoxAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.Append("d", "deep");
    a_.Append("b", int32_t{2});
    a_.Append("c", &c_);
    m_.Append("x", int32_t{1});
    m_.Append("a", &a_);
    m_.Append("s", "text");
  }
  NoxMsg c_, a_, m_;
};

TEST_F(NoxAccessTest, FindByNameAndIndex) {
  char* x = m_.Find("x");
  char* a = m_.Find("a");
  ASSERT_NE(x, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(m_.Find(uint32_t{0}), x);
  EXPECT_EQ(m_.Find(uint32_t{1}), a);
  EXPECT_EQ(m_.Next(x), a);
  EXPECT_EQ(m_.Find(uint32_t{3}), nullptr);
  EXPECT_EQ(m_.Find("b"), nullptr);  // nested names are not seen at the top
  EXPECT_EQ(m_.Find("ss"), nullptr);
  EXPECT_EQ(m_.Find(""), nullptr);
  EXPECT_EQ(m_.Find(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(m_.NameCmp(x, "x", 2), 0);
  EXPECT_NE(m_.NameCmp(x, "x", 3), 0);
  EXPECT_NE(m_.NameCmp(x, "y", 2), 0);
  EXPECT_EQ(m_.Next(m_.Find("s")), nullptr);
  EXPECT_EQ(m_.Next(m_.end), nullptr);
}

TEST_F(NoxAccessTest, ViewsFilterLookups) {
  NoxMsgView v;
  v.AddView("x");
  v.AddView("s");
  m_.SetView(&v, 0);
  EXPECT_NE(m_.Find("x"), nullptr);
  EXPECT_EQ(m_.Find("a"), nullptr);
  EXPECT_NE(m_.Find(uint32_t{0}), nullptr);
  EXPECT_EQ(m_.Find(uint32_t{1}), nullptr);  // index counts every field
  EXPECT_NE(m_.Find(uint32_t{2}), nullptr);
  EXPECT_EQ(dump(&m_), "x:1;s:\"text\";");
  NoxField f;
  EXPECT_EQ(code(m_.Get("a.b", f)), NoxMsg_NotFound);

  // Without the copy flag the message follows the caller's view.
  v.RemoveView("x");
  EXPECT_EQ(dump(&m_), "s:\"text\";");
  m_.SetView(&v, 1);
  v.AddView("a");
  EXPECT_EQ(dump(&m_), "s:\"text\";");

  // An empty view shows nothing.
  NoxMsgView empty;
  m_.SetView(&empty, 0);
  EXPECT_EQ(code(f.First(&m_)), NoxMsg_FirstNext);
  m_.ClearView();
  EXPECT_EQ(dump(&m_), "x:1;a:{b:2;c:{d:\"deep\";};};s:\"text\";");
}

TEST_F(NoxAccessTest, ConstructViewGathersTheNamesOfAMessage) {
  NoxMsgView v;
  ASSERT_TRUE(v.ConstructView(&m_).ok());
  EXPECT_EQ(v.count, 3);
  EXPECT_EQ(v.isMatch("a"), 1);
  EXPECT_EQ(v.isMatch("b"), 0);

  // A nameless field stops the walk; the names before it are kept, sorted.
  NoxMsg n;
  n.Append("z", int8_t{1});
  n.Append("y", int8_t{1});
  n.Append(nullptr, int8_t{1});
  n.Append("w", int8_t{1});
  EXPECT_EQ(code(v.ConstructView(&n)), NoxMsg_BadArgument);
  ASSERT_EQ(v.count, 2);
  EXPECT_STREQ(v.items[0], "y");
  EXPECT_STREQ(v.items[1], "z");
  EXPECT_EQ(code(v.ConstructView(nullptr)), NoxMsg_BadArgument);
  EXPECT_EQ(v.count, 0);
}

TEST_F(NoxAccessTest, DottedPaths) {
  NoxField f;
  ASSERT_TRUE(m_.Get("a.c.d", f).ok());
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  EXPECT_STREQ(f.value.val.ptr, "deep");
  // A field reached through an owned nested message cannot step on.
  EXPECT_EQ(code(f.Next()), NoxMsg_FirstNext);

  ASSERT_TRUE(m_.Get("a", f).ok());
  EXPECT_EQ(f.value.type, NOXMSG_MESSAGE);
  EXPECT_EQ(dump(f.value.val.msg), "b:2;c:{d:\"deep\";};");

  struct Case {
    const char* path;
    NoxMsg_error code;
  } cases[] = {
      {"a.b", NoxMsg_OK},         {"a.c", NoxMsg_OK},       {"s.x", NoxMsg_NotFound},
      {"x.y", NoxMsg_NotFound},   {"a.q", NoxMsg_NotFound}, {"q.b", NoxMsg_NotFound},
      {"a.b.c", NoxMsg_NotFound}, {"a.", NoxMsg_NotFound},  {".a", NoxMsg_NotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(code(m_.Get(c.path, f)), c.code) << c.path;
  EXPECT_EQ(code(m_.Get(static_cast<const char*>(nullptr), f)), NoxMsg_BadArgument);

  // A first component longer than any name never matches.
  std::string longPath(300, 'a');
  longPath += ".b";
  EXPECT_EQ(code(m_.Get(longPath.c_str(), f)), NoxMsg_NotFound);

  uint32_t path[] = {1, 1, 0};
  ASSERT_TRUE(m_.Get(path, 3, f).ok());
  EXPECT_STREQ(f.name, "d");
  uint32_t bad[] = {0, 0};
  EXPECT_EQ(code(m_.Get(bad, 2, f)), NoxMsg_NotFound);  // x is no message
  uint32_t far[] = {7};
  EXPECT_EQ(code(m_.Get(far, 1, f)), NoxMsg_NotFound);
  EXPECT_EQ(code(m_.Get(path, 0, f)), NoxMsg_BadArgument);
  EXPECT_EQ(code(m_.Get(static_cast<uint32_t*>(nullptr), 1, f)), NoxMsg_BadArgument);
}

TEST_F(NoxAccessTest, Separators) {
  NoxMsg n;
  n.Append("a.b", int32_t{7});
  n.Append("a", &a_);
  NoxField f;
  ASSERT_TRUE(n.Get("a.b", f).ok());
  EXPECT_EQ(f.value.val.i32, 2);  // split at the full stop

  EXPECT_EQ(n.SetInstanceNameSeparator('/'), '.');
  ASSERT_TRUE(n.Get("a.b", f).ok());
  EXPECT_EQ(f.value.val.i32, 7);        // one name
  ASSERT_TRUE(n.Get("a/c/d", f).ok());  // the nested level splits at '/' too
  EXPECT_STREQ(f.value.val.ptr, "deep");

  // The instance separator survives ReUse.
  n.ReUse();
  EXPECT_EQ(n.separator_set, 1);
  EXPECT_EQ(n.separator, '/');

  // A NUL process-wide separator makes every name one component.
  const char prev = NoxMsg::SetNameSeparator('\0');
  EXPECT_EQ(prev, '.');
  EXPECT_EQ(NoxMsg::GetNameSeparator(), '\0');
  EXPECT_EQ(code(m_.Get("a.b", f)), NoxMsg_NotFound);
  NoxMsg::SetNameSeparator(prev);
  EXPECT_TRUE(m_.Get("a.b", f).ok());
}

TEST_F(NoxAccessTest, TypedGetters) {
  NoxMsg t;
  t.Append("i", int32_t{-5});
  t.Append("u", uint64_t{300});
  t.Append("r", 2.5);
  t.Append("t", "42");
  t.Append("b", NOXMSG_BOOLEAN, uint8_t{1});

  int8_t i8 = 0;
  ASSERT_TRUE(t.Get("i", i8).ok());
  EXPECT_EQ(i8, -5);
  uint8_t u8 = 0;
  ASSERT_TRUE(t.Get("u", u8).ok());
  EXPECT_EQ(u8, 44);  // cut to its low byte
  int64_t i64 = 0;
  ASSERT_TRUE(t.Get("t", i64).ok());
  EXPECT_EQ(i64, 42);
  double d = 0;
  ASSERT_TRUE(t.Get("r", d).ok());
  EXPECT_EQ(d, 2.5);
  float fl = 0;
  ASSERT_TRUE(t.Get("i", fl).ok());
  EXPECT_EQ(fl, -5.0f);
  char text[32];
  ASSERT_TRUE(t.Get("r", text, sizeof text).ok());
  EXPECT_STREQ(text, "2.5");
  uint8_t flag = 0;
  ASSERT_TRUE(t.Get("u", NOXMSG_STRING, flag).ok());  // the type is not used
  EXPECT_EQ(flag, 1);
  uint16_t u16 = 0;
  ASSERT_TRUE(t.Get("b", NOXMSG_UINT, 2, &u16).ok());
  EXPECT_EQ(u16, 1);

  char* inside = nullptr;
  ASSERT_TRUE(t.Get("t", inside).ok());
  EXPECT_STREQ(inside, "42");
  EXPECT_GE(inside, t.start);
  EXPECT_LT(inside, t.end);
  EXPECT_EQ(code(t.Get("i", inside)), NoxMsg_NotFound);

  // Failed lookups leave the destination alone; failed conversions too.
  int32_t untouched = 99;
  EXPECT_EQ(code(t.Get("missing", untouched)), NoxMsg_NotFound);
  EXPECT_EQ(untouched, 99);
  EXPECT_EQ(code(t.Get("r", text, 3)), NoxMsg_BadArgument);
  EXPECT_EQ(t.error.errClass, NOX_ERR_CLASS_MSG);
}

int32_t countCalls(NoxMsg*, NoxField*, void* arg) {
  ++*static_cast<int*>(arg);
  return 0;
}

struct StopAt {
  int calls = 0;
  int stopAt = 0;
  std::vector<std::string> names;
};

int32_t stopAtCall(NoxMsg*, NoxField* f, void* arg) {
  StopAt* s = static_cast<StopAt*>(arg);
  s->names.push_back(f->name ? f->name : "-");
  return ++s->calls == s->stopAt ? 1 : 0;
}

int32_t removeEach(NoxMsg* m, NoxField* f, void*) {
  m->Remove(f->position);
  return 0;
}

int32_t growEach(NoxMsg* m, NoxField* f, void*) {
  if (f->name && strcmp(f->name, "k") == 0) m->Append("grown", std::string(2000, 'g').c_str());
  return 0;
}

TEST_F(NoxAccessTest, Apply) {
  NoxMsg empty;
  int calls = 0;
  EXPECT_TRUE(empty.Apply(nullptr, countCalls, &calls).ok());
  EXPECT_EQ(calls, 0);

  StopAt s;
  s.stopAt = 2;
  EXPECT_EQ(code(m_.Apply(nullptr, stopAtCall, &s)), NoxMsg_ApplyCallback);
  EXPECT_EQ(s.calls, 2);

  NoxMsg dup;
  dup.Append("k", int8_t{1});
  dup.Append("j", int8_t{2});
  dup.Append("k", int8_t{3});
  StopAt all;
  ASSERT_TRUE(dup.Apply("k", stopAtCall, &all).ok());
  EXPECT_EQ(all.names, (std::vector<std::string>{"k", "k"}));

  // With a view, only admitted fields are visited.
  NoxMsgView v;
  v.AddView("j");
  dup.SetView(&v, 0);
  StopAt viewed;
  ASSERT_TRUE(dup.Apply(nullptr, stopAtCall, &viewed).ok());
  EXPECT_EQ(viewed.names, (std::vector<std::string>{"j"}));
  StopAt none;
  ASSERT_TRUE(dup.Apply("k", stopAtCall, &none).ok());
  EXPECT_EQ(none.calls, 0);
  dup.ClearView();

  // The function may edit the message, also moving its buffer.
  ASSERT_TRUE(dup.Apply("k", growEach, nullptr).ok());
  EXPECT_EQ(dup.Find(uint32_t{5}), nullptr);
  EXPECT_NE(dup.Find(uint32_t{4}), nullptr);
  ASSERT_TRUE(dup.Apply(nullptr, removeEach, nullptr).ok());
  // Removing the visited field makes the walk skip the one after it.
  EXPECT_EQ(dump(&dup).substr(0, 9), "j:2;grown");
  EXPECT_EQ(code(dup.Apply(nullptr, nullptr, nullptr)), NoxMsg_BadArgument);
}

TEST_F(NoxAccessTest, ActivationMovesTheCallersObjectThroughTheLevels) {
  ASSERT_TRUE(m_.Activate("a.c").ok());
  EXPECT_EQ(dump(&m_), "d:\"deep\";");
  ASSERT_NE(m_.outer, nullptr);
  ASSERT_NE(m_.outer->outer, nullptr);
  EXPECT_EQ(m_.outer->outer->outer, nullptr);

  ASSERT_TRUE(m_.Activate("..").ok());
  EXPECT_EQ(dump(&m_), "b:2;c:{d:\"deep\";};");
  ASSERT_NE(m_.outer, nullptr);
  EXPECT_EQ(m_.outer->outer, nullptr);
  EXPECT_EQ(m_.inner, nullptr);

  ASSERT_TRUE(m_.Activate(".").ok());
  EXPECT_EQ(dump(&m_), "d:\"deep\";");
  ASSERT_TRUE(m_.Activate(nullptr).ok());
  EXPECT_EQ(m_.outer, nullptr);
  EXPECT_EQ(m_.inner, nullptr);
  EXPECT_EQ(dump(&m_), "x:1;a:{b:2;c:{d:\"deep\";};};s:\"text\";");

  // Two separators at the top, one separator without a nested message.
  EXPECT_EQ(code(m_.Activate("..")), NoxMsg_NotFound);
  NoxMsg flat;
  flat.Append("i", int8_t{1});
  EXPECT_EQ(code(flat.Activate(".")), NoxMsg_NotFound);

  // A name that is not a message leaves the object at the top.
  ASSERT_TRUE(m_.Activate("a").ok());
  EXPECT_EQ(code(m_.Activate("x")), NoxMsg_NotFound);
  EXPECT_EQ(m_.outer, nullptr);
  EXPECT_EQ(m_.inner, nullptr);
  EXPECT_EQ(code(m_.Activate("a.q")), NoxMsg_NotFound);
  EXPECT_EQ(m_.outer, nullptr);
  EXPECT_EQ(m_.inner, nullptr);
  EXPECT_EQ(dump(&m_), "x:1;a:{b:2;c:{d:\"deep\";};};s:\"text\";");

  // By index path.
  uint32_t path[] = {1, 1};
  ASSERT_TRUE(m_.Activate(path, 2).ok());
  EXPECT_EQ(dump(&m_), "d:\"deep\";");
  EXPECT_EQ(code(m_.Activate(path, 0)), NoxMsg_BadArgument);
  EXPECT_EQ(m_.outer, nullptr);
  ASSERT_TRUE(m_.Activate(static_cast<uint32_t*>(nullptr), 0).ok());

  // Destroying the caller's object while nested releases the whole chain
  // (ASan reports a leak otherwise).
  NoxMsg* heap = new NoxMsg();
  heap->Append("n", &a_);
  ASSERT_TRUE(heap->Activate("n.c").ok());
  delete heap;
}

TEST_F(NoxAccessTest, OneSeparatorActivatesTheLastNestedMessage) {
  NoxMsg m;
  m.Append("i", int8_t{1});
  m.Append("n", &c_);
  m.Append("j", int8_t{2});
  ASSERT_TRUE(m.Activate(".").ok());
  EXPECT_EQ(dump(&m), "d:\"deep\";");
}

// A message in a format without named fields (an ANSI page image held as
// native fields) is walked with the native step but never matches a name.
TEST(NoxAccessFormatTest, AnsiPageFormatNeverMatchesNames) {
  NoxMsg m;
  m.Append("a", int8_t{1});
  m.Append("b", int8_t{2});
  m.format = NOXMSG_FMT_ANSI_PAGE;
  EXPECT_EQ(m.Find("a"), nullptr);
  EXPECT_NE(m.Find(uint32_t{1}), nullptr);
  int calls = 0;
  EXPECT_TRUE(m.Apply("a", countCalls, &calls).ok());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(m.Apply(nullptr, countCalls, &calls).ok());
  EXPECT_EQ(calls, 2);
  m.format = 0x12345678;  // no walker
  EXPECT_EQ(m.First(), nullptr);
  EXPECT_EQ(m.Next(m.start + 9), nullptr);
  m.format = NOXMSG_FMT_NATIVE;
}

// The native step never reads past the end of the field area.
TEST(NoxAccessFormatTest, NextNativeFieldIsBounded) {
  // name "a", UINT size 1, value, then a hint and an identifier.
  const unsigned char field[] = {0x02, 'a',  0x00, 0x66, 0x01, 0x05, 0x26,
                                 0x01, 0x09, 0x00, 0x00, 0x00, 0x07};
  const unsigned char longSize[] = {0x00, 0x83, 0x00, 0x00, 0x01, 0x00};
  NoxMsg holder;
  struct Forget {
    NoxMsg& m;
    ~Forget() { m.start = m.end = nullptr; }
  } forget{holder};
  std::vector<char> bytes(field, field + sizeof field);
  holder.start = bytes.data();
  for (size_t n = 1; n <= bytes.size(); ++n) {
    holder.end = bytes.data() + n;
    char* next = NoxMsgP::NextNoxField(&holder, bytes.data());
    if (n < bytes.size())
      EXPECT_EQ(next, nullptr) << n;
    else
      EXPECT_EQ(next, bytes.data() + n);
  }
  // A 4-byte size larger than what remains.
  std::vector<char> big(longSize, longSize + sizeof longSize);
  holder.start = big.data();
  holder.end = big.data() + big.size();
  EXPECT_EQ(NoxMsgP::NextNoxField(&holder, big.data()), nullptr);
  big.resize(6 + 256, 0);
  holder.start = big.data();
  holder.end = big.data() + big.size();
  EXPECT_EQ(NoxMsgP::NextNoxField(&holder, big.data()), big.data() + big.size());
}

// ----------------------------------------------------------- IntNoxField

std::vector<char> packedBody(NoxMsg& m) {
  std::vector<char> img = noxaccess_test::image(m);
  return std::vector<char>(img.begin() + NOXMSG_HEADER_SIZE, img.end());
}

TEST(IntNoxFieldTest, ReadsFieldsHintsAndIdentifiers) {
  NoxMsg m;
  m.Append("u", uint16_t{0x1234});
  const uint16_t hintValue = 7;
  m.Append("h", NOXMSG_STRING, 0, "abc", NOXMSG_UINT, 2, &hintValue);
  NoxField withId("id", NOXMSG_INT, 4, "\1\0\0\0");
  withId.dict_fid = 0x01020304;
  m.Append(&withId);
  uint16_t elems[2] = {1, 2};
  m.Append("arr", elems, 2, NOXMSG_UINT, 2);
  m.Append("z", uint8_t{9});
  std::vector<char> body = packedBody(m);

  IntNoxMsg in;
  in.data = in.pos = body.data();
  in.end = body.data() + body.size();
  IntNoxField f;

  ASSERT_TRUE(f.getNextField(in));
  EXPECT_EQ(f.name_length, 2);
  EXPECT_STREQ(f.name, "u");
  EXPECT_EQ(f.type, NOXMSG_UINT);
  EXPECT_EQ(f.size, 2u);
  EXPECT_EQ(NoxMsg::GetU16(f.value), 0x1234);

  ASSERT_TRUE(f.getNextField(in));  // stops before the hint
  EXPECT_STREQ(f.value, "abc");
  EXPECT_EQ(f.flags & NOXMSG_FLAG_HINT, NOXMSG_FLAG_HINT);
  ASSERT_TRUE(f.getHint(in));
  EXPECT_EQ(f.type, NOXMSG_UINT);
  EXPECT_EQ(NoxMsg::GetU16(f.value), 7);

  ASSERT_TRUE(f.getNextField(in));
  EXPECT_EQ(f.fid, 0x01020304);

  // An ARRAY's hint has no bytes: the reader stays in step.
  ASSERT_TRUE(f.getNextField(in));
  EXPECT_EQ(f.type, NOXMSG_ARRAY);
  ASSERT_TRUE(f.getHint(in));
  EXPECT_EQ(f.size, 2u);
  ASSERT_TRUE(f.getNextField(in));
  EXPECT_STREQ(f.name, "z");
  EXPECT_EQ(in.pos, in.end);
  EXPECT_FALSE(f.getNextField(in));
}

TEST(IntNoxFieldTest, ShortPacketsFailWithoutMoving) {
  NoxMsg m;
  NoxField withId("n", NOXMSG_UINT, 4, "\0\0\0\5");
  withId.tline_fid = 3;
  m.Append(&withId);
  std::vector<char> body = packedBody(m);
  for (size_t n = 0; n < body.size(); ++n) {
    IntNoxMsg in;
    in.data = in.pos = body.data();
    in.end = body.data() + n;
    IntNoxField f;
    EXPECT_FALSE(f.getNextField(in)) << n;
    EXPECT_EQ(in.pos, body.data()) << n;
  }
}

TEST(IntNoxFieldTest, SimpleUnsignedScalars) {
  NoxMsg m;
  m.Append("seq", uint32_t{77});
  m.Append("neg", int32_t{-1});
  std::vector<char> body = packedBody(m);
  IntNoxMsg in;
  in.data = in.pos = body.data();
  in.end = body.data() + body.size();
  IntNoxField f;
  ASSERT_TRUE(f.getNextSimpleUScalar(in));
  EXPECT_EQ(f.size, 4u);
  EXPECT_EQ(NoxMsg::GetU32(in.pos), 77u);
  in.pos += f.size;
  EXPECT_FALSE(f.getNextSimpleUScalar(in));  // an INT
  EXPECT_EQ(f.type, NOXMSG_INT);

  // Every cut of the first field is refused before any byte outside it is
  // read, and the position stays.
  const size_t first = 1 + 4 + 2 + 4;
  for (size_t n = 0; n < first; ++n) {
    std::vector<char> cut(body.begin(), body.begin() + n);
    IntNoxMsg c;
    c.data = c.pos = cut.data();
    c.end = cut.data() + cut.size();
    EXPECT_FALSE(f.getNextSimpleUScalar(c)) << n;
    EXPECT_EQ(c.pos, cut.data()) << n;
  }
  // A name length reaching past the end.
  const char bad[] = {static_cast<char>(200), 'x', 0x06, 0x01, 0x01};
  IntNoxMsg b;
  b.data = b.pos = bad;
  b.end = bad + sizeof bad;
  EXPECT_FALSE(f.getNextSimpleUScalar(b));
}

}  // namespace
