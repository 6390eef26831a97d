/*
 * Feeds hand-built byte messages to three wire readers, plain, BE and PT1BE, and checks the record
 * they fill or the error index they leave. A test composes the body with Bytes, wraps it in a
 * header, and passes it to a reader on channel 0, whose version fields steer the parsing. The
 * readers keep state there: new_message says whether the next bytes start a record or continue
 * one, so loops over refused input set it to 1 before a read. The BE and PT1BE forms carry service
 * numbers, and their fixtures register a service first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "PexTestBytes.h"
#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexReaders.h"

namespace {

using pextest::Bytes;
using pextest::lastErrorIndex;

// One sink channel (number 0) fixed by its mount to a wire version, with a
// stand-in session record so the PT1BE reader finds a transport.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pex_channel_table_init(), 0);
    ch_ = pex_channel_create(0, PEX_KIND_SINK);
    ASSERT_NE(ch_, nullptr);
    session_ = static_cast<wipcSession*>(calloc(1, sizeof(wipcSession)));
    session_->socket = -1;
    session_->state = WIPC_HANDLE_ACTIVE;
    ch_->session = session_;
    useVersion(PEX_PV_45);
  }
  void TearDown() override {
    // The session record belongs to the fixture. It is taken off the channel first so that
    // destroying the channel does not deal with it, and is freed once at the end.
    ch_->session = nullptr;
    pex_channel_destroy(ch_);
    cleanup_HashTable(&pex_channel_hash);
    free(session_);
  }
  // The channel as its mount and first message leave it for a version.
  void useVersion(int v) {
    ch_->wire_version = static_cast<uint8_t>(v);
    ch_->negotiated_version = static_cast<uint16_t>(v);
    // With the version marked as known, the reader checks messages against these fields instead of
    // negotiating. Version 4.5 talks the session protocol, the others used here the sink protocol.
    ch_->version_known = 1;
    ch_->prot_type = v == PEX_PV_45 ? PEX_PT_SESSION : PEX_PT_SINK;
    ch_->prot_version = static_cast<uint8_t>(v);
  }
  int readPlain(const std::vector<uint8_t>& m, int* more = nullptr) {
    int dummy;
    // Cleared so that lastErrorIndex cannot report the failure of an earlier read.
    T2_pex_appl.error_text[0] = '\0';
    return pex_read_plain(0, m.data(), static_cast<int>(m.size()), more ? more : &dummy);
  }
  int readBe(const std::vector<uint8_t>& m, int* more = nullptr) {
    int dummy;
    T2_pex_appl.error_text[0] = '\0';
    return pex_read_be(0, m.data(), static_cast<int>(m.size()), more ? more : &dummy);
  }
  int readPt1(const std::vector<uint8_t>& m, int* more = nullptr) {
    int dummy;
    T2_pex_appl.error_text[0] = '\0';
    return pex_read_pt1be(0, m.data(), static_cast<int>(m.size()), more ? more : &dummy);
  }
  PEXMsg& msg() { return ch_->parsed_msg; }
  // Copied by length, so the text does not rely on a terminator and may hold zero bytes.
  std::string data() { return std::string(msg().data, msg().data_len); }

  PEX_CHANNEL_RECORD* ch_ = nullptr;
  wipcSession* session_ = nullptr;
};

TEST_F(ReaderTest, PlainImageFillsTheRecord) {
  Bytes fixed, vars;
  fixed.fix4(PEX_FIE_ITEM_ID, 77)
      .fix1(PEX_FIE_STATUS_STATE, 1)
      .fix1(PEX_FIE_STATUS_CODE, 3)
      .fix2(PEX_FIE_DATA_TYPE_FORMAT, 2)
      .fix4(PEX_FIE_GROUP, 9)
      .fix2(PEX_FIE_PRIORITY_CLASS, 0x0102)
      .fix4(PEX_FIE_PRIORITY_COUNT, 0x00030004)
      .fix4(PEX_FIE_CONF_SEQ_NUM, 41);
  vars.var(PEX_VIE_SOURCE_NAME, "IDN")
      .var(PEX_VIE_ITEM_NAME, "IBM.N")
      .var(PEX_VIE_TEXT, "ok")
      .var(PEX_VIE_DATA, "record-bytes");
  ASSERT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, fixed, vars)), 0);
  EXPECT_EQ(msg().msg_type, static_cast<uint32_t>(PEX_MT_ITEM_IMAGE));
  EXPECT_EQ(msg().item_id, 77u);
  EXPECT_EQ(msg().status_state, 1);
  EXPECT_EQ(msg().status_code, 3);
  EXPECT_EQ(msg().data_type_format, 2);
  EXPECT_EQ(msg().group, 9u);
  EXPECT_EQ(msg().priority_class, 0x02);    // the low byte of two
  EXPECT_EQ(msg().priority_count, 0x0004);  // the low half of four
  EXPECT_EQ(msg().conf_seq_num, 41u);
  EXPECT_STREQ(msg().service_name, "IDN");
  EXPECT_STREQ(msg().item_name, "IBM.N");
  EXPECT_EQ(msg().item_name_len, 5);
  EXPECT_EQ(std::string(msg().text), "ok");
  EXPECT_EQ(data(), "record-bytes");
  // With no next name in the message the length is -1, which keeps absent apart from empty.
  EXPECT_EQ(msg().next_name_len, -1);
  EXPECT_EQ(ch_->new_message, 1);
}

TEST_F(ReaderTest, RefusedMessagesNameTheirError) {
  Bytes none, item;
  item.var(PEX_VIE_ITEM_NAME, "X");
  struct Row {
    int line;
    std::vector<uint8_t> in;
    int index;
  };
  std::vector<uint8_t> shortFixed = pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, none, none);
  shortFixed[3] = 4;  // claims 4 fixed bytes the message does not hold
  std::vector<uint8_t> longer = pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, none, item);
  longer[1] += 1;  // msg_length one past the bytes received
  Bytes pastEnd;
  pastEnd.u8(PEX_VIE_DATA).u16(50).str("short");
  Bytes cut;
  cut.u8(PEX_VIE_ITEM_NAME).u8(0);  // an element head of two bytes
  Bytes longItem, longNext, srcName24, srcName25, truncFixed;
  // Item and next names of 256 bytes are refused; for source names the limit is pinned from both
  // sides, with 24 read and 25 refused.
  longItem.var(PEX_VIE_ITEM_NAME, std::string(256, 'i'));
  longNext.var(PEX_VIE_NEXT_NAME, std::string(256, 'n'));
  srcName25.var(PEX_VIE_SOURCE_NAME, std::string(25, 's'));
  truncFixed.u8(PEX_FIE_ITEM_ID).u16(0);
  // The channel is fixed to a 4.5 session, so well-formed sink and source messages of version 4.0
  // are refused as well, with 98 and 99. The 200 rows use message codes the reader does not take,
  // and type 9 is no protocol type it knows.
  const Row rows[] = {
      {__LINE__, shortFixed, 84},
      {__LINE__, pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, truncFixed, none),
       84},                                            // element past the fixed area
      {__LINE__, std::vector<uint8_t>{0, 8, 12}, 84},  // not even a header
      {__LINE__, longer, 96},
      {__LINE__, pextest::plain(PEX_PT_SINK, PEX_PV_40, 45, none, none), 98},
      {__LINE__, pextest::plain(PEX_PT_SOURCE, PEX_PV_40, 55, none, none), 99},
      {__LINE__, pextest::plain(PEX_PT_SESSION, PEX_PV_45, 50, none, none), 200},
      {__LINE__, pextest::plain(PEX_PT_MESSAGE, PEX_PV_40, 14, none, none), 200},
      {__LINE__, pextest::plain(9, PEX_PV_45, 1, none, none), 97},
      {__LINE__, pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, none, pastEnd), 104},
      {__LINE__, pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, none, cut), 104},
      {__LINE__, pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, none, longItem), 93},
      {__LINE__, pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, none, longNext), 189},
      {__LINE__, pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, none, srcName25), 207},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // A refused message can leave the channel in mid-chain; starting fresh keeps a row from being
    // read as a continuation of the last.
    ch_->new_message = 1;
    EXPECT_EQ(readPlain(r.in), -1);
    EXPECT_EQ(lastErrorIndex(), r.index);
  }
  srcName24.var(PEX_VIE_SOURCE_NAME, std::string(24, 's'));
  ch_->new_message = 1;
  EXPECT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, none, srcName24)), 0);
  int more = 0;
  EXPECT_EQ(pex_read_plain(5, nullptr, 0, &more), -2);  // no such channel
}

TEST_F(ReaderTest, UnknownFixedKindEndsTheFixedAreaOnly) {
  Bytes fixed, vars;
  // A fixed element has no length, so the reader cannot step over a kind it does not know and
  // drops the rest of the area. The header gives the area's size, so the variable elements are
  // still found.
  fixed.fix4(PEX_FIE_ITEM_ID, 5).u8(67).u8(1).u8(2);  // kind 67 and bytes behind it
  vars.var(PEX_VIE_ITEM_NAME, "AFTER");
  ASSERT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, fixed, vars)), 0);
  EXPECT_EQ(msg().item_id, 5u);
  EXPECT_STREQ(msg().item_name, "AFTER");
}

// Three fragments make one record. The first sets item id and group; the later ones have no fixed
// elements and must leave those values alone, while data is appended (1000 + 1000 + 500 = 2500)
// and tags are joined with a dash.
TEST_F(ReaderTest, ChainedFragmentsAccumulate) {
  Bytes fixed, first, second, third;
  fixed.fix4(PEX_FIE_ITEM_ID, 12).fix4(PEX_FIE_GROUP, 3);
  first.var(PEX_VIE_ITEM_NAME, "I").var(PEX_VIE_TAG, "a").var(PEX_VIE_DATA, std::string(1000, 'x'));
  second.var(PEX_VIE_DATA, std::string(1000, 'y')).var(PEX_VIE_TAG, "b");
  third.var(PEX_VIE_DATA, std::string(500, 'z'));
  int more = 0;
  ASSERT_EQ(
      readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, fixed, first, PEX_PLAIN_FLAG_MORE),
                &more),
      0);
  EXPECT_EQ(more, 1);
  // The more flag turns new_message off, and that is what makes the next read append instead of
  // starting a new record.
  EXPECT_EQ(ch_->new_message, 0);
  ASSERT_EQ(
      readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, Bytes(), second, PEX_PLAIN_FLAG_MORE),
                &more),
      0);
  ASSERT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, Bytes(), third), &more), 0);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(msg().data_len, 2500);
  EXPECT_EQ(data(), std::string(1000, 'x') + std::string(1000, 'y') + std::string(500, 'z'));
  EXPECT_EQ(msg().item_id, 12u);
  EXPECT_EQ(msg().group, 3u);
  EXPECT_STREQ(msg().tag_list, "a-b");
}

TEST_F(ReaderTest, MountFlagsFollowTheNegotiatedVersion) {
  struct Row {
    int line;
    int version;
    int wire;
    int stored;
  };
  // In the version 4.0 rows the high byte leaves no trace, and in the low byte 0x80 is stored as
  // 0x01 while 0x04 stays. In version 4.5 the wire bit 0x01 is stored as 0x80.
  const Row rows[] = {
      {__LINE__, PEX_PV_45, 0x0001, 0x0080},
      {__LINE__, PEX_PV_40, 0x0180, 0x0001},
      {__LINE__, PEX_PV_40, 0x0104, 0x0004},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    useVersion(r.version);
    Bytes fixed;
    fixed.fix2(PEX_FIE_MOUNT_FLAGS, r.wire);
    int pt = r.version == PEX_PV_45 ? PEX_PT_SESSION : PEX_PT_SINK;
    int code = r.version == PEX_PV_45 ? 8 : 15;
    ASSERT_EQ(readPlain(pextest::plain(pt, r.version, code, fixed, Bytes())), 0);
    EXPECT_EQ(msg().mount_flags, static_cast<uint32_t>(r.stored));
  }
}

TEST_F(ReaderTest, MountRequestComposesTheUserKey) {
  // Mount requests arrive at the source end, so the sink made by SetUp is turned into a source.
  ch_->kind = PEX_KIND_SOURCE;
  struct Row {
    int line;
    const char* position;
    const char* key;
  };
  // The key joins the user name up to the @, the application key and what follows the slash in the
  // position. Without a slash the third part and its plus sign are left out.
  const Row rows[] = {{__LINE__, "a/n", "u+k+n"}, {__LINE__, "plain", "u+k"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    Bytes vars;
    vars.var(PEX_VIE_USER_NAME, "u@h").var(PEX_VIE_APP_KEY, "k").var(PEX_VIE_POSITION, r.position);
    ASSERT_EQ(
        readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, PEX_SES_MOUNT_REQ, Bytes(), vars)), 0);
    EXPECT_EQ(msg().msg_type, static_cast<uint32_t>(PEX_MT_MOUNT_REQ));
    EXPECT_STREQ(msg().user_name, r.key);
    EXPECT_STREQ(ch_->user_name, "u@h");
  }
}

TEST_F(ReaderTest, OverlongPeerTextsAreCutToTheirFields) {
  Bytes vars;
  vars.var(PEX_VIE_USER_NAME, std::string(300, 'u'))
      .var(PEX_VIE_HOSTNAME, std::string(900, 'h'))
      .var(PEX_VIE_CRITERIA_NAME, std::string(1500, 'c'))
      .var(PEX_VIE_ATTRIBUTES, std::string(60, 'a'))
      .var(PEX_VIE_APP_NAME, std::string(700, 'p'))
      .var(PEX_VIE_INSTANCE_ID, std::string(700, 'i'));
  // These texts are shortened and the message is still read, whereas an item name that is too long
  // refuses it. The user name of 300 bytes, for one, ends up with 25 characters.
  ASSERT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 8, Bytes(), vars)), 0);
  EXPECT_EQ(strlen(msg().user_name), 25u);
  EXPECT_EQ(strlen(msg().hostname), 517u);
  EXPECT_EQ(strlen(msg().criteria_name), 1001u);
  EXPECT_EQ(strlen(msg().attributes), 33u);
  EXPECT_EQ(strlen(ch_->peer_appl_name), 512u);
  EXPECT_EQ(strlen(ch_->peer_appl_instance_id), 512u);
}

TEST_F(ReaderTest, ProtocolIdNamesTheServiceOrEmptiesIt) {
  // One entry in a global table and its count; the count goes back to 0 at the end so that other
  // tests find no entry.
  ID2proto[0] = CpexProtoEntry{0x10, "TRADES"};
  Pconfig_tabsz = 1;
  Bytes known, unknown, vars;
  known.fix2(PEX_FIE_PROTOCOL, 0x10);
  unknown.fix2(PEX_FIE_PROTOCOL, 0x11);
  vars.var(PEX_VIE_SOURCE_NAME, "SVC");
  ASSERT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 1, known, Bytes())), 0);
  EXPECT_STREQ(msg().service_name, "TRADES");
  // Puts a real name into the record, so that the empty name below comes from the unknown id 0x11
  // and is not left over.
  ASSERT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 1, Bytes(), vars)), 0);
  Bytes both;
  both.fix2(PEX_FIE_PROTOCOL, 0x11);
  ASSERT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 1, both, Bytes())), 0);
  EXPECT_STREQ(msg().service_name, "");
  Pconfig_tabsz = 0;
}

TEST_F(ReaderTest, TagListThatWouldOverflowIsRefused) {
  Bytes vars;
  // Joined they would take 3 * 1000 + 2 separators = 3002 characters. The list is refused whole,
  // not cut like the overlong peer texts.
  for (int i = 0; i < 3; ++i) vars.var(PEX_VIE_TAG, std::string(1000, 't'));
  EXPECT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 1, Bytes(), vars)), -1);
  EXPECT_EQ(lastErrorIndex(), 202);
}

TEST_F(ReaderTest, ServiceNumbersComeFromTheSessionMessages) {
  ch_->service_numbering = 2;
  PEX_SERVICE_RECORD* s = pex_get_or_create_service(ch_, "IDN");
  Bytes fixed, vars;
  fixed.fix2(PEX_FIE_SERVICE_ID, 7)
      .fix2(PEX_FIE_DATA_TYPE_FORMAT, 2)
      .fix2(PEX_FIE_DATA_TYPE_DESC, 4);
  vars.var(PEX_VIE_SOURCE_NAME, "IDN");
  ASSERT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 13, fixed, vars)), 0);
  EXPECT_EQ(s->service_id, 7);
  EXPECT_EQ(s->msg_format, 2);
  EXPECT_EQ(s->msg_descriptor, 4);
}

TEST_F(ReaderTest, VersionNegotiationOnAnOpenSink) {
  // Undoes what SetUp fixed: with no wire version and version_known at 0, the reader has to judge
  // the first message against the version the mount asked for.
  ch_->wire_version = 0;
  ch_->version_known = 0;
  ch_->negotiated_version = PEX_PV_40BE;
  // An automatic mount asked for 4.0BE; only a sink message of version 6 fits.
  EXPECT_EQ(readPlain(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 8, Bytes(), Bytes())), -1);
  // A refusal leaves the version open, so a fitting message can still settle it. The type set by
  // SetUp is back at 0.
  EXPECT_EQ(ch_->wire_version, 0);
  EXPECT_EQ(ch_->prot_type, 0);
  ASSERT_EQ(
      readPlain(pextest::plain(PEX_PT_SINK, PEX_PV_40BE, PEX_SNK_MOUNT_ACK, Bytes(), Bytes())), 0);
  EXPECT_EQ(ch_->wire_version, PEX_PV_40BE);
  EXPECT_EQ(ch_->prot_type, PEX_PT_SINK);
  EXPECT_EQ(ch_->mount_progress & PEX_PROGRESS_PLAIN_ACK, PEX_PROGRESS_PLAIN_ACK);
  EXPECT_EQ(ch_->mount_pending, 0);
}

// ---------------------------------------------------------------------------
// BE form

class BeReaderTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    ch_->service_numbering = 2;
    PEX_SERVICE_RECORD* s = pex_get_or_create_service(ch_, "IDN");
    // Updates carry the number 3 but neither name nor format; both come from this record.
    s->service_id = 3;
    s->msg_format = 2;
  }
};

TEST_F(BeReaderTest, UpdateWithTrailers) {
  Bytes body;
  // Service number, name with a one-byte length, data with a two-byte length, then the trailers:
  // item id, sequence number and conf_seq_num, in that order. The bitmap tells the reader which
  // trailers to expect.
  body.u16(3).u8(3).str("ABC").u16(4).str("data").u32(11).u32(12).u32(13);
  ASSERT_EQ(
      readBe(pextest::be(PEX_SES_BE_UPDATE, PEX_BE_ITEM_ID | PEX_BE_SEQ | PEX_BE_CONF_SEQ, body)),
      0);
  EXPECT_EQ(msg().msg_type, static_cast<uint32_t>(PEX_MT_ITEM_UPDATE));
  EXPECT_STREQ(msg().service_name, "IDN");
  EXPECT_EQ(msg().data_type_format, 2);
  EXPECT_STREQ(msg().item_name, "ABC");
  EXPECT_EQ(data(), "data");
  EXPECT_EQ(msg().item_id, 11u);
  EXPECT_EQ(msg().sequence_number, 12u);
  EXPECT_EQ(msg().conf_seq_num, 13u);
}

TEST_F(BeReaderTest, RefusedUpdatesNameTheirError) {
  Bytes noTrailer, unknownService, dataPastEnd, namePastEnd, extra;
  noTrailer.u16(3).u8(1).str("A").u16(1).str("d");  // bitmap announces the item id
  unknownService.u16(7).u8(1).str("A").u16(0);
  dataPastEnd.u16(3).u8(1).str("A").u16(500).str("d");
  namePastEnd.u16(3).u8(40).str("A");
  extra.u16(3).u8(1).str("A").u16(0).u8(9);
  struct Row {
    int line;
    std::vector<uint8_t> in;
    int index;
  };
  // The body must fit the bitmap exactly: 101 reports a missing trailer as well as a byte too
  // many. A service number without a record, 7 here, gives 217.
  const Row rows[] = {
      {__LINE__, pextest::be(PEX_SES_BE_UPDATE, PEX_BE_ITEM_ID, noTrailer), 101},
      {__LINE__, pextest::be(PEX_SES_BE_UPDATE, 0, unknownService), 217},
      {__LINE__, pextest::be(PEX_SES_BE_UPDATE, 0, dataPastEnd), 104},
      {__LINE__, pextest::be(PEX_SES_BE_UPDATE, 0, namePastEnd), 93},
      {__LINE__, pextest::be(PEX_SES_BE_UPDATE, 0, extra), 101},
      {__LINE__, pextest::be(16, 0, extra), 97},
      {__LINE__, pextest::be(50, 0, extra), 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ch_->new_message = 1;
    EXPECT_EQ(readBe(r.in), -1);
    EXPECT_EQ(lastErrorIndex(), r.index);
  }
}

TEST_F(BeReaderTest, ContinuationCarriesDataOnly) {
  Bytes first, cont, bad;
  first.u16(3).u8(1).str("A").u16(3).str("abc");
  // A continuation repeats neither service number nor name: its body is a data length and the
  // data, here 2 and de.
  cont.u16(2).str("de");
  int more = 0;
  ASSERT_EQ(readBe(pextest::be(PEX_SES_BE_UPDATE, PEX_BE_MORE, first), &more), 0);
  EXPECT_EQ(more, 1);
  ASSERT_EQ(readBe(pextest::be(PEX_SES_BE_UPDATE, 0, cont), &more), 0);
  EXPECT_EQ(data(), "abcde");
  // Opens another chain so that the next message counts as a continuation. Its bitmap announces an
  // item id, which a continuation may not carry.
  ASSERT_EQ(readBe(pextest::be(PEX_SES_BE_UPDATE, PEX_BE_MORE, first), &more), 0);
  EXPECT_EQ(readBe(pextest::be(PEX_SES_BE_UPDATE, PEX_BE_ITEM_ID, cont)), -1);
  EXPECT_EQ(lastErrorIndex(), 134);
}

TEST(PexBitmap, PackAndUnpack) {
  struct Row {
    int line;
    std::vector<uint8_t> in;
    int count;
  };
  // The top bit of a byte says that another follows, up to four. So 0x86, 0x81, 0x02 counts 3 and
  // the 0x00 is not taken, while the second row stops at 4 although its fourth byte still has the
  // bit.
  const Row rows[] = {
      {__LINE__, {0x86, 0x81, 0x02, 0x00}, 3},
      {__LINE__, {0x80, 0x80, 0x80, 0x80, 0x05}, 4},
      {__LINE__, {0x04}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    uint8_t out[4] = {};
    EXPECT_EQ(pex_unpack_bitmap(out, r.in.data(), static_cast<int>(r.in.size())), r.count);
    EXPECT_EQ(memcmp(out, r.in.data(), r.count), 0);
    uint8_t packed[4] = {};
    EXPECT_EQ(pex_pack_bitmap(packed, r.in.data()), r.count);
  }
  // A first byte of 0 packs to nothing, whatever comes after it, and the target is left untouched.
  uint8_t zero[4] = {0, 0x80, 0, 0}, dst[4] = {9, 9, 9, 9};
  EXPECT_EQ(pex_pack_bitmap(dst, zero), 0);
  EXPECT_EQ(dst[0], 9);
  uint8_t cut[1] = {0x80};
  EXPECT_EQ(pex_unpack_bitmap(dst, cut, 1),
            1);  // the extension bit never reads past the bytes given
}

// ---------------------------------------------------------------------------
// PT1BE form

class Pt1ReaderTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    // Must come after the base SetUp, which creates the channel and fixes it to 4.5.
    useVersion(PEX_PV_40BE);
    PEX_SERVICE_RECORD* s = pex_get_or_create_service(ch_, "IDN");
    s->service_id = 4;
  }
};

TEST_F(Pt1ReaderTest, ImageWithOptionsAndData) {
  Bytes body;
  // The last argument of pt1be decides which fields sit between the item name and the data: 0x01
  // and 0x02 stand for the item id and the next name, 0x08 for the text. The data comes last with
  // its two-byte length, 5 for hello.
  body.u16(4)
      .u8(1)
      .u8(0)
      .u32(8)
      .u16(2)
      .u16(3)
      .u8(3)
      .str("XYZ")
      .u32(55)
      .u8(2)
      .str("nx")
      .u16(2)
      .str("tx")
      .u16(5)
      .str("hello");
  ASSERT_EQ(readPt1(pextest::pt1be(PEX_PT1BE_IMAGE, body, 0, 0x01 | 0x02 | 0x08)), 0);
  EXPECT_EQ(msg().msg_type, static_cast<uint32_t>(PEX_MT_ITEM_IMAGE));
  EXPECT_EQ(msg().service_id, 4);
  EXPECT_EQ(msg().group, 8u);
  EXPECT_STREQ(msg().item_name, "XYZ");
  EXPECT_EQ(msg().item_id, 55u);
  EXPECT_STREQ(msg().next_name, "nx");
  EXPECT_STREQ(msg().text, "tx");
  EXPECT_STREQ(msg().data, "hello");  // PT1BE data is terminated
}

TEST_F(Pt1ReaderTest, MountAckAndSourceTableMarkProgress) {
  Bytes ack, table;
  ack.u8(25).u16(4).str("dist");
  ASSERT_EQ(readPt1(pextest::pt1be(PEX_PT1BE_MOUNT_ACK, ack)), 0);
  EXPECT_EQ(msg().msg_type, static_cast<uint32_t>(PEX_MT_SESSION_ACCEPTED));
  EXPECT_STREQ(msg().hostname, "dist");
  EXPECT_EQ(ch_->mount_progress, PEX_PROGRESS_PT1BE_ACK);
  table.u32(0);
  ASSERT_EQ(readPt1(pextest::pt1be(PEX_PT1BE_SRC_TABLE, table)), 0);
  EXPECT_EQ(msg().msg_type, static_cast<uint32_t>(PEX_MT_SRC_TBL));
}

TEST_F(Pt1ReaderTest, ServiceInfoAndRefusals) {
  Bytes info, longName, oddType;
  info.u16(5).u16(1).u32(0).u8(3).str("SVC").u16(2);
  ASSERT_EQ(readPt1(pextest::pt1be(11, info)), 0);
  EXPECT_STREQ(msg().service_name, "SVC");
  EXPECT_EQ(msg().status_state, 1);
  EXPECT_EQ(msg().data_type_format, 2);
  longName.u16(5).u16(1).u32(0).u8(25).str(std::string(25, 's')).u16(2);
  Bytes update, nameOverrun, dataOverrun;
  update.u16(0xFFFF).u8(1).str("A").u16(0);
  nameOverrun.u16(4).u8(200).str("A");
  dataOverrun.u16(4).u8(1).str("A").u16(9).str("a");
  struct Row {
    int line;
    std::vector<uint8_t> in;
    int index;
  };
  // Built from a body that would fail the service lookup with 217; getting 96 shows that the
  // length is checked first.
  std::vector<uint8_t> lying = pextest::pt1be(PEX_PT1BE_UPDATE, update);
  lying[1] += 3;  // msg_length past the buffer
  const Row rows[] = {
      {__LINE__, pextest::pt1be(11, longName), 207},
      {__LINE__, pextest::pt1be(PEX_PT1BE_UPDATE, update), 217},
      {__LINE__, pextest::pt1be(PEX_PT1BE_UPDATE, nameOverrun), 93},
      {__LINE__, pextest::pt1be(PEX_PT1BE_UPDATE, dataOverrun), 100},
      {__LINE__, pextest::pt1be(26, update), 98},
      {__LINE__, pextest::pt1be(PEX_PT1BE_INSERT, update), 97},  // a sink never receives inserts
      {__LINE__, lying, 96},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    ch_->new_message = 1;
    EXPECT_EQ(readPt1(r.in), -1);
    EXPECT_EQ(lastErrorIndex(), r.index);
  }
  oddType.u16(5).u16(3).u32(0).u8(1).str("S");
  ch_->new_message = 1;
  EXPECT_EQ(readPt1(pextest::pt1be(11, oddType)), -1);
  // The same bytes were read above; without a session the result is -2 and not -1, since the fault
  // is not in the message.
  ch_->session = nullptr;
  EXPECT_EQ(readPt1(pextest::pt1be(11, info)), -2);  // no transport
}

// Every single-bit flip of valid messages in each form is read or refused,
// never read past its bytes (the sanitizers watch).
TEST_F(ReaderTest, BitFlipsAreReadOrRefused) {
  Bytes fixed, vars;
  fixed.fix4(PEX_FIE_ITEM_ID, 1).fix2(PEX_FIE_DATA_TYPE_FORMAT, 2).fix1(PEX_FIE_STATUS_STATE, 0);
  vars.var(PEX_VIE_SOURCE_NAME, "IDN")
      .var(PEX_VIE_ITEM_NAME, "IBM")
      .var(PEX_VIE_DATA, "0123456789");
  std::vector<uint8_t> plainMsg = pextest::plain(PEX_PT_SESSION, PEX_PV_45, 15, fixed, vars);
  Bytes image;
  image.u16(4).u8(1).u8(0).u32(8).u16(2).u16(3).u8(3).str("XYZ").u32(55).u8(2).str("nx").u16(5).str(
      "hello");
  std::vector<uint8_t> pt1Msg = pextest::pt1be(PEX_PT1BE_IMAGE, image, 0, 0x03);
  PEX_SERVICE_RECORD* s = pex_get_or_create_service(ch_, "IDN");
  // Both the BE and the PT1BE message use number 4, so their unflipped bytes get past the service
  // lookup and flips reach the fields behind it.
  s->service_id = 4;
  ch_->service_numbering = 2;
  Bytes upd;
  upd.u16(4).u8(3).str("ABC").u16(4).str("data").u32(11);
  std::vector<uint8_t> beMsg = pextest::be(PEX_SES_BE_UPDATE, PEX_BE_ITEM_ID, upd);
  for (int form = 0; form < 3; ++form) {
    std::vector<uint8_t> base = form == 0 ? plainMsg : form == 1 ? beMsg : pt1Msg;
    for (size_t i = 0; i < base.size() * 8; ++i) {
      std::vector<uint8_t> m = base;
      // Bit i lies in byte i / 8 under the mask 1 << (i % 8): for i = 11 that is byte 1 and 0x08.
      m[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
      ch_->new_message = 1;
      // Set anew for a flip, because an earlier message may have changed the channel, and because
      // PT1BE needs another version than the other two forms.
      useVersion(form == 2 ? PEX_PV_40BE : PEX_PV_45);
      int more = 0;
      int r = form == 0   ? pex_read_plain(0, m.data(), static_cast<int>(m.size()), &more)
              : form == 1 ? pex_read_be(0, m.data(), static_cast<int>(m.size()), &more)
                          : pex_read_pt1be(0, m.data(), static_cast<int>(m.size()), &more);
      // A result of -2 would mean a missing channel or session, a broken setup and not a refusal,
      // so it fails the test.
      ASSERT_TRUE(r == 0 || r == -1) << "form " << form << " bit " << i;
    }
  }
}

}  // namespace
