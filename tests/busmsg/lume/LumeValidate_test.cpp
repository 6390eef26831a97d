// Checking of native and VOdad buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "busmsg/lume/LumeValidate.h"
#include "busmsg/msg/NoxValidate.h"
#include "busrt_test_util.h"
#include "lume_test_util.h"

using namespace qmx::nox;

using busrt_test::SinkCapture;
using lume_test::bytes;
using lume_test::MemDict;
using lume_test::put32;

namespace {

// Records every finding; answers warnings with `answer`.
class Recorder : public ValidateReporter {
 public:
  // A copy of one callback, so it outlives the pointers passed in. The three numbers are zero when
  // no detail came with the call, and hasDetail tells that case from a detail that really holds
  // zeros.
  struct Finding {
    std::string kind;
    std::string text;
    bool hasDetail;
    uint32_t offset, msgSize, bufferSize;
  };
  // With answer 0 the check goes on after a warning and ends with code 16. The tests that need it
  // to stop pass 1, which turns the result into code 15.
  explicit Recorder(uint8_t answer = 0) : answer(answer) {}
  void Info(const char* text, const ValidateDetail* d) override { add("info", text, d); }
  uint8_t Warning(const char* text, const ValidateDetail* d) override {
    add("warning", text, d);
    return answer;
  }
  void Error(const char* text, const ValidateDetail* d) override { add("error", text, d); }

  // Gives an empty string when nothing was recorded, so a table row can use "" for input that
  // passes and compare it like any other finding.
  std::string last() const { return all.empty() ? "" : all.back().kind + ": " + all.back().text; }
  uint8_t answer;
  std::vector<Finding> all;

 private:
  void add(const char* kind, const char* text, const ValidateDetail* d) {
    all.push_back(
        {kind, text, d != nullptr, d ? d->offset : 0, d ? d->msgSize : 0, d ? d->bufferSize : 0});
  }
};

// Puts the 9-byte header in front of a body: four fixed bytes, the version at offset 4 and the
// body size at 5 to 8. Body byte k therefore sits at buffer offset 9 + k, which is how the
// expected offsets in these tests are worked out.
std::vector<uint8_t> native(std::vector<uint8_t> body, uint8_t version = 1) {
  std::vector<uint8_t> v = bytes({0xCE, 0x13, 0xAA, 0x1F, version});
  put32(v, static_cast<uint32_t>(body.size()));
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// Takes the buffer by value because the validator wants a non-const char pointer. UINT32_MAX
// stands for the real length; another size makes the validator believe the buffer is shorter or
// longer than the vector.
NoxErr checkNative(std::vector<uint8_t> buf, NoxMsg_validate_level level, Recorder& r,
                   uint32_t size = UINT32_MAX) {
  ValidateDetail detail;
  return ValidateNoxMsgBuffer(reinterpret_cast<char*>(buf.data()),
                              size == UINT32_MAX ? static_cast<uint32_t>(buf.size()) : size, level,
                              &r, &detail);
}

// A message field holding `inner` (4-byte size).
std::vector<uint8_t> nest(const std::vector<uint8_t>& inner) {
  // An empty name (size 0), then type 1 with the 0x80 bit, which announces a 4-byte size. A level
  // of nesting thus costs 6 bytes in front of its content.
  std::vector<uint8_t> v = bytes({0x00, 0x81});
  put32(v, static_cast<uint32_t>(inner.size()));
  v.insert(v.end(), inner.begin(), inner.end());
  return v;
}

// The offsets name the header part at fault: 4 for the version, 5 for the body size. A message
// size is expected only once the size field has been read, so the version 3 row still has 0 there.
TEST(ValidateNative, HeaderChecks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> buf;
    uint32_t size;  // UINT32_MAX: the buffer's own
    int code;
    const char* finding;
    uint32_t offset, msgSize;
  };
  std::vector<uint8_t> v3 = native({}, 3);
  std::vector<uint8_t> big = native({});
  // Offset 8 is the last of the four size bytes. Setting it alone gives 100, so the size is stored
  // with its most significant byte first.
  big[8] = 100;  // body size 100
  const Case cases[] = {
      {"empty body", native({}), UINT32_MAX, 0, "", 0, 0},
      {"version 0 is not refused", native({}, 0), UINT32_MAX, 0, "", 0, 0},
      {"buffer of 8", native({}), 8, 15,
       "error: NoxMsg: External buffer size (8) is smaller than NoxMsg header size (9).", 0, 0},
      {"version 3", v3, UINT32_MAX, 15,
       "error: NoxMsg: NoxMsg version mismatched (3). The correct version must be 1 or 2.", 4, 0},
      {"body beyond the buffer", big, 50, 15,
       "error: NoxMsg: NoxMsg size (100) exceeded external buffer size (50).", 5, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    std::vector<uint8_t> buf = c.buf;
    // The row "body beyond the buffer" claims 50 bytes for a vector of 9, so the storage is padded
    // to 64 to keep the claimed range inside the allocation. The size passed on still comes from
    // c.buf, not from the padded copy.
    buf.resize(std::max<size_t>(buf.size(), 64));
    uint32_t size = c.size == UINT32_MAX ? static_cast<uint32_t>(c.buf.size()) : c.size;
    EXPECT_EQ(checkNative(buf, 2, r, size).errCode, c.code);
    EXPECT_EQ(r.last(), c.finding);
    if (!r.all.empty()) {
      EXPECT_EQ(r.all.back().offset, c.offset);
      EXPECT_EQ(r.all.back().msgSize, c.msgSize);
      EXPECT_EQ(r.all.back().bufferSize, size);
    }
  }
  Recorder r;
  // Size 9 is enough for a header, so it is the null pointer that gets refused and not the length.
  EXPECT_EQ(ValidateNoxMsgBuffer(nullptr, 9, 1, &r, nullptr), NoxErr(3, 15));
  EXPECT_EQ(r.last(), "error: A given buffer is invalid.");
}

// The walk over the fields must stay inside the body. The offset in a finding is where the part
// that could not be skipped begins, or where an unknown type byte or a disallowed identifier
// stands.
TEST(ValidateNative, StructuralFaultsOfFields) {
  struct Case {
    std::vector<uint8_t> body;
    uint8_t version;
    const char* finding;
    uint32_t offset;
  };
  // In the type byte 0x80 means a 4-byte size, 0x40 a hint and 0x20 an identifier. Traced for the
  // last row: the nested body starts at 15 and declares 4 bytes, so it should end at 19, but its
  // field has a 3-byte head and 2 data bytes and ends at 20, the offset reported.
  const Case cases[] = {
      {bytes({0x05, 'a'}), 1, "NoxMsg: Unable to skip field name. Field name size (5) is incorrect",
       10},
      {bytes({0x02, 'a', 0}), 1, "NoxMsg: Unable to skip field data type (1).", 12},
      {bytes({0x00, 0x0D, 0x00}), 1, "NoxMsg: Unknown field type (13).", 10},
      {bytes({0x00, 0x86, 0x00, 0x00}), 1, "NoxMsg: Unable to skip large field size (4).", 11},
      {bytes({0x00, 0x83, 0, 0, 0, 5, 1}), 1,
       "NoxMsg: Unable to skip large field data. Field data size (5) is incorrect.", 15},
      {bytes({0x00, 0x06}), 1, "NoxMsg: Unable to skip field size (1).", 11},
      {bytes({0x00, 0x06, 0x04, 0x01}), 1,
       "NoxMsg: Unable to skip field data. Field data size (4) is incorrect.", 12},
      {bytes({0x00, 0x26, 0x01, 0x05, 0, 0, 0, 7}), 1,
       "NoxMsg: NoxMsg version (1) mismatch with mask include Fid. The correct version must be 2",
       13},
      {bytes({0x00, 0x26, 0x01, 0x05, 0, 0}), 2, "NoxMsg: Unable to skip Fid (4).", 13},
      {bytes({0x00, 0x46, 0x01, 0x05}), 1, "NoxMsg: Unable to skip hint field data type (1).", 13},
      {bytes({0x00, 0x46, 0x01, 0x05, 0x0D}), 1, "NoxMsg: Unknown hint field type (13).", 13},
      {bytes({0x00, 0x46, 0x01, 0x05, 0x86, 0x00}), 1,
       "NoxMsg: Unable to skip large hint field size (4).", 14},
      {bytes({0x00, 0x46, 0x01, 0x05, 0x06}), 1, "NoxMsg: Unable to skip hint field size (1).", 14},
      {bytes({0x00, 0x46, 0x01, 0x05, 0x06, 0x02, 0x00}), 1,
       "NoxMsg: Unable to skip hint field data. Hint field data size (2) is incorrect.", 15},
      {bytes({0x00, 0x46, 0x01, 0x05, 0x86, 0, 0, 0, 9}), 1,
       "NoxMsg: Unable to skip large hint field data. Hint field data size (9) is incorrect.", 18},
      // A nested message whose declared size ends inside its last field.
      {bytes({0x00, 0x81, 0, 0, 0, 4, 0x00, 0x06, 0x02, 0x00, 0x01}), 1,
       "NoxMsg: Nested message size differs from outer message size.", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finding);
    // Structure is checked at the lowest level already, so levels 1 and 3 must give the same
    // single error.
    for (NoxMsg_validate_level level : {1, 3}) {
      Recorder r;
      EXPECT_EQ(checkNative(native(c.body, c.version), level, r), NoxErr(3, 15));
      // One finding exactly: the walk ends at the first structural error, since what follows can't
      // be located any more. The ASSERT also guards the indexing below.
      ASSERT_EQ(r.all.size(), 1u);
      EXPECT_EQ(r.all[0].kind, "error");
      EXPECT_EQ(r.all[0].text, c.finding);
      EXPECT_EQ(r.all[0].offset, c.offset);
      // The message size is that of the body, without the 9 header bytes.
      EXPECT_EQ(r.all[0].msgSize, c.body.size());
    }
  }
}

TEST(ValidateNative, NestingLimitIs255) {
  std::vector<uint8_t> inner;
  // Wraps from the inside out, so the last wrap is the outermost field. An empty innermost message
  // still counts as a level.
  for (int i = 0; i < 255; ++i) inner = nest(inner);
  Recorder r;
  EXPECT_EQ(checkNative(native(inner), 2, r), NoxErr(3, 0));
  EXPECT_TRUE(r.all.empty());

  inner = nest(inner);
  EXPECT_EQ(checkNative(native(inner), 2, r), NoxErr(3, 15));
  EXPECT_EQ(r.last(), "error: NoxMsg: Too many nested message. The limitation is 255.");
  // Nine header bytes and 255 outer fields of 6 bytes lead to the 256th field at 1539. The last 6
  // step over its name size, type and size to 1545, where the refused level would begin.
  EXPECT_EQ(r.all.back().offset, 9u + 255 * 6 + 6);
}

TEST(ValidateNative, NestedMessagesWithFieldsAfterThem) {
  // M { A=5, N { } }, B=1 : levels closing together and fields after them.
  std::vector<uint8_t> inner = bytes({0x02, 'A', 0, 0x06, 0x01, 0x05});
  std::vector<uint8_t> n = nest({});
  inner.insert(inner.end(), n.begin(), n.end());
  // M's content is 12 bytes, 6 for A and 6 for the empty N. M's content starts at 15, so M and N
  // both end at 27. Both levels have to be closed there before B, which starts at the same offset,
  // is read as a field of the outer message.
  std::vector<uint8_t> body = nest(inner);
  body.insert(body.end(), {0x02, 'B', 0, 0x06, 0x01, 0x01});
  Recorder r;
  EXPECT_EQ(checkNative(native(body), 3, r), NoxErr(3, 0));
  EXPECT_TRUE(r.all.empty()) << r.last();
}

TEST(ValidateNative, MessageFieldWithHintAndIdentifierPasses) {
  // The packer writes a nested message's hint and identifier after the
  // nested fields: M (hint UINT 9, fid 42) { X=7 }, then Y=1.
  std::vector<uint8_t> body =
      bytes({0x02, 'M',  0,    0xE1, 0, 0, 0,  6,    0x02, 'X',  0x00, 0x06, 0x01, 0x07,
             0x26, 0x01, 0x09, 0,    0, 0, 42, 0x02, 'Y',  0x00, 0x06, 0x01, 0x01});
  // M's size of 6 covers X alone. The hint at body bytes 14 to 16 and the identifier at 17 to 20
  // lie outside it, so they have to be skipped after the nested level ends and before Y. Otherwise
  // the hint's 0x26 would be taken for a name size.
  Recorder r;
  EXPECT_EQ(checkNative(native(body, 2), 2, r), NoxErr(3, 0));
  EXPECT_TRUE(r.all.empty()) << r.last();

  // Its identifier still needs version 2.
  EXPECT_EQ(checkNative(native(body, 1), 2, r), NoxErr(3, 15));
  // The identifier's first byte: 4 bytes of name and type, 4 of size, 6 for X and 3 for the hint
  // make 17 body bytes before it.
  EXPECT_EQ(r.all.back().offset, 9u + 17);
}

TEST(ValidateNative, ValueSizesAreCheckedFromLevel2) {
  std::vector<uint8_t> buf = native(bytes({0x00, 0x05, 0x03, 1, 2, 3}));
  Recorder r;
  // A 3-byte integer can be skipped correctly, so level 1 accepts it. Nothing may be recorded
  // here, because the count of one after the level 2 run uses the same recorder.
  EXPECT_EQ(checkNative(buf, 1, r), NoxErr(3, 0));
  EXPECT_TRUE(r.all.empty());

  EXPECT_EQ(checkNative(buf, 2, r), NoxErr(3, 16));
  ASSERT_EQ(r.all.size(), 1u);
  EXPECT_EQ(
      r.last(),
      "warning: NoxMsg: Incorrect NOXMSG_INT size (3). The correct size must be 1, 2, 4 or 8.");
  EXPECT_EQ(r.all[0].offset, 11u) << "the size field";

  // A nonzero answer ends the check: the warning is followed by an error that carries no detail,
  // and the code is 15 where the same buffer gave 16 above.
  Recorder stop(1);
  EXPECT_EQ(checkNative(buf, 3, stop), NoxErr(3, 15));
  ASSERT_EQ(stop.all.size(), 2u);
  EXPECT_EQ(stop.last(), "error: NoxMsg: Result of warning is not zero, stop validate.");
  EXPECT_FALSE(stop.all[1].hasDetail);
}

TEST(ValidateNative, ArrayHints) {
  struct Case {
    uint8_t elementType;
    uint8_t elementSize;
    const char* finding;
  };
  // The field has 10 data bytes. Size 5 divides them evenly, 4 leaves 2 over and 12 doesn't fit at
  // all. In the last row 5 divides evenly too, but it is no valid size for an unsigned integer, so
  // the element type's own rule applies as well.
  const Case cases[] = {
      {0x03, 5, ""},
      {0x03, 4, "warning: NoxMsg: Array entry size (4) mismatch with field size (10)."},
      {0x03, 12, "warning: NoxMsg: Array entry size (12) is larger than field size (10)."},
      {0x06, 5,
       "warning: NoxMsg: Incorrect NOXMSG_UINT size (5). The correct size must be 1, 2, 4 or 8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finding);
    // Type 8 with the hint bit, size 10 and ten data bytes. The hint is just the element type and
    // element size appended below, with no value bytes of its own.
    std::vector<uint8_t> body = bytes({0x00, 0x48, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    body.push_back(c.elementType);
    body.push_back(c.elementSize);
    Recorder r;
    EXPECT_EQ(checkNative(native(body), 2, r).errCode, *c.finding ? 16 : 0);
    EXPECT_EQ(r.last(), c.finding);
    if (*c.finding) {
      // Body byte 13 is the element type and 14 the element size, so the warning points at the
      // size.
      EXPECT_EQ(r.all.back().offset, 9u + 14);
    }
    // Structure only: no warnings.
    Recorder quiet;
    EXPECT_EQ(checkNative(native(body), 1, quiet), NoxErr(3, 0));
  }
  // A PARTIAL field's hint (the offset) is not checked and has no bytes.
  Recorder r;
  // The four bytes after 0x86 read as 256. Taken as the size of a hint value they would run past
  // the end of the body and give an error; here they are the offset itself and the message ends
  // with them.
  EXPECT_EQ(checkNative(native(bytes({0x00, 0x49, 0x02, 'a', 'b', 0x86, 0, 0, 1, 0})), 2, r),
            NoxErr(3, 0));
}

// Calls the value check directly, without a message around it. Where the size alone decides the
// result, the value is null.
TEST(ValidateNative, ValueRules) {
  struct Case {
    unsigned char type;
    uint32_t size;
    const char* value;
    const char* warning;
  };
  // For a string the first number in the warning is the measured length with its ending null and
  // the second is the size passed in: "ab" measures 3 against 5. With a null value there is
  // nothing to measure, so size 9 passes.
  const Case cases[] = {
      {0, 1, nullptr, "NoxMsg: Field type is NOXMSG_NODATA."},
      {2, 4, "abc", ""},
      {2, 3, "abc", "NoxMsg: Incorrect NOXMSG_STRING size (4). The correct size must be 3"},
      {2, 5, "ab\0\0", "NoxMsg: Incorrect NOXMSG_STRING size (3). The correct size must be 5"},
      {2, 9, nullptr, ""},
      {4, 2, nullptr, ""},
      {4, 3, nullptr,
       "NoxMsg: Incorrect NOXMSG_BOOLEAN size (3). The correct size must be 1, 2, 4 or 8."},
      {5, 8, nullptr, ""},
      {6, 16, nullptr,
       "NoxMsg: Incorrect NOXMSG_UINT size (16). The correct size must be 1, 2, 4 or 8."},
      {7, 4, nullptr, ""},
      {7, 2, nullptr, "NoxMsg: Incorrect NOXMSG_REAL size (2). The correct size must be 4 or 8."},
      {10, 4, nullptr, ""},
      {10, 8, nullptr,
       "NoxMsg: Incorrect NOXMSG_IPDATA size (8). The correct size must be 2 or 4."},
      {11, 4, nullptr, "NoxMsg: Validate function does not support NOXMSG_ANSIPAGE."},
      {1, 3, nullptr, ""},
      {3, 3, nullptr, ""},
      {8, 3, nullptr, ""},
      {9, 3, nullptr, ""},
      {12, 3, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Recorder r;
    // The cast drops const only to fit the parameter type. The values are string literals, so the
    // check must not write through this pointer.
    NoxErr e = ValidateNoxMsgData(reinterpret_cast<unsigned char*>(const_cast<char*>(c.value)),
                                  c.type, c.size, &r, nullptr);
    EXPECT_EQ(e.errCode, *c.warning ? 16 : 0);
    EXPECT_EQ(r.last(), *c.warning ? std::string("warning: ") + c.warning : "");
  }
}

// With no reporter given, findings are printed, and the warning doesn't stop the check: the result
// is 16. The size 15 is the 9-byte header plus the 6-byte body.
TEST(ValidateNative, DefaultReporterPrintsFindings) {
  std::vector<uint8_t> buf = native(bytes({0x00, 0x05, 0x03, 1, 2, 3}));
  SinkCapture cap;
  EXPECT_EQ(ValidateNoxMsgBuffer(reinterpret_cast<char*>(buf.data()), 15, 2, nullptr, nullptr),
            NoxErr(3, 16));
  EXPECT_EQ(cap.out(),
            "Warning: NoxMsg: Incorrect NOXMSG_INT size (3). The correct size must be 1, 2, 4 or "
            "8.\n"
            "  Detail: offset      [11]\n"
            "        : msg size    [6]\n"
            "        : buffer size [15]\n"
            "\n");
  // The base class can be used by itself. Without a detail it prints the text and a blank line and
  // leaves out the detail block, and its Warning returns 0, which means go on.
  ValidateReporter base;
  base.Info("note", nullptr);
  base.Error("bad", nullptr);
  EXPECT_EQ(base.Warning("w", nullptr), 0);
  EXPECT_NE(cap.out().find("Info: note\n\nError: bad\n\nWarning: w\n\n"), std::string::npos);
}

// ------------------------------------------------------------------ VOdad

class ValidateVodad : public ::testing::Test {
 protected:
  // A record carries field identifiers but no types or sizes for plain fields. The dictionary
  // supplies them, so the byte tables below depend on what recordFields defines for identifiers
  // such as 10, 13 and 21.
  ValidateVodad() : m_(lume_test::recordFields()) {}

  // The header is 8 bytes, four fixed ones and the body size at offset 4, so body byte k is at
  // buffer offset 8 + k. The terminator is not added here; a test that wants one puts it in the
  // body.
  static std::vector<uint8_t> vodad(std::vector<uint8_t> body) {
    std::vector<uint8_t> v = bytes({0x11, 0x11, 0x11, 0x12});
    put32(v, static_cast<uint32_t>(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    return v;
  }
  NoxErr check(std::vector<uint8_t> buf, NoxMsg_validate_level level, Recorder& r,
               uint32_t size = UINT32_MAX) {
    ValidateDetail detail;
    return ValidateVodadBuffer(reinterpret_cast<char*>(buf.data()),
                               size == UINT32_MAX ? static_cast<uint32_t>(buf.size()) : size, level,
                               &r, &detail, &m_.dict);
  }
  MemDict m_;
};

TEST_F(ValidateVodad, WellFormedRecordPasses) {
  // A field is a 2-byte identifier and its data, filled up to an even length: BID has 9 bytes and
  // one of padding. The partial field 0x15 carries a 2-byte offset and a 2-byte length before its
  // piece, here 3 bytes and one of padding. The last two zeros end the record.
  std::vector<uint8_t> buf =
      vodad(bytes({0x00, 0x16, 0x01, 0x00,                                         // FLAG
                   0x00, 0x0A, 0x00, 0x00, 0x01, 0xF4,                             // VOLUME
                   0x00, 0x0D, 0x3F, 0xF8, 0,    0,    0,   0,   0,   0, 7,    0,  // BID
                   0x00, 0x15, 0x00, 0x02, 0x00, 0x03, 'a', 'b', 'c', 0, 0x00, 0x00}));
  for (NoxMsg_validate_level level : {1, 2, 3}) {
    Recorder r;
    EXPECT_EQ(check(buf, level, r), NoxErr(3, 0)) << r.last();
  }
}

TEST_F(ValidateVodad, StructuralFaults) {
  struct Case {
    const char* what;
    std::vector<uint8_t> buf;
    uint32_t size;
    const char* finding;
    uint32_t offset;
  };
  std::vector<uint8_t> odd = vodad(bytes({0x00, 0x16, 0x01}));
  // Sizes in the messages are the padded ones: a piece of 3 bytes is reported as 4. For "body
  // beyond buffer", 8 header bytes and 6 of body need 14, but only 12 are claimed.
  const Case cases[] = {
      {"short buffer", vodad({}), 6,
       "Vodad: External buffer size (6) is smaller than Vodad header (8).", 0},
      {"odd body", odd, UINT32_MAX, "Vodad: Vodad size (3) is not short alignment buffer.", 4},
      {"body beyond buffer", vodad(bytes({0, 0x16, 1, 0, 0, 0})), 12,
       "Vodad: Vodad size (6) exceed external buffer size (12).", 4},
      {"unknown fid", vodad(bytes({0x00, 0x63, 0, 0})), UINT32_MAX,
       "Vodad: Vodad fid (99) does not exist in dictionary.", 8},
      {"value past the end", vodad(bytes({0x00, 0x0A, 0x00, 0x01})), UINT32_MAX,
       "Vodad: Unable to skip Vodad data. Vodad size (4) is incorrect", 10},
      {"odd value padded past the end", vodad(bytes({0x00, 0x17, 'a', 'b'})), UINT32_MAX,
       "Vodad: Unable to skip Vodad data. Vodad size (4) is incorrect", 10},
      {"partial without offset", vodad(bytes({0x00, 0x15})), UINT32_MAX,
       "Vodad: Unable to skip Vodad partial offset (2).", 10},
      {"partial without length", vodad(bytes({0x00, 0x15, 0x00, 0x01})), UINT32_MAX,
       "Vodad: Unable to skip Vodad partial length (2).", 12},
      {"piece past the end", vodad(bytes({0x00, 0x15, 0x00, 0x01, 0x00, 0x03, 'a', 'b'})),
       UINT32_MAX, "Vodad: Unable to skip Vodad partial data. Partial length (4) is incorrect", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (NoxMsg_validate_level level : {1, 2}) {
      Recorder r;
      uint32_t size = c.size == UINT32_MAX ? static_cast<uint32_t>(c.buf.size()) : c.size;
      EXPECT_EQ(check(c.buf, level, r, size), NoxErr(3, 15));
      // Must stop the test when nothing was recorded, because back() on an empty vector is
      // undefined.
      ASSERT_FALSE(r.all.empty());
      EXPECT_EQ(r.all.back().kind, "error");
      EXPECT_EQ(r.all.back().text, c.finding);
      EXPECT_EQ(r.all.back().offset, c.offset);
      EXPECT_EQ(r.all.back().bufferSize, size);
    }
  }
}

TEST_F(ValidateVodad, TerminatorIsAValueCheck) {
  std::vector<uint8_t> buf = vodad(bytes({0x00, 0x0A, 0x00, 0x00, 0x01, 0xF4}));
  Recorder r;
  EXPECT_EQ(check(buf, 1, r), NoxErr(3, 0));
  EXPECT_EQ(check(buf, 2, r), NoxErr(3, 16));
  EXPECT_EQ(r.last(), "warning: Vodad: Vodad buffer does not end with '0x0000'.");
  // The record ends at offset 14, so 12 is where the two closing zero bytes would be. It holds
  // 0x01F4, the end of the last value.
  EXPECT_EQ(r.all.back().offset, 12u);
  Recorder stop(1);
  EXPECT_EQ(check(buf, 2, stop), NoxErr(3, 15));
  EXPECT_EQ(stop.last(), "error: Vodad: Result of warning is not zero, stop validate.");
}

TEST_F(ValidateVodad, PartialWarningsStopWithoutTheStopError) {
  struct Case {
    std::vector<uint8_t> body;
    const char* warning;
    uint32_t offset;
  };
  // The dictionary gives this field 80 bytes. Offset 0x50 is 80, already one past the last byte.
  // Offset 0x4E is 78, which is in range, but 4 more bytes reach 82. The first warning points at
  // the offset field, the second at the piece.
  const Case cases[] = {
      {bytes({0x00, 0x15, 0x00, 0x50, 0x00, 0x02, 'a', 'b', 0, 0}),
       "Vodad: Vodad offset (80) exceed dictionary size (80).", 10},
      {bytes({0x00, 0x15, 0x00, 0x4E, 0x00, 0x04, 'a', 'b', 'c', 'd', 0, 0}),
       "Vodad: Vodad partial data (82) exceed dictionary size (80).", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Recorder go;
    EXPECT_EQ(check(vodad(c.body), 2, go), NoxErr(3, 16));
    Recorder stop(1);
    EXPECT_EQ(check(vodad(c.body), 2, stop), NoxErr(3, 15));
    // Unlike the terminator warning, a stop here leaves the warning as the only finding, though
    // the code is 15 all the same.
    ASSERT_EQ(stop.all.size(), 1u);
    EXPECT_EQ(stop.last(), std::string("warning: ") + c.warning);
    EXPECT_EQ(stop.all[0].offset, c.offset);
    Recorder quiet;
    EXPECT_EQ(check(vodad(c.body), 1, quiet), NoxErr(3, 0));
  }
}

TEST_F(ValidateVodad, ValueRulesByBusType) {
  struct Case {
    unsigned char type;
    uint32_t size;
    const char* warning;
  };
  // The numbers are dictionary types, not the native ones used in ValueRules: 6 is an unsigned
  // integer there and a price here. The limits differ too, as 8-byte integers are refused. Types
  // without a rule pass, even 40, which is above the highest type a dictionary file may use.
  const Case cases[] = {
      {1, 4, ""},
      {1, 8, "Vodad: Incorrect NOXMSG_INT size (8). The correct size must be 1, 2 or 4."},
      {9, 3, "Vodad: Incorrect NOXMSG_INT size (3). The correct size must be 1, 2 or 4."},
      {21, 2, ""},
      {20, 8, "Vodad: Incorrect NOXMSG_UINT size (8). The correct size must be 1, 2 or 4."},
      {3, 8, "Vodad: Incorrect NOXMSG_BOOLEAN size (8). The correct size must be 1, 2 or 4."},
      {14, 8, ""},
      {8, 2, "Vodad: Incorrect NOXMSG_REAL size (2). The correct size must be 4 or 8."},
      {15, 9, ""},
      {15, 8, "Vodad: Incorrect WQT_GROCERY size (8). The correct size must be 9"},
      {4, 6, "Vodad: Validate function does not support WQT_DATE. Use WQT_SDATE instead."},
      {5, 6, "Vodad: Validate function does not support WQT_TIME. Use WQT_STIME instead."},
      {6, 6, "Vodad: Validate function does not support WQT_PRICE. Use WQT_GLOCERY instead."},
      {2, 3, ""},
      {16, 1, ""},
      {11, 7, ""},
      {0, 7, ""},
      {40, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Recorder r;
    // Sixteen bytes cover the largest size in the table, 9.
    unsigned char value[16] = {};
    EXPECT_EQ(ValidateVodadData(value, c.type, c.size, &r, nullptr).errCode, *c.warning ? 16 : 0);
    EXPECT_EQ(r.last(), *c.warning ? std::string("warning: ") + c.warning : "");
  }
  // In a record: a price field raises the warning at its data.
  Recorder r;
  // The body ends with two zero bytes, so no terminator warning follows and the last finding is
  // the one for the price. Offset 10 is the 8-byte header plus the 2-byte identifier.
  EXPECT_EQ(check(vodad(bytes({0x00, 0x1A, 1, 2, 3, 4, 5, 6, 0, 0})), 2, r), NoxErr(3, 16));
  EXPECT_EQ(r.all.back().offset, 10u);
}

}  // namespace
