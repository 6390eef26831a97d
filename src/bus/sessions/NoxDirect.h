// An endpoint of a point-to-point link to (or from) a channel server. It
// picks the link types to try, connects through the first that works, can
// start the server with a shell command and reconnect after a loss, sends
// ordinary messages, calls (request and reply) and replies, and receives
// through virtual operations a derived class overrides. As a server it
// listens on one port with several link types and makes a new endpoint for
// every client (OnNewClient).
//
// Everything runs on the thread of the session's loop; SyncSend blocks that
// thread until the reply arrives or the link's call time-out runs out.
//
// Reconnection keeps one pending timer at a time; a server started from the
// "NOX_SERVER" command is reaped, and no second one is started while the
// first still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "bus/sessions/NoxCom.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/containers/NoxPtrList.h"

namespace qmx {
namespace nox {

enum NoxDirectType : int {
  NOXDIRECT_DEFAULT = 1,  // socket link over the local stream socket
  NOXDIRECT_LOCAL = 2,    // the same
  NOXDIRECT_TCP = 3,      // socket link over TCP
  NOXDIRECT_SHMEM = 4,    // shared-memory link
};

class NoxDirect;

// The endpoint's private record; its pointer list holds the listening links.
class _NoxDirect : public NoxPtrList {
 public:
  static constexpr int kMaxLinkTypes = 10;
  static constexpr size_t kMaxConnectText = 1999;

  ~_NoxDirect();
  NoxCom* link = nullptr;
  bool connected = false;
  char* host = nullptr;
  int port = 0;
  int typeCount = 0;
  int* types = nullptr;
  char* serverCommand = nullptr;
  double retryInterval = 0;
  _NoxEventId* reconnectTimer = nullptr;
  bool reconnecting = false;  // inside a reconnection attempt
  pid_t serverPid = 0;        // the last server started, until reaped
};

class NoxDirect {
 public:
  explicit NoxDirect(NoxSession* session);
  virtual ~NoxDirect();
  NoxDirect(const NoxDirect&) = delete;
  NoxDirect& operator=(const NoxDirect&) = delete;

  // ---- overridden by derived endpoints ----
  // A new endpoint for an accepted client; null refuses the client.
  virtual NoxDirect* OnNewClient() { return nullptr; }
  virtual void OnConnect() {}
  // `replyHandle` is 2 for a call (answer it with SyncReturn), else 0. The
  // data is valid only during the call.
  virtual void OnReceive(char* data, unsigned len, void* replyHandle) {
    (void)data;
    (void)len;
    (void)replyHandle;
  }
  // Default: "NOX API:  <code>, <text>" on the bus error output.
  virtual void OnError(NoxDirectError code, const char* text);

  // Reads "nox_api.cf", the "-p" argument, "NOX_CONNECT", "CICHANPORT" and
  // "NOX_SERVER", then ConnectToServer.
  bool ConnectToDuVaroda(int argc, char** argv);
  bool ConnectToServer(const char* host, int port, int typeCount, const NoxDirectType* types,
                       const char* serverCommand, double retrySeconds);
  bool Connect();
  static void Reconnect(void* closure, _NoxEventId* id);
  void StartServer(const char* command);
  bool RegisterServer(int port, int typeCount, const NoxDirectType* types);

  bool IsConnected();
  void CloseConnection();
  bool Send(const char* data, unsigned len);
  bool SyncSend(const char* data, unsigned len, char* reply, unsigned* replyLen);
  bool SyncReturn(void* replyHandle, const char* data, unsigned len);
  void LimitOutQueue(unsigned limit);
  int GetNumInQueued();
  int GetNumOutQueued();
  void FlushOutQueue(bool wait);
  NoxApplication* GetPeerApp();
  const char* GetDescription();
  unsigned GetMajorVersion();
  unsigned GetMinorVersion();

  // ---- called by the links ----
  NoxDirect* NewClientFromCom(NoxCom* link);
  void ConnectFromCom();
  void CloseFromCom(NoxCom* link);
  void ErrorFromCom(NoxDirectError code, const char* text);

  // ---- settings beyond the link protocol ----
  // Longest wait of a call, of a blocking flush and of the connecting
  // handshake, for links made from now on (and the current one).
  void SetSyncTimeoutMs(int ms);
  // Largest message a peer may announce, for links made from now on.
  void SetMaxMessage(unsigned bytes);
  // The address TCP listeners bind (null: every local address).
  void SetListenHost(const char* host);
  // Socket buffer sizes (and so the input and output capacities) of socket
  // links made from now on; 32,768 by default. Larger buffers move large
  // messages in fewer reads and writes.
  void SetSocketBufferSize(int bytes) { socketBuffer_ = bytes; }
  // The TCP port the first TCP listener got (useful after port 0).
  int GetListenPort();

  NoxSession* GetSession() const { return session_; }
  NoxCom* GetLink() const { return d_->link; }
  const _NoxDirect* Private() const { return d_; }

 protected:
  NoxCom* makeLink(int type);
  void armReconnect();
  bool reapServer();

  NoxSession* session_;
  _NoxDirect* d_;
  int syncTimeoutMs_ = NoxCom::kDefaultSyncTimeoutMs;
  unsigned maxMessage_ = NoxCom::kDefaultMaxMessage;
  char* listenHost_ = nullptr;
  int socketBuffer_ = 0;  // 0: the socket's default
};

// Parses a connection text ("host:port", ":port" or "port") of at most
// 1,999 characters: 0 and the host (empty for none) and port, or -1.
int NoxDirectParseConnect(const char* text, char* host, size_t hostSize, int* port);

}  // namespace nox
}  // namespace qmx
