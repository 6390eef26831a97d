// WIPC 1.0 client: the older, plain client side of the socket IPC layer.
//
// A caller opens a connection to a daemon with c_bind or c_bindEx, exchanges
// framed messages with c_send, c_recv and c_ioctl, and closes it with
// c_ioctl(fd, 5). Calls return 0 on success and -1 on failure and leave the
// outcome code in cs_errno (18 when nothing failed) and its text in
// get_ipc_err(). Nothing here throws.
//
// Threads: the connection table and the process-wide settings are guarded by
// one lock, released while a call waits on a socket, so several threads may
// use the interface at once. The outcome (cs_errno, the text and the context
// record that fills it) is kept per thread, like errno: each thread reads the
// outcome of its own last call. A close notification runs after the call
// that closed the connection has let go of the lock, so it may call back in.
#pragma once

#include <stdint.h>

// Close notification: (descriptor, 1, 15).
typedef void (*c_close_cb)(int fd, int one, int fifteen);

// Outcome codes.
enum {
  WIPC10_SERVICE_UNAVAILABLE = 1,
  WIPC10_CONNECT_TIMEOUT = 2,
  WIPC10_NO_MEMORY = 3,
  WIPC10_BAD_FD = 4,
  WIPC10_SYSTEM = 5,
  WIPC10_NO_MESSAGE = 6,
  WIPC10_QUEUE_FULL = 7,
  WIPC10_IO = 8,
  WIPC10_INTERRUPTED = 9,
  WIPC10_NOT_OPEN = 10,
  WIPC10_ILLEGAL_ARGS = 11,
  WIPC10_NO_RESOURCES = 12,
  WIPC10_BUFFER_SMALL = 13,
  WIPC10_CLIENT_GONE = 14,
  WIPC10_SERVER_GONE = 15,
  WIPC10_SERVER_PRESENT = 16,
  WIPC10_SERVER_FULL = 17,
  WIPC10_NO_ERROR = 18,
  WIPC10_BAD_TIMEOUT = 19,
  WIPC10_ALREADY_CONNECTED = 20,
  WIPC10_NO_SERVICE_PORT = 21,
  WIPC10_SESSION_STARTED = 22,
  WIPC10_NO_ROUTE_FILE = 23,
  WIPC10_NO_PORT_FOR_NAME = 24,
  WIPC10_IN_PROGRESS = 26,
};

// c_bindEx flags; each takes its trailing argument in this order.
enum {
  WIPC10_BIND_RENEGOTIATE = 0x10,  // int: -1 route file decides, 0 off, else on
  WIPC10_BIND_WAIT_TIME = 0x20,    // int seconds: -1 leaves the setting
  WIPC10_BIND_ZERO_ADMIN = 0x80,   // "host host ...:port"
  WIPC10_BIND_ENHANCED = 0x100,    // int*: receives 1 when the enhanced framing is in use
};

// c_ioctl commands.
enum { WIPC10_IOCTL_FLUSH = 4, WIPC10_IOCTL_CLOSE = 5, WIPC10_IOCTL_FLUSH_NOWAIT = 11 };

// Properties of an open connection (owned by the connection).
struct IpcProperty {
  char* host;           // host connected to
  char* host_list;      // every candidate host, joined by single blanks
  int16_t port;         // port used, host order; -1 = by service name
  int16_t renegotiate;  // renegotiation in effect at bind time; -1 = not recorded
  int wait_time;        // wait time (seconds) at bind time; -1 = not recorded
};

// Values placed into the outcome texts. Pointers refer to strings owned
// elsewhere; every call resets the record.
struct IpcErrRec {
  const char* server;
  const char* client_host;
  const char* server_host;
  const char* route_file;
  int port;
};

// Outcome of the calling thread's last call.
extern thread_local int cs_errno;
extern thread_local IpcErrRec IpcRec;

extern "C" {

// Opens a connection. `server` is "service[.qualifier]" (hosts from the route
// file), "host:service", or with a leading "#port:" the port to use. On
// success *fd, *maxMsgSize (largest payload the daemon accepts) and *numMsgs
// (messages of that size the send ring holds) are filled.
int c_bind(const char* server, int* fd, int* maxMsgSize, int* numMsgs, c_close_cb cb);
// As c_bind with the WIPC10_BIND_* flags and their trailing arguments.
int c_bindEx(const char* server, int* fd, int* maxMsgSize, int* numMsgs, c_close_cb cb, int flags,
             ...);

// Queues one frame. Mode 1 writes the whole queue before returning; mode 0
// never waits and lets small frames collect; other modes are mode 0 whose
// writes wait for the socket.
int c_send(int fd, const char* payload, int length, int mode);
// Receives one frame from *fd, or from any connection when *fd is -1 (then
// *fd receives the descriptor it came from). `timeout` null blocks, zero
// polls, else bounds the wait (seconds, microseconds).
struct timeval;
int c_recv(int* fd, char* buffer, int size, int* length, struct timeval* timeout);
// 4 flush waiting, 11 flush without waiting, 5 close.
int c_ioctl(int fd, int command);

int c_get_property(int fd, IpcProperty** property);
int c_getwaittime(void);

// Limits a caller sets on the binds of its own thread, for a caller that
// keeps time-outs of its own and must be able to stop a bind that waits.
struct c_bind_limits {
  // Seconds a bind waits for the daemon's answer once the daemon has taken
  // the connection (the handshake reply, or its call-back after the
  // renegotiation); 0 keeps the process's wait time.
  int answer_wait;
  // Asked, without the interface's lock, before each host is tried and at
  // least every 50 ms while the bind waits (for the connect too): non-zero
  // gives the bind up at once, failed with code 9. Null: none.
  int (*cancel)(void);
  // Set to 1 by a bind that failed because the daemon took the connection
  // and did not answer within the wait (code 2); 0 after any other bind.
  int unanswered;
  // Set to 1 by a bind that failed because its name gives nothing to
  // connect to: a host name the resolver does not know, or port 0 (code 1,
  // as for a connection refused); 0 after any other bind.
  int no_address;
};
// Installs `limits` for the binds the calling thread makes from now on;
// null removes them. The caller keeps the record alive while installed.
void c_set_bind_limits(struct c_bind_limits* limits);

// Bitmap copies of at most 4 bytes; each returns the bytes copied.
int wipcPackBitmap(uint8_t* dst, const uint8_t* src);
int wipcUnpackBitmap(uint8_t* dst, const uint8_t* src);

// Formats the text of `code` into the calling thread's text buffer; returns
// its length. Does not change cs_errno.
int proc_ipc_err(int code);
// cs_errno from errno.
void check_error_code(void);
int WIPCGetLastError(void);
const char* get_ipc_err(void);

}  // extern "C"
