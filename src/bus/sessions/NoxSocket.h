// One socket of the bus runtime (local stream, TCP stream or UDP datagram)
// with its options, error state and registrations on a bus session.
// Listening sockets accept through the session's loop. Reads and writes never
// throw, never raise SIGPIPE, and sort failures into try again (0),
// disconnected and unexpected (-1 with the status set); a lost socket closes.
//
// Local sockets live in a directory of the user's own (mode 0700: the
// runtime directory when there is one), and a local peer of another user is
// refused. A local listen takes over a path only when a socket nobody
// answers on sits there; a live server's socket and any other kind of file
// are left alone, and the listen fails.
//
// A listener on a session that cannot accept for want of descriptors (or
// memory) leaves its listening socket unwatched for a short pause at a
// time, until an accept succeeds again; the accept callback hears of the
// first failure of such a shortage only, and the shortage is written to the
// bus output once as it starts and once as it ends (with the count of failed
// tries).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "bus/sessions/NoxSession.h"
#include "busmsg/containers/NoxPtrList.h"
#include "foundation/Plat/AcceptPause.h"

namespace qmx {
namespace nox {

class NoxLog;
class NoxMsg;

enum NoxSockError {
  NOXSOCK_OK = 0,
  NOXSOCK_ALREADY_CONNECTED = 1,
  NOXSOCK_DISCONNECTED = 2,
  NOXSOCK_UNEXPECTED = 3,
  NOXSOCK_CREATE_FAILED = 4,
  NOXSOCK_BIND_FAILED = 5,
  NOXSOCK_LISTEN_FAILED = 6,
  NOXSOCK_CONNECT_FAILED = 7,
  NOXSOCK_ACCEPT_FAILED = 8,
  NOXSOCK_NOT_SUPPORTED = 9,
};

enum NoxSockType { NOXSOCK_LOCAL = 0, NOXSOCK_TCP = 1, NOXSOCK_UDP = 2 };
enum NoxSockConnectType { NOXSOCK_SHARED = 0, NOXSOCK_EXCLUSIVE = 1 };

class NoxSocket;
using NoxAcceptCallback = void (*)(void* closure, NoxSocket* accepted, NoxSocket* listener);

// The directory that holds this user's local sockets, made (mode 0700) when
// missing; empty when no private directory can be had.
std::string NoxLocalSocketDir();

class NoxSocket {
 public:
  static constexpr int kDefaultBuffer = 32768;
  // Unexpected errors in a row that close the socket once exceeded.
  static constexpr int kMaxConsecutiveErrors = 20;

  static bool Startup() { return true; }
  static bool Cleanup() { return true; }
  // Whether ListenTCP sets SO_REUSEADDR.
  static bool reuse_addr;

  explicit NoxSocket(NoxSession* session = nullptr);
  ~NoxSocket();
  NoxSocket(const NoxSocket&) = delete;
  NoxSocket& operator=(const NoxSocket&) = delete;

  bool CreateSocket(NoxSockType kind);
  bool ListenLocal(const char* name, int number, NoxAcceptCallback cb, void* closure);
  bool ConnectLocal(const char* name, int number);
  bool ListenTCP(const char* host, int port, NoxAcceptCallback cb, void* closure);
  bool ConnectTCP(const char* host, int port);
  bool ConnectUDP(int port, NoxSockConnectType type, const char* interface, int ttl,
                  const char* group);
  bool ConnectUDP(int port, NoxSockConnectType type);
  bool AddMulticast(const char* group);
  bool RemoveMulticast(const char* group);

  int Send(const void* data, int len);
  // Sends `a` then `b` in one call: the bytes taken of both, as Send.
  int SendPair(const void* a, int alen, const void* b, int blen);
  int Receive(void* buffer, int size);
  int Peek(void* buffer, int size);
  int SendUDP(const void* data, int len, const unsigned long* address);
  int ReceiveUDP(void* buffer, int size, unsigned long* from);

  bool IsConnected() const { return fd_ >= 0; }
  void Close();
  void SetError(NoxSockError status, bool withErrno);
  // "<description>: <status text>: <system error text>" (the last empty
  // when there is no error number), in a buffer of this socket's own that
  // the next call overwrites.
  const char* GetErrorDescription();
  static const char* StatusText(int status);
  void SetBuffSize(int receive, int send);
  void SetBlocking(bool blocking);
  bool InProgress() const;
  void Accept();
  static void AcceptCallback(void* closure, int fd, _NoxEventId* id);
  // Whether the listener is short of descriptors: from an accept that
  // failed for want of them until one succeeds again.
  bool AcceptPaused() const { return acceptPause_.failures() > 0; }
  int CheckFailedIO(int result, bool zeroIsDisconnect);
  bool AddIo(_NoxEventId** id, unsigned flags, NoxIoCallback cb, void* closure);
  void RemoveIo(_NoxEventId* id);

  // How long ConnectTCP and ConnectLocal wait for the connection (5 s by
  // default).
  void SetConnectTimeoutMs(int ms) { connectTimeoutMs_ = ms; }
  // The read end of a non-blocking pipe written when a connect under way
  // may no longer be wanted, and the check that says so (-1 or null: none):
  // ConnectTCP and ConnectLocal watch it beside the socket, empty it when it
  // wakes and, when the check says so, give the connect up (errno
  // ECANCELED) rather than wait out the time.
  void SetConnectGiveWay(int wakeFd, std::function<bool()> check) {
    giveWayFd_ = wakeFd;
    givesWay_ = std::move(check);
  }

  int GetFd() const { return fd_; }
  int GetKind() const { return kind_; }
  NoxSockError GetStatus() const { return status_; }
  int GetErrno() const { return errno_; }
  const char* GetPath() const { return path_.empty() ? nullptr : path_.c_str(); }
  const std::string& GetDescription() const { return description_; }
  int GetConsecutiveErrors() const { return errors_; }
  NoxSession* GetSession() const { return session_; }
  // The bound port of a UDP socket (0 otherwise).
  int GetUdpPort() const;

 private:
  int result(ssize_t n, bool zeroIsDisconnect);
  bool applyBuffers();
  bool localPath(const char* name, int number);
  bool peerIsSameUser(int fd);
  // Takes an accepted descriptor.
  void adopt(int fd, int kind, const std::string& description);
  // Leaves the listening socket unwatched for the pause, then watches it
  // again (on a session only).
  void pauseAccepting();
  static void resumeAccepting(void* closure, _NoxEventId* id);

  NoxSession* session_;
  bool blocking_ = true;
  int fd_ = -1;
  int kind_ = NOXSOCK_TCP;
  uint32_t interface_ = 0;
  bool haveAddress_ = false;
  sockaddr_in address_{};
  uint16_t boundPort_ = 0;
  short errors_ = 0;
  int receiveSize_ = kDefaultBuffer;
  int sendSize_ = kDefaultBuffer;
  NoxSockError status_ = NOXSOCK_OK;
  int errno_ = 0;
  std::string description_;
  std::string path_;
  bool listening_ = false;
  NoxAcceptCallback acceptCb_ = nullptr;
  void* acceptClosure_ = nullptr;
  _NoxEventId* acceptIo_ = nullptr;     // the listening socket's registration
  _NoxEventId* resumeTimer_ = nullptr;  // ends a pause
  support::AcceptPause acceptPause_;
  NoxPtrList ids_;
  int connectTimeoutMs_ = 5000;
  int giveWayFd_ = -1;
  std::function<bool()> givesWay_;
  char errorText_[512];
};

// A TCP client to a port of the local host whose incoming data is delivered
// as text commands or as packed bus messages (framed by the packed header's
// length, so a message split over reads or several in one read all arrive).
class NoxCmdsSocket {
 public:
  using TextCallback = void (*)(void* closure, char* text);
  using MsgCallback = void (*)(void* closure, NoxMsg* msg);
  // Largest packed message accepted (header included).
  static constexpr uint32_t kMaxMessage = 16u * 1024 * 1024;

  NoxCmdsSocket(NoxSession* session, NoxLog* log);
  ~NoxCmdsSocket();
  NoxCmdsSocket(const NoxCmdsSocket&) = delete;
  NoxCmdsSocket& operator=(const NoxCmdsSocket&) = delete;

  bool Connect(int port, TextCallback cb, void* closure);
  bool Connect(int port, MsgCallback cb, void* closure);

  // Appends received bytes to the message framer and delivers every whole
  // message; false when the stream is broken (bad magic or an oversized
  // length), after which nothing more is taken.
  bool FeedMessages(const char* data, size_t len);
  // The message callback without a connection (for bytes fed by hand).
  void SetMessageCallback(MsgCallback cb, void* closure) {
    msgCb_ = cb;
    textCb_ = nullptr;
    closure_ = closure;
  }
  NoxSocket* Socket() { return socket_; }

 private:
  bool connect(int port, NoxIoCallback reader);
  static void textRead(void* closure, int fd, _NoxEventId* id);
  static void msgRead(void* closure, int fd, _NoxEventId* id);
  void logErr(const char* format, ...) __attribute__((format(printf, 2, 3)));

  NoxSession* session_;
  NoxLog* log_;
  int port_ = 0;
  NoxSocket* socket_ = nullptr;
  _NoxEventId* id_ = nullptr;
  TextCallback textCb_ = nullptr;
  MsgCallback msgCb_ = nullptr;
  void* closure_ = nullptr;
  std::string pending_;
  bool broken_ = false;
};

}  // namespace nox
}  // namespace qmx
