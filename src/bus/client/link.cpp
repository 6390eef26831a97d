// The daemon link: resolving the daemon string, connecting (starting a local
// daemon when none answers), the version and transport records, the init
// message and its response, and what happens when the link ends.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "bus/client/qzsession.h"
#include "busmsg/runtime/NoxPrint.h"

namespace {

std::atomic<uint32_t> handshakeMs{5000};
std::atomic<uint32_t> goodbyeMs{5000};
std::atomic<uint32_t> retryPauseMs{2000};
std::mutex programMutex;
std::string daemonProgram = "qzd";

std::atomic<int (*)(void)> connectCancel{nullptr};
std::atomic<int (*)(void)> connectWake{nullptr};
std::atomic<int (*)(int, uint32_t)> connectAttemptFailed{nullptr};

const int kConnectAttempts = 4;
// The longest a connect waits without asking connectCancel.
const int64_t kCancelSliceMs = 100;
const uint32_t kReconnectMs = 15000;
// The next reconnect after one the cancel check stopped: soon, since what
// stopped it (a request waiting for the thread) is short-lived.
const uint32_t kReconnectAfterCancelMs = 250;

enum {
  LINK_OK = 0,
  LINK_NO_CONNECTION = 1,
  LINK_NO_SOCKET = 2,
  LINK_VERSION = 7,
  LINK_HANDSHAKE = 8,
  LINK_TRANSPORT_TYPE = 9,
  LINK_NO_QUEUE = 10
};

int64_t realMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool connectCancelled() {
  int (*check)(void) = connectCancel.load();
  return check != nullptr && check() != 0;
}

// The descriptor that wakes this thread's connect waits, or -1.
int connectWakeFd() {
  int (*wake)(void) = connectWake.load();
  return wake != nullptr ? wake() : -1;
}

// Waits for `events` on fd (-1: none) within the time left until
// `deadline`; resumes after a signal with the time that remains. Gives up
// (false) when the connect's cancel check says so: asked between slices of
// the wait, and at once when the wake descriptor turns readable. A wake
// that finds no cancel is not watched again in this wait (it stays
// readable until its owner reads it).
bool waitFor(int fd, short events, int64_t deadline) {
  int wake = connectWakeFd();
  for (;;) {
    int64_t left = deadline - realMs();
    if (left < 0) left = 0;
    const int64_t slice = left < kCancelSliceMs ? left : kCancelSliceMs;
    struct pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(slice));
    if (n > 0 && p[0].revents != 0) return true;
    if (n > 0) {
      if (connectCancelled()) return false;
      wake = -1;
      continue;
    }
    if (n == 0 && slice == left) return false;
    if (n < 0 && errno != EINTR) return false;
    if (connectCancelled()) return false;
  }
}

// The pause between connect attempts; false when the connect was given up
// meanwhile.
bool pauseUnlessCancelled(uint32_t ms) {
  if (connectCancelled()) return false;
  return !waitFor(-1, 0, realMs() + ms) && !connectCancelled();
}

bool writeRecord(int fd, const unsigned char* record, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t r = send(fd, record + done, size - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// One wait for readability, then the whole record from one receive (the
// rest of a record cut by the network is read within the same limit).
bool readRecord(int fd, unsigned char* record, size_t size) {
  int64_t deadline = realMs() + _qz_handshakeMs();
  size_t done = 0;
  while (done < size) {
    if (!waitFor(fd, POLLIN, deadline)) return false;
    ssize_t r = recv(fd, record + done, size - done, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

std::string programName() {
  std::lock_guard<std::mutex> lock(programMutex);
  return daemonProgram;
}

// 0 with a connected blocking socket and the daemon's version record; 1 no
// connection; 2 no socket.
int connectToDaemon(qz_Session* s, int* out, unsigned char* version) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = s->daemonPort;
  addr.sin_addr.s_addr = s->daemonAddr != 0 ? s->daemonAddr : htonl(INADDR_LOOPBACK);
  for (int attempt = 1; attempt <= kConnectAttempts; attempt++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return LINK_NO_SOCKET;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    _qz_set_socket_blocking_mode(fd, 0);
    bool connected = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EINTR)) {
      if (waitFor(fd, POLLIN | POLLOUT, realMs() + _qz_handshakeMs())) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    if (connected) {
      _qz_set_socket_blocking_mode(fd, 1);
      if (readRecord(fd, version, 12) && qz_get_u32(version) == 0) {
        *out = fd;
        return LINK_OK;
      }
    }
    close(fd);
    if (connectCancelled()) return LINK_NO_CONNECTION;
    if (attempt == 1 && s->localDaemon) _qz_spawnDaemon(programName().c_str(), s->daemon);
    int (*note)(int, uint32_t) = connectAttemptFailed.load();
    if (note != nullptr && note(kConnectAttempts, _qz_retryPauseMs()) != 0)
      return LINK_NO_CONNECTION;
    if (!pauseUnlessCancelled(_qz_retryPauseMs())) return LINK_NO_CONNECTION;
  }
  return LINK_NO_CONNECTION;
}

void versionRecord(unsigned char* r, uint32_t version, int local) {
  qz_set_u32(r, 0);
  qz_set_u32(r + 4, version);
  qz_set_u32(r + 8, local ? 1 : 0);
}

int mapLinkCode(int rc) {
  switch (rc) {
    case LINK_OK:
      return 0;
    case LINK_NO_CONNECTION:
      return QZ_NOT_CONNECTED;
    case LINK_VERSION:
      return QZ_VERSION_MISMATCH;
    default:
      return QZ_INIT_FAILED;
  }
}

void controlRpcCallback(qz_SessionHandle, const void*, const void*, int, uint32_t, const void*,
                        void*) {}

void* reconnectCallback(void* closure, void* item) {
  qz_Session* s = static_cast<qz_Session*>(closure);
  qz_ListenRec* l = static_cast<qz_ListenRec*>(item);
  if (l == nullptr || l->self != l || (l->flags & QZ_LISTEN_NO_INBOX)) {
    // Inbox listens are routed by the session's own wildcard listen; other
    // listens without an inbox (system subjects) are announced again.
    if (l == nullptr || l->self != l) return nullptr;
    unsigned char subject[600];
    if (_qz_subListSubject(&l->item, subject, sizeof subject) < 0) return nullptr;
    const char* first = _qz_subjFindToken(subject, 1);
    if (first != nullptr && strcmp(first, "_INBOX") == 0) return nullptr;
    _qz_SendListenMessage(s, l, subject, "L");
    return nullptr;
  }
  unsigned char subject[600];
  if (_qz_subListSubject(&l->item, subject, sizeof subject) >= 0)
    _qz_SendListenMessage(s, l, subject, "L");
  return nullptr;
}

void daemonReceiveCallback(qz_Ipq*, qzmb* message, void* closure) {
  qz_Session* s = static_cast<qz_Session*>(closure);
  uint32_t size;
  if (message == nullptr || message->size < QZMSG_HEADER_SIZE ||
      _qzmsg_checkHeader(message->data, &size) != 0 || size > message->size)
    return;
  _qz_ProcessMessageFromDaemon(s, nullptr, message);
}

void tryToReconnect(void* first, void* closure, int, void*);

int sendInitMessage(qz_Session* s) {
  qzmb* m = _qzmb_Alloc(s, 1000);
  if (m == nullptr) return QZ_NO_MEMORY;
  unsigned char* b = m->data;
  qzmsg_Init(s, b, 1000);
  qzmsg_Append(s, b, 1000, "mtype", QZMSG_STRING, 0, "I");
  qzmsg_Append(s, b, 1000, "userid", QZMSG_STRING, 0, s->userId);
  if (s->name[0] != 0) qzmsg_Append(s, b, 1000, "session", QZMSG_STRING, 0, s->name);
  qzmsg_Append(s, b, 1000, "service", QZMSG_STRING, 0, s->service);
  qzmsg_Append(s, b, 1000, "network", QZMSG_STRING, 0, s->network);
  if (s->control != nullptr) {
    char text[600];
    if (_qz_subListSubjectString(&s->control->item, text, sizeof text, '.') > 0)
      qzmsg_Append(s, b, 1000, "control", QZMSG_STRING, 0, text);
  }
  int32_t v[3] = {libqz_version_major, libqz_version_minor, libqz_version_update};
  qzmsg_Append(s, b, 1000, "vmaj", QZMSG_INT, 4, &v[0]);
  qzmsg_Append(s, b, 1000, "vmin", QZMSG_INT, 4, &v[1]);
  qzmsg_Append(s, b, 1000, "vupd", QZMSG_INT, 4, &v[2]);
  uint32_t length;
  if (qzmsg_Length(s, b, &length) != 0) {
    _qzmb_Release(m);
    return QZ_BAD_ARGUMENT;
  }
  m->size = length;
  int rc = _qz_SendToDaemon(s, nullptr, m);
  _qzmb_Release(m);
  return rc;
}

int handleInitResponse(qz_Session* s, const void* response) {
  int32_t error = 0;
  uint32_t addr;
  uint16_t port;
  int rc = _qz_ReadInitResponse(s, response, &error, &addr, &port);
  if (rc != 0) return rc;
  if (error != 0) return error;
  s->seenAddr = addr;
  s->seenPort = port;
  char hex[16];
  snprintf(s->name, sizeof s->name, "%s.%lX%lX%lX", _qz_IpAddrToStr(s->seenAddr, hex),
           static_cast<unsigned long>(_qz_getProcessId()), static_cast<unsigned long>(s->created),
           static_cast<unsigned long>(s->unique));
  if (s->control == nullptr) {
    qz_ListenId id;
    int rc = qzs_ListenInbox(s, &id, nullptr, 0, controlRpcCallback, nullptr, 1);
    if (rc != 0) return rc;
    s->control = _qz_listenRecord(s, id);
  }
  return sendInitMessage(s);
}

}  // namespace

int _qz_ReadInitResponse(qz_SessionHandle s, const void* response, int32_t* error,
                         uint32_t* address, uint16_t* port) {
  int type;
  uint32_t size;
  const void* data;
  *error = 0;
  if (qzmsg_FindField(response, "mtype", &type, &size, &data) != 0 || type != QZMSG_STRING ||
      size == 0 || static_cast<const char*>(data)[0] != 'R')
    return QZ_INIT_FAILED;
  const void* nested;
  uint32_t nestedSize;
  // The nested message's header is read next: a field too short to hold one
  // is refused before any of it is read.
  if (qzmsg_FindField(response, "data", &type, &nestedSize, &nested) != 0 || type != QZMSG_MSG ||
      nestedSize < QZMSG_HEADER_SIZE)
    return QZ_INIT_FAILED;
  uint32_t own;
  if (_qzmsg_checkHeader(nested, &own) != 0 || own != nestedSize) return QZ_INIT_FAILED;
  if (qzmsg_FindField(nested, "error", &type, &size, nullptr) == 0 && type == QZMSG_INT &&
      size == 4) {
    int32_t code;
    if (qzmsg_GetConv(s, nested, "error", QZMSG_INT, 4, &code) != 0) return QZ_INIT_FAILED;
    *error = code != 0 ? code : QZ_INIT_FAILED;
    return 0;
  }
  const void* a;
  const void* p;
  if (qzmsg_FindField(nested, "ipaddr", &type, &size, &a) != 0 || type != QZMSG_IPDATA || size != 4)
    return QZ_NO_NETWORK;
  if (qzmsg_FindField(nested, "ipport", &type, &size, &p) != 0 || type != QZMSG_IPDATA || size != 2)
    return QZ_NO_SERVICE;
  memcpy(address, a, 4);
  memcpy(port, p, 2);
  return 0;
}

uint32_t _qz_handshakeMs(void) { return handshakeMs.load(); }
uint32_t _qz_goodbyeMs(void) { return goodbyeMs.load(); }
uint32_t _qz_retryPauseMs(void) { return retryPauseMs.load(); }

void qz_SetLinkTimes(uint32_t handshake, uint32_t goodbye, uint32_t retryPause) {
  if (handshake) handshakeMs.store(handshake);
  if (goodbye) goodbyeMs.store(goodbye);
  if (retryPause) retryPauseMs.store(retryPause);
}

void qz_SetConnectCancel(int (*check)(void)) { connectCancel.store(check); }

void qz_SetConnectWake(int (*wakeFd)(void)) { connectWake.store(wakeFd); }

void qz_SetConnectAttemptFailed(int (*note)(int, uint32_t)) {
  connectAttemptFailed.store(note);
}

int _qz_linkCancelled(void) { return connectCancelled() ? 1 : 0; }

void qz_SetDaemonProgram(const char* path) {
  std::lock_guard<std::mutex> lock(programMutex);
  daemonProgram = path != nullptr && *path != 0 ? path : "qzd";
}

char* _qz_IpAddrToStr(uint32_t address, char* buffer) {
  // The address as a number read in network order: 192.168.1.2 is C0A80102.
  snprintf(buffer, 9, "%08X", static_cast<unsigned>(ntohl(address)));
  return buffer;
}

int _qzl_map_port(const char* daemon, uint32_t* address, uint16_t* port) {
  if (daemon == nullptr) return 0;
  const char* colon = strchr(daemon, ':');
  if (colon == nullptr || colon - daemon != 3 || strncmp(daemon, "tcp", 3) != 0) return 0;
  const char* rest = colon + 1;
  const char* second = strchr(rest, ':');
  const char* portText = rest;
  uint32_t a = 0;
  if (second != nullptr) {
    char host[128];
    const size_t n = static_cast<size_t>(second - rest);
    // A longer host is refused: cut short it would name another host.
    if (n > sizeof host - 1) return 0;
    memcpy(host, rest, n);
    host[n] = 0;
    portText = second + 1;
    if (!_qz_getHostByName(host, &a)) {
      struct in_addr in;
      if (inet_pton(AF_INET, host, &in) != 1) return 0;
      a = in.s_addr;
    }
  }
  // The port is decimal digits and nothing else: the string also names the
  // daemon program's listen argument.
  if (*portText == 0 || strlen(portText) > 5) return 0;
  for (const char* p = portText; *p; p++)
    if (*p < '0' || *p > '9') return 0;
  unsigned long value = strtoul(portText, nullptr, 10);
  if (value > 65535) return 0;
  *address = a;
  *port = htons(static_cast<uint16_t>(value));
  return 1;
}

int _qz_link_open(qz_Ipq** out, qz_SessionHandle s) {
  int fd;
  unsigned char version[12];
  int rc = connectToDaemon(s, &fd, version);
  if (rc != LINK_OK) return rc;
  uint32_t v = qz_get_u32(version + 4);
  if (v != 3 && v != 4) {
    close(fd);
    return LINK_VERSION;
  }
  unsigned char mine[12];
  versionRecord(mine, 4, s->localDaemon);
  if (!writeRecord(fd, mine, 12)) {
    close(fd);
    return LINK_HANDSHAKE;
  }
  unsigned char r[QZ_IPQ_RECORD_SIZE];
  for (;;) {
    if (!readRecord(fd, r, sizeof r)) break;
    uint32_t kind = qz_get_u32(r);
    if (kind == 1) {
      if (_qz_ipqExtendedInit(out, s, r, fd) != 0) {
        close(fd);
        return LINK_NO_QUEUE;
      }
      return LINK_OK;
    }
    if (kind == 2 || kind == 3) {
      _qz_ipqExtendedCheckTransport(r);
      if (qz_get_u32(r) == 0 || !writeRecord(fd, r, sizeof r)) break;
      continue;
    }
    if (kind == 0) break;
  }
  close(fd);
  if (v == 4) return LINK_HANDSHAKE;
  // A protocol 3 daemon: a new connection with the fixed transport.
  rc = connectToDaemon(s, &fd, version);
  if (rc != LINK_OK) return rc;
  if (qz_get_u32(version + 4) != 3) {
    close(fd);
    return LINK_VERSION;
  }
  versionRecord(mine, 3, s->localDaemon);
  unsigned char desc[QZ_IPQ_RECORD_SIZE];
  _qz_ipqDescribeTransport(desc);
  qz_set_u16(desc + 8, 2000);
  qz_set_u16(desc + 10, 2);
  if (!writeRecord(fd, mine, 12) || !writeRecord(fd, desc, sizeof desc) ||
      !readRecord(fd, r, sizeof r)) {
    close(fd);
    return LINK_HANDSHAKE;
  }
  if (qz_get_u32(r) != qz_get_u32(desc)) {
    close(fd);
    return LINK_TRANSPORT_TYPE;
  }
  if (_qz_ipqInit(out, s, r, fd) != 0) {
    close(fd);
    return LINK_NO_QUEUE;
  }
  return LINK_OK;
}

void _qz_link_close(qz_Ipq* link) { _qz_ipqTerminate(link, 0); }
void _qz_link_terminate(qz_Ipq* link) { _qz_ipqTerminate(link, 1); }

int _qz_TryToConnect(qz_SessionHandle s) {
  qz_Ipq* link = nullptr;
  int rc = _qz_link_open(&link, s);
  if (rc != LINK_OK) return mapLinkCode(rc);
  s->link = link;
  if (s->sync) _qz_ipqSetBlockingMode(link, 1);
  int previous = _qz_ipqSetBlockingMode(link, 1);
  s->name[0] = 0;
  int result = sendInitMessage(s) == 0 ? 0 : QZ_NOT_CONNECTED;
  qzmb* response = nullptr;
  // The response must come within the handshake time: a daemon that accepts
  // and never answers does not hold the thread.
  int64_t deadline = realMs() + _qz_handshakeMs();
  while (result == 0 && s->link != nullptr) {
    if (!waitFor(_qz_ipqSocket(link), POLLIN, deadline)) {
      result = QZ_NOT_CONNECTED;
      break;
    }
    response = _qz_ipqDequeue(link);
    if (response != nullptr) break;
    int state = _qz_ipqState(link);
    if (state != QZ_IPQ_OK && state != QZ_IPQ_EMPTY) result = QZ_NOT_CONNECTED;
  }
  if (s->link == nullptr) result = QZ_NOT_CONNECTED;  // the send found the daemon gone
  if (result == 0) {
    _qz_ipqSetBlockingMode(link, previous);
    uint32_t size;
    if (response->size >= QZMSG_HEADER_SIZE && _qzmsg_checkHeader(response->data, &size) == 0 &&
        size <= response->size)
      result = handleInitResponse(s, response->data);
    else
      result = QZ_INIT_FAILED;
    _qzmb_Release(response);
  }
  if (result == 0 && s->link != nullptr) {
    _qz_subListFind(s->tree, nullptr, reconnectCallback, s, nullptr);
    char text[600];
    unsigned char subject[500];
    snprintf(text, sizeof text, "%s.%s.>", "_INBOX", s->name);
    if (_qz_subjFromString(subject, sizeof subject, text) > 0)
      _qz_SendListenMessage(s, nullptr, subject, "L");
  }
  if (result == 0 && s->link == nullptr) result = QZ_NOT_CONNECTED;
  if (result != 0) {
    if (s->link != nullptr) {
      s->link = nullptr;
      _qz_link_close(link);
    }
    return result;
  }
  _qz_ipqSetNoPeerCB(link, _qz_DaemonEofCallback, s);
  _qz_ipqSetErrorCB(link, _qz_DaemonErrorCallback, s);
  _qz_ipqSetDataAvailCB(link, daemonReceiveCallback, s);
  return 0;
}

namespace {

void scheduleReconnect(qz_Session* s, uint32_t ms) {
  if (s->reconnectTimer != nullptr) return;  // one attempt pending is enough
  for (;;) {
    qzevm_EventId id;
    if (qzevm_AddTimer(s, &id, ms, tryToReconnect, nullptr) == 0) {
      s->reconnectTimer = id;
      return;
    }
    _qz_GenerateOutOfMemoryAdvisory(s);
    if (s->terminated) return;
    _qz_sleep(5000);
    if (_qz_TryToConnect(s) == 0) {
      _qz_RunHooks(s, s->hooks[QZ_HOOK_RECONNECT], nullptr);
      return;
    }
    ms = kReconnectMs;
  }
}

// Runs from the session's timer, on whatever thread serves its events: the
// connect gives way to the cancel check like any other, and a reconnect it
// stopped is tried again soon rather than after the usual pause.
void tryToReconnect(void* first, void*, int, void*) {
  qz_Session* s = static_cast<qz_Session*>(first);
  s->reconnectTimer = nullptr;
  if (s->terminated || s->link != nullptr) return;
  if (!connectCancelled() && _qz_TryToConnect(s) == 0) {
    _qz_RunHooks(s, s->hooks[QZ_HOOK_RECONNECT], nullptr);
    return;
  }
  scheduleReconnect(s, connectCancelled() ? kReconnectAfterCancelMs : kReconnectMs);
}

}  // namespace

void _qz_DaemonEofCallback(qz_Ipq* link, void* closure) {
  qz_Session* s = static_cast<qz_Session*>(closure);
  if (s->link == link) s->link = nullptr;
  _qz_link_close(link);
  _qz_RunHooks(s, s->hooks[QZ_HOOK_DISCONNECT], nullptr);
  alignas(8) unsigned char msg[256];
  unsigned char subject[500];
  int rc = qzadv_InitPrivateSubj(s, msg, sizeof msg, "WARN", "SYSTEM", "QZD.DISCONNECTED", nullptr,
                                 subject, sizeof subject);
  if (rc == 0)
    _qz_GenerateAdvisoryMessage(s, nullptr, subject, QZMSG_MSG, 0, msg);
  else
    qmx::nox::NoxOutput.Err("Assemblage unable to build disconnected message (err = %d).\n", rc);
  if (s->terminated || s->reconnectTimer != nullptr || s->sync) return;
  scheduleReconnect(s, 0);
}

void _qz_DaemonErrorCallback(qz_Ipq*, int, void* closure) {
  _qz_GenerateOutOfMemoryAdvisory(static_cast<qz_Session*>(closure));
}
