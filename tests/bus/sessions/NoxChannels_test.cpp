// The channel multiplexer's tables and records without a link: the server
// status table, fragment vectors against bytes written by hand, the
// service-token file and the channels made from it, and the process-session
// rule.
#include "bus/sessions/NoxChannels.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "busmsg/runtime/NoxIfTab.h"
#include "busmsg/runtime/NoxPrint.h"
#include "support/TempDir.h"

namespace qmx {
namespace nox {
namespace {

// Writes each word with its lowest byte first whatever the host's order: 514, which is 0x0202,
// becomes 02 02 00 00.
std::string le(std::initializer_list<uint32_t> ws) {
  std::string s;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(w >> (8 * i)));
  return s;
}

// Captures what goes to the bus error output.
class ErrCapture {
 public:
  ErrCapture() : file_(tmpfile()), saved_(NoxOutput.errFile) { NoxOutput.SetErrFile(file_); }
  // The old output is restored before the file is closed, so the bus output is not left pointing
  // at a closed file.
  ~ErrCapture() {
    NoxOutput.SetErrFile(saved_);
    fclose(file_);
  }
  std::string text() {
    // Written text may still sit in the stream's buffer, and a stream must be flushed or
    // repositioned between writing and reading.
    fflush(file_);
    rewind(file_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE* file_;
  FILE* saved_;
};

// The two sides number their statuses differently, and several server values share one result:
// -251, -250 and -249 all give -246, while the server's own -246 gives -241. Values outside the
// mapping, such as 5 or -234, give -256.
TEST(ChannelStatusTest, ServerStatusesMapToChannelReturns) {
  struct Row {
    int line;
    int status, want;
  } rows[] = {
      {__LINE__, 0, 0},       {__LINE__, -255, -254}, {__LINE__, -253, -254},
      {__LINE__, -252, -254}, {__LINE__, -245, -254}, {__LINE__, -254, -249},
      {__LINE__, -251, -246}, {__LINE__, -250, -246}, {__LINE__, -249, -246},
      {__LINE__, -248, -245}, {__LINE__, -247, -242}, {__LINE__, -246, -241},
      {__LINE__, -244, -244}, {__LINE__, -243, -243}, {__LINE__, -242, -240},
      {__LINE__, -241, -240}, {__LINE__, -240, -239}, {__LINE__, -239, -238},
      {__LINE__, -238, -237}, {__LINE__, -237, -236}, {__LINE__, -236, -235},
      {__LINE__, -235, -234}, {__LINE__, 5, -256},    {__LINE__, -256, -256},
      {__LINE__, -234, -256},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(PeToChanReturns(r.status), r.want);
  }
}

TEST(ChannelFragmentsTest, SubscribeVectorMatchesTheLayout) {
  // Fragment 0 an empty 16-byte address, 1 one with the selector, 2 the
  // 20-byte subscribe record; no data fragment.
  std::string from(16, '\0'), to(16, '\0');
  from[0] = to[0] = 16;
  uint32_t sel = 0x157F0000u;
  memcpy(&to[4], &sel, 4);
  std::string ctl = le({514, 0, 0, 2, sel});
  IFragment f[3] = {{16, from.data()}, {16, to.data()}, {20, ctl.data()}};
  char out[200];
  unsigned n = NoxChanPackFragments(f, 3, out, sizeof out);
  // The directory is nine words, 36 bytes: a first word, then a length and an offset for each of
  // four fragments. The offsets add up as 36 + 16 = 52, 52 + 16 = 68 and 68 + 20 = 88, the full
  // size. The absent data fragment has length and offset 0.
  std::string want = le({0, 16, 36, 16, 52, 20, 68, 0, 0}) + from + to + ctl;
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(std::string(out, n), want);
  EXPECT_EQ(NoxChanPackFragments(f, 3, out, 10), want.size());  // too small: the size needed

  // Data of 5 bytes is padded to 8.
  IFragment g[4] = {{16, from.data()}, {16, to.data()}, {12, ctl.data()}, {5, "hello"}};
  n = NoxChanPackFragments(g, 4, out, sizeof out);
  EXPECT_EQ(n, 36u + 16 + 16 + 12 + 8);
  EXPECT_EQ(std::string(out + n - 8, 8), std::string("hello\0\0\0", 8));
}

TEST(ChannelFragmentsTest, ReaderRefusesFragmentsOutsideTheMessage) {
  std::string addr(16, '\0');
  addr[0] = 16;
  std::string ctl = le({4356, 0, 0});
  std::string good = le({1, 16, 36, 16, 52, 12, 68, 4, 80}) + addr + addr + ctl + "data";
  ChanFragments f;
  ASSERT_TRUE(NoxChanParseFragments(good.data(), static_cast<unsigned>(good.size()), &f));
  EXPECT_EQ(f.count, 4);
  EXPECT_EQ(std::string(f.data[3], f.length[3]), "data");
  // Lengths and offsets must be checked without 32-bit wrap-around. In the third row 8 +
  // 0xFFFFFFFF wraps to 7, and in the last 0xFFFFFFF0 + 16 wraps to 0, so a plain comparison of
  // the sum with the message size would accept both. The first row is one byte short of the
  // 36-byte directory.
  struct Row {
    int line;
    std::string msg;
  } rows[] = {
      {__LINE__, good.substr(0, 35)},                                   // short directory
      {__LINE__, le({0, 16, 36, 16, 52, 12, 68, 0, 0}) + addr + addr},  // control past the end
      {__LINE__, le({1, 16, 36, 16, 52, 12, 68, 0xFFFFFFFF, 8}) + addr + addr + ctl},
      {__LINE__, le({0, 16, 0xFFFFFFF0, 16, 52, 12, 68, 0, 0}) + addr + addr + ctl},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_FALSE(NoxChanParseFragments(r.msg.data(), static_cast<unsigned>(r.msg.size()), &f));
  }
}

class TokenTest : public ::testing::Test {
 protected:
  // The token table belongs to the whole process, so it is emptied on both sides of each test.
  void SetUp() override { chan_ResetTokens(); }
  void TearDown() override { chan_ResetTokens(); }
  std::string write(const std::string& text) {
    std::string path = dir.path() + "/service.tokens";
    // The temporary stream is destroyed at the end of this statement, so the text is on file
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  test::TempDir dir;
};

TEST_F(TokenTest, PairsAreReadUntilTheTextBreaksTheFormat) {
  // An expected 0 means that the name has no number. Breaking the format stops the reading but
  // keeps the pairs before it, while a number out of range costs just its own pair.
  struct Row {
    int line;
    std::string text;
    int feed, reuters, other;
  } rows[] = {
      {__LINE__, "7 FEED\n12 REUTERS\n", 7, 12, 0},
      {__LINE__, "300 FEED\n7 REUTERS\n", 0, 7, 0},          // out of range: skipped
      {__LINE__, "7 FEED 9 FEED\n", 7, 0, 0},                // the lowest number of a name wins
      {__LINE__, "7 FEED 7 OTHER\n", 0, 0, 7},               // a later pair replaces
      {__LINE__, "7 FEED\nX REUTERS\n12 OTHER\n", 7, 0, 0},  // a word for a number: stop
      {__LINE__, "7 FEED\n8 " + std::string(44, 'N') + "\n9 OTHER\n", 7, 0, 0},  // 44 chars: stop
      {__LINE__, "7 FEED\n8 " + std::string(43, 'N') + "\n9 OTHER\n", 7, 0, 9},  // 43 chars: kept
      {__LINE__, "7", 0, 0, 0},  // a number without a name
      {__LINE__, "", 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // The rows reuse one path, so the pairs of the row before are dropped first.
    chan_ResetTokens();
    chan_SetTokenFile(write(r.text).c_str());
    EXPECT_EQ(chan_ServiceToken("FEED"), r.feed);
    EXPECT_EQ(chan_ServiceToken("REUTERS"), r.reuters);
    EXPECT_EQ(chan_ServiceToken("OTHER"), r.other);
  }
}

TEST_F(TokenTest, MissingFileIsReportedOnceAndLeavesTheTableEmpty) {
  ErrCapture err;
  chan_SetTokenFile((dir.path() + "/absent").c_str());
  EXPECT_EQ(chan_TokenName(7), nullptr);
  EXPECT_EQ(chan_ServiceToken("FEED"), 0);
  EXPECT_EQ(chan_ServiceToken("FEED"), 0);
  // Three lookups came before this, yet the message appears once: a failed opening is not tried
  // and reported again on every call.
  EXPECT_EQ(err.text(), "Cannot open service token file: " + dir.path() + "/absent\n");
  // A directory is no token file either.
  chan_ResetTokens();
  chan_SetTokenFile(dir.path().c_str());
  EXPECT_EQ(chan_ServiceToken("FEED"), 0);
}

TEST_F(TokenTest, MakeChannelBuildsTheServiceSelector) {
  chan_SetTokenFile(write("7 FEED\n").c_str());
  ChannelValue* cv = chan_MakeChannel("FEED", nullptr);
  ASSERT_NE(cv, nullptr);
  EXPECT_STREQ(chan_TokenName(7), "FEED");
  const uint8_t* b = cv->bytes;
  // The four host bytes start at offset 19, so the address ends at 23, the value of its first
  // byte.
  EXPECT_EQ(b[0], 23);
  EXPECT_EQ(b[1], 2);
  EXPECT_EQ(cv_Selector(cv), 0x15870000u);  // stack 0x15, byte 2 = 7 + broadcast bit
  uint16_t port;
  // Copied out and compared without conversion, so the port is stored in host order.
  memcpy(&port, b + 16, 2);
  EXPECT_EQ(port, 3037);
  // No host: the local network's address with the host part 0.
  in_addr local{};
  // inet_netof splits by the classic address classes, and rebuilding with host part 0 gives the
  // network address expected in the channel.
  local.s_addr = wqt_gethostaddr(nullptr);
  in_addr net = inet_makeaddr(inet_netof(local), 0);
  EXPECT_EQ(memcmp(b + 19, &net.s_addr, 4), 0);
  // Compares pointers: the same request gives back the same object and not a new one.
  EXPECT_EQ(chan_MakeChannel("FEED", ""), cv);  // an empty text is no host

  // A host: the point-to-point form at that host's address.
  cv = chan_MakeChannel("FEED", "127.0.0.1");
  ASSERT_NE(cv, nullptr);
  EXPECT_EQ(cv_Selector(cv), 0x15070000u);
  const uint8_t lo[4] = {127, 0, 0, 1};
  EXPECT_EQ(memcmp(cv->bytes + 19, lo, 4), 0);
  EXPECT_EQ(chan_MakeChannel("NOPE", nullptr), nullptr);
  // The .invalid domain is reserved and does not resolve, so an unknown host, like an unknown
  // service, gives null.
  EXPECT_EQ(chan_MakeChannel("FEED", "no.such.host.invalid"), nullptr);
}

TEST(ChannelSessionTest, SecondProcessSessionIsRefusedAndTheProcessGoesOn) {
  // The process session may have been set by an earlier test. It is cleared so that the first call
  // can succeed, and put back at the end because `first` dies with this test.
  NoxSession* saved = noxSession;
  noxSession = nullptr;
  NoxSession first, second;
  ErrCapture err;
  EXPECT_EQ(chan_InitSession(&first), CHAN_OK);
  EXPECT_EQ(noxSession, &first);
  EXPECT_EQ(chan_InitSession(&second), CHAN_ERR_SESSION_EXISTS);
  EXPECT_EQ(noxSession, &first);
  EXPECT_EQ(err.text(), "LinkInitSession called after session already created\n");
  noxSession = saved;
}

TEST(ChannelSessionTest, FlatFunctionsWithoutADefaultMultiplexer) {
  // Installs no default multiplexer and returns the previous one, which the last line puts back.
  NoxChannels* saved = chan_ToggleNoxChannels(nullptr);
  ChannelValue* copy = nullptr;
  uint8_t raw[NOX_CV_MAX_SIZE];
  const uint8_t a[4] = {127, 0, 0, 1};
  cv_CreateInet(2, 0x15800000u, 1, a, reinterpret_cast<ChannelValue*>(raw));
  EXPECT_EQ(
      chanL_MakePipe(
          reinterpret_cast<ChannelValue*>(raw), [](void*, unsigned, void*) {}, nullptr, &copy),
      CHAN_ERR_SEND);
  // Starting at -1 shows that the call really writes both counts, even with nothing to count.
  int in = -1, out = -1;
  EXPECT_EQ(chan_GetNumQueued(&in, &out), CHAN_OK);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
  // These two calls have no result to check; the test is that they return with no multiplexer
  // behind them.
  chan_FlushOutQueue(1);
  chan_RemoveAllHandlers();
  chan_ToggleNoxChannels(saved);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
