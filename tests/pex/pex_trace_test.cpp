#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "PexTestBytes.h"
#include "pex/PexChannel.h"
#include "pex/cpex/PexTrace.h"

namespace {

using pextest::Bytes;

// Runs one trace into memory and returns the text.
std::string traced(const std::vector<uint8_t>& m, int detail, PEX_CHANNEL_RECORD* ch, int form,
                   int direction = 1, int length = -1) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  ipc_trace(m.data(), length < 0 ? static_cast<int>(m.size()) : length, f, detail, ch, form,
            direction);
  fclose(f);
  std::string out(buf, size);
  free(buf);
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ch_ = static_cast<PEX_CHANNEL_RECORD*>(calloc(1, sizeof(PEX_CHANNEL_RECORD)));
    ch_->new_message = 1;
  }
  void TearDown() override { free(ch_); }
  PEX_CHANNEL_RECORD* ch_ = nullptr;
};

TEST_F(TraceTest, PlainMessageGoldenText) {
  Bytes fixed, vars;
  fixed.fix4(PEX_FIE_ITEM_ID, 255);
  vars.var(PEX_VIE_ITEM_NAME, "IBM").var(PEX_VIE_TEXT, "hidden");
  std::string t =
      traced(pextest::plain(PEX_PT_SINK, PEX_PV_40, 35, fixed, vars), 0, ch_, PEX_FORM_PLAIN);
  // The time ends the protocol-type line; cut it for the comparison.
  size_t a = t.find("SINK_DIST\t\t") + 11;
  size_t b = t.find('\n', a);
  t.erase(a, b - a);
  EXPECT_EQ(t,
            "-----------------------------------------------\n"
            "MESSAGE RECIEVED:\n"
            "msg_length=32   hdr_length=12   fixed_length=5 \n"
            "header flags    = 0x0\n"
            "prot_type       = PEXLIB - SINK_DIST\t\t\n"
            "prot_version    = 4.0 4\n"
            "msg_type       = ITEM_IMAGE\n"
            "user_id\t\t= 0\n"
            "-------------------------------\n"
            "item_id         = 255(d)/ff(h) \n"
            "item_name\t= IBM (3)\n"
            "\n");
}

TEST_F(TraceTest, PlainMessageLines) {
  Bytes none, nak, ins, ins0, unknownKind, flags, vars;
  nak.fix1(PEX_FIE_STATUS_CODE, 3);
  ins0.fix1(PEX_FIE_STATUS_CODE, 0);
  unknownKind.u8(9).u16(0).fix4(PEX_FIE_ITEM_ID, 1);
  flags.fix2(PEX_FIE_CONFIG_FLAGS, 0x0005);
  vars.var(PEX_VIE_TEXT, "shown").var(PEX_VIE_ACCESS_LOCK, "lk").var(PEX_VIE_DATA, "");
  struct Row {
    int line;
    std::vector<uint8_t> in;
    int detail;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  };
  const Row rows[] = {
      {__LINE__,
       pextest::plain(PEX_PT_SOURCE, PEX_PV_40, 3, none, none),
       0,
       {"msg_type   = IMAGE\n"},
       {"user_id"}},
      {__LINE__,
       pextest::plain(PEX_PT_SINK, PEX_PV_40, 45, none, none),
       0,
       {"UNKNOWN MSG_TYPE 45(d) \n", "user_id\t\t= 0\n"},
       {}},
      {__LINE__,
       pextest::plain(PEX_PT_SINK, PEX_PV_40, 14, nak, none),
       0,
       {"PEX_error_code\t= NET_DOWN \n"},
       {}},
      {__LINE__,
       pextest::plain(PEX_PT_SINK, PEX_PV_40, 28, ins0, none),
       0,
       {"UNKNOWN STATUS_CODE 0 \n"},
       {}},
      {__LINE__,
       pextest::plain(PEX_PT_SINK, PEX_PV_40, 1, ins0, none),
       0,
       {"status_code = NONE \n"},
       {}},
      {__LINE__,
       pextest::plain(PEX_PT_SINK, PEX_PV_40, 35, unknownKind, vars),
       1,
       {"UNKNOWN ELEMENT TYPE 9(d)\n", "text\t\t= shown (5)\n", "access_lock\t= lk  (2)\n",
        "data\t\t=   (0)\n"},
       {"item_id"}},
      {__LINE__,
       pextest::plain(PEX_PT_SINK, PEX_PV_40, 35, none, vars),
       0,
       {"access_lock\t= lk  (2)\n"},
       {"shown", "data\t\t="}},
      {__LINE__,
       pextest::plain(PEX_PT_SINK, PEX_PV_40, 15, flags, none),
       0,
       {"Velmora configuration flags = 0x5\n\tPreemption enabled\n\tStandby enabled\n"},
       {"Snapshot"}},
      {__LINE__,
       pextest::plain(9, 12, 1, none, none),
       0,
       {"prot_type       = UNKNOWN(9)", "prot_version    = UNKNOWN(12) 12\n"},
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string t = traced(r.in, r.detail, ch_, PEX_FORM_PLAIN);
    for (const std::string& w : r.want) EXPECT_TRUE(has(t, w)) << w << "\n" << t;
    for (const std::string& w : r.not_want) EXPECT_FALSE(has(t, w)) << w << "\n" << t;
  }
}

TEST_F(TraceTest, BeMessage) {
  ch_->prot_type = 2;
  Bytes body;
  body.u16(3).u8(2).str("AB").u16(3).str("xyz").u32(7);
  std::vector<uint8_t> m = {0, 0, 6, 41, 0x86, 0x01};
  m.insert(m.end(), body.b.begin(), body.b.end());
  m[1] = static_cast<uint8_t>(m.size());
  std::string t = traced(m, 1, ch_, PEX_FORM_BE);
  EXPECT_TRUE(has(t, "header flags[0] = 0x86\nheader flags[1] = 0x1\n")) << t;
  EXPECT_FALSE(has(t, "msg_type"));
  EXPECT_TRUE(has(t, "Service Identifier: 3\nitem_name  = AB (2)\ndata       = xyz  (3)\n")) << t;
  EXPECT_TRUE(has(t, "item_id         = 7(d)/7(h) \n")) << t;
}

TEST_F(TraceTest, Pt1beMessages) {
  ch_->prot_type = 1;
  ch_->prot_version = 6;
  Bytes body;
  body.u16(1).u8(1).u8(0).u32(5).u16(2).u16(0).u8(2).str("XY").u16(3).str("img");
  std::vector<uint8_t> image = pextest::pt1be(PEX_PT1BE_IMAGE, body, 0, 0);
  std::string first = traced(image, 1, ch_, PEX_FORM_PT1BE);
  EXPECT_TRUE(has(first, "msg_type (BE)  = IMAGE 2\n")) << first;
  EXPECT_TRUE(has(first, "status_state  = STALE\n")) << first;
  EXPECT_TRUE(has(first, "item_name  = XY  (2)\n")) << first;
  ch_->new_message = 0;
  Bytes cont;
  cont.u16(3).str("abc");
  std::string next = traced(pextest::pt1be(PEX_PT1BE_IMAGE, cont), 1, ch_, PEX_FORM_PT1BE);
  EXPECT_FALSE(has(next, "status_state")) << next;
  EXPECT_TRUE(has(next, "data  =  \nabc  (3)\n")) << next;
  std::string unknown = traced(pextest::pt1be(26, Bytes()), 0, ch_, PEX_FORM_PT1BE);
  EXPECT_TRUE(has(unknown, "UNKNOWN MSG_TYPE 26(d) or wrong Protocol Version value\n")) << unknown;
}

TEST(TraceDump, TwentyBytesMakeTwoRows) {
  std::vector<uint8_t> m(20);
  for (int i = 0; i < 20; ++i) m[i] = static_cast<uint8_t>(i);
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  do_hex_dump(f, 20, m.data());
  fclose(f);
  std::string t(buf, size);
  free(buf);
  EXPECT_EQ(t, std::string("msg hex_dump: \n") +
                   "0000  00 01 02 03 04 05 06 07 | 08 09 0a 0b 0c 0d 0e 0f \n"
                   "0016  10 11 12 13 " +
                   std::string(12, ' ') + "| " + std::string(24, ' ') + "\n" + "\n");
}

TEST_F(TraceTest, LyingLengthsStayWithinTheBytesGiven) {
  // Header and element lengths far past the bytes handed over: the trace
  // prints what is there and stops (the sanitizers watch).
  std::vector<uint8_t> m = {0xFF, 0xFF, 12, 200, 0, 1, 4, 35, 0, 0, 0, 0, 4, 0};
  std::string t = traced(m, 3, ch_, PEX_FORM_PLAIN);
  EXPECT_TRUE(has(t, "msg_length=65535")) << t;
  std::vector<uint8_t> v =
      pextest::plain(PEX_PT_SINK, PEX_PV_40, 35, Bytes(), Bytes().u8(2).u16(5000).str("ab"));
  EXPECT_TRUE(has(traced(v, 3, ch_, PEX_FORM_PLAIN), "PAST THE END"));
  std::vector<uint8_t> p = {0xFF, 0xFF, 0x06, 2, 7, 0x0F, 200, 'a'};
  traced(p, 3, ch_, PEX_FORM_PT1BE);
  std::vector<uint8_t> be = {0, 40, 9, 41, 0x80, 0x80};
  traced(be, 3, ch_, PEX_FORM_BE);
}

}  // namespace
