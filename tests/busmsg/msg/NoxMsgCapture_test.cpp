// Capture of edits into records, replay with Edit, the field content
// operations and sizes, the logger's capture hook, and the channel helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "busbase/NoxChannel.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxMsgEditInternal.h"
#include "busmsg/runtime/NoxLog.h"
#include "noxaccess_test_util.h"

using namespace qmx::nox;

using noxaccess_test::dump;
using noxaccess_test::image;
using noxaccess_test::reread;

namespace {

NoxMsg_error code(const NoxErr& e) { return static_cast<NoxMsg_error>(e.errCode); }

// Builds the starting message both targets share.
void fill(NoxMsg& m) {
  NoxMsg inner;
  inner.Append("p", int32_t{1});
  inner.Append("q", int32_t{2});
  m.Append("a", int32_t{10});
  m.Append("n", &inner);
  m.Append("b", "bee");
}

// The same edits, made directly or recorded and replayed.
void edits(NoxMsg& m) {
  m.Append("c", uint32_t{7});
  m.Update("a", "now a text");
  m.Insert(1, "ins", int8_t{-3});
  m.Rename("b", "renamed");
  m.Remove("c");
  m.Remove(uint32_t{0});
  m.Activate("n");
  m.Append("r", int16_t{3});
  m.Remove("p");
  m.Activate(nullptr);
  uint32_t path[] = {1};
  m.Activate(path, 1);
  m.Insert(0, "first", int64_t{-9});
  m.Activate(nullptr);
}

TEST(NoxCaptureTest, ReplayEqualsTheDirectEdits) {
  NoxMsg direct;
  fill(direct);
  edits(direct);
  const std::string expected = reread(direct);
  EXPECT_EQ(expected, "ins:-3;n:{first:-9;q:2;r:3;};renamed:\"bee\";");

  NoxMsg recorder;
  recorder.capturing = 1;
  edits(recorder);
  recorder.capturing = 0;
  EXPECT_EQ(dump(&recorder).substr(0, 24), "APPEND:{c:7u;};UPDATE:{a");

  // The records travel as an ordinary packed message.
  std::vector<char> wire = image(recorder);
  NoxMsg received;
  received.given_length = static_cast<uint32_t>(wire.size());
  ASSERT_TRUE(received.UnPack(nullptr, nullptr, wire.data()).ok());

  NoxMsg target;
  fill(target);
  ASSERT_TRUE(target.Edit(&received, 0).ok());
  EXPECT_EQ(target.outer, nullptr);
  EXPECT_EQ(reread(target), expected);
}

TEST(NoxCaptureTest, RecordsHoldTheEditsArguments) {
  NoxMsg r;
  r.capturing = 1;
  NoxField f("count", NOXMSG_UINT, 4, "\7\0\0\0");
  EXPECT_TRUE(r.Append(&f).ok());
  EXPECT_TRUE(r.Insert(3, &f).ok());
  EXPECT_TRUE(r.Rename("old", "new").ok());
  EXPECT_TRUE(r.Remove("gone").ok());
  EXPECT_TRUE(r.Remove(uint32_t{4}).ok());
  EXPECT_TRUE(r.Activate("a.b").ok());
  EXPECT_TRUE(r.Activate(static_cast<const char*>(nullptr)).ok());
  uint32_t path[] = {2, 5};
  EXPECT_TRUE(r.Activate(path, 2).ok());
  EXPECT_EQ(r.capturing, 1);
  r.capturing = 0;
  EXPECT_EQ(dump(&r),
            "APPEND:{count:7u;};INSERT:3:{count:7u;};RENAME:{new:\"old\";};REMOVE:{-:\"gone\";};"
            "REMOVE:{-:4u;};ACTIVATE:{a.b:0u;};ACTIVATE:{-:0u;};ACTIVATE:{-:<8/8>;};");
  EXPECT_EQ(r.outer, nullptr);
}

// Capture steps in and out of its records itself, so a message with another
// separator records as well.
TEST(NoxCaptureTest, CaptureWorksWithAnySeparator) {
  NoxMsg r;
  r.SetInstanceNameSeparator('/');
  r.capturing = 1;
  EXPECT_TRUE(r.Append("x", int8_t{1}).ok());
  EXPECT_TRUE(r.Remove("x").ok());
  r.capturing = 0;
  EXPECT_EQ(dump(&r), "APPEND:{x:1;};REMOVE:{-:\"x\";};");
}

// Builds an edit message from (record name, inner field) pairs.
struct Rec {
  const char* name;
  std::function<void(NoxMsg&)> add;
};

void build(NoxMsg& edits, const std::vector<Rec>& recs) {
  for (const Rec& r : recs) {
    NoxMsg inner;
    if (r.add) r.add(inner);
    edits.Append(r.name, &inner);
  }
}

TEST(NoxCaptureTest, RecordKindsAreRecognisedByTheirFirstCharacters) {
  NoxMsg target;
  target.Append("a", int8_t{0});
  target.Append("b", int8_t{1});
  target.Append("c", int8_t{2});
  target.Append("d", int8_t{3});

  NoxMsg edits;
  build(edits, {
                   {"INSERT:3", [](NoxMsg& m) { m.Append("at3", int8_t{9}); }},
                   {"IN", [](NoxMsg& m) { m.Append("at0", int8_t{8}); }},
                   {"APPLE", [](NoxMsg& m) { m.Append("last", int8_t{7}); }},
                   {"UPxyz", [](NoxMsg& m) { m.Append("a", int8_t{5}); }},
                   {"RENfoo", [](NoxMsg& m) { m.Append("B", "b"); }},
                   {"REMOVE", [](NoxMsg& m) { m.Append(nullptr, uint32_t{0}); }},
                   {"REMxx", [](NoxMsg& m) { m.Append(nullptr, "c"); }},
               });
  ASSERT_TRUE(target.Edit(&edits, 0).ok());
  EXPECT_EQ(reread(target), "a:5;B:1;at3:9;d:3;last:7;");
}

TEST(NoxCaptureTest, ActivateRecords) {
  NoxMsg deep;
  deep.Append("z", int8_t{1});
  NoxMsg mid;
  mid.Append("y", int8_t{1});
  mid.Append("deep", &deep);
  NoxMsg target;
  target.Append("x", int8_t{1});
  target.Append("mid", &mid);

  NoxMsg edits;
  uint32_t path[] = {1, 1};
  build(edits, {
                   {"ACTIVATE", [&](NoxMsg& m) { m.Append(nullptr, path, 2, NOXMSG_UINT, 4); }},
                   {"APPEND", [](NoxMsg& m) { m.Append("in-deep", int8_t{2}); }},
                   {"ACTIVATE", [](NoxMsg& m) { m.Append(nullptr, uint8_t{0}); }},
                   {"APPEND", [](NoxMsg& m) { m.Append("at-top", int8_t{3}); }},
                   {"ACTIVATE", [](NoxMsg& m) { m.Append("mid", uint8_t{0}); }},
               });
  ASSERT_TRUE(target.Edit(&edits, 0).ok());
  // The last record leaves the target active on mid.
  EXPECT_EQ(dump(&target), "y:1;deep:{z:1;in-deep:2;};");
  target.Activate(nullptr);
  EXPECT_EQ(reread(target), "x:1;mid:{y:1;deep:{z:1;in-deep:2;};};at-top:3;");

  // Paths recorded with other element sizes are read as indexes too.
  NoxMsg other;
  uint16_t shortPath[] = {1};
  build(other, {{"ACTIVATE", [&](NoxMsg& m) { m.Append(nullptr, shortPath, 1, NOXMSG_UINT, 2); }}});
  ASSERT_TRUE(target.Edit(&other, 0).ok());
  EXPECT_EQ(dump(&target).substr(0, 4), "y:1;");
}

TEST(NoxCaptureTest, FailuresStopTheReplayUnlessKeepGoing) {
  auto makeEdits = [](NoxMsg& e) {
    build(e, {
                 {"APPEND", [](NoxMsg& m) { m.Append("one", int8_t{1}); }},
                 {"REMOVE", [](NoxMsg& m) { m.Append(nullptr, "missing"); }},
                 {"APPEND", [](NoxMsg& m) { m.Append("two", int8_t{2}); }},
             });
  };
  NoxMsg edits;
  makeEdits(edits);

  NoxMsg stop;
  EXPECT_EQ(code(stop.Edit(&edits, 0)), NoxMsg_NotFound);
  EXPECT_EQ(reread(stop), "one:1;");

  NoxMsg go;
  EXPECT_TRUE(go.Edit(&edits, 1).ok());
  EXPECT_EQ(reread(go), "one:1;two:2;");

  EXPECT_EQ(code(go.Edit(&go, 0)), NoxMsg_BadArgument);
  EXPECT_EQ(code(go.Edit(nullptr, 0)), NoxMsg_BadArgument);
  NoxMsg noBuffer;
  EXPECT_EQ(code(go.Edit(&noBuffer, 0)), NoxMsg_BadArgument);
}

// A malformed edit message stops the replay with code 1 even when going on;
// the records before it stay applied.
TEST(NoxCaptureTest, MalformedRecordsStopTheReplay) {
  struct Case {
    const char* what;
    std::function<void(NoxMsg&)> bad;
  } cases[] = {
      {"not a message", [](NoxMsg& e) { e.Append("APPEND", int8_t{1}); }},
      {"no name",
       [](NoxMsg& e) {
         build(e, {{nullptr, [](NoxMsg& m) { m.Append("x", int8_t{1}); }}});
       }},
      {"empty record",
       [](NoxMsg& e) {
         build(e, {{"APPEND", nullptr}});
       }},
      {"unknown kind",
       [](NoxMsg& e) {
         build(e, {{"XX", [](NoxMsg& m) { m.Append("x", int8_t{1}); }}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoxMsg edits;
    build(edits, {{"APPEND", [](NoxMsg& m) { m.Append("kept", int8_t{1}); }}});
    c.bad(edits);
    build(edits, {{"APPEND", [](NoxMsg& m) { m.Append("never", int8_t{1}); }}});
    NoxMsg target;
    EXPECT_EQ(code(target.Edit(&edits, 1)), NoxMsg_BadArgument);
    EXPECT_EQ(reread(target), "kept:1;");
  }

  // Names and texts taken from an edit message never run past their value.
  NoxMsg target;
  target.Append("abc", int8_t{1});
  NoxMsg edits;
  build(edits, {{"REMOVE", [](NoxMsg& m) { m.Append(nullptr, NOXMSG_STRING, 3, "abc"); }}});
  EXPECT_TRUE(target.Edit(&edits, 0).ok());
  EXPECT_EQ(reread(target), "");
}

TEST(NoxFieldContentTest, SizesOfOneField) {
  struct Case {
    const char* what;
    uint32_t nameLength;
    NoxMsg_type type;
    uint32_t size;
    NoxMsg_type hintType;
    uint32_t hintSize;
    uint32_t expected;
  } cases[] = {
      {"4-byte UINT", 3, NOXMSG_UINT, 4, NOXMSG_NODATA, 0, 10},
      {"255-byte text", 3, NOXMSG_STRING, 255, NOXMSG_NODATA, 0, 261},
      {"256-byte text", 3, NOXMSG_STRING, 256, NOXMSG_NODATA, 0, 265},
      {"empty message", 2, NOXMSG_MESSAGE, 0, NOXMSG_NODATA, 0, 8},
      {"ARRAY hint", 2, NOXMSG_ARRAY, 12, NOXMSG_UINT, 4, 2 + 15 + 2},
      {"PARTIAL offset 300", 2, NOXMSG_PARTIAL, 10, NOXMSG_UINT, 300, 2 + 13 + 5},
      {"hint bytes", 2, NOXMSG_STRING, 4, NOXMSG_UINT, 2, 2 + 7 + 4},
      {"no name", 0, NOXMSG_INT, 1, NOXMSG_NODATA, 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoxField::OneSize(c.nameLength, c.type, c.size, c.hintType, c.hintSize), c.expected)
        << c.what;
  }

  NoxField ab("ab", NOXMSG_UINT, 4, "\0\0\0\0");
  NoxMsg m;
  EXPECT_EQ(ab.PackSize(&m), 10u);
  EXPECT_EQ(ab.PackSize(nullptr), 15u);
  ab.tline_fid = 1;
  EXPECT_EQ(ab.PackSize(&m), 14u);
  std::string text(299, 't');
  NoxField s("ab", NOXMSG_STRING, 0, text.c_str());
  EXPECT_EQ(s.PackSize(&m), 309u);
  // The sizes are what packing writes.
  ASSERT_TRUE(m.Append(&s).ok());
  EXPECT_EQ(m.PackSize(nullptr), 9u + 309u);
}

TEST(NoxFieldContentTest, UpdateAndRename) {
  NoxField f;
  ASSERT_TRUE(f.Update("n", int16_t{-2}).ok());
  EXPECT_EQ(f.value.type, NOXMSG_INT);
  EXPECT_EQ(f.value.size, 2u);
  EXPECT_EQ(f.value.val.i16, -2);
  EXPECT_STREQ(f.name, "n");
  ASSERT_TRUE(f.Update("t", "text").ok());
  EXPECT_EQ(f.value.size, 5u);
  uint16_t elems[3] = {1, 2, 3};
  ASSERT_TRUE(f.Update("arr", elems, 3, NOXMSG_UINT, 2).ok());
  EXPECT_EQ(f.NumEntries(), 3u);
  ASSERT_TRUE(f.Update("part", "abcdef", 6, 300).ok());
  EXPECT_EQ(f.Offset(), 300u);
  ASSERT_TRUE(f.Update("b", NOXMSG_UINT, uint8_t{1}).ok());
  EXPECT_EQ(f.value.type, NOXMSG_BOOLEAN);

  // A value that cannot be held leaves the field empty with code 1.
  EXPECT_EQ(code(f.Update("bad", NOXMSG_INT, 3, "abc")), NoxMsg_BadArgument);
  EXPECT_EQ(f.value.type, NOXMSG_NODATA);
  EXPECT_EQ(f.name, nullptr);

  // Taking over another cursor shares (never owns) its decoded values.
  NoxMsg nested;
  nested.Append("z", int8_t{1});
  NoxMsg m;
  m.Append("m", &nested);
  NoxField src;
  ASSERT_TRUE(src.First(&m).ok());
  ASSERT_EQ(src.value.owned, 1);
  ASSERT_TRUE(f.Update(&src).ok());
  EXPECT_EQ(f.value.owned, 0);
  EXPECT_EQ(f.value.val.msg, src.value.val.msg);
  EXPECT_EQ(f.position, src.position);
  EXPECT_EQ(code(f.Update(&f)), NoxMsg_BadArgument);

  ASSERT_TRUE(f.Rename("other").ok());
  EXPECT_EQ(f.name_length, 6u);
  std::string longName(300, 'x');
  f.Rename(longName.c_str());
  EXPECT_EQ(f.name_length, 255u);
  f.Rename(nullptr);
  EXPECT_EQ(f.name_length, 0u);
}

// The line logger's capture message receives each line as a STRING field.
// The message library installs its appender when it is loaded; other tests
// replace the process-wide hook, so it is installed again here.
TEST(NoxCaptureTest, LogLinesAreCapturedIntoAMessage) {
  NoxLog::SetCaptureAppender(NoxMsgP_LogCaptureAppend);
  NoxMsg lines;
  NoxLog log;
  log.SetNoxMsg(&lines);
  log.Print("first %d", 1);
  log.Print("second");
  log.SetNoxMsg(nullptr);
  NoxField f;
  ASSERT_TRUE(f.First(&lines).ok());
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  EXPECT_NE(strstr(f.value.val.ptr, "first 1"), nullptr);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_NE(strstr(f.value.val.ptr, "second"), nullptr);
  EXPECT_EQ(code(f.Next()), NoxMsg_FirstNext);
}

TEST(NoxChannelSupportTest, ChannelAddressByteOrder) {
  unsigned char cv[NOX_CV_INET_SIZE];
  ASSERT_EQ(NoxChannelAddrInet(cv, sizeof cv, 0x11223344, 0x5566), NOX_CV_INET_SIZE);
  unsigned char before[NOX_CV_INET_SIZE];
  memcpy(before, cv, sizeof cv);
  htoncv(cv);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cv[4 + i], before[7 - i]);
  EXPECT_EQ(cv[10], before[11]);
  EXPECT_EQ(cv[11], before[10]);
  EXPECT_EQ(cv[0], before[0]);
  ntohcv(cv);
  EXPECT_EQ(memcmp(cv, before, sizeof cv), 0);

  // Without a first part, or with one outside the record, only the value turns.
  struct Case {
    signed char partLength;
    signed char partOffset;
  } cases[] = {{0, 10}, {2, -4}, {2, 11}};
  for (const Case& c : cases) {
    memcpy(cv, before, sizeof cv);
    cv[NOX_CV_PART_LENGTH] = static_cast<unsigned char>(c.partLength);
    cv[NOX_CV_PART_OFFSET] = static_cast<unsigned char>(c.partOffset);
    htoncv(cv);
    EXPECT_EQ(cv[10], before[10]) << int{c.partOffset};
    EXPECT_EQ(cv[11], before[11]) << int{c.partOffset};
    EXPECT_EQ(cv[4], before[7]);
  }
}

TEST(NoxChannelSupportTest, FragmentsAndErrorTexts) {
  char a[] = "ab", b[] = "", c[] = "cdefg";
  Fragment list[] = {{2, a}, {0, b}, {5, c}};
  EXPECT_EQ(fl_Size(list, 3), 7);
  EXPECT_EQ(fl_Size(list, 0), 0);
  EXPECT_EQ(fl_Size(list, -1), 0);
  char out[8] = {};
  fl_Gather(list, 3, out);
  EXPECT_STREQ(out, "abcdefg");

  EXPECT_STREQ(GetCiErrMsg(2006), "Remote host resync");
  EXPECT_STREQ(GetCiErrMsg(1001), "Slow consumer, data lost");
  EXPECT_STREQ(GetCiErrMsg(2001), "Out Bcast data unvailable, # rx requests rejected");
  EXPECT_STREQ(GetCiErrMsg(4001), "Network Reliable, restore all stack, unplug DIAG");
  EXPECT_STREQ(GetCiErrMsg(0), "Unknown ci Error Code");
  EXPECT_STREQ(GetCiErrMsg(3), "Unknown ci Error Code");
}

}  // namespace
