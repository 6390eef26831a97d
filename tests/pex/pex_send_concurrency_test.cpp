// The send path and the readers against a byte-scripted server on
// 127.0.0.1 (the socket IPC layer's own server side on a thread of its
// own): requests arrive as the wire tables say, long messages arrive as
// chains of complete fragments, the server's messages are read back into
// the channel's record, and a send on a lost session takes the channel down.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PexTestBytes.h"
#include "ipc/wipc.h"
#include "pex/PexApi.h"
#include "pex/PexChannel.h"
#include "pex/cpex/Cpex.h"
#include "pex/cpex/PexReaders.h"
#include "pex/cpex/PexSend.h"
#include "pex/cpex/PexWriters.h"
#include "support/PexServerPeer.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using pextest::Bytes;
using qmx::test::PexServerPeer;
using qmx::test::Watchdog;

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library initialises once per process, whichever test comes first.
    PEXInterface_45 table{};
    ASSERT_EQ(pexQueryInterface(1, &table, PEX_INTERFACE_LENGTH), 0) << T2_pex_appl.error_text;
    ASSERT_EQ(pex_channel_table_init(), 0);
  }
  void TearDown() override {
    for (PEX_CHANNEL_RECORD* c : {ch_, reader_}) {
      if (c == nullptr) continue;
      if (c->session != nullptr) {
        wipcError err{};
        wipc47ShutdownSession(c->session, &err);
        wipc47SessDropRef(c->session);
        c->session = nullptr;
      }
      pex_channel_destroy(c);
    }
    cleanup_HashTable(&pex_channel_hash);
    pex_channel_table_init();
    pex_upchans = snk_upchans = 0;
  }

  // A channel of `kind` connected to the peer at version `v`.
  void connect(PexServerPeer& peer, int kind, int v) {
    ASSERT_TRUE(peer.listening());
    ch_ = pex_channel_create(0, kind);
    ch_->negotiated_version = static_cast<uint16_t>(v);
    ch_->wire_version = static_cast<uint8_t>(v);
    ch_->version_known = 1;
    ch_->active = 1;
    pex_upchans += 1;
    wipcSession* s =
        Cwipc_Client_Bind("127.0.0.1", peer.service().c_str(), nullptr, 4, 8, nullptr, 0, 0);
    ASSERT_NE(s, nullptr) << T2_pex_appl.error_text;
    wipcError err{};
    for (;;) {
      wipcSockEvent ev{};
      int r = wipc47SessionInit(s, &ev, &err);
      if (r == 3) break;
      ASSERT_GE(r, 0) << err.text;
      pollfd p{s->socket,
               static_cast<short>((ev.flags & WIPC_SOCKEV_WANT_WRITE) ? POLLOUT : POLLIN), 0};
      poll(&p, 1, 50);
    }
    wipcSessInfo info{};
    ASSERT_GE(wipc47SessInfo(s, &info, &err), 0);
    ch_->buffer_size = info.maxMsgSize;
    ch_->session = s;
    // A second channel that reads back what the first one wrote.
    reader_ = pex_channel_create(1, PEX_KIND_SINK);
    reader_->negotiated_version = static_cast<uint16_t>(v);
    reader_->wire_version = static_cast<uint8_t>(v);
    reader_->version_known = 1;
  }

  // Reads the messages the peer has queued for us into `reader` order.
  std::vector<std::vector<uint8_t>> readFromPeer(size_t n) {
    std::vector<std::vector<uint8_t>> out;
    wipcError err{};
    for (int i = 0; i < 500 && out.size() < n; ++i) {
      int status = 0, remaining = 0;
      wipcBuffer* b = wipc47ReadSess(ch_->session, &status, &remaining, &err);
      if (status < 0) break;
      if (b != nullptr) {
        out.emplace_back(b->data, b->data + b->length);
        continue;
      }
      pollfd p{ch_->session->socket, POLLIN, 0};
      poll(&p, 1, 10);
    }
    return out;
  }

  PEX_CHANNEL_RECORD* ch_ = nullptr;
  PEX_CHANNEL_RECORD* reader_ = nullptr;
};

TEST_F(SendTest, ImageRequestArrivesAsTheTablesSay) {
  Watchdog dog(std::chrono::seconds(30), "image request");
  PexServerPeer peer;
  connect(peer, PEX_KIND_SINK, PEX_PV_45);
  wipcError err{};
  wipcBuffer* b = wipc47DataBuffer(ch_->session, 3000, &err);
  ASSERT_NE(b, nullptr);
  uint32_t conf = 6;
  PexOpenArgs a{};
  a.item_id = 0x0A0B0C0D;
  ASSERT_EQ(Csnk_open(0, b, "IDN", "IBM.N", 0, &conf, PEX_OPEN_ITEM_ID, &a), 0);
  ASSERT_EQ(send_msg(0, b, &err, PEX_FORM_PLAIN), 0) << T2_pex_appl.error_text;
  auto got = peer.waitMessages(1);
  ASSERT_EQ(got.size(), 1u) << peer.failure();
  Bytes fixed, vars;
  fixed.fix1(PEX_FIE_OPEN_REQ_TYPE, 2)
      .fix4(PEX_FIE_ITEM_ID, 0x0A0B0C0D)
      .fix2(PEX_FIE_PRIORITY_CLASS, 0)
      .fix4(PEX_FIE_PRIORITY_COUNT, 0)
      .fix4(PEX_FIE_CONF_SEQ_NUM, 7);
  vars.var(PEX_VIE_SOURCE_NAME, "IDN").var(PEX_VIE_ITEM_NAME, "IBM.N");
  EXPECT_EQ(got[0], pextest::plain(PEX_PT_SESSION, PEX_PV_45, PEX_SES_IMAGE_REQ, fixed, vars));
}

TEST_F(SendTest, LongImageGoesOutAsAChainOfFragments) {
  Watchdog dog(std::chrono::seconds(30), "chained image");
  PexServerPeer peer(3000);
  connect(peer, PEX_KIND_SOURCE, PEX_PV_45);
  PEXMsg m{};
  ASSERT_EQ(pex_msg_alloc(&m, 5000, 0, 255), 0);
  m.msg_type = PEX_MT_ITEM_IMAGE;
  snprintf(m.service_name, sizeof m.service_name, "IDN");
  snprintf(m.item_name, 256, "BIG");
  m.item_name_len = 3;
  m.item_id = 3;
  for (int i = 0; i < 5000; ++i) m.data[i] = static_cast<char>('a' + i % 26);
  m.data_len = 5000;
  ASSERT_EQ(send_it(15, &ch_, &m, 0), 0) << ch_->error_text;
  EXPECT_EQ(ch_->sent_seq, 1u);
  auto got = peer.waitMessages(2);
  ASSERT_EQ(got.size(), 2u) << peer.failure();
  EXPECT_EQ(got[0][4] & PEX_PLAIN_FLAG_MORE, PEX_PLAIN_FLAG_MORE);
  EXPECT_LE(got[0].size(), 3000u);
  EXPECT_EQ(got[1][3], 0);  // no fixed elements after the first fragment
  EXPECT_EQ(got[1][4], 0);
  EXPECT_EQ(memcmp(got[0].data() + 5, got[1].data() + 5, 3), 0);  // the header repeats
  int more = 0;
  for (const auto& frag : got)
    ASSERT_EQ(pex_read_plain(1, frag.data(), static_cast<int>(frag.size()), &more), 0);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(reader_->parsed_msg.data_len, 5000);
  EXPECT_EQ(std::string(reader_->parsed_msg.data, 5000), std::string(m.data, 5000));
  EXPECT_EQ(reader_->parsed_msg.item_id, 3u);
  pex_msg_free(&m);
}

TEST_F(SendTest, ServerMessagesAreReadIntoTheRecord) {
  Watchdog dog(std::chrono::seconds(30), "server messages");
  PexServerPeer peer;
  connect(peer, PEX_KIND_SINK, PEX_PV_45);
  Bytes fixed, vars;
  fixed.fix1(PEX_FIE_STATUS_STATE, 1).fix1(PEX_FIE_STATUS_CODE, 0).fix4(PEX_FIE_ITEM_ID, 5);
  vars.var(PEX_VIE_SOURCE_NAME, "IDN").var(PEX_VIE_ITEM_NAME, "IBM").var(PEX_VIE_TEXT, "Stale");
  peer.send(pextest::plain(PEX_PT_SESSION, PEX_PV_45, 17, fixed, vars));
  auto got = readFromPeer(1);
  ASSERT_EQ(got.size(), 1u);
  int more = 0;
  ASSERT_EQ(pex_read_plain(0, got[0].data(), static_cast<int>(got[0].size()), &more), 0);
  EXPECT_EQ(ch_->parsed_msg.msg_type, static_cast<uint32_t>(PEX_MT_ITEM_STATUS));
  EXPECT_EQ(ch_->parsed_msg.item_id, 5u);
  EXPECT_STREQ(ch_->parsed_msg.text, "Stale");
}

TEST_F(SendTest, SendOnALostSessionTakesTheChannelDown) {
  Watchdog dog(std::chrono::seconds(30), "lost session");
  PexServerPeer peer;
  connect(peer, PEX_KIND_SINK, PEX_PV_45);
  wipcError err{};
  wipc47ShutdownSession(ch_->session, &err);
  PEXMsg m{};
  ASSERT_EQ(pex_msg_alloc(&m, 16, 0, 255), 0);
  m.msg_type = PEX_MT_INSERT;
  snprintf(m.service_name, sizeof m.service_name, "IDN");
  snprintf(m.item_name, 256, "X");
  m.item_name_len = 1;
  memcpy(m.data, "ins", 3);
  m.data_len = 3;
  ch_->sent_seq = 4;
  int ups = pex_upchans;
  EXPECT_EQ(send_it(22, &ch_, &m, 0), -4);
  EXPECT_EQ(ch_->sent_seq, 4u);  // the failed send used no number
  EXPECT_EQ(ch_->active, 0);
  EXPECT_EQ(ch_->session, nullptr);
  EXPECT_EQ(ch_->disconnect_reason, 2);
  EXPECT_EQ(pex_upchans, ups - 1);
  EXPECT_NE(std::string(ch_->error_text).find("Event Posting failed for Event 22."),
            std::string::npos);
  pex_msg_free(&m);
}

TEST_F(SendTest, OutgoingTraceWritesEachFragment) {
  Watchdog dog(std::chrono::seconds(30), "outgoing trace");
  qmx::test::TempDir dir;
  qmx::test::CwdGuard cwd(dir.path());
  PexServerPeer peer;
  connect(peer, PEX_KIND_SINK, PEX_PV_40);
  ASSERT_EQ(Cpex_trace(0, 0, 2), 0);
  pex_MessageTracingFlags = 2 | 4;
  wipcError err{};
  wipcBuffer* b = wipc47DataBuffer(ch_->session, 100, &err);
  ASSERT_EQ(Csnk_source_table(0, b), 0);
  ASSERT_EQ(send_int_msg(0, b, &err, PEX_FORM_PLAIN), 0);
  pex_MessageTracingFlags = 0;
  Cpex_trace(0, 0, 0);
  std::string t = qmx::test::TempDir::read(dir.file("IPCTRACE" + std::to_string(getpid())));
  EXPECT_NE(t.find("MESSAGE SENT:\n"), std::string::npos) << t;
  EXPECT_NE(t.find("msg_type       = SRC_TBL_REQ\n"), std::string::npos) << t;
  T2_pex_appl.trace_name[0] = '\0';
  EXPECT_EQ(peer.waitMessages(1).size(), 1u);
}

}  // namespace
