// Shared internals of the WIPC 1.0 client: the connection table, the
// process-wide settings, the lock that guards both, and the pure parsers that
// the unit tests and fuzz targets drive directly.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Plat/ByteOrder.h"
#include "ipc/wipc10/wipc10.h"

namespace wipc10 {

using qmx::support::loadBe16;
using qmx::support::loadBe32;
using qmx::support::storeBe16;
using qmx::support::storeBe32;

// Texts of the outcome codes: each row's format takes its inserts, up to
// four, in the order listed; unused places are kNoInsert.
enum Insert { kNoInsert = 0, kServer, kServerHost, kClientHost, kRoute, kInsertCount };
struct ErrText {
  int code;
  const char* format;
  Insert inserts[4];
};
// The row of `code`, or null for a code without a text of its own.
const ErrText* errTextFor(int code);

enum { kMaxHosts = 50, kNameMax = 256, kRouteLineMax = 2056 };
// Upper bound of the send ring; the message count offered by the daemon is
// lowered until the ring fits it.
enum { kMaxRingBytes = 16 * 1024 * 1024 };

struct UserRec {
  int fd;
  uint8_t* in_buf;
  int in_size;
  int in_count;
  uint8_t* out_buf;
  int out_size;
  uint8_t* out_pos;
  int out_count;
  c_close_cb close_cb;
  int recv_busy;
  int send_busy;
  int connecting;
  int closing;
  int enhanced;
  uint8_t bitmap[4];
  int header_done;
  IpcProperty props;
  bool open_flag;   // a connection is open on the descriptor
  bool flush_flag;  // buffered output waits for a flush
  uint32_t gen;     // raised by every close-down; a waiter that sees it move stops
};

struct RtFlags {
  int16_t wait_given;
  int16_t renegotiate_given;
  int16_t bandwidth_requested;
};

struct State {
  // Connection records by descriptor number, for any number the process may
  // be handed. A record is made on first use and kept for the life of the
  // process: a waiter holds its address across an unlocked wait.
  std::vector<std::unique_ptr<UserRec>> session;
  int max_files = 0;  // the open-file limit last read
  int highest_open_fd = -1;
  int first_call = 1;
  int accept_wait_time = 10;
  int wait_from_route = 0;
  int renegotiate = 1;
  int bandwidth = 0;
  int zero_admin = 0;
  RtFlags flags = {};
  int bind_count = 0;
  int protonum = 6;
  int last_served = -1;
};

// The process-wide state; touch only while holding an ApiLock.
State& state();

// Holds the process lock for a public call. The outermost guard of a thread
// runs deferred close notifications after letting go.
class ApiLock {
 public:
  ApiLock();
  ~ApiLock();
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;
};

// Lets go of the process lock for a blocking wait (only when held once).
class Unlocked {
 public:
  Unlocked();
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  bool released_;
};

// Waits for `events` on `fd` for at most `timeoutMs` (-1: without end) with
// the lock released, in slices, reading time through the process clock.
// 1 ready (revents filled), 0 time-out, -1 failed (errno set). When `rec` is
// given the wait ends early with -1 and errno EBADF once its generation
// differs from `gen`.
int waitFd(int fd, short events, int64_t timeoutMs, short* revents, const UserRec* rec = nullptr,
           uint32_t gen = 0);

// The cancel check of the bind the calling thread is making (see
// c_set_bind_limits); null outside a bind or without one. A wait of waitFd
// asks it after each slice and, when it says so, fails with ECANCELED.
int (*bindCancelCheck())(void);

// Error context helpers.
void resetRec(const char* server);
void report(int code);  // cs_errno = code and its text
int mapErrno(int err);

// Table.
int initUsers();
UserRec* getUser(int fd);  // codes 10 and 4
// The record of `fd`, or null when none was made yet.
UserRec* findUser(int fd);
// The record of `fd`, made when missing; null when `fd` is negative or past
// the open-file limit, or memory ran out.
UserRec* userSlot(int fd);
// True for a descriptor number below the process's open-file limit.
bool fdInRange(int fd);
void closeDown(int fd);
void deferClose(c_close_cb cb, int fd);

// Send-side flush step; 0 done or stopped early, -1 when a write failed and
// the connection was closed down (or closed by another thread meanwhile).
int flushStep(UserRec* r, int threshold, int wait);

// Server reply of a handshake.
struct Reply {
  int accepted;
  int refuse_code;
  int num_msgs;
  int max_msg;
  uint8_t bitmap[4];
  int bitmap_len;
};
enum { kReplyNeedMore = -2 };
// 0 accepted, a positive outcome code, or kReplyNeedMore for a short reply.
int parseReply(const uint8_t* p, int n, int enhanced, Reply* out);

// Route file.
struct RouteQuery {
  std::string service;
  std::string qualifier;
  std::string client_host;
  RtFlags flags;
};
struct RouteResult {
  std::vector<std::string> hosts;  // empty when no line matched
  int wait_time = -1;              // MOUNT_WAIT_TIME to apply, -1 none
  bool renegotiate_off = false;
  bool bandwidth_off = false;
};
// Reads the route file: every line whole, however long; the join of a
// continued line stays within kRouteLineMax.
void parseRoutes(FILE* f, const RouteQuery& q, RouteResult* out);

// Zero-administration name: blank-separated hosts, ':', decimal port.
// 1 parsed, 0 no ':', -1 malformed port.
int parseZeroAdmin(const char* name, std::vector<std::string>* hosts, int* port);

// Installs a connected socket in the table as if a bind had just completed,
// with buffers sized for `maxMsg` and `numMsgs`. For tests and fuzz targets.
// 0 on success, -1 with cs_errno.
int adoptSocket(int fd, int enhanced, int maxMsg, int numMsgs, const uint8_t* bitmap,
                c_close_cb cb);

// Port renegotiation on a connection the caller made to `server` (it is
// the first connection, and is closed): 0 with *fd the connection the daemon
// called back on, its reply unread; -1 with cs_errno. For tests, which choose
// the local port the listening port is counted from.
int renegotiateConnection(int* fd, const struct sockaddr_in& server);

// Whether a connect-back comes from the host the client connected to.
bool expectedPeer(const struct sockaddr_in& accepted, const struct sockaddr_in& server);

}  // namespace wipc10
