// NoxMsg construction, reuse and copying; NoxField construction and its
// cursor walk over native messages.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxMsgView.h"
#include "busrt_test_util.h"
#include "noxcore_test_util.h"

using namespace qmx::nox;

using noxcore_test::Bytes;
using noxcore_test::hex;
using noxcore_test::nativeMessage;
using noxcore_test::packBody;

namespace {

TEST(NoxCoreMsgConstruct, MemoryModes) {
  char b8[8], b9[9], b20[20];
  memset(b9, 0x55, sizeof b9);

  // The native header takes 9 bytes, so a buffer of 8 is not taken at all and the message stays
  // without one.
  NoxMsg small(b8, sizeof b8, NOXMSG_DYNAMIC);  // too small: ignored
  EXPECT_EQ(small.start, nullptr);
  EXPECT_EQ(small.capacity, 0u);
  EXPECT_EQ(small.wire_image, 0);

  // A dynamic message writes its header at once, so end starts behind it. With exactly 9 bytes the
  // buffer is then full.
  NoxMsg dyn(b9, sizeof b9, NOXMSG_DYNAMIC);  // exactly the header
  EXPECT_EQ(dyn.start, b9);
  EXPECT_EQ(dyn.end, b9 + 9);
  EXPECT_EQ(dyn.wire_image, 1);
  EXPECT_EQ(hex(b9, b9 + 9), "CE 13 AA 1F 01 00 00 00 00");
  EXPECT_EQ(dyn.PackSize(nullptr), 9u);
  // A default field has nothing to pack and gives 0, not the header size. The temporary lives
  // until the end of the statement, so the pointer stays valid during the call.
  EXPECT_EQ(dyn.PackSize(&*std::make_unique<NoxField>()), 0u);

  NoxMsg fixed(b20, sizeof b20, NOXMSG_FIXED);  // no header until it leaves
  EXPECT_EQ(fixed.start, b20);
  EXPECT_EQ(fixed.end, b20);
  EXPECT_EQ(fixed.wire_image, 0);
  // The packed size counts the 9 header bytes even though none have been written to the buffer
  // yet.
  EXPECT_EQ(fixed.PackSize(nullptr), 9u);
  EXPECT_EQ(fixed.memory, NOXMSG_FIXED);

  NoxMsg other(b20, sizeof b20, static_cast<NoxMsg_memory>(7));  // header only for exactly 1
  EXPECT_EQ(other.wire_image, 0);
  EXPECT_EQ(other.end, b20);
}

TEST(NoxCoreMsgConstruct, ReUseMakesDynamicAndRewritesHeader) {
  char b[32];
  // Zeroed memory makes sure that the header bytes checked below were written by ReUse.
  memset(b, 0, sizeof b);
  NoxMsg fixed(b, sizeof b, NOXMSG_FIXED);
  // The settings get values other than the defaults, so that the checks can tell what ReUse resets
  // (format, given_length) from what it keeps (separator).
  fixed.format = NOXMSG_FMT_QZ;
  fixed.version = 2;
  fixed.given_length = 5;
  fixed.separator = '/';
  fixed.separator_set = 1;
  fixed.ReUse();
  EXPECT_EQ(fixed.memory, NOXMSG_DYNAMIC);
  EXPECT_EQ(fixed.format, NOXMSG_FMT_NATIVE);
  EXPECT_EQ(fixed.wire_image, 1);
  EXPECT_EQ(fixed.end, b + 9);
  EXPECT_EQ(hex(b, b + 9), "CE 13 AA 1F 01 00 00 00 00");
  EXPECT_EQ(fixed.given_length, 0u);
  EXPECT_EQ(fixed.separator, '/');  // instance settings survive
  EXPECT_EQ(fixed.separator_set, 1);

  // A received buffer held statically is forgotten.
  NoxMsg received(b, sizeof b, NOXMSG_STATIC);
  // A fixed message keeps its buffer and gets a header in it, but a static one lets go of its
  // buffer and starts with none.
  received.ReUse();
  EXPECT_EQ(received.start, nullptr);
  EXPECT_EQ(received.memory, NOXMSG_DYNAMIC);
  EXPECT_EQ(received.wire_image, 0);
}

TEST(NoxCoreFieldConstruct, ValueRules) {
  const char* abc = "abc";
  // Size 0 asks the constructor to measure the text: three letters and the NUL give 4. An explicit
  // size is taken as given, so the 3 below leaves the NUL out.
  NoxField s0("s", NOXMSG_STRING, 0, abc);
  EXPECT_EQ(s0.value.size, 4u);  // NUL counted
  NoxField s3("s", NOXMSG_STRING, 3, abc);
  EXPECT_EQ(s3.value.size, 3u);

  int32_t i = -7;
  NoxField in("i", NOXMSG_INT, 4, &i);
  EXPECT_TRUE(in.error.ok());
  EXPECT_EQ(in.value.val.i32, -7);

  // Longer names are accepted, but the length kept for them stops at 255. A null name is no error
  // either and has length 0.
  std::string longName(300, 'n');
  NoxField named(longName.c_str(), NOXMSG_INT, 4, &i);
  EXPECT_EQ(named.name_length, 255u);
  NoxField unnamed(nullptr, NOXMSG_INT, 4, &i);
  EXPECT_EQ(unnamed.name_length, 0u);

  NoxMsg nested;
  nested.version = 2;
  // For a message the size comes from the nested object and not from the argument. This one is
  // empty, hence 0.
  NoxField m("m", NOXMSG_MESSAGE, 0, &nested);
  EXPECT_EQ(m.value.size, 0u);  // packed size without header
  EXPECT_EQ(m.version, 2);      // raised to the nested message's
}

TEST(NoxCoreFieldConstruct, RefusedInitialisationPrintsAndEmpties) {
  int64_t v = 0;
  struct Row {
    // The line number goes into the trace, so a failing row can be found in the table.
    int line;
    NoxMsg_type type;
    uint32_t size;
    NoxMsg_type hintType;
    // Selects the constructor with hint arguments, whose report also lists HintType and HintSize.
    bool sevenArgs;
    const char* text;
  };
  const Row rows[] = {
      {__LINE__, NOXMSG_INT, 3, NOXMSG_NODATA, false,
       "Incorrect initialization of NoxField object:\n  Name=f, Type=5, Size=3\n"},
      {__LINE__, NOXMSG_REAL, 2, NOXMSG_NODATA, false,
       "Incorrect initialization of NoxField object:\n  Name=f, Type=7, Size=2\n"},
      {__LINE__, NOXMSG_IPDATA, 8, NOXMSG_NODATA, false,
       "Incorrect initialization of NoxField object:\n  Name=f, Type=10, Size=8\n"},
      {__LINE__, static_cast<NoxMsg_type>(11), 4, NOXMSG_NODATA, false,
       "Incorrect initialization of NoxField object:\n  Name=f, Type=11, Size=4\n"},
      {__LINE__, NOXMSG_INT, 4, NOXMSG_MESSAGE, true,
       "Incorrect initialization of NoxField object:\n  Name=f, Type=5, Size=4, HintType=1, "
       "HintSize=4\n"},
      {__LINE__, NOXMSG_INT, 4, NOXMSG_ARRAY, true,
       "Incorrect initialization of NoxField object:\n  Name=f, Type=5, Size=4, HintType=8, "
       "HintSize=4\n"},
      {__LINE__, NOXMSG_INT, 4, NOXMSG_PARTIAL, true,
       "Incorrect initialization of NoxField object:\n  Name=f, Type=5, Size=4, HintType=9, "
       "HintSize=4\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The capture has to exist before the field does, because the constructor itself prints the
    // report.
    busrt_test::SinkCapture sink;
    std::unique_ptr<NoxField> f;
    if (r.sevenArgs)
      f = std::make_unique<NoxField>("f", r.type, r.size, &v, r.hintType, 4, &v);
    else
      f = std::make_unique<NoxField>("f", r.type, r.size, &v);
    EXPECT_EQ(sink.out(), r.text);
    // A constructor returns no status, so a refusal shows in error. The field is also emptied, so
    // the name and type that were passed in are gone.
    EXPECT_EQ(f->error, NoxErr(3, 1));
    EXPECT_EQ(f->name, nullptr);
    EXPECT_EQ(f->value.type, NOXMSG_NODATA);
  }
  busrt_test::SinkCapture sink;
  NoxField nullName(nullptr, NOXMSG_UINT, 3, &v);
  // The report has to put a text in place of a null name.
  EXPECT_NE(sink.out().find("Name=<null>"), std::string::npos);
}

TEST(NoxCoreFieldConstruct, ArrayAndPartialAccessors) {
  uint32_t elems[3] = {1, 2, 3};
  NoxField arr("a", NOXMSG_ARRAY, 12, elems, NOXMSG_UINT, 4, nullptr);
  ASSERT_TRUE(arr.error.ok());
  // The count is derived from the sizes: 12 bytes of 4-byte elements make 3 entries. An array has
  // no offset, so that accessor gives 0.
  EXPECT_EQ(arr.NumEntries(), 3u);
  EXPECT_EQ(arr.EntryType(), NOXMSG_UINT);
  EXPECT_EQ(arr.EntrySize(), 4u);
  EXPECT_EQ(arr.Offset(), 0u);

  char bytes[5] = "abcd";
  // Here 300 is the offset of the fragment and not the size of a hint. The array accessors answer
  // 0 or NODATA for a partial field.
  NoxField part("p", NOXMSG_PARTIAL, 4, bytes, NOXMSG_UINT, 300, nullptr);
  ASSERT_TRUE(part.error.ok());
  EXPECT_EQ(part.Offset(), 300u);
  EXPECT_EQ(part.NumEntries(), 0u);
  EXPECT_EQ(part.EntryType(), NOXMSG_NODATA);
  EXPECT_EQ(part.EntrySize(), 0u);
}

TEST(NoxCoreMsgHelpers, StrCmpAndMemCopy) {
  EXPECT_EQ(NoxStrCmp("ab", "ab"), 0);
  EXPECT_EQ(NoxStrCmp("ab", "abc"), 1);
  // The result is 1 for any difference, whichever text is greater, so this function cannot be used
  // for sorting. A null pointer differs from a text.
  EXPECT_EQ(NoxStrCmp("b", "a"), 1);  // no ordering
  EXPECT_EQ(NoxStrCmp(nullptr, "a"), 1);
  for (uint32_t n : {0u, 1u, 9u, 10u, 40u}) {
    // dst is one byte longer than src and zeroed, while the source bytes are 1 to 40 and never
    // zero. dst[n] would therefore show a copy that went one byte too far.
    char src[40], dst[41];
    for (int i = 0; i < 40; ++i) src[i] = static_cast<char>(i + 1);
    memset(dst, 0, sizeof dst);
    Nox_MemCopy(dst, src, n);
    EXPECT_EQ(memcmp(dst, src, n), 0);
    EXPECT_EQ(dst[n], 0);
  }
}

// A message of three fields: S (STRING "hi"), N (UINT 2 bytes, fid 9),
// M (nested message holding I, INT -2).
class NoxCoreWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int8_t minus2 = -2;
    NoxField i("I", NOXMSG_INT, 1, &minus2);
    Bytes inner = packBody({&i});
    // The bytes move into a member, so the storage that nested points to outlives this function.
    nestedBytes_ = inner;
    NoxMsg nested;
    // A nested message built over its body bytes (fixed, no header).
    nested.start = nested.end = reinterpret_cast<char*>(nestedBytes_.data());
    nested.end += nestedBytes_.size();
    nested.capacity = static_cast<uint32_t>(nestedBytes_.size());
    nested.memory = NOXMSG_FIXED;
    nested.caller_buffer = nested.start;

    NoxField s("S", NOXMSG_STRING, 0, "hi");
    // 513 is 0x0201. Its two bytes differ, so reading them in the wrong order would give 258 and
    // taking just one would give 1 or 2.
    uint16_t n = 513;
    NoxField nf("N", NOXMSG_UINT, 2, &n);
    nf.tline_fid = 9;
    NoxField m("M", NOXMSG_MESSAGE, 0, &nested);
    wire_ = nativeMessage(packBody({&s, &nf, &m}), 2);
  }
  Bytes nestedBytes_;
  Bytes wire_;
};

TEST_F(NoxCoreWalkTest, FirstNextWalksEveryFieldThenReportsEnd) {
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(wire_.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire_.data())).ok());
  EXPECT_EQ(msg.read_version, 2);

  NoxField f;
  ASSERT_TRUE(f.First(&msg).ok());
  EXPECT_STREQ(f.name, "S");
  EXPECT_EQ(f.value.type, NOXMSG_STRING);
  // The size includes the NUL, so the expected string is built with three characters, the last one
  // a NUL.
  EXPECT_EQ(std::string(f.value.val.ptr, f.value.size), std::string("hi", 3));

  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "N");
  EXPECT_EQ(f.value.val.u16, 513);
  EXPECT_EQ(f.tline_fid, 9);
  // The test sets just tline_fid, yet after decoding both ids hold 9.
  EXPECT_EQ(f.dict_fid, 9);

  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "M");
  ASSERT_EQ(f.value.type, NOXMSG_MESSAGE);
  NoxMsg* nested = f.value.val.msg;
  ASSERT_NE(nested, nullptr);
  // The decoded nested message belongs to the field, so it is walked with g before f moves on.
  EXPECT_EQ(f.value.owned, 1);
  NoxField g;
  ASSERT_TRUE(g.First(nested).ok());
  EXPECT_STREQ(g.name, "I");
  EXPECT_EQ(g.value.val.i8, -2);
  EXPECT_EQ(g.Next(), NoxErr(3, 11));

  EXPECT_EQ(f.Next(), NoxErr(3, 11));
  // Once the end is reached, further calls keep reporting it and do not start over.
  EXPECT_EQ(f.Next(), NoxErr(3, 11));
}

TEST_F(NoxCoreWalkTest, NamesOnlySkipsValuesButBuildsNestedMessages) {
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(wire_.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire_.data())).ok());
  NoxField f;
  // Must be set before First, which already decodes the first field.
  f.names_only = 1;
  ASSERT_TRUE(f.First(&msg).ok());
  EXPECT_EQ(f.value.val.ptr, nullptr);  // string value not taken
  // The size is still filled in, so a null pointer here means that the value was skipped, not that
  // it is empty.
  EXPECT_EQ(f.value.size, 3u);
  ASSERT_TRUE(f.Next().ok());
  EXPECT_EQ(f.value.val.u64, 0u);  // number not read
  ASSERT_TRUE(f.Next().ok());
  EXPECT_NE(f.value.val.msg, nullptr);
  EXPECT_EQ(f.names_only, 1);  // kept across decodes
}

TEST_F(NoxCoreWalkTest, FieldThatDoesNotDecodeEndsTheWalk) {
  // Second field's value size runs past the end of the message.
  Bytes bad = wire_;
  // 9 is the header and the rest is field S, which gives offset 17. The check below guards this
  // sum against a change in the fixture.
  size_t second = 9 + 1 + 2 + 2 + 3;  // after S: len, "S\0", type, size, "hi\0"
  ASSERT_EQ(bad[second], 2);          // name length of N
  // In field N the size follows the name length (1), the name with NUL (2) and the type (1), so it
  // is at offset 4. A size of 255 reaches far beyond the message.
  bad[second + 4] = 0xFF;             // N's one-byte size
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(bad.size());
  // UnPack accepts the buffer, and the damage is found when the walk gets to the field.
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(bad.data())).ok());
  NoxField f;
  ASSERT_TRUE(f.First(&msg).ok());
  EXPECT_EQ(f.Next(), NoxErr(3, 1));
  // A failed decode clears the position, so the next call reports the end and not the same failure
  // again.
  EXPECT_EQ(f.position, nullptr);
  EXPECT_EQ(f.Next(), NoxErr(3, 11));
}

TEST(NoxCoreWalk, EmptyAndNullMessages) {
  NoxField f;
  EXPECT_EQ(f.First(nullptr), NoxErr(3, 1));
  NoxMsg empty;
  // An empty message is a normal end of the walk, with a code of its own, while a null message is
  // an error.
  EXPECT_EQ(f.First(&empty), NoxErr(3, 11));
  char b[16];
  NoxMsg header(b, sizeof b, NOXMSG_DYNAMIC);
  EXPECT_EQ(header.First(), nullptr);
  EXPECT_EQ(f.First(&header), NoxErr(3, 11));
  EXPECT_EQ(f.position, nullptr);
}

TEST_F(NoxCoreWalkTest, CopyTakesBytesAndFormat) {
  NoxMsg src;
  src.given_length = static_cast<uint32_t>(wire_.size());
  ASSERT_TRUE(src.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire_.data())).ok());

  // Copying a message onto itself is refused before anything changes, which the length check below
  // confirms.
  EXPECT_EQ(src.Copy(&src), NoxErr(3, 1));
  EXPECT_EQ(src.end - src.start, static_cast<ptrdiff_t>(wire_.size()));
  NoxMsg none;
  EXPECT_EQ(src.Copy(nullptr), NoxErr(3, 1));
  // A source that has no buffer is refused just like a null one.
  EXPECT_EQ(src.Copy(&none), NoxErr(3, 1));

  // Into the message's own (caller's) buffer when it is big enough.
  char big[256];
  NoxMsg inPlace(big, sizeof big, NOXMSG_DYNAMIC);
  ASSERT_TRUE(inPlace.Copy(&src).ok());
  EXPECT_EQ(inPlace.start, big);
  // The header is copied along with the fields, so the result equals the wire bytes from the first
  // byte on.
  EXPECT_EQ(Bytes(inPlace.start, inPlace.end), wire_);
  EXPECT_EQ(inPlace.version, 2);
  EXPECT_EQ(inPlace.wire_image, 1);

  // Into a block of its own otherwise; a static message becomes dynamic.
  char tiny[4];
  // Four bytes cannot hold the message, so Copy has to allocate. The new block is exactly as large
  // as the data.
  NoxMsg st(tiny, sizeof tiny, NOXMSG_STATIC);
  ASSERT_TRUE(st.Copy(&src).ok());
  EXPECT_NE(st.start, tiny);
  EXPECT_EQ(st.capacity, wire_.size());
  EXPECT_EQ(Bytes(st.start, st.end), wire_);

  NoxField f;
  ASSERT_TRUE(f.First(&st).ok());
  EXPECT_STREQ(f.name, "S");
}

TEST_F(NoxCoreWalkTest, CopyOutOfMemoryLeavesTheMessageAsItWas) {
  NoxMsg src;
  src.given_length = static_cast<uint32_t>(wire_.size());
  ASSERT_TRUE(src.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire_.data())).ok());

  // 12 bytes hold the header but not the message, so Copy needs memory and the forced failure is
  // sure to be hit.
  char own[12];
  NoxMsg dst(own, sizeof own, NOXMSG_DYNAMIC);
  const Bytes before(own, own + 9);
  {
    // The failure is limited to this block, since the checks after it allocate memory of their
    // own.
    noxcore_test::FailAllocations oom;
    EXPECT_EQ(dst.Copy(&src), NoxErr(3, 6));
  }
  EXPECT_EQ(dst.start, own);
  EXPECT_EQ(dst.end, own + 9);
  EXPECT_EQ(dst.capacity, sizeof own);
  EXPECT_EQ(Bytes(own, own + 9), before);
  EXPECT_EQ(dst.wire_image, 1);
}

TEST(NoxCoreFieldWork, NullTermStringAndAssignmentKeepTextsValid) {
  const std::string shortText(10, 'x'), longText(300, 'y');
  NoxField f;
  const char* p = shortText.data();
  // The function changes the pointer it is given: p enters at the unterminated source and leaves
  // at a terminated copy inside the field.
  ASSERT_TRUE(NoxMsgP::NullTermString(&f, p, 10));
  EXPECT_EQ(p, f.work_inline);
  EXPECT_STREQ(p, shortText.c_str());

  const char* q = longText.data();
  ASSERT_TRUE(NoxMsgP::NullTermString(&f, q, 300));
  EXPECT_NE(q, f.work_inline);  // 255 bytes or more go to the heap
  // 300 characters and the NUL need 301 bytes.
  EXPECT_GE(f.work_size, 301u);
  // The name now points into the field's own work buffer. Assignment has to redirect such a
  // pointer, or the copy would depend on memory that f releases or reuses in ReUse.
  f.name = q;
  f.name_length = 255;

  NoxField copy;
  copy = f;
  EXPECT_NE(copy.name, f.name);  // points into the copy's own work buffer
  EXPECT_EQ(std::string(copy.name), longText);
  f.ReUse();
  EXPECT_EQ(std::string(copy.name), longText);

  NoxField g;
  const char* t = longText.data();
  {
    noxcore_test::FailAllocations oom;
    EXPECT_FALSE(NoxMsgP::NullTermString(&g, t, 300));
  }
  // On failure the caller's pointer is left alone, so it still refers to the original text.
  EXPECT_EQ(t, longText.data());
}

TEST_F(NoxCoreWalkTest, LinkedNestedMessagesFormAChainThatReturnsToTop) {
  NoxMsg* top = new NoxMsg;
  top->given_length = static_cast<uint32_t>(wire_.size());
  ASSERT_TRUE(top->UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire_.data())).ok());
  char* const topStart = top->start;

  NoxField f;
  // Must be set before the walk reaches M, because it decides who owns the nested message at the
  // moment of decoding.
  f.link_nested = 1;
  ASSERT_TRUE(f.First(top).ok());
  ASSERT_TRUE(f.Next().ok());
  ASSERT_TRUE(f.Next().ok());
  NoxMsg* nested = f.value.val.msg;
  EXPECT_EQ(f.value.owned, 0);  // belongs to the chain, not the field
  EXPECT_EQ(top->inner, nested);
  EXPECT_EQ(nested->outer, top);

  // The caller's object takes the nested contents.
  NoxMsgP::SwapMsgs(top, nested);
  // The swap exchanges contents while the objects keep their addresses. The object top now holds
  // the inner level, nested holds the outer one with its original buffer, and the links are turned
  // round to match.
  EXPECT_EQ(top->outer, nested);
  EXPECT_EQ(nested->inner, top);
  EXPECT_EQ(nested->start, topStart);
  NoxField g;
  ASSERT_TRUE(g.First(top).ok());
  EXPECT_STREQ(g.name, "I");

  // ReUse goes back to the top level first, deleting the nested object.
  top->ReUse();
  EXPECT_EQ(top->outer, nullptr);
  EXPECT_EQ(top->inner, nullptr);
  // ReUse has already deleted the other object, so one delete is enough and the pointer nested
  // must not be used any more.
  delete top;
}

TEST_F(NoxCoreWalkTest, DestroyingTheActiveNestedObjectReleasesTheChain) {
  NoxMsg* top = new NoxMsg;
  top->given_length = static_cast<uint32_t>(wire_.size());
  ASSERT_TRUE(top->UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire_.data())).ok());
  NoxField f;
  f.link_nested = 1;
  ASSERT_TRUE(f.First(top).ok());
  ASSERT_TRUE(f.Next().ok());
  ASSERT_TRUE(f.Next().ok());
  // This call finds the innermost level by itself, where SwapMsgs is told both objects.
  NoxMsgP::FlipMsgs(top);  // top now holds the innermost level
  EXPECT_NE(top->outer, nullptr);
  delete top;  // the enclosing object goes too (ASan reports a leak otherwise)
}

}  // namespace

namespace {

TEST_F(NoxCoreWalkTest, ViewSkipsFieldsItDoesNotName) {
  NoxMsg msg;
  msg.given_length = static_cast<uint32_t>(wire_.size());
  ASSERT_TRUE(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(wire_.data())).ok());
  NoxMsgView none;
  ASSERT_TRUE(none.AddView("X").ok());
  msg.view = &none;
  NoxField f;
  // None of the three fields is named in the view, so First skips them all and reports the end at
  // once.
  EXPECT_EQ(f.First(&msg), NoxErr(3, 11));

  NoxMsgView some;
  // The names are added as M and then N, but the walk still returns N first, because it follows
  // the order of the message.
  ASSERT_TRUE(some.AddView("M").ok());
  ASSERT_TRUE(some.AddView("N").ok());
  msg.view = &some;
  ASSERT_TRUE(f.First(&msg).ok());
  EXPECT_STREQ(f.name, "N");
  EXPECT_EQ(f.value.val.u16, 513);  // decoded in full, not names only
  ASSERT_TRUE(f.Next().ok());
  EXPECT_STREQ(f.name, "M");
  EXPECT_NE(f.value.val.msg, nullptr);
  EXPECT_EQ(f.Next(), NoxErr(3, 11));
  // The views are declared after msg and destroyed before it, so the pointer is cleared while it
  // is still valid.
  msg.view = nullptr;

  // A copy shares a view it does not own.
  NoxMsg copy;
  msg.view = &some;
  ASSERT_TRUE(copy.Copy(&msg).ok());
  EXPECT_EQ(copy.view, &some);
  // The owner flag stays 0 so that a shared view is not released through the copy.
  EXPECT_EQ(copy.owns_view, 0);
  copy.view = nullptr;
  msg.view = nullptr;
}

TEST(NoxCoreUnPack, FailSafeLevelRefusesABufferThatFailsItsCheck) {
  Bytes bad = {0xDE, 0xAD, 0xBE, 0xEF, 1, 0, 0, 0, 0};
  // Catches whatever the failing checks print, to keep it out of the test output.
  busrt_test::SinkCapture quiet;
  NoxMsg msg;
  // The level is given together with its set flag, which marks it as chosen for this message.
  msg.fail_safe_set = 1;
  msg.fail_safe_level = 1;
  msg.given_length = static_cast<uint32_t>(bad.size());
  EXPECT_EQ(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(bad.data())), NoxErr(3, 15));
  // The check comes before the buffer is taken over, so a refused message still has no start
  // pointer.
  EXPECT_EQ(msg.start, nullptr);
  // Level 0: the unpack itself decides.
  msg.fail_safe_level = 0;
  // The same bytes still fail, but with a different code, which shows that the refusal now comes
  // from the unpack and not from the check before it.
  EXPECT_EQ(msg.UnPack(nullptr, nullptr, reinterpret_cast<char*>(bad.data())), NoxErr(3, 2));
}

}  // namespace
