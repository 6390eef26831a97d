// Session callbacks and their dispatch, buffers larger than one frame, and
// the writer's move to a tunnel's replacement connection; over sessions on
// socket pairs whose other end the test reads and writes as the peer.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "hipcHttpTestUtil.h"

using namespace wiretest;

namespace {

struct PairSession {
  HipcLayerOn layer;
  HipcSessionRef* ref = nullptr;
  int peer = -1;
  HipcError err{};
  PairSession() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    HipcSockOpt nb = {1, 0};
    hipc10SockOpts(sv[0], &nb);
    ref = hipcIntAdoptSocket(sv[0], 0, 6144, 5, 0, &err);
    EXPECT_NE(ref, nullptr) << err.text;
    peer = sv[1];
  }
  ~PairSession() {
    dropSession(ref);
    close(peer);
  }
};

// What each callback saw, in order.
struct Log {
  std::vector<std::string> calls;
  int returnOnce = 0;  // returned by the next call, then 0
  HipcSessionRef* deregFrom = nullptr;
  HipcCallbackReg dereg{};
};

int record(const char* who, HipcDispatchInfo* info, kvt_cbuffer* msg) {
  auto* log = reinterpret_cast<Log*>(info->closure);
  std::string entry = std::string(who) + ":" + std::to_string(info->event);
  if (msg) entry += ":" + std::string(msg->data, size_t(msg->used));
  log->calls.push_back(entry);
  if (log->deregFrom) {
    HipcError e;
    hipcDeregCallback(log->deregFrom, &log->dereg, &e);
    log->deregFrom = nullptr;
  }
  int r = log->returnOnce;
  log->returnOnce = 0;
  return r;
}
int cbA(HipcDispatchInfo* i, HipcSessionRef*, kvt_cbuffer* m) { return record("A", i, m); }
int cbB(HipcDispatchInfo* i, HipcSessionRef*, kvt_cbuffer* m) { return record("B", i, m); }

HipcCallbackReg protoReg(HipcCallbackFunc f, Log* log, uint8_t proto) {
  return {HIPC_CB_PROTOCOL, f, reinterpret_cast<intptr_t>(log), proto};
}
HipcCallbackReg eventReg(HipcCallbackFunc f, Log* log) {
  return {HIPC_CB_EVENT, f, reinterpret_cast<intptr_t>(log), 0};
}

TEST(HipcCallbacks, ProtocolCallbacksTakeMessagesByTheirFirstByte) {
  PairSession p;
  Log seven, zero;
  HipcCallbackReg r7 = protoReg(cbA, &seven, 7);
  HipcCallbackReg r0 = protoReg(cbB, &zero, 0);
  int flags = 0;
  EXPECT_EQ(hipcSessDispatchMsg(p.ref, 1, &flags, &p.err), -1);
  EXPECT_NE(std::string(p.err.text).find("hipcSessDispatch() did not register any callbacks."),
            std::string::npos);
  ASSERT_EQ(hipcRegCallback(p.ref, &r7, &p.err), 1);
  EXPECT_EQ(hipcRegCallback(p.ref, &r7, &p.err), -1);
  EXPECT_NE(std::string(p.err.text).find("protocol 7 already registered."), std::string::npos);
  ASSERT_EQ(hipcRegCallback(p.ref, &r0, &p.err), 1);
  EXPECT_EQ(hipcHasCallback(p.ref, &r7, &p.err), cbA);
  // The protocol-7 callback asks to go after its first message; the next
  // message of protocol 7, like one of protocol 9, goes to protocol 0.
  seven.returnOnce = 1;
  writeAll(p.peer, cat({frame(str("\x09one")), frame(str("\x07two")), frame(str("\x07three"))}));
  poll(nullptr, 0, 20);
  ASSERT_EQ(hipcSessDispatchMsg(p.ref, 10, &flags, &p.err), 1) << p.err.text;
  EXPECT_EQ(seven.calls, std::vector<std::string>{"A:1:\x07two"});
  EXPECT_EQ(zero.calls, (std::vector<std::string>{"B:1:\x09one", "B:1:\x07three"}));
  EXPECT_EQ(hipcHasCallback(p.ref, &r7, &p.err), nullptr);
  // The count bounds one dispatch; the rest waits for the next.
  writeAll(p.peer, cat({frame(str("\x01x")), frame(str("\x01y"))}));
  poll(nullptr, 0, 20);
  ASSERT_EQ(hipcSessDispatchMsg(p.ref, 1, &flags, &p.err), 1);
  EXPECT_EQ(zero.calls.size(), 3u);
  EXPECT_GT(flags, 0);  // more data
  ASSERT_EQ(hipcSessDispatchMsg(p.ref, 1, &flags, &p.err), 1);
  EXPECT_EQ(zero.calls.back(), "B:1:\x01y");
  // Deregistration from inside the call only marks it; freed after.
  zero.deregFrom = p.ref;
  zero.dereg = r0;
  writeAll(p.peer, frame(str("\x05z")));
  poll(nullptr, 0, 20);
  ASSERT_EQ(hipcSessDispatchMsg(p.ref, 1, &flags, &p.err), 1);
  EXPECT_EQ(hipcHasCallback(p.ref, &r0, &p.err), nullptr);
  // A protocol without a callback, and an illegal kind.
  EXPECT_EQ(hipcDeregCallback(p.ref, &r7, &p.err), 1);
  HipcCallbackReg bad = {3, cbA, 0, 0};
  EXPECT_EQ(hipcRegCallback(p.ref, &bad, &p.err), -1);
  EXPECT_NE(std::string(p.err.text).find("Illegal registration type 3."), std::string::npos);
  EXPECT_EQ(hipcDeregCallback(p.ref, &bad, &p.err), -1);
  EXPECT_EQ(hipcRegCallback(nullptr, &r7, &p.err), -1);
}

TEST(HipcCallbacks, EventCallbacksInOrderAndTheirRemoval) {
  PairSession p;
  Log a, b;
  HipcCallbackReg ra = eventReg(cbA, &a), rb = eventReg(cbB, &b);
  ASSERT_EQ(hipcRegCallback(p.ref, &ra, &p.err), 1);
  ASSERT_EQ(hipcRegCallback(p.ref, &rb, &p.err), 1);
  EXPECT_EQ(hipcSessDispatchEvent(p.ref, HIPC_EVENT_MESSAGE, &p.err), -1);
  EXPECT_NE(std::string(p.err.text).find("bad event 1."), std::string::npos);
  // A asks to go after event 4; A deregistering B during the same walk
  // leaves the walk intact.
  a.returnOnce = 1;
  a.deregFrom = p.ref;
  a.dereg = rb;
  ASSERT_EQ(hipcSessDispatchEvent(p.ref, 4, &p.err), 1);
  EXPECT_EQ(a.calls, std::vector<std::string>{"A:4"});
  EXPECT_TRUE(b.calls.empty());
  EXPECT_EQ(hipcHasCallback(p.ref, &ra, &p.err), nullptr);
  EXPECT_EQ(hipcHasCallback(p.ref, &rb, &p.err), nullptr);
  // Event 3 removes every entry it calls.
  ASSERT_EQ(hipcRegCallback(p.ref, &ra, &p.err), 1);
  ASSERT_EQ(hipcRegCallback(p.ref, &rb, &p.err), 1);
  ASSERT_EQ(hipcSessDispatchEvent(p.ref, HIPC_EVENT_REMOVE_ALL, &p.err), 1);
  ASSERT_EQ(hipcSessDispatchEvent(p.ref, 4, &p.err), 1);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"A:4", "A:3"}));
  EXPECT_EQ(b.calls, std::vector<std::string>{"B:3"});
}

TEST(HipcCallbacks, SessionBecomingActiveIsAnEvent) {
  HipcLayerOn layer;
  RawListener l;
  HipcCbindOpts o;
  initHipc10CbindOpts(&o);
  std::string svc = l.service();
  o.hostName = "127.0.0.1";
  o.serviceName = svc.c_str();
  o.guaranteedOutputBufs = 5;
  o.maxOutputBufs = 5;
  o.numInputBufs = 4;
  HipcError err{};
  HipcSessionRef* ref = hipc10CBind(&o, &err);
  ASSERT_NE(ref, nullptr) << err.text;
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  Log log;
  HipcCallbackReg r = eventReg(cbA, &log);
  ASSERT_EQ(hipcRegCallback(ref, &r, &err), 1);
  // Wait for the request, then answer.
  Deadline d(3000);
  Bytes req;
  while (req.size() < 2 && !d.passed()) {
    HipcInitProgress prog{};
    hipc10SessionInit(ref, &prog, &err);
    req = readAvailable(peer, 20);
  }
  writeAll(peer, ack20());
  EXPECT_EQ(driveInit(ref, &err), 3) << err.text;
  EXPECT_EQ(log.calls, std::vector<std::string>{"A:2"});
  dropSession(ref);
  close(peer);
}

struct Frame {
  int opcode, ext;
  int32_t total;
  int fragId;
  Bytes payload;
};

std::vector<Frame> parseFrames(const Bytes& in, bool* whole) {
  std::vector<Frame> out;
  size_t off = 0;
  while (off + 3 <= in.size()) {
    HipcFrameHeader h;
    int need = 0;
    if (hipcParseFrameHeader(in.data() + off, int(in.size() - off), &h, &need) != 1) break;
    if (off + size_t(h.length) > in.size()) break;
    out.push_back(
        {h.opcode, h.extFlags, h.totalLength, h.fragmentId,
         Bytes(in.begin() + long(off) + h.headerLength, in.begin() + long(off) + h.length)});
    off += size_t(h.length);
  }
  *whole = off == in.size();
  return out;
}

TEST(HipcDataBuffer, MoreThanOneFrameComesAsAChainOfFragments) {
  PairSession p;
  const int32_t kSize = 20000;
  kvt_cbuffer* chain = hipc10DataBuffer(p.ref, kSize, 0, &p.err);
  ASSERT_NE(chain, nullptr) << p.err.text;
  Bytes data = pattern(size_t(kSize), 5);
  size_t off = 0;
  int pieces = 0;
  for (kvt_cbuffer* b = chain; b; b = b->next, ++pieces) {
    size_t n = std::min(size_t(b->capacity), data.size() - off);
    memcpy(b->data, data.data() + off, n);
    b->used = int32_t(n);
    off += n;
  }
  ASSERT_EQ(off, data.size());
  EXPECT_EQ(pieces, 4);
  int mode = HIPC_WRITE_NOW;
  int32_t w = 0, u = 0;
  int rc = hipc10WrtSess(p.ref, &chain, kSize, 0, 9, &w, &u, &mode, &p.err);
  while (rc > 0) {
    readAvailable(p.peer, 0);
    rc = hipc10FlushSess(p.ref, &p.err);
  }
  ASSERT_EQ(rc, 0) << p.err.text;
  bool whole = false;
  std::vector<Frame> frames = parseFrames(readAvailable(p.peer, 100), &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(frames.size(), 4u);
  Bytes joined;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].opcode, HIPC_OP_EXT | HIPC_OP_DATA);
    EXPECT_EQ(frames[i].ext, i == 0 ? HIPC_EXT_FRAG_FIRST : HIPC_EXT_FRAG_NEXT);
    EXPECT_EQ(frames[i].total, i == 0 ? kSize : 0);
    EXPECT_EQ(frames[i].fragId, 9);
    EXPECT_LE(frames[i].payload.size() + (i == 0 ? 9 : 5), 6147u);  // the peer's largest frame
    joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
  }
  EXPECT_EQ(joined, data);
  // A chain given back returns every piece to the pool.
  int idle = hipc10TotalUsedOutputBuffers(p.ref, &p.err);
  kvt_cbuffer* again = hipc10DataBuffer(p.ref, kSize, 0, &p.err);
  ASSERT_NE(again, nullptr);
  EXPECT_GT(hipc10TotalUsedOutputBuffers(p.ref, &p.err), idle);
  EXPECT_EQ(hipc10ReleaseDataBuffer(p.ref, again, &p.err), 0);
  EXPECT_EQ(hipc10TotalUsedOutputBuffers(p.ref, &p.err), idle);
  // Sizes a chain cannot serve.
  EXPECT_EQ(hipc10DataBuffer(p.ref, -1, 0, &p.err), nullptr);
}

TEST(HipcDataBuffer, FailedTunnelWriteMovesToTheReplacementConnection) {
  PairSession p;
  HipcSession* s = p.ref->session;
  s->modeFlags |= HIPC_MODE_CHUNKED;
  s->version = &hipc11WinInetVer;
  s->tunnelConn1 = s->transportConn;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  s->tunnelConn2 = HipcTransHandle(sv[0]) + 1;
  // The current connection is gone: the frame goes to the replacement.
  shutdown(hipcTransFd(s->tunnelConn1), SHUT_WR);
  EXPECT_EQ(sendSessMessage(p.ref, str("yyyyy"), &p.err), 0) << p.err.text;
  EXPECT_EQ(text(readAvailable(sv[1], 50)), "8;;;\r\n" + std::string("\0\10\2", 3) + "yyyyy\r\n");
  EXPECT_EQ(s->tunnelConn2, 0);
  EXPECT_EQ(s->tunnelConn1, HipcTransHandle(sv[0]) + 1);
  // Without a replacement a failed write fails the session.
  shutdown(sv[0], SHUT_WR);
  EXPECT_EQ(sendSessMessage(p.ref, str("zzzzz"), &p.err), -1);
  close(sv[1]);
}

}  // namespace
