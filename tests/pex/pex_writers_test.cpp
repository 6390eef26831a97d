#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PexTestBytes.h"
#include "ipc/wipc.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexReaders.h"
#include "pex/cpex/PexSend.h"
#include "pex/cpex/PexTrace.h"
#include "pex/cpex/PexWriters.h"

namespace {

using pextest::lastErrorIndex;

// A source channel (1) that writes and a sink channel (2) that reads what it
// wrote, both at one version.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pex_channel_table_init(), 0);
    src_ = pex_channel_create(1, PEX_KIND_SOURCE);
    snk_ = pex_channel_create(2, PEX_KIND_SINK);
    ASSERT_EQ(pex_msg_alloc(&msg_, 4000, 300, 255), 0);
    buf_.data = bytes_;
    buf_.capacity = sizeof bytes_;
    useVersion(PEX_PV_45);
  }
  void TearDown() override {
    pex_msg_free(&msg_);
    pex_channel_destroy(src_);
    pex_channel_destroy(snk_);
    cleanup_HashTable(&pex_channel_hash);
  }
  void useVersion(int v) {
    for (PEX_CHANNEL_RECORD* c : {src_, snk_}) {
      c->negotiated_version = static_cast<uint16_t>(v);
      c->wire_version = static_cast<uint8_t>(v);
      c->version_known = 1;
      c->prot_version = static_cast<uint8_t>(v);
      c->prot_type = v == PEX_PV_45 ? PEX_PT_SESSION : PEX_PT_SINK;
    }
  }
  void set(int type, const char* service, const char* item) {
    msg_.msg_type = static_cast<uint32_t>(type);
    snprintf(msg_.service_name, sizeof msg_.service_name, "%s", service);
    snprintf(msg_.item_name, msg_.item_name_size + 1, "%s", item);
    msg_.item_name_len = static_cast<int>(strlen(item));
    msg_.data_len = -1;
    msg_.text_len = -1;
  }
  void setData(const std::string& d) {
    memcpy(msg_.data, d.data(), d.size());
    msg_.data_len = static_cast<int>(d.size());
  }
  void setText(const std::string& t) {
    memcpy(msg_.text, t.data(), t.size());
    msg_.text_len = static_cast<int>(t.size());
  }
  int write(int retransmit = 0) {
    buf_.length = 0;
    T2_pex_appl.error_text[0] = '\0';
    return Cpex_write(1, &buf_, &msg_, retransmit, &conf_);
  }
  int readBack() {
    int more = 0;
    snk_->new_message = 1;
    return pex_read_plain(2, bytes_, buf_.length, &more);
  }
  PEXMsg& got() { return snk_->parsed_msg; }

  PEX_CHANNEL_RECORD* src_ = nullptr;
  PEX_CHANNEL_RECORD* snk_ = nullptr;
  PEXMsg msg_{};
  uint8_t bytes_[3301];
  wipcBuffer buf_{};
  uint32_t conf_ = 0;
};

TEST_F(WriterTest, RoundTripsPerTypeAndVersion) {
  struct Row {
    int line;
    int type;
    int version;
    int code;
  };
  const Row rows[] = {
      {__LINE__, PEX_MT_ITEM_IMAGE, PEX_PV_40, 35},
      {__LINE__, PEX_MT_ITEM_IMAGE, PEX_PV_45, 15},
      {__LINE__, PEX_MT_UNSOLICITED_IMAGE, PEX_PV_45, 40},
      {__LINE__, PEX_MT_ITEM_UPDATE, PEX_PV_40, 36},
      {__LINE__, PEX_MT_ITEM_UPDATE, PEX_PV_45, 16},
      {__LINE__, PEX_MT_ITEM_STATUS, PEX_PV_40, 37},
      {__LINE__, PEX_MT_ITEM_STATUS, PEX_PV_45, 17},
      {__LINE__, PEX_MT_INSERT_ACK, PEX_PV_45, 5},
      {__LINE__, PEX_MT_INSERT_NAK, PEX_PV_40, 28},
      {__LINE__, PEX_MT_CHANGE_GROUP, PEX_PV_45, 24},
      {__LINE__, PEX_MT_BROADCAST, PEX_PV_40, 38},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    useVersion(r.version);
    set(r.type, "IDN", "IBM.N");
    msg_.item_id = 0x01020304;
    msg_.insert_id = 9;
    msg_.group = 6;
    msg_.status_state = 1;
    msg_.status_code = 0;
    msg_.data_type_format = 2;
    setData("payload");
    setText("txt");
    ASSERT_EQ(write(), 0) << T2_pex_appl.error_text;
    EXPECT_EQ(bytes_[2], PEX_PLAIN_HDR);  // written by a source: no user id
    EXPECT_EQ(bytes_[7], r.code);
    EXPECT_EQ(pex_get16(bytes_), buf_.length);
    ASSERT_EQ(readBack(), 0) << T2_pex_appl.error_text;
    EXPECT_EQ(got().msg_type, static_cast<uint32_t>(r.type));
    EXPECT_STREQ(got().service_name, "IDN");
    if (r.type != PEX_MT_BROADCAST) {
      EXPECT_STREQ(got().item_name, "IBM.N");
    }
    if (r.type == PEX_MT_ITEM_IMAGE || r.type == PEX_MT_ITEM_UPDATE || r.type == PEX_MT_BROADCAST) {
      EXPECT_EQ(std::string(got().data, got().data_len), "payload");
    }
    if (r.version == PEX_PV_45) {
      EXPECT_EQ(got().conf_seq_num, conf_);
    }
    if (r.type == PEX_MT_ITEM_IMAGE) {
      EXPECT_EQ(got().item_id, 0x01020304u);
      EXPECT_EQ(got().status_state, 1);
      EXPECT_EQ(got().group, 6u);
      EXPECT_STREQ(got().text, "txt");
    }
    if (r.type == PEX_MT_INSERT_ACK || r.type == PEX_MT_INSERT_NAK) {
      EXPECT_EQ(got().insert_id, 9u);
    }
  }
}

TEST_F(WriterTest, ValidationRules) {
  struct Row {
    int line;
    int type;
    int state;
    int code;
    size_t data;
    const char* service;
    int index;
  };
  const Row rows[] = {
      {__LINE__, PEX_MT_ITEM_STATUS, 4, 5, 0, "S", 0},
      {__LINE__, PEX_MT_ITEM_STATUS, 4, 3, 0, "S", 179},
      {__LINE__, PEX_MT_ITEM_STATUS, 2, 0, 0, "S", 176},
      {__LINE__, PEX_MT_ITEM_STATUS, 0, 7, 0, "S", 177},
      {__LINE__, PEX_MT_ITEM_STATUS, 1, 19, 0, "S", 0},
      {__LINE__, PEX_MT_GROUP_STATUS, 1, 4, 0, "S", 182},
      {__LINE__, PEX_MT_ITEM_IMAGE, 2, 0, 0, "S", 187},
      {__LINE__, PEX_MT_ITEM_IMAGE, 0, 5, 0, "S", 188},
      {__LINE__, PEX_MT_BROADCAST, 0, 0, 2900, "S", 0},
      {__LINE__, PEX_MT_BROADCAST, 0, 0, 2901, "S", 186},
      {__LINE__, PEX_MT_CHANGE_GROUP, 0, 0, 0, "1234567890123456789012345", 46},
      {__LINE__, PEX_MT_INSERT, 0, 0, 0, "S", 83},  // a source channel does not write inserts
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    set(r.type, r.service, "I");
    msg_.status_state = static_cast<uint8_t>(r.state);
    msg_.status_code = static_cast<uint8_t>(r.code);
    if (r.data > 0) setData(std::string(r.data, 'd'));
    int rc = write();
    EXPECT_EQ(rc, r.index == 0 ? 0 : -1);
    if (r.index != 0) {
      EXPECT_EQ(lastErrorIndex(), r.index);
      EXPECT_EQ(buf_.length, 0);
    }
  }
}

TEST_F(WriterTest, ConfirmationNumbersAndVersionOnlyMessages) {
  set(PEX_MT_CRITERIA_CLOSE, "S", "I");
  useVersion(PEX_PV_40);
  ASSERT_EQ(write(), 0);
  EXPECT_EQ(buf_.length, 0);  // not written in 4.0
  useVersion(PEX_PV_45);
  conf_ = 41;
  ASSERT_EQ(write(), 0);
  ASSERT_EQ(readBack(), 0);
  EXPECT_EQ(got().conf_seq_num, 42u);
  ASSERT_EQ(write(1), 0);  // retransmission keeps the number
  ASSERT_EQ(readBack(), 0);
  EXPECT_EQ(got().conf_seq_num, 42u);
  ASSERT_EQ(write(), 0);
  ASSERT_EQ(readBack(), 0);
  EXPECT_EQ(got().conf_seq_num, 43u);
  EXPECT_EQ(Cpex_calculate_unconfirmed_messages(2, 0xFFFFFFFFu), 3u);  // wraps
}

TEST_F(WriterTest, BeUpdateInOneBuffer) {
  src_->service_numbering = 2;
  snk_->service_numbering = 2;
  PEX_SERVICE_RECORD* s = pex_get_or_create_service(snk_, "IDN");
  s->service_id = 5;
  struct Row {
    int line;
    int version;
    int bitmap;
  };
  const Row rows[] = {{__LINE__, PEX_PV_40, 0x04}, {__LINE__, PEX_PV_45, 0x1C}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    useVersion(r.version);
    set(PEX_MT_ITEM_UPDATE, "IDN", "ABC");
    msg_.service_id = 5;
    msg_.item_id = 77;
    msg_.sequence_number = 8;
    setData("upd");
    buf_.length = 0;
    ASSERT_EQ(Cpex_chain_write(src_, &msg_, nullptr, &buf_, 0, &conf_), 0);
    EXPECT_EQ(bytes_[4], r.bitmap);
    int more = 0;
    snk_->new_message = 1;
    ASSERT_EQ(pex_read_be(2, bytes_, buf_.length, &more), 0) << T2_pex_appl.error_text;
    EXPECT_EQ(more, 0);
    EXPECT_EQ(got().item_id, 77u);
    EXPECT_STREQ(got().item_name, "ABC");
    EXPECT_EQ(std::string(got().data, got().data_len), "upd");
    if (r.version == PEX_PV_45) {
      EXPECT_EQ(got().conf_seq_num, conf_);
    }
  }
}

TEST_F(WriterTest, ControlMessages) {
  useVersion(PEX_PV_40);
  EXPECT_EQ(Cpex_dismount_message(1, &buf_, 1, nullptr), -1);
  EXPECT_EQ(Cpex_confirm_message(1, &buf_, 5), 0);
  EXPECT_EQ(buf_.length, 0);
  useVersion(PEX_PV_45);
  ASSERT_EQ(Cpex_dismount_message(1, &buf_, 2, nullptr), 0);
  EXPECT_EQ(buf_.length, 17);
  ASSERT_EQ(Cpex_confirm_message(1, &buf_, 5), 0);
  EXPECT_EQ(buf_.length, 17);
  ASSERT_EQ(readBack(), 0);
  EXPECT_EQ(got().msg_type, static_cast<uint32_t>(PEX_MT_CONFIRM_DELIVERY));
  EXPECT_EQ(got().conf_seq_num, 5u);
  ASSERT_EQ(Cpex_set_max_unconfirmed(1, &buf_, 12), 0);
  ASSERT_EQ(readBack(), 0);
  EXPECT_EQ(got().max_unconfirmed, 12u);
  EXPECT_EQ(Cpex_confirm_message(9, &buf_, 5), -2);
}

// ---------------------------------------------------------------------------
// Request builders

TEST_F(WriterTest, ImageRequests) {
  PexOpenArgs a{};
  a.request_type = 1;
  EXPECT_EQ(Csnk_open(2, &buf_, "IDN", "IBM", 0, &conf_, PEX_OPEN_REQ_TYPE, &a), -1);
  EXPECT_EQ(lastErrorIndex(), 117);
  a.attributes = "7";
  EXPECT_EQ(Csnk_open(2, &buf_, "IDN", "IBM", 0, &conf_, PEX_OPEN_ATTRIBUTES, &a), -1);
  EXPECT_EQ(lastErrorIndex(), 146);
  a.priority_count = 0;
  EXPECT_EQ(Csnk_open(2, &buf_, "IDN", "IBM", 0, &conf_, PEX_OPEN_PRIORITY_COUNT, &a), -1);
  EXPECT_EQ(lastErrorIndex(), 120);

  useVersion(PEX_PV_40);
  a = PexOpenArgs{};
  a.request_type = 2;
  ASSERT_EQ(Csnk_open(2, &buf_, "IDN", "IBM", 0, &conf_, 0, &a), 0);
  EXPECT_EQ(bytes_[2], PEX_PLAIN_HDR_USER);
  EXPECT_EQ(bytes_[3], 0);  // no fixed element at all
  EXPECT_EQ(bytes_[7], PEX_SNK_OPEN_REQ);
  a.request_type = 0;
  ASSERT_EQ(Csnk_open(2, &buf_, "IDN", "IBM", 0, &conf_, PEX_OPEN_REQ_TYPE, &a), 0);
  ASSERT_EQ(readBack(), 0);
  EXPECT_EQ(got().open_req_type, 0);

  useVersion(PEX_PV_45);
  conf_ = 0;
  ASSERT_EQ(Csnk_open(2, &buf_, "IDN", "IBM", 0, &conf_, 0, &a), 0);
  EXPECT_EQ(bytes_[3], 2 + 5 + 3 + 5 + 5);  // all five fixed elements
  EXPECT_EQ(conf_, 1u);
  ASSERT_EQ(readBack(), 0);
  EXPECT_EQ(got().msg_type, static_cast<uint32_t>(PEX_MT_REQ_IMAGE));
  EXPECT_EQ(got().conf_seq_num, 1u);
  EXPECT_STREQ(got().item_name, "IBM");
}

TEST_F(WriterTest, Pt1beImageRequestUsesTheServiceNumber) {
  useVersion(PEX_PV_40BE);
  PEX_SERVICE_RECORD* s = pex_get_or_create_service(snk_, "IDN");
  PexOpenArgs a{};
  a.item_id = 3;
  EXPECT_EQ(Csnk_open(2, &buf_, "IDN", "IBM", 0, &conf_, PEX_OPEN_ITEM_ID, &a), -1);
  EXPECT_EQ(lastErrorIndex(), 207);  // no number known yet
  s->service_id = 9;
  a.priority_class = 2;
  ASSERT_EQ(
      Csnk_open(2, &buf_, "IDN", "IBM", 0, &conf_, PEX_OPEN_ITEM_ID | PEX_OPEN_PRIORITY_CLASS, &a),
      0);
  std::vector<uint8_t> want = {0, 22, 2, 19, 6, 0x01, 0, 9, 0, 0, 0, 3, 2, 3, 'I', 'B', 'M', 0, 2};
  want[1] = static_cast<uint8_t>(want.size());
  EXPECT_EQ(std::vector<uint8_t>(bytes_, bytes_ + buf_.length), want);
}

TEST_F(WriterTest, CloseRequests) {
  EXPECT_EQ(Csnk_close(2, &buf_, "", "IBM", 0, &conf_), -1);
  EXPECT_EQ(lastErrorIndex(), 121);
  useVersion(PEX_PV_40);
  ASSERT_EQ(Csnk_close(2, &buf_, "", "", 0, &conf_), 0);
  EXPECT_EQ(buf_.length, 12);  // no variable elements
  EXPECT_EQ(Csnk_close(2, &buf_, "1234567890123456789012345", "I", 0, &conf_), -1);
  EXPECT_EQ(lastErrorIndex(), 207);
}

TEST(PexScanners, ApplicationKeysAndAttributes) {
  struct Row {
    int line;
    const char* text;
    int key_error;
    int attr_error;
  };
  const Row rows[] = {
      {__LINE__, "1", 0, 146},     {__LINE__, "512.32.1", 0, 146}, {__LINE__, "0", 144, 146},
      {__LINE__, "513", 144, 146}, {__LINE__, "", 143, 0},         {__LINE__, "5.33", 145, 146},
      {__LINE__, ".1.32", 143, 0}, {__LINE__, ".0", 143, 145},     {__LINE__, "1x", 144, 146},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    int e = 0;
    int n = static_cast<int>(strlen(r.text));
    EXPECT_EQ(scan_appl_key(r.text, n, &e), r.key_error == 0 ? 0 : -1);
    if (r.key_error != 0) {
      EXPECT_EQ(e, r.key_error);
    }
    e = 0;
    EXPECT_EQ(scan_attr(r.text, n, &e), r.attr_error == 0 ? 0 : -1);
    if (r.attr_error != 0) {
      EXPECT_EQ(e, r.attr_error);
    }
  }
}

TEST(PexScanners, TagsWithEscapedSeparators) {
  std::vector<std::string> got;
  int n = 0;
  for (const char* t = tagtok("--a-b\\-c-d", "-", &n); t != nullptr; t = tagtok(nullptr, "-", &n))
    got.emplace_back(t, n);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b\\-c", "d"}));
  got.clear();
  for (const char* t = tagtok("x::y::", "::", &n); t != nullptr; t = tagtok(nullptr, "::", &n))
    got.emplace_back(t, n);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y"}));
}

TEST(PexScanners, UserNameParsing) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  char user[256], key[256], pos[256];
  int e = 0;
  ASSERT_EQ(parse_user_name("", user, key, pos, "", s, &e), 0);
  char name[300];
  ASSERT_GT(get_name(name, sizeof name), 0);
  EXPECT_STREQ(user, name);
  EXPECT_STREQ(key, "256");
  EXPECT_STREQ(pos, "127.0.0.1/net");
  ASSERT_EQ(parse_user_name("bob+12.3+desk", user, key, pos, "10.1.1.1", s, &e), 0);
  EXPECT_STREQ(user, "bob");
  EXPECT_STREQ(key, "12.3");
  EXPECT_STREQ(pos, "10.1.1.1/desk");
  std::string longPos = "u+1+" + std::string(240, 'p');
  EXPECT_EQ(parse_user_name(longPos.c_str(), user, key, pos, "", s, &e), -1);
  EXPECT_EQ(e, 114);
  EXPECT_EQ(parse_user_name("u+0", user, key, pos, "", s, &e), -1);
  EXPECT_EQ(e, 144);
  close(s);
}

}  // namespace
