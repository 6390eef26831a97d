// The entitlement library thread "VOSK_LIB": the one thread that drives the
// plain-function entitlement library for every authorization system of the
// process. In an endless loop it
//   - keeps one daemon connection record per system (once a second),
//   - starts each connection, waits for it to come up, and flushes its usage
//     records about every 5 seconds,
//   - passes the agents' login and logout requests to the library (each held
//     back while its own system's connection is still coming up, for at most
//     the connect time-out),
//   - keeps the logins the library refused because its system's daemon was
//     not connected, and those the daemon ended (an accepted login forced
//     out or refused its relogin, and the new login made for one of those
//     refused in turn), and passes each to the library once more when that
//     connection next comes up anew (once per connection, never in a loop),
//   - closes a connection whose daemon leaves its dictionary, or a login,
//     recovery login or relogin, unanswered for the connect time-out,
//   - waits up to 5 ms on each connection's descriptor (poll) and lets the
//     library's message handler read what the daemon sent,
// and turns the library's callbacks into AuthorizationAgentEvents on the
// login handles' event queues.
//
// Time (start spacing, flush interval, reconciliation) is read through the
// toolkit clock, so tests can advance it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/QMX_String.h"
#include "entitlement/Authorization/AuthorizationAgentEvent.h"
#include "entitlement/Authorization/Impl/CVoskSystem.h"
#include "entitlement/lib/vosk.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "foundation/Support/OS/Thread.h"

namespace qmx {
namespace vosk {

class CVoskAgentImpl;
class CVoskSystem;

struct CVoskLibConnectInfo {
  VoskMessageHandlerFn messageHandler = nullptr;
  VoskFlushFn flushFunction = nullptr;
  int descriptor = -1;
  bool connected = false;
  bool channelPending = false;
  int clientId = 0;  // multi-connection client id; 0 until the first start
  bool multiConnect = false;
  unsigned long systemId = 0;
  int64_t lastConnectAttempt = 0;  // seconds
  int64_t lastFlush = 0;           // seconds
  common::QMX_String hosts;
  long connectTimeout = 30;
  bool ping = true;
  char forceCase = 'N';
  // Failed starts since the last successful one, and why the last failed:
  // the library's text, and the cause as a user reads it (which of the
  // daemon's address and its reachability is at fault, with that text).
  uint32_t startFailures = 0;
  std::string lastStartError;
  std::string lastStartCause;
  // Successful starts so far: each numbers one connection to the daemon.
  uint64_t connectionNumber = 0;
  // Logins refused because the daemon was not connected, or ended by the
  // daemon: each is passed to the library again when a connection started
  // after it began waiting comes up (so a login the daemon ends on a
  // connection waits for the next one).
  struct AwaitingLogin {
    support::SmartPtr<CVoskHandleInfo> login;
    uint64_t since;  // connectionNumber when it began waiting
  };
  std::vector<AwaitingLogin> awaitingConnection;
};

class CVoskLibThread final : public support::Thread {
 public:
  // Creates the thread; start() runs it.
  explicit CVoskLibThread(const char* name);
  ~CVoskLibThread() override;

  bool isAlive() const { return isStarted(); }

  // The client id of the agent's system's connection (0: none yet). The
  // caller holds the global lock.
  int findClientIDByAgent(const CVoskAgentImpl* agent) const;
  // The last start failure of the agent's system's connection (empty: none
  // since the last successful start). The caller holds the global lock.
  std::string lastStartError(const CVoskAgentImpl* agent) const;
  static bool anyConnectionsPending();
  // Connection records the thread keeps (takes the global lock).
  static size_t connectionCount();
  // Failed starts of the agent's system's connection since its last
  // successful start (takes the global lock).
  static uint32_t startFailures(const CVoskAgentImpl* agent);
  // Asks the thread for a pass of reconciliation now and waits, at most
  // `boundMs`, until it has finished one: the connections of systems
  // released before the call are then closed and their buffers freed. The
  // caller holds no lock of this package. False when the bound passed first,
  // or on the thread itself (which closes them on its next pass).
  static bool awaitReconcile(uint32_t boundMs);
  static bool validAscii(const common::QMX_String& text);
  static bool validPosition(const common::QMX_String& text);

  // One connection's upkeep and input (the thread's loop, exposed for tests).
  static void MaintainVoskLibraryStatus(CVoskLibConnectInfo* info);
  static bool ProcessVoskMessages(CVoskLibConnectInfo* info);

  // Library callbacks.
  static int LoginResultPass(int userHandle);
  static int LoginResultFail(int userHandle, const char* text);
  static int LogoutResultPass(int userHandle);
  static int ForceLogout(int userHandle);
  static int ReverifyLogin(int userHandle);
  static int ReLoginUserPass(int userHandle);
  static int ReLoginUserFail(int userHandle, const char* text);
  static int ForceRepermission(int userHandle);
  static int AddFD(int fd, const char* userDefinedId, VoskMessageHandlerFn handler,
                   VoskFlushFn flush);
  static int DeleteFD(int fd);

 private:
  void runThread() override;
  void reconcile();
  void processRequests();
  static bool systemWithoutRecord();
  // The same with the global lock already held.
  static bool systemWithoutRecordLocked();
  static bool idle();
  // A request can be taken now: its system's connection is not coming up.
  // The caller holds the global lock.
  static bool requestReady(const class CVoskMessage& msg);
  static void processMessage(class CVoskMessage* msg);
  // The connection of `info` came up: its logins waiting since an earlier
  // connection go back on the request queue. The caller holds the global
  // lock.
  static void retryAwaitingLogins(CVoskLibConnectInfo* info);
  // Keeps `login` waiting for its system's next connection (no-op when it
  // already waits). False when its system has no connection record.
  static bool awaitNextConnection(const support::SmartPtr<CVoskHandleInfo>& login);
  // The daemon ended the login of `info` (or refused the login made again
  // for one it ended): the client gets a LoggedOut event with `code` and
  // `text` that is not the last of its login, the library forgets the user
  // (told with a logout when `logoutFromLibrary`), and the login waits for
  // the next connection. False (nothing done) when the login cannot wait:
  // the caller ends it.
  static bool keepForNextConnection(support::SmartPtr<CVoskHandleInfo>& info,
                                    AuthorizationAgentEventStatus::StatusCode code,
                                    const std::string& text, bool logoutFromLibrary);
  // Drops `login` from every connection's waiting logins (it was logged
  // out). The caller holds the global lock.
  static void forgetAwaitingLogin(const CVoskHandleInfo* login);
  static CVoskLibConnectInfo* recordOf(const CVoskSystem* system);
  // Closes the connection of a daemon that left it unanswered for the
  // connect time-out. The caller holds the global lock.
  static void closeUnanswered(CVoskLibConnectInfo* info, const char* what, int64_t now);
};

}  // namespace vosk
}  // namespace qmx
