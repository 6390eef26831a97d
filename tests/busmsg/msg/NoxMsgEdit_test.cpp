// Editing a message in its packed form: append, insert, update, remove,
// rename, the pre-encoded forms, growth of the buffer, and edits of a nested
// message made active.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "busmsg/msg/NoxMsg.h"
#include "noxaccess_test_util.h"

using namespace qmx::nox;

using noxaccess_test::dump;
using noxaccess_test::hex;
using noxaccess_test::image;
using noxaccess_test::reread;

namespace {

NoxMsg_error code(const NoxErr& e) { return static_cast<NoxMsg_error>(e.errCode); }

TEST(NoxMsgEditTest, AppendWritesIntoTheCallersBufferAndKeepsTheHeader) {
  std::vector<char> buf(20000);
  NoxMsg m(buf.data(), static_cast<uint32_t>(buf.size()), NOXMSG_DYNAMIC);
  ASSERT_TRUE(m.Append("A", uint8_t{5}).ok());
  EXPECT_EQ(m.start, buf.data());
  EXPECT_EQ(hex(buf.data(), 15), "CE 13 AA 1F 01 00 00 00 06 02 41 00 06 01 05");
  EXPECT_EQ(m.Packed(), buf.data());
}

TEST(NoxMsgEditTest, IdentifierRaisesTheVersionOnAppendOnly) {
  const uint8_t five = 5;
  NoxField f("A", NOXMSG_UINT, 1, &five);
  f.tline_fid = 7;

  NoxMsg appended;
  ASSERT_TRUE(appended.Append(&f).ok());
  std::vector<char> img = image(appended);
  EXPECT_EQ(hex(img.data(), img.size()),
            "CE 13 AA 1F 02 00 00 00 0A 02 41 00 26 01 05 00 00 00 07");

  char buf[64];
  NoxMsg updated(buf, sizeof buf, NOXMSG_DYNAMIC);
  ASSERT_TRUE(updated.Append("A", uint8_t{1}).ok());
  ASSERT_TRUE(updated.Update(&f).ok());
  EXPECT_EQ(updated.version, 1);
  EXPECT_EQ(buf[4], 1);
  ASSERT_TRUE(updated.Insert(0, &f).ok());
  EXPECT_EQ(updated.version, 1);
  EXPECT_EQ(reread(updated), "A:5u;A:5u;");
}

TEST(NoxMsgEditTest, NestedVersionTwoRaisesEveryLevel) {
  NoxMsg inner;
  const uint8_t one = 1;
  NoxField f("x", NOXMSG_UINT, 1, &one);
  f.dict_fid = 3;
  ASSERT_TRUE(inner.Append(&f).ok());
  ASSERT_EQ(inner.version, 2);
  NoxMsg top;
  ASSERT_TRUE(top.Append("n", &inner).ok());
  EXPECT_EQ(top.version, 2);
}

TEST(NoxMsgEditTest, BufferGrowth) {
  struct Case {
    const char* what;
    uint32_t callerSize;  // 0: no caller buffer
    uint32_t fieldSize;   // packed bytes of the field appended
    uint32_t capacity;    // capacity afterwards
  } cases[] = {
      {"first block is 2048 bytes", 0, 2000, 2048},
      {"a larger field gets exactly its size", 0, 3000, 3000},
      {"9-byte caller buffer grows by 1024", 9, 6, 9 + 1024},
      {"9-byte caller buffer grows by the field when larger", 9, 2000, 9 + 2000},
  };
  std::vector<char> bytes(4000, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> caller(c.callerSize ? c.callerSize : 1);
    NoxMsg m(c.callerSize ? caller.data() : nullptr, c.callerSize, NOXMSG_DYNAMIC);
    // A nameless OPAQUE field of n bytes packs to n + 3 (n < 256) or n + 6.
    const uint32_t n = c.fieldSize < 256 + 3 ? c.fieldSize - 3 : c.fieldSize - 6;
    ASSERT_TRUE(m.Append(nullptr, NOXMSG_OPAQUE, n, bytes.data()).ok());
    EXPECT_EQ(m.capacity, c.capacity);
    EXPECT_NE(m.start, caller.data());
    if (c.callerSize == 9) {
      // The caller's buffer keeps the empty message's header.
      EXPECT_EQ(hex(caller.data(), 9), "CE 13 AA 1F 01 00 00 00 00");
      EXPECT_EQ(NoxMsg::GetU32(m.start + 5), c.fieldSize);
    }
    EXPECT_EQ(m.PackSize(nullptr), c.fieldSize + 9);
  }
}

TEST(NoxMsgEditTest, FixedMessageWithoutRoomRefusesAndKeepsItsData) {
  char buf[8];
  NoxMsg m(buf, sizeof buf, NOXMSG_FIXED);
  ASSERT_TRUE(m.Append("A", uint8_t{1}).ok());
  EXPECT_EQ(m.end, buf + 6);
  EXPECT_EQ(code(m.Append("B", uint8_t{2})), NoxMsg_FixedSize);
  EXPECT_EQ(m.end, buf + 6);
  EXPECT_EQ(m.start, buf);
  EXPECT_EQ(reread(m), "A:1u;");
}

// A read-only message refuses every edit, also those that would fit in
// place (same-size updates and renames, pre-encoded appends with room).
TEST(NoxMsgEditTest, StaticMessageRefusesEveryEdit) {
  char buf[256];
  NoxMsg m(buf, sizeof buf, NOXMSG_DYNAMIC);
  ASSERT_TRUE(m.Append("A", uint32_t{1}).ok());
  ASSERT_TRUE(m.Append("B", "text").ok());
  m.memory = NOXMSG_STATIC;
  const std::vector<char> before(buf, buf + sizeof buf);

  char wire[4] = {0, 0, 0, 9};
  char* value = wire;
  char* hint = nullptr;
  NoxField sameSize("A", NOXMSG_UINT, 4, "\0\0\0\2");
  const std::vector<std::pair<const char*, std::function<NoxErr()>>> edits = {
      {"Append", [&] { return m.Append("C", uint8_t{1}); }},
      {"Update same size", [&] { return m.Update(&sameSize); }},
      {"Update other size", [&] { return m.Update("B", "longer text"); }},
      {"Insert", [&] { return m.Insert(0, "C", uint8_t{1}); }},
      {"Remove by name", [&] { return m.Remove("A"); }},
      {"Remove by index", [&] { return m.Remove(uint32_t{0}); }},
      {"Rename same length", [&] { return m.Rename("A", "Z"); }},
      {"Rename other length", [&] { return m.Rename("A", "ZZZ"); }},
      {"AppendFast with room",
       [&] { return m.AppendFast("C", 2, NOXMSG_UINT, 4, value, NOXMSG_NODATA, 0, hint); }},
      {"UpdateFast same size",
       [&] { return m.UpdateFast("A", 2, NOXMSG_UINT, 4, value, NOXMSG_NODATA, 0, hint); }},
  };
  for (const auto& e : edits) {
    EXPECT_EQ(code(e.second()), NoxMsg_StaticMessage) << e.first;
    EXPECT_EQ(std::vector<char>(buf, buf + sizeof buf), before) << e.first;
  }
}

TEST(NoxMsgEditTest, InsertAtIndex) {
  NoxMsg m;
  m.Append("A", int32_t{1});
  m.Append("B", int32_t{2});
  ASSERT_TRUE(m.Insert(0, "Z", int32_t{0}).ok());
  ASSERT_TRUE(m.Insert(2, "Y", "y").ok());
  ASSERT_TRUE(m.Insert(99, "W", int8_t{-1}).ok());
  EXPECT_EQ(reread(m), "Z:0;A:1;Y:\"y\";B:2;W:-1;");
  NoxMsg empty;
  ASSERT_TRUE(empty.Insert(5, "only", uint16_t{7}).ok());
  EXPECT_EQ(reread(empty), "only:7u;");
}

TEST(NoxMsgEditTest, UpdateResizesInPlaceAndShiftsWhatFollows) {
  char buf[256];
  NoxMsg m(buf, sizeof buf, NOXMSG_DYNAMIC);
  m.Append("A", "short");
  m.Append("B", uint32_t{2});
  m.Append("A", "second A");

  // Same size: only the value bytes change.
  const std::vector<char> before = image(m);
  ASSERT_TRUE(m.Update("B", uint32_t{3}).ok());
  std::vector<char> after = image(m);
  ASSERT_EQ(after.size(), before.size());
  size_t differing = 0;
  for (size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
  EXPECT_EQ(differing, 1u);

  // Other sizes: the first field of the name changes, the rest follows.
  ASSERT_TRUE(m.Update("A", "a much longer text").ok());
  EXPECT_EQ(reread(m), "A:\"a much longer text\";B:3u;A:\"second A\";");
  ASSERT_TRUE(m.Update("A", "x").ok());
  EXPECT_EQ(reread(m), "A:\"x\";B:3u;A:\"second A\";");
  ASSERT_TRUE(m.Update("B", int8_t{-4}).ok());
  EXPECT_EQ(reread(m), "A:\"x\";B:-4;A:\"second A\";");

  EXPECT_EQ(code(m.Update("missing", int8_t{1})), NoxMsg_NotFound);
  EXPECT_EQ(code(m.Update(nullptr, int8_t{1})), NoxMsg_NotFound);
  EXPECT_EQ(reread(m), "A:\"x\";B:-4;A:\"second A\";");
}

TEST(NoxMsgEditTest, RenameAndRemove) {
  NoxMsg m;
  m.Append("one", int32_t{1});
  m.Append("two", int32_t{2});
  m.Append("three", int32_t{3});
  m.Append("four", int32_t{4});

  ASSERT_TRUE(m.Rename("one", "a-longer-name").ok());
  ASSERT_TRUE(m.Rename("three", "3").ok());
  ASSERT_TRUE(m.Rename("two", nullptr).ok());
  EXPECT_EQ(reread(m), "a-longer-name:1;-:2;3:3;four:4;");
  EXPECT_EQ(code(m.Rename("missing", "x")), NoxMsg_NotFound);
  EXPECT_EQ(code(m.Rename(nullptr, "x")), NoxMsg_NotFound);

  // A new name taken from the message itself survives the move it causes.
  char* pos = m.Find("four");
  ASSERT_NE(pos, nullptr);
  ASSERT_TRUE(m.Rename("3", pos + 1).ok());
  EXPECT_EQ(reread(m), "a-longer-name:1;-:2;four:3;four:4;");

  ASSERT_TRUE(m.Remove("four").ok());
  EXPECT_EQ(reread(m), "a-longer-name:1;-:2;four:4;");
  ASSERT_TRUE(m.Remove(uint32_t{1}).ok());
  EXPECT_EQ(reread(m), "a-longer-name:1;four:4;");
  ASSERT_TRUE(m.Remove(m.Find(uint32_t{1})).ok());
  EXPECT_EQ(reread(m), "a-longer-name:1;");
  EXPECT_EQ(code(m.Remove("four")), NoxMsg_NotFound);
  EXPECT_EQ(code(m.Remove(uint32_t{5})), NoxMsg_NotFound);
  EXPECT_EQ(code(m.Remove(static_cast<const char*>(nullptr))), NoxMsg_NotFound);
  EXPECT_EQ(code(m.Remove(static_cast<char*>(nullptr))), NoxMsg_NotFound);
  EXPECT_EQ(reread(m), "a-longer-name:1;");
}

TEST(NoxMsgEditTest, NullMessageFormAddsAnEmptyNestedMessage) {
  NoxMsg m;
  ASSERT_TRUE(m.Append("M", static_cast<NoxMsg*>(nullptr)).ok());
  std::vector<char> img = image(m);
  EXPECT_EQ(hex(img.data() + 9, img.size() - 9), "02 4D 00 81 00 00 00 00");
  EXPECT_EQ(reread(m), "M:{};");
}

// A field that cannot be packed leaves the message exactly as it was, for
// small fields and for large ones, whatever the edit.
TEST(NoxMsgEditTest, FailedPackLeavesTheMessageAsItWas) {
  char buf[64];
  NoxMsg m(buf, sizeof buf, NOXMSG_DYNAMIC);
  m.Append("A", int32_t{1});
  m.Append("B", "b");
  const std::vector<char> before = image(m);

  std::vector<char> big(600, 'x');
  NoxMsg foreign;
  foreign.format = NOXMSG_FMT_QZ;
  struct Bad {
    const char* what;
    std::function<NoxField*()> make;
  };
  NoxField noData("B", NOXMSG_NODATA, 0, nullptr);
  NoxField smallArray("B", NOXMSG_ARRAY, 6, big.data());    // no element type
  NoxField largeArray("B", NOXMSG_ARRAY, 600, big.data());  // no element type
  NoxField oddArray("B", NOXMSG_ARRAY, 7, big.data(), NOXMSG_UINT, 2, nullptr);
  NoxField nested("B", NOXMSG_MESSAGE, 0, &foreign);
  for (NoxField* f : {&noData, &smallArray, &largeArray, &oddArray, &nested}) {
    SCOPED_TRACE(f->value.type);
    ASSERT_TRUE(f->error.ok());
    EXPECT_EQ(code(m.Append(f)), NoxMsg_BadArgument);
    EXPECT_EQ(image(m), before);
    EXPECT_EQ(code(m.Insert(0, f)), NoxMsg_BadArgument);
    EXPECT_EQ(image(m), before);
    EXPECT_EQ(code(m.Update(f)), NoxMsg_BadArgument);
    EXPECT_EQ(image(m), before);
    EXPECT_EQ(m.version, 1);
  }
  // A field whose construction was refused carries its failure.
  NoxField refused("C", NOXMSG_INT, 3, "abc");
  EXPECT_EQ(code(m.Append(&refused)), NoxMsg_BadArgument);
  EXPECT_EQ(image(m), before);
}

// Fields whose bytes lie in the message itself stay intact when the edit
// moves the buffer, small ones and large ones.
TEST(NoxMsgEditTest, AppendingFromTheMessageItself) {
  for (size_t length : {28, 700}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'q');
    const std::string one = "s:\"" + text + "\";";
    std::vector<char> buf(length + 20);
    NoxMsg m(buf.data(), static_cast<uint32_t>(buf.size()), NOXMSG_DYNAMIC);
    m.Append("s", text.c_str());
    ASSERT_EQ(m.start, buf.data());

    NoxField f;
    ASSERT_TRUE(f.First(&m).ok());
    ASSERT_TRUE(m.Append(&f).ok());
    EXPECT_NE(m.start, buf.data());
    EXPECT_EQ(reread(m), one + one);

    ASSERT_TRUE(m.Append("self", &m).ok());
    EXPECT_EQ(reread(m), one + one + "self:{" + one + one + "};");

    // Inserted in front of itself: the bytes shift before they are read.
    NoxField g;
    ASSERT_TRUE(g.First(&m).ok());
    ASSERT_TRUE(m.Insert(0, &g).ok());
    EXPECT_EQ(reread(m), one + one + one + "self:{" + one + one + "};");
  }

  // A field appended from a cursor keeps its cursor.
  NoxMsg m;
  m.Append("a", int8_t{1});
  NoxMsg other;
  NoxField g;
  ASSERT_TRUE(g.First(&m).ok());
  char* at = g.position;
  ASSERT_TRUE(other.Append(&g).ok());
  EXPECT_EQ(g.msg, &m);
  EXPECT_EQ(g.position, at);
}

TEST(NoxMsgEditTest, PreEncodedFieldsMatchTheirBuiltForms) {
  // UINT of 4 bytes, value already big-endian.
  char wire[4] = {0, 0, 0, 7};
  char* value = wire;
  char* none = nullptr;
  NoxMsg fast;
  ASSERT_TRUE(fast.AppendFast("cnt", 4, NOXMSG_UINT, 4, value, NOXMSG_NODATA, 0, none).ok());
  NoxMsg built;
  built.Append("cnt", uint32_t{7});
  EXPECT_EQ(image(fast), image(built));

  // With a hint, and a value of 300 bytes (4-byte size).
  std::vector<char> text(300, 't');
  text.back() = '\0';
  char hintWire[2] = {0x12, 0x34};
  char* v = text.data();
  char* h = hintWire;
  NoxMsg fastHint;
  ASSERT_TRUE(fastHint.AppendFast("s", 2, NOXMSG_STRING, 300, v, NOXMSG_UINT, 2, h).ok());
  const uint16_t hostHint = 0x1234;
  NoxMsg builtHint;
  builtHint.Append("s", NOXMSG_STRING, 300, text.data(), NOXMSG_UINT, 2, &hostHint);
  EXPECT_EQ(image(fastHint), image(builtHint));

  // An ARRAY hint carries only the element size.
  uint16_t host[3] = {1, 2, 3};
  char arrWire[6] = {0, 1, 0, 2, 0, 3};
  char* av = arrWire;
  NoxMsg fastArr;
  ASSERT_TRUE(fastArr.AppendFast("a", 2, NOXMSG_ARRAY, 6, av, NOXMSG_UINT, 2, none).ok());
  NoxMsg builtArr;
  builtArr.Append("a", host, 3, NOXMSG_UINT, 2);
  EXPECT_EQ(image(fastArr), image(builtArr));

  // MESSAGE: the caller writes the body where it is told.
  NoxMsg body;
  body.Append("x", int8_t{-2});
  NoxField asValue;
  const uint32_t n = body.PackSize(&asValue);
  char* where = nullptr;
  NoxMsg withNested;
  ASSERT_TRUE(withNested.AppendFast("m", 2, NOXMSG_MESSAGE, n, where, NOXMSG_NODATA, 0, none).ok());
  ASSERT_NE(where, nullptr);
  body.Pack(&asValue, where);
  EXPECT_EQ(reread(withNested), "m:{x:-2;};");

  // Fixed messages with room are written to; bad arguments are refused.
  char fixed[32];
  NoxMsg fx(fixed, sizeof fixed, NOXMSG_FIXED);
  value = wire;
  ASSERT_TRUE(fx.AppendFast("cnt", 4, NOXMSG_UINT, 4, value, NOXMSG_NODATA, 0, none).ok());
  EXPECT_EQ(fx.end - fx.start, 11);
  std::string longName(300, 'n');
  EXPECT_EQ(
      code(fx.AppendFast(longName.c_str(), 301, NOXMSG_UINT, 4, value, NOXMSG_NODATA, 0, none)),
      NoxMsg_BadArgument);
  char* nullValue = nullptr;
  EXPECT_EQ(code(fx.AppendFast("x", 2, NOXMSG_UINT, 4, nullValue, NOXMSG_NODATA, 0, none)),
            NoxMsg_BadArgument);
  EXPECT_EQ(fx.end - fx.start, 11);
}

// UpdateFast rewrites a field in place only when the new one has exactly the
// old one's packed size.
TEST(NoxMsgEditTest, UpdateFastChecksTheSize) {
  NoxMsg m;
  m.Append("a", uint32_t{1});
  m.Append("b", uint16_t{2});
  char* none = nullptr;

  char four[4] = {0, 0, 1, 0};
  char* v = four;
  ASSERT_TRUE(m.UpdateFast("a", 2, NOXMSG_UINT, 4, v, NOXMSG_NODATA, 0, none).ok());
  EXPECT_EQ(reread(m), "a:256u;b:2u;");

  const std::vector<char> before = image(m);
  char eight[8] = {0, 0, 0, 0, 0, 0, 0, 9};
  v = eight;
  EXPECT_EQ(code(m.UpdateFast("a", 2, NOXMSG_UINT, 8, v, NOXMSG_NODATA, 0, none)),
            NoxMsg_BadArgument);
  char two[2] = {0, 3};
  v = two;
  EXPECT_EQ(code(m.UpdateFast("b", 3, NOXMSG_UINT, 2, v, NOXMSG_NODATA, 0, none)),
            NoxMsg_BadArgument);
  EXPECT_EQ(code(m.UpdateFast("c", 2, NOXMSG_UINT, 2, v, NOXMSG_NODATA, 0, none)), NoxMsg_NotFound);
  EXPECT_EQ(image(m), before);

  // A field with an identifier has 4 more bytes than the pre-encoded form.
  NoxField withId("c", NOXMSG_UINT, 2, "\0\0");
  withId.dict_fid = 11;
  m.Append(&withId);
  const std::vector<char> withIdImage = image(m);
  EXPECT_EQ(code(m.UpdateFast("c", 2, NOXMSG_UINT, 2, v, NOXMSG_NODATA, 0, none)),
            NoxMsg_BadArgument);
  EXPECT_EQ(image(m), withIdImage);
}

// Edits of an active nested message grow or shrink every enclosing size and
// the top-level header by the same amount.
TEST(NoxMsgEditTest, EditsUnderActivationKeepEnclosingSizesRight) {
  NoxMsg inner;
  inner.Append("b", int32_t{1});
  NoxMsg mid;
  mid.Append("a", int32_t{2});
  mid.Append("M", &inner);
  char buf[80];
  NoxMsg m(buf, sizeof buf, NOXMSG_DYNAMIC);
  m.Append("x", int32_t{3});
  m.Append("N", &mid);
  m.Append("y", int32_t{4});

  auto sizes = [&](uint32_t* header, uint32_t* n, uint32_t* mm) {
    std::vector<char> img = image(m);
    *header = NoxMsg::GetU32(img.data() + 5);
    NoxMsg r;
    r.given_length = static_cast<uint32_t>(img.size());
    r.UnPack(nullptr, nullptr, img.data());
    NoxField f;
    ASSERT_TRUE(r.Get("N", f).ok());
    *n = f.value.size;
    ASSERT_TRUE(r.Get("N.M", f).ok());
    *mm = f.value.size;
  };
  uint32_t h0, n0, m0;
  sizes(&h0, &n0, &m0);

  ASSERT_TRUE(m.Activate("N.M").ok());
  ASSERT_TRUE(m.Append("c", uint32_t{5}).ok());  // 9 bytes
  ASSERT_TRUE(m.Activate(nullptr).ok());
  uint32_t h1, n1, m1;
  sizes(&h1, &n1, &m1);
  EXPECT_EQ(h1, h0 + 9);
  EXPECT_EQ(n1, n0 + 9);
  EXPECT_EQ(m1, m0 + 9);
  EXPECT_EQ(reread(m), "x:3;N:{a:2;M:{b:1;c:5u;};};y:4;");

  // Every kind of edit, one level in, while the buffer moves.
  ASSERT_TRUE(m.Activate("N").ok());
  ASSERT_TRUE(m.Insert(0, "first", "a text that makes the buffer move").ok());
  ASSERT_TRUE(m.Update("a", int64_t{-7}).ok());
  ASSERT_TRUE(m.Rename("a", "renamed").ok());
  char* none = nullptr;
  char wire[1] = {9};
  char* v = wire;
  ASSERT_TRUE(m.AppendFast("f", 2, NOXMSG_UINT, 1, v, NOXMSG_NODATA, 0, none).ok());
  ASSERT_TRUE(m.Remove("first").ok());
  ASSERT_TRUE(m.Activate(".").ok());  // M, the last nested message of N
  ASSERT_TRUE(m.Remove("b").ok());
  ASSERT_TRUE(m.Activate("..").ok());
  ASSERT_TRUE(m.Append("z", int8_t{0}).ok());
  ASSERT_TRUE(m.Activate(nullptr).ok());
  EXPECT_NE(m.start, buf);
  EXPECT_EQ(reread(m), "x:3;N:{renamed:-7;M:{c:5u;};f:9u;z:0;};y:4;");
  EXPECT_EQ(dump(&m), "x:3;N:{renamed:-7;M:{c:5u;};f:9u;z:0;};y:4;");
}

// Random edit sequences on the top level and on a nested message made
// active, checked after every step against a plain model.
TEST(NoxMsgEditTest, RandomEditsMatchAModel) {
  struct Item {
    std::string name;
    std::string text;  // dumped value
  };
  auto render = [](const std::vector<Item>& items) {
    std::string s;
    for (const Item& i : items) s += i.name + ':' + i.text + ';';
    return s;
  };
  const char* names[] = {"a", "b", "c", "dd"};

  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<Item> top, nested;
    char buf[48];
    NoxMsg m(buf, sizeof buf, NOXMSG_DYNAMIC);
    ASSERT_TRUE(m.Append("N", static_cast<NoxMsg*>(nullptr)).ok());
    top.push_back({"N", "{}"});

    for (int step = 0; step < 60; ++step) {
      const bool inNested = rng() % 2;
      std::vector<Item>& level = inNested ? nested : top;
      if (inNested) {
        ASSERT_TRUE(m.Activate("N").ok());
      }

      const std::string name = names[pick(4)];
      std::string value;
      NoxErr r;
      bool isText = rng() % 2;
      const int32_t number = static_cast<int32_t>(rng() % 2000) - 1000;
      std::string text(pick(300), static_cast<char>('a' + pick(26)));
      value = isText ? '"' + text + '"' : std::to_string(number);
      auto firstOf = [&](const std::string& n) {
        for (size_t i = 0; i < level.size(); ++i)
          if (level[i].name == n) return static_cast<int>(i);
        return -1;
      };

      switch (pick(5)) {
        case 0:  // append
          r = isText ? m.Append(name.c_str(), text.c_str()) : m.Append(name.c_str(), number);
          ASSERT_TRUE(r.ok());
          level.push_back({name, value});
          break;
        case 1: {  // insert
          const uint32_t at = static_cast<uint32_t>(pick(level.size() + 2));
          r = isText ? m.Insert(at, name.c_str(), text.c_str())
                     : m.Insert(at, name.c_str(), number);
          ASSERT_TRUE(r.ok());
          level.insert(level.begin() + std::min<size_t>(at, level.size()), {name, value});
          break;
        }
        case 2: {  // update
          const int i = firstOf(name);
          r = isText ? m.Update(name.c_str(), text.c_str()) : m.Update(name.c_str(), number);
          if (i < 0) {
            ASSERT_EQ(code(r), NoxMsg_NotFound);
          } else {
            ASSERT_TRUE(r.ok());
            level[i].text = value;
          }
          break;
        }
        case 3: {  // remove by index (never the nested message itself)
          if (level.empty()) break;
          const size_t i = pick(level.size());
          if (!inNested && level[i].name == "N") break;
          ASSERT_TRUE(m.Remove(static_cast<uint32_t>(i)).ok());
          level.erase(level.begin() + i);
          break;
        }
        case 4: {  // rename
          const int i = firstOf(name);
          const std::string to = names[pick(4)];
          r = m.Rename(name.c_str(), to.c_str());
          if (i < 0) {
            ASSERT_EQ(code(r), NoxMsg_NotFound);
          } else {
            ASSERT_TRUE(r.ok());
            level[i].name = to;
          }
          break;
        }
      }
      if (inNested) {
        ASSERT_EQ(dump(&m), render(nested));
        ASSERT_TRUE(m.Activate(nullptr).ok());
      }
      for (Item& i : top)
        if (i.name == "N") i.text = '{' + render(nested) + '}';
      ASSERT_EQ(reread(m), render(top)) << "step " << step;
    }
  }
}

}  // namespace
