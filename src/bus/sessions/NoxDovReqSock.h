// One stream connection from this process to a data concentrator: connects
// to a given host and port or to one found by discovery, runs the handshake
// (version records, identification messages) and carries out one blocking
// request/reply exchange at a time on the caller's thread. Failures are kept
// as an error pair of class 8 (codes of NoxSockError below).
//
// Outside input is bounded: a reply body longer than the frame limit, or a
// concentrator identification that does not fit the 32,768-byte I/O buffer,
// is a broken peer (the connection is dropped, so the next request
// reconnects). Replies up to 32,768 body bytes need no allocation.
//
// No wait is unbounded: each handshake step, each request sent and each
// whole reply must be done within the reply time-out (a concentrator that
// accepts and stays silent, stops in the middle of a reply or stops reading
// our request); past it the connection is dropped and the error is code 3,
// as for a lost connection, so the client reconnects as it does after one.
//
// A caller may also give a check that says the exchange in progress is no
// longer wanted (its item closed, its owner stopping): every wait that finds
// the socket idle for a slice asks it, and so does a wait woken by the
// caller's wake descriptor, at once; when it says so the exchange ends
// at once with code 8, the connection dropped (part of a reply may be on its
// way), so the next request connects again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bus/sessions/NoxDovWire.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxErr.h"

namespace qmx {
namespace nox {

class DiscThread;
class NoxSocket;

// Codes of the concentrator client's error pairs (class 8).
enum NoxSock_error {
  NoxSock_OK = 0,
  NoxSock_BadArgument = 1,
  NoxSock_ConnectFailed = 2,
  NoxSock_NotConnected = 3,
  NoxSock_BadReply = 4,
  NoxSock_NoData = 5,
  NoxSock_NoFirst = 6,
  NoxSock_NoNext = 7,
  // The caller's check gave the exchange up; only with such a check.
  NoxSock_Cancelled = 8,
};

class NoxDovReqSock {
 public:
  // Discovery port, time-to-live, group (or null), tries, pause between tries
  // in microseconds and interface (or null): handed to the discovery thread
  // of that port, started or reused here (which may wait for it).
  NoxDovReqSock(int discPort, int ttl, const char* group, unsigned tries, unsigned interval,
                const char* interface);
  ~NoxDovReqSock();
  NoxDovReqSock(const NoxDovReqSock&) = delete;
  NoxDovReqSock& operator=(const NoxDovReqSock&) = delete;

  // Connects (local socket first when `localFirst`, or when the host is this
  // machine) and runs the handshake. A null host keeps the stored one.
  bool CacheConnect(int port, const char* host, bool localFirst);
  // Connects to one of the discovered concentrators.
  bool DiscConnect();
  bool SendMsg(NoxMsg* msg);
  bool RecvMsg(NoxMsg* reply);
  bool CacheRequest(NoxMsg* request, NoxMsg* reply);
  // Replaces "app", "ver", "opt", "host", "user" of the identification (the
  // non-null ones); takes effect at the next connection.
  void Identify(const char* app, const char* ver, const char* opt, const char* user,
                const char* host);
  bool ReadHandShake(int step);
  bool WriteHandShake(int step);

  // Decodes a received reply body of `length` bytes into `reply` (left as it
  // was unless the result is NoxSock_OK): NoxSock_BadReply when it does not
  // unpack, NoxSock_NoData without "DATA".
  static int DecodeReply(char* body, uint32_t length, NoxMsg* reply);
  // The order in which DiscConnect tries n listed servers for draw r: r mod n
  // first, then the others descending when r is odd, ascending when even.
  static std::vector<int> DiscOrder(unsigned r, int n);

  NoxErr GetError() const { return error_; }
  void SetError(int code) { error_ = NoxErr(NOX_ERR_CLASS_SOCK, code); }
  int GetPort() const { return port_; }
  const char* GetHost() const { return host_.empty() ? nullptr : host_.c_str(); }
  void SetHost(const char* host) { host_ = host ? host : ""; }
  bool IsConnected() const;
  // Between exchanges: the concentrator closed the connection (or it
  // failed), seen without waiting. A connection dropped on this side, or
  // none made, is not; bytes the concentrator sent unasked are left where
  // they are.
  bool PeerGone() const;
  bool discovered = false;
  unsigned requestTries = 1;
  unsigned requestPause = 0;
  DiscThread* GetDiscThread() const { return disc_; }
  NoxMsg* IdentifyMsg() { return &identify_; }
  // The largest reply body believed (kNoxDovDefaultFrameLimit by default).
  void SetFrameLimit(uint32_t limit) { frameLimit_ = limit; }
  uint32_t GetFrameLimit() const { return frameLimit_; }
  // The reply time-out in milliseconds (kNoxDovDefaultReplyTimeoutMs by
  // default); values below 1 are taken as 1.
  void SetReplyTimeoutMs(int ms) { replyTimeoutMs_ = ms < 1 ? 1 : ms; }
  int GetReplyTimeoutMs() const { return replyTimeoutMs_; }
  // The last failure was the reply time-out.
  bool TimedOut() const { return timedOut_; }
  // The check asked while a wait finds nothing (null: none); true gives the
  // exchange up. It runs on the thread that makes the exchange.
  void SetCancelCheck(std::function<bool()> check) { cancelCheck_ = std::move(check); }
  // The check says the exchange is not wanted.
  bool CancelRequested() const { return cancelCheck_ && cancelCheck_(); }
  // The last failure was the caller's check.
  bool Cancelled() const { return cancelled_; }
  // The read end of a non-blocking pipe that is written when the cancel
  // check may have come to say true (-1: none), as a bus transport's connect
  // is given one: every wait watches it beside the socket, empties it when
  // it wakes and asks the check at once, rather than after the slice; a wake
  // that finds the exchange still wanted leaves the wait going, still
  // watching. Never closed here.
  void SetWakeFd(int fd) { wakeFd_ = fd; }
  int GetWakeFd() const { return wakeFd_; }

 private:
  void buildIdentify();
  void dropSocket();
  // A monotonic time `replyTimeoutMs_` from now.
  int64_t deadline() const;
  // Waits until the socket is ready for `events` or `deadline` has passed
  // (then false, with timedOut_ set) or the cancel check says so (then
  // false, with cancelled_ set).
  bool waitFor(short events, int64_t deadline);
  // Reads exactly `n` bytes by `deadline`; the count read (short when the
  // peer closed, failed or the time ran out), with `closed` set when it was a
  // disconnection.
  size_t readExact(unsigned char* to, size_t n, int64_t deadline, bool* closed);
  bool sendAll(const void* data, size_t n, int64_t deadline);
  // Drops a connection whose time ran out and says so; always false.
  bool timedOutFailure(const char* what);
  // Drops a connection whose exchange was given up; always false.
  bool cancelledFailure();

  int port_ = 0;
  std::string host_;
  NoxSocket* socket_ = nullptr;
  NoxMsg identify_;
  unsigned char io_[kNoxDovBufferBody + 4];
  NoxErr error_{NOX_ERR_CLASS_SOCK, 0};
  DiscThread* disc_ = nullptr;
  uint32_t frameLimit_ = kNoxDovDefaultFrameLimit;
  int replyTimeoutMs_ = kNoxDovDefaultReplyTimeoutMs;
  bool timedOut_ = false;
  bool cancelled_ = false;
  std::function<bool()> cancelCheck_;
  int wakeFd_ = -1;
};

}  // namespace nox
}  // namespace qmx
