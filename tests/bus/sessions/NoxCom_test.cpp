// The framed link's queues over a scripted medium: what a read hands the
// parser, how much a write takes, and what the owner receives.
#include "bus/sessions/NoxCom.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "bus/sessions/NoxDirect.h"

namespace qmx {
namespace nox {
namespace {

// A medium whose reads return scripted chunks and whose writes take at most
// `writeRoom` bytes per call. As a stream (`stream`), it also takes paired
// writes and says when a write wake-up is armed, as the socket link does.
class ScriptLink : public NoxCom {
 public:
  explicit ScriptLink(NoxSession* s) : NoxCom(s) {}
  const char* GetDescription() override { return "script"; }
  bool IsConnected() override { return connected; }
  bool DepRegister(int) override { return true; }
  bool DepConnect(const char*, int) override {
    connected = true;
    OnConnect(1024, 1024);
    return true;
  }
  bool DepProcessBlock(int) override {
    blocks++;
    if (onBlock) onBlock(this);
    return FlushInbound();
  }
  void DepClose() override { connected = false; }
  int readScripted(char* buf, unsigned len, NoxComIOError* err) {
    *err = NOXCOM_IO_OK;
    if (reads.empty()) {
      if (closed) {
        *err = NOXCOM_IO_CLOSED;
        return -1;
      }
      return 0;
    }
    std::string& r = reads.front();
    unsigned n = r.size() < len ? static_cast<unsigned>(r.size()) : len;
    memcpy(buf, r.data(), n);
    r.erase(0, n);
    if (r.empty()) reads.pop_front();
    return static_cast<int>(n);
  }
  int DepRead(char* buf, unsigned len, NoxComIOError* err) override {
    asked.push_back(len);
    return readScripted(buf, len, err);
  }
  int DepWrite(const char* buf, unsigned len, NoxComIOError* err) override {
    *err = NOXCOM_IO_OK;
    unsigned n = len < writeRoom ? len : writeRoom;
    written.append(buf, n);
    writes++;
    return static_cast<int>(n);
  }
  bool DepReadsStream() const override { return stream; }
  int DepWritePair(const char* a, unsigned alen, const char* b, unsigned blen,
                   NoxComIOError* err) override {
    *err = NOXCOM_IO_OK;
    pairWrites++;
    unsigned na = alen < writeRoom ? alen : writeRoom;
    unsigned nb = blen < writeRoom - na ? blen : writeRoom - na;
    written.append(a, na);
    if (na == alen) written.append(b, nb);
    return static_cast<int>(na == alen ? na + nb : na);
  }
  void DepSetWriteWakeup(bool on) override { armed = on; }
  bool DepWriteWakeupArmed() const override { return stream && armed; }
  int DepPeek(char*, unsigned, NoxComIOError* err) override {
    *err = NOXCOM_IO_OK;
    return 0;
  }
  void feed(const std::string& bytes) { reads.push_back(bytes); }

  std::deque<std::string> reads;
  std::vector<unsigned> asked;  // the length of each read
  std::string written;
  unsigned writeRoom = 1u << 30;
  int writes = 0;
  int pairWrites = 0;
  bool stream = false;
  bool armed = false;
  int blocks = 0;
  bool closed = false;
  bool connected = false;
  std::function<void(ScriptLink*)> onBlock;
};

struct Got {
  std::string data;
  intptr_t handle;
};

class Owner : public NoxDirect {
 public:
  explicit Owner(NoxSession* s) : NoxDirect(s) {}
  void OnReceive(char* data, unsigned len, void* handle) override {
    got.push_back({std::string(data, len), reinterpret_cast<intptr_t>(handle)});
    if (onReceive) onReceive(data, len);
  }
  void OnError(NoxDirectError code, const char* text) override {
    errors.push_back(code);
    texts.push_back(text ? text : "");
  }
  std::vector<Got> got;
  std::vector<int> errors;
  std::vector<std::string> texts;
  std::function<void(char*, unsigned)> onReceive;
};

// The 5-byte header written by hand: big-endian size, one type byte.
std::string frame(const std::string& payload, int type = 0) {
  std::string h(5, '\0');
  uint32_t n = static_cast<uint32_t>(payload.size());
  h[0] = static_cast<char>(n >> 24);
  h[1] = static_cast<char>(n >> 16);
  h[2] = static_cast<char>(n >> 8);
  h[3] = static_cast<char>(n);
  h[4] = static_cast<char>(type);
  return h + payload;
}

class FramedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link = new ScriptLink(&session);
    ASSERT_TRUE(link->ConnectToServer(&owner, nullptr, 0));
  }
  void TearDown() override { delete link; }
  NoxSession session;
  Owner owner{&session};
  ScriptLink* link = nullptr;
};

TEST_F(FramedLinkTest, HeadersAndPayloadsSplitAcrossReadsAreJoined) {
  std::string a = frame("hello"), b = frame(std::string(300, 'x'), 0), c = frame("call", 1);
  std::string all = a + b + c;
  // Cut inside the first header, inside the second payload, inside the
  // third header.
  link->feed(all.substr(0, 3));
  link->feed(all.substr(3, 40));
  link->feed(all.substr(43, a.size() + b.size() + 2 - 43));
  link->feed(all.substr(a.size() + b.size() + 2));
  for (int i = 0; i < 4; i++) ASSERT_TRUE(link->FlushInbound());
  ASSERT_EQ(owner.got.size(), 3u);
  EXPECT_EQ(owner.got[0].data, "hello");
  EXPECT_EQ(owner.got[0].handle, 0);
  EXPECT_EQ(owner.got[1].data, std::string(300, 'x'));
  EXPECT_EQ(owner.got[2].data, "call");
  EXPECT_EQ(owner.got[2].handle, 2);  // a call is answered through handle 2
}

TEST_F(FramedLinkTest, LinkInternalMessagesAreConsumedNotDelivered) {
  link->feed(frame("internal", 5) + frame("real"));
  ASSERT_TRUE(link->FlushInbound());
  ASSERT_EQ(owner.got.size(), 1u);
  EXPECT_EQ(owner.got[0].data, "real");
}

TEST_F(FramedLinkTest, AnnouncedLengthOverTheLimitClosesTheLinkWithoutAllocating) {
  link->SetMaxMessage(1000);
  link->feed(frame("ok") + std::string("\x7f\xff\xff\xff\x00", 5));
  EXPECT_FALSE(link->FlushInbound());
  ASSERT_EQ(owner.got.size(), 1u);  // what came whole before it still arrives
  EXPECT_EQ(owner.got[0].data, "ok");
  ASSERT_EQ(owner.errors.size(), 2u);
  EXPECT_EQ(owner.errors[0], NOXDIRECT_IO_FAILED);
  EXPECT_EQ(owner.errors[1], NOXDIRECT_CONNECTION_LOST);
  EXPECT_FALSE(link->IsConnected());
  EXPECT_FALSE(link->FlushInbound());
}

TEST_F(FramedLinkTest, PeerClosingReportsConnectionLost) {
  link->closed = true;
  EXPECT_FALSE(link->FlushInbound());
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0], NOXDIRECT_CONNECTION_LOST);
  EXPECT_EQ(owner.texts[0], "Connection lost");
}

TEST_F(FramedLinkTest, OutboundLimitQueuesThenReportsFullThenRefuses) {
  link->writeRoom = 0;  // a peer that reads nothing
  link->SetOutLimit(2);
  // The output buffer is 4 x 1,024 bytes: the first message fills it.
  std::string big(4096 - 5, 'a');
  EXPECT_TRUE(link->QueueOutbound(big.data(), big.size(), NOXCOM_MSG_NORMAL, false));
  EXPECT_EQ(link->GetNumOutQueued(), 0);
  EXPECT_TRUE(link->QueueOutbound("one", 3, NOXCOM_MSG_NORMAL, false));
  EXPECT_EQ(link->GetNumOutQueued(), 1);
  EXPECT_TRUE(owner.errors.empty());
  EXPECT_TRUE(link->QueueOutbound("two", 3, NOXCOM_MSG_NORMAL, false));
  EXPECT_EQ(link->GetNumOutQueued(), 2);
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0], NOXDIRECT_QUEUE_FULL);
  EXPECT_EQ(owner.texts[0], "Link queue full");
  EXPECT_FALSE(link->QueueOutbound("three", 5, NOXCOM_MSG_NORMAL, false));
  EXPECT_EQ(link->GetNumOutQueued(), 2);
  // A forced message is never refused for the limit.
  EXPECT_TRUE(link->QueueOutbound("four", 4, NOXCOM_MSG_NORMAL, true));
  EXPECT_EQ(link->GetNumOutQueued(), 3);
  // Once the peer reads, everything goes out in order, each header once.
  link->writeRoom = 1u << 30;
  EXPECT_TRUE(link->FlushOutbound());
  EXPECT_EQ(link->written, frame(big) + frame("one") + frame("two") + frame("four"));
}

TEST_F(FramedLinkTest, MessageLargerThanTheOutputBufferGoesInSeveralWritesWithOneHeader) {
  link->writeRoom = 700;
  std::string big(10000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  EXPECT_TRUE(link->QueueOutbound(big.data(), big.size(), NOXCOM_MSG_NORMAL, false));
  for (int i = 0; i < 40 && link->written.size() < big.size() + 5; i++) link->FlushOutbound();
  EXPECT_EQ(link->written, frame(big));
  EXPECT_GT(link->writes, 10);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// On a stream, a large message with nothing ahead of it goes out in one
// paired write of header and payload from the caller's bytes; what the
// medium does not take (none, part of the header, part of the payload) waits
// and goes out first when the medium takes more. While a write wake-up is
// armed, queuing writes nothing: the wake-up does.
TEST(StreamLinkTest, LargeMessageIsWrittenFromTheCallersBytesAndTheRestWaitsInOrder) {
  const std::string big = pattern(10000);  // over the 4,096-byte output buffer
  const unsigned rooms[] = {1u << 30, 0, 3, 700};
  for (unsigned room : rooms) {
    SCOPED_TRACE(room);
    NoxSession session;
    Owner owner(&session);
    ScriptLink link(&session);
    ASSERT_TRUE(link.ConnectToServer(&owner, nullptr, 0));
    link.stream = true;
    link.writeRoom = room;
    ASSERT_TRUE(link.QueueOutbound(big.data(), big.size(), NOXCOM_MSG_NORMAL, false));
    EXPECT_EQ(link.pairWrites, 1);
    EXPECT_EQ(link.writes, 0);
    if (room >= big.size() + 5) {
      EXPECT_EQ(link.written, frame(big));
      EXPECT_FALSE(link.armed);
      EXPECT_EQ(link.GetOutputUsed(), 0u);
      EXPECT_EQ(link.GetNumOutQueued(), 0);
      continue;
    }
    EXPECT_TRUE(link.armed);
    ASSERT_TRUE(link.QueueOutbound("tail", 4, NOXCOM_MSG_NORMAL, false));
    EXPECT_EQ(link.writes, 0);  // the armed wake-up writes, not the queuing
    link.writeRoom = 700;
    for (int i = 0; i < 100 && link.armed; i++) ASSERT_TRUE(link.FlushOutbound());
    EXPECT_FALSE(link.armed);
    EXPECT_EQ(link.written, frame(big) + frame("tail"));
    EXPECT_EQ(link.pairWrites, 1);
  }
}

// On a stream, the rest of a message whose payload is still arriving is read
// straight into its record, asking for exactly what it lacks; bytes behind it
// are read into the input buffer afterwards, in the same pass.
TEST(StreamLinkTest, RestOfAPayloadIsReadStraightIntoItsRecord) {
  NoxSession session;
  Owner owner(&session);
  ScriptLink link(&session);
  ASSERT_TRUE(link.ConnectToServer(&owner, nullptr, 0));
  link.stream = true;
  const std::string big = pattern(5000);
  const std::string all = frame(big) + frame("next");
  link.feed(all.substr(0, 600));               // the header and 595 bytes
  link.feed(all.substr(600, 5005 - 600 + 3));  // the rest, 3 bytes of the next header
  link.feed(all.substr(5008));                 // the rest of the next message
  ASSERT_TRUE(link.FlushInbound());
  EXPECT_TRUE(owner.got.empty());
  ASSERT_TRUE(link.FlushInbound());
  ASSERT_EQ(owner.got.size(), 1u);
  EXPECT_EQ(owner.got[0].data, big);
  ASSERT_TRUE(link.FlushInbound());
  ASSERT_EQ(owner.got.size(), 2u);
  EXPECT_EQ(owner.got[1].data, "next");
  EXPECT_EQ(link.asked, (std::vector<unsigned>{1024, 4405, 1024, 1024}));
}

TEST_F(FramedLinkTest, MessagesOfOneEventAreCoalescedIntoOneWrite) {
  // Inside the loop the write waits for the 0 ms timer.
  struct Ctx {
    ScriptLink* link;
    NoxSession* session;
  } ctx{link, &session};
  _NoxEventId* t = nullptr;
  session.AddTimer(
      &t, 0,
      [](void* c, _NoxEventId*) {
        auto* x = static_cast<Ctx*>(c);
        x->link->QueueOutbound("a", 1, NOXCOM_MSG_NORMAL, false);
        x->link->QueueOutbound("bb", 2, NOXCOM_MSG_NORMAL, false);
        x->link->QueueOutbound("ccc", 3, NOXCOM_MSG_NORMAL, false);
        EXPECT_EQ(x->link->writes, 0);
        x->session->ExitLoop();
      },
      &ctx);
  session.MainLoop();
  EXPECT_EQ(link->writes, 0);
  session.MainLoopCycle();  // the write timer
  EXPECT_EQ(link->writes, 1);
  EXPECT_EQ(link->written, frame("a") + frame("bb") + frame("ccc"));
}

TEST_F(FramedLinkTest, SyncCallHoldsOtherTrafficAndDeliversItAfterwardsInOrder) {
  link->onBlock = [](ScriptLink* l) {
    if (l->blocks == 1) l->feed(frame("before-1") + frame("before-2"));
    if (l->blocks == 2) l->feed(frame("the reply", 2) + frame("after"));
  };
  owner.onReceive = [&](char*, unsigned) {
    // Nothing arrives while the call runs.
    EXPECT_FALSE(link->InSyncCall());
  };
  char reply[4];
  unsigned replyLen = sizeof reply;
  ASSERT_TRUE(link->InternalSend("question", 8, NOXCOM_MSG_SVC_CALL, reply, &replyLen));
  EXPECT_EQ(std::string(reply, replyLen), "the ");  // cut to the room given
  EXPECT_EQ(link->written, frame("question", 1));
  EXPECT_TRUE(owner.got.empty());
  // The held messages arrive from the 1 ms read timer, in arrival order.
  for (int i = 0; i < 50 && owner.got.size() < 3; i++) {
    _NoxEventId* t = nullptr;
    session.AddTimer(
        &t, 2, [](void*, _NoxEventId*) {}, nullptr);
    session.MainLoopCycle();
  }
  ASSERT_EQ(owner.got.size(), 3u);
  EXPECT_EQ(owner.got[0].data, "before-1");
  EXPECT_EQ(owner.got[1].data, "before-2");
  EXPECT_EQ(owner.got[2].data, "after");
}

TEST_F(FramedLinkTest, CallsDoNotNestAndOnlyCallsWait) {
  link->onBlock = [&](ScriptLink* l) {
    char r[8];
    unsigned rl = sizeof r;
    EXPECT_FALSE(l->InternalSend("x", 1, NOXCOM_MSG_SVC_CALL, r, &rl));
    l->feed(frame("r", 2));
  };
  char reply[8];
  unsigned replyLen = sizeof reply;
  EXPECT_TRUE(link->InternalSend("q", 1, NOXCOM_MSG_SVC_CALL, reply, &replyLen));
  // A wait for a type other than a call is refused, and the process goes on.
  replyLen = sizeof reply;
  EXPECT_FALSE(link->InternalSend("q", 1, NOXCOM_MSG_NORMAL, reply, &replyLen));
  EXPECT_EQ(replyLen, 0u);
}

TEST_F(FramedLinkTest, SyncCallWithoutReplyFailsWhenItsTimeRunsOut) {
  link->SetSyncTimeoutMs(50);
  char reply[8];
  unsigned replyLen = sizeof reply;
  EXPECT_FALSE(link->InternalSend("q", 1, NOXCOM_MSG_SVC_CALL, reply, &replyLen));
  EXPECT_EQ(replyLen, 0u);
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0], NOXDIRECT_CALL_TIMEOUT);
  EXPECT_FALSE(link->InSyncCall());
}

TEST(NoxStrCmpTest, ComparesBytesAndCutStrings) {
  EXPECT_EQ(NoxStrCmp2("abc", "abc"), 0);
  EXPECT_LT(NoxStrCmp2("abc", "abd"), 0);
  EXPECT_GT(NoxStrCmp2("\xff", "a"), 0);  // unsigned bytes
  EXPECT_EQ(NoxStrNCmp2("abc", "abcdef", 3), 0);
  EXPECT_NE(NoxStrNCmp2("abcd", "abcdef", 3), 0);  // the first must end by n
  EXPECT_NE(NoxStrNCmp2("ab", "abcdef", 3), 0);
  EXPECT_EQ(NoxStrNCmp2("ab", "ab", 3), 0);
}

}  // namespace
}  // namespace nox
}  // namespace qmx
