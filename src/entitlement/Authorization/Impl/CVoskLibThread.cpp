// The entitlement library thread: connection records, upkeep, requests,
// input, and the library's callbacks turned into agent events.
#include "entitlement/Authorization/Impl/CVoskLibThread.h"


#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "entitlement/Authorization/Impl/CVoskAgentEventMsg.h"
#include "entitlement/Authorization/Impl/CVoskAgentImpl.h"
#include "entitlement/Authorization/Impl/CVoskSystem.h"
#include "events/Event/ComplEvent.h"
#include "events/Event/EventQueue.h"
#include "foundation/Plat/Clock.h"
#include "foundation/Support/OS/Guard.h"
#include "ipc/wipc10/wipc10.h"

namespace qmx {
namespace vosk {

using common::HandleInt;
using common::HandleSetInt;
using common::QMX_String;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {

// Owned by the thread; only the thread adds and removes records (under the
// global lock), agents read them under the global lock.
std::vector<CVoskLibConnectInfo*>& records() {
  static auto* v = new std::vector<CVoskLibConnectInfo*>();
  return *v;
}

// Records the thread attempted to start at least once.
int64_t nowSeconds() { return support::monotonicMs() / 1000; }

// References the callbacks are done with, dropped by the thread once it has
// released the global lock, so destructors they trigger run outside it.
std::vector<SmartPtr<CVoskHandleInfo>>& graveyard() {
  static thread_local std::vector<SmartPtr<CVoskHandleInfo>> g;
  return g;
}
thread_local bool onLibThread = false;
// On other threads (a lost connection found during an agent's call into the
// library) the reference simply goes with the callback's frame.
void bury(SmartPtr<CVoskHandleInfo>& info) {
  if (!onLibThread) return;
  graveyard().push_back(info);
  info.release();
}

VoskCallbacks callbackTable() {
  VoskCallbacks cb{};
  cb.loginPass = CVoskLibThread::LoginResultPass;
  cb.loginFail = CVoskLibThread::LoginResultFail;
  cb.logoutPass = CVoskLibThread::LogoutResultPass;
  cb.forceLogout = CVoskLibThread::ForceLogout;
  cb.reverifyLogin = CVoskLibThread::ReverifyLogin;
  cb.reloginPass = CVoskLibThread::ReLoginUserPass;
  cb.reloginFail = CVoskLibThread::ReLoginUserFail;
  cb.forceRepermission = CVoskLibThread::ForceRepermission;
  cb.addFd = CVoskLibThread::AddFD;
  cb.deleteFd = CVoskLibThread::DeleteFD;
  return cb;
}

void copyOption(VoskStartOption& o, const char* key, const std::string& value) {
  snprintf(o.key, sizeof o.key, "%s", key);
  size_t n = std::min(value.size(), sizeof o.value - 1);
  memcpy(o.value, value.data(), n);
  o.value[n] = '\0';
}

// Puts an agent event on the login handle's queue; a final event also ends
// the handle (with a completion event when the handle wants one).
void deliver(const SmartPtr<CVoskHandleInfo>& info, bool final,
             AuthorizationAgentEventStatus::State state,
             AuthorizationAgentEventStatus::StatusCode code, const std::string& text) {
  // A closed login (logged out, or ended by a final event) got its last
  // event then; the library may still report on it until the logout request
  // reaches it.
  if (!info->mHandle->isActive()) return;
  auto* msg = final ? new CVoskAgentEventMsg(common::COMPL_EVENT_MSG_TYPE) : new CVoskAgentEventMsg();
  SmartPtr<common::EventMsg> held(msg);
  msg->setState(state);
  msg->setStatusCode(code);
  msg->setStatusText(QMX_String(text.c_str()));
  msg->setAgent(info->mAgent);
  SmartPtr<HandleInt> handle(info->mHandle);
  msg->setHandleInt(handle);
  SmartPtr<common::EventQueueInt> queue(handle->getEventQueueInt());
  if (queue) queue->put(msg);
  if (!final) return;
  if (handle->wantsCompletionEvent() && queue) {
    auto* done = new common::ComplEventMsgImpl();
    SmartPtr<common::EventMsg> heldDone(done);
    done->setHandleInt(handle);
    queue->put(done);
  }
  static_cast<HandleSetInt*>(handle.get())->setInactive();
}

std::string handleText(const char* what, unsigned long userHandle) {
  char buf[64];
  snprintf(buf, sizeof buf, "%s: handle[%ld]", what, long(userHandle));
  return buf;
}

// Clean-up after the final event of a login the library knows.
void endLibraryLogin(SmartPtr<CVoskHandleInfo>& info, bool logoutFromLibrary) {
  unsigned long user = info->mUserHandle;
  if (logoutFromLibrary) VOSK_UserLogout(int(user));
  if (info->mAgent) info->mAgent->removeAgentHandle(info->mHandle.get());
  CVoskSystem::deleteVHandleMap(user);
  CVoskSystem::deleteQHandleMap(info->mClientHandle);
}

// The look-ups every result callback starts with: the record of the user
// handle and its login still mapped. Empty when either is gone (the library
// is then told as the callback requires).
SmartPtr<CVoskHandleInfo> lookUp(unsigned long user, bool forLoginFail) {
  SmartPtr<CVoskHandleInfo> info = CVoskSystem::findVHandleMap(user);
  if (!info) {
    if (!forLoginFail) VOSK_UserLogout(int(user));
    return info;
  }
  if (!CVoskSystem::findQHandleMap(info->mClientHandle)) {
    if (!forLoginFail) VOSK_UserLogout(int(user));
    CVoskSystem::deleteVHandleMap(user);
    return SmartPtr<CVoskHandleInfo>();
  }
  return info;
}

void usage(unsigned action, unsigned long user) { VOSK_LogAction(action, int(user), nullptr); }

// Why a start of a connection failed, as its user reads it. The classic
// connection finds its daemon by the environment variable VOSKMUXNAME (the
// library's default name when it is unset), a multi-connection one by its
// "hosts" option; the library's own text for a name it cannot resolve
// speaks of a connection that is down, so the cause names the setting.
bool muxNamed() {
  const char* mux = getenv("VOSKMUXNAME");
  return mux != nullptr && mux[0] != '\0';
}

// Where a connection looks for its daemon, as its user named it.
std::string daemonName(bool multi, const std::string& hosts) {
  if (multi) return hosts;
  return muxNamed() ? std::string(getenv("VOSKMUXNAME")) : std::string("vosk_lib");
}

// `noAddress`: the bind found nothing to connect to (a host name nobody
// knows, port 0), which the IPC layer reports as a refused connection.
std::string startCause(bool multi, const std::string& hosts, int code, bool noAddress) {
  const bool named = multi || muxNamed();
  const std::string where = daemonName(multi, hosts);
  // The library reports a failed bind as the IPC layer's outcome code plus
  // this offset.
  constexpr int kBind = VOSK_ERR_MUX_DOWN - WIPC10_SERVICE_UNAVAILABLE;
  switch (noAddress ? WIPC10_ILLEGAL_ARGS : code - kBind) {
    case WIPC10_SERVICE_UNAVAILABLE:  // nothing listens there
    case WIPC10_CONNECT_TIMEOUT:
      return "entitlement daemon unreachable at " + where;
    case WIPC10_ILLEGAL_ARGS:  // the name is malformed, or resolves to nothing
    case WIPC10_NO_SERVICE_PORT:
    case WIPC10_NO_ROUTE_FILE:
    case WIPC10_NO_PORT_FOR_NAME:
      if (!named) return "VOSKMUXNAME is not set";
      return std::string(multi ? "entitlement daemon address \"" : "VOSKMUXNAME \"") + where +
             "\" names no entitlement daemon";
    default:  // something took the connection and did not open it as a daemon does
      return "entitlement daemon connection to " + where + " failed";
  }
}

std::string withoutNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Passes of reconciliation asked for by releases and the last one the thread
// has finished. A leaf lock: never held while the global lock is taken, nor
// taken while the global lock is held.
struct ReconcileRequests {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t asked = 0;
  uint64_t done = 0;
};
ReconcileRequests& reconcileRequests() {
  static auto* r = new ReconcileRequests;
  return *r;
}

uint64_t reconcileAsked() {
  ReconcileRequests& r = reconcileRequests();
  std::lock_guard<std::mutex> l(r.mutex);
  return r.asked;
}

void reconcileDone(uint64_t upTo) {
  ReconcileRequests& r = reconcileRequests();
  std::lock_guard<std::mutex> l(r.mutex);
  if (upTo <= r.done) return;
  r.done = upTo;
  r.changed.notify_all();
}

// Whether the system of `info` is still acquired. The caller holds the
// global lock.
bool systemLive(const CVoskLibConnectInfo* info) {
  for (CVoskSystem* s = CVoskSystem::getNextVoskSystem(nullptr); s;
       s = CVoskSystem::getNextVoskSystem(s))
    if (static_cast<unsigned long>(s->getAuthorizationID()) == info->systemId) return true;
  return false;
}

// Set by the start's cancel check when it gave the start up (the library
// thread's own).
thread_local bool startGivenUp = false;

// While the thread closes a connection whose daemon did not answer: why,
// as the logins on it are told (the library reports each through its
// callbacks as it closes).
thread_local const std::string* exitCause = nullptr;

// The cancel check of a connection start, asked by the IPC layer while the
// start waits for the daemon: a release that waits for a pass of
// reconciliation gives the start up, so no release waits for a daemon that
// does not answer.
int startGivesWay() {
  ReconcileRequests& r = reconcileRequests();
  std::lock_guard<std::mutex> l(r.mutex);
  if (r.asked <= r.done) return 0;
  startGivenUp = true;
  return 1;
}

// The thread's idle waits: `ms`, or less when a release asks for a pass.
void nap(uint32_t ms) {
  ReconcileRequests& r = reconcileRequests();
  std::unique_lock<std::mutex> l(r.mutex);
  r.changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return r.asked > r.done; });
}

}  // namespace

bool CVoskLibThread::awaitReconcile(uint32_t boundMs) {
  // The thread itself (a release from a callback) cannot wait for its own
  // pass; it closes the connection on its next one.
  if (onLibThread) return false;
  ReconcileRequests& r = reconcileRequests();
  std::unique_lock<std::mutex> l(r.mutex);
  uint64_t ticket = ++r.asked;
  r.changed.notify_all();
  return r.changed.wait_for(l, std::chrono::milliseconds(boundMs),
                            [&] { return r.done >= ticket; });
}

CVoskLibThread::CVoskLibThread(const char* name) : support::Thread(name) { records(); }

CVoskLibThread::~CVoskLibThread() = default;

CVoskLibConnectInfo* CVoskLibThread::recordOf(const CVoskSystem* system) {
  if (!system) return nullptr;
  for (CVoskLibConnectInfo* r : records())
    if (r->systemId == static_cast<unsigned long>(system->getAuthorizationID())) return r;
  return nullptr;
}

int CVoskLibThread::findClientIDByAgent(const CVoskAgentImpl* agent) const {
  CVoskLibConnectInfo* r = recordOf(CVoskSystem::getVoskSystem(agent));
  return r ? r->clientId : 0;
}

std::string CVoskLibThread::lastStartError(const CVoskAgentImpl* agent) const {
  CVoskLibConnectInfo* r = recordOf(CVoskSystem::getVoskSystem(agent));
  return r ? r->lastStartError : std::string();
}

bool CVoskLibThread::anyConnectionsPending() {
  for (CVoskLibConnectInfo* r : records())
    if (r->channelPending) return true;
  return false;
}

size_t CVoskLibThread::connectionCount() {
  Guard<Mutex> g(CVoskSystem::globalLock());
  return records().size();
}

bool CVoskLibThread::validAscii(const QMX_String& text) {
  if (text.empty()) return false;
  for (unsigned i = 0; i < text.length(); ++i) {
    unsigned char ch = static_cast<unsigned char>(text.c_str()[i]);
    if (ch < 0x21 || ch > 0x7E) return false;
  }
  return true;
}

bool CVoskLibThread::validPosition(const QMX_String& text) {
  if (!validAscii(text)) return false;
  const char* s = text.c_str();
  const char* slash = strchr(s, '/');
  if (!slash || slash == s) return false;
  std::string host(s, size_t(slash - s));
  return inet_addr(host.c_str()) != INADDR_NONE;
}

// --- Descriptor callbacks: they take no lock (slot 9 may come while the
// library holds its own lock).

int CVoskLibThread::AddFD(int fd, const char* userDefinedId, VoskMessageHandlerFn handler,
                          VoskFlushFn flush) {
  for (CVoskLibConnectInfo* r : records()) {
    if (userDefinedId == nullptr ? r->multiConnect
                                 : (!r->multiConnect ||
                                    std::to_string(r->systemId) != userDefinedId))
      continue;
    r->descriptor = fd;
    r->messageHandler = handler;
    r->flushFunction = flush;
    return 0;
  }
  return 0;
}

int CVoskLibThread::DeleteFD(int fd) {
  for (CVoskLibConnectInfo* r : records()) {
    if (r->descriptor != fd) continue;
    r->descriptor = -1;
    r->messageHandler = nullptr;
    r->connected = false;
    r->channelPending = false;
    return 0;
  }
  return 0;
}

// --- Result callbacks. They run on this thread inside the library's message
// handler or in a client-side hook (global lock held) and take the lock again.

int CVoskLibThread::LoginResultPass(int userHandle) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  unsigned long user = unsigned(userHandle);
  SmartPtr<CVoskHandleInfo> info = lookUp(user, false);
  if (!info) return 0;
  info->mLoggedIn = true;
  info->mEndedByDaemon = false;
  deliver(info, false, AuthorizationAgentEventStatus::LoggedIn,
          AuthorizationAgentEventStatus::NoStatusCode, handleText("LoginResultPass", user));
  if (info->mUsage == AuthorizationRequest::LogAllUsage ||
      info->mUsage == AuthorizationRequest::LogGrantedUsage)
    usage(4, user);
  bury(info);
  return 0;
}

int CVoskLibThread::LoginResultFail(int userHandle, const char* text) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  unsigned long user = unsigned(userHandle);
  SmartPtr<CVoskHandleInfo> info = lookUp(user, true);
  if (!info) return 0;
  if (info->mUsage == AuthorizationRequest::LogAllUsage ||
      info->mUsage == AuthorizationRequest::LogDeniedUsage)
    usage(5, user);
  // The login made again for one the daemon ended: refused (or lost before
  // the answer) in turn, it waits for the next connection again; so does
  // one whose daemon did not answer. The library removes the user itself
  // after this call.
  if (exitCause != nullptr) {
    if (keepForNextConnection(info, AuthorizationAgentEventStatus::EntitlementsSystemNotAvailable,
                              *exitCause, false)) {
      bury(info);
      return 0;
    }
  }
  if (!info->mEndedByDaemon ||
      !keepForNextConnection(info, AuthorizationAgentEventStatus::LoginDenied, text ? text : "",
                             false)) {
    deliver(info, true, AuthorizationAgentEventStatus::LoggedOut,
            AuthorizationAgentEventStatus::LoginDenied, text ? text : "");
    endLibraryLogin(info, false);
  }
  bury(info);
  return 0;
}

int CVoskLibThread::LogoutResultPass(int) { return 0; }

int CVoskLibThread::ForceLogout(int userHandle) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  unsigned long user = unsigned(userHandle);
  SmartPtr<CVoskHandleInfo> info = lookUp(user, false);
  if (!info) return 0;
  // The connection closes because its daemon did not answer: the login
  // waits for the next one, told why. The library removes the user itself
  // as it closes.
  if (exitCause != nullptr &&
      keepForNextConnection(info, AuthorizationAgentEventStatus::EntitlementsSystemNotAvailable,
                            *exitCause, false)) {
    bury(info);
    return 0;
  }
  const auto code = info->mLoggedIn ? AuthorizationAgentEventStatus::LogoutForced
                                    : AuthorizationAgentEventStatus::LoginDenied;
  const std::string text = handleText(info->mLoggedIn ? "ForceLogout" : "LoginResultFail", user);
  // Ended by the daemon, the login is made again when its connection next
  // comes up anew.
  if (!(info->mLoggedIn || info->mEndedByDaemon) ||
      !keepForNextConnection(info, code, text, true)) {
    deliver(info, true, AuthorizationAgentEventStatus::LoggedOut, code, text);
    endLibraryLogin(info, true);
  }
  bury(info);
  return 0;
}

int CVoskLibThread::ReverifyLogin(int userHandle) {
  VoskErrorRecord err{};
  VOSK_ReloginUser(userHandle, &err);
  return 0;
}

int CVoskLibThread::ReLoginUserPass(int userHandle) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  unsigned long user = unsigned(userHandle);
  SmartPtr<CVoskHandleInfo> info = lookUp(user, false);
  if (!info) return 0;
  if (!info->mLoggedIn) {
    info->mLoggedIn = true;
    if (info->mUsage == AuthorizationRequest::LogAllUsage ||
        info->mUsage == AuthorizationRequest::LogGrantedUsage)
      usage(4, user);
    deliver(info, false, AuthorizationAgentEventStatus::LoggedIn,
            AuthorizationAgentEventStatus::NoStatusCode, handleText("LoginResultPass", user));
  } else {
    deliver(info, false, AuthorizationAgentEventStatus::LoggedIn,
            AuthorizationAgentEventStatus::EntitlementsChanged, handleText("ReLoginUserPass", user));
  }
  bury(info);
  return 0;
}

int CVoskLibThread::ReLoginUserFail(int userHandle, const char* text) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  unsigned long user = unsigned(userHandle);
  SmartPtr<CVoskHandleInfo> info = lookUp(user, false);
  if (!info) return 0;
  const bool loggedIn = info->mLoggedIn;
  const auto code = loggedIn ? AuthorizationAgentEventStatus::LogoutForced
                             : AuthorizationAgentEventStatus::LoginDenied;
  const std::string t = loggedIn ? (text ? std::string(text).substr(0, 256) : std::string())
                                 : handleText("LoginResultFail", user);
  if (!loggedIn && (info->mUsage == AuthorizationRequest::LogAllUsage ||
                    info->mUsage == AuthorizationRequest::LogDeniedUsage))
    usage(5, user);
  // Ended by the daemon, the login is made again when its connection next
  // comes up anew.
  if (!(loggedIn || info->mEndedByDaemon) || !keepForNextConnection(info, code, t, true)) {
    deliver(info, true, AuthorizationAgentEventStatus::LoggedOut, code, t);
    endLibraryLogin(info, true);
  }
  bury(info);
  return 0;
}

int CVoskLibThread::ForceRepermission(int userHandle) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  unsigned long user = unsigned(userHandle);
  SmartPtr<CVoskHandleInfo> info = lookUp(user, false);
  if (!info) return 0;
  if (info->mLoggedIn)
    deliver(info, false, AuthorizationAgentEventStatus::LoggedIn,
            AuthorizationAgentEventStatus::EntitlementsChanged,
            handleText("ForceRepermission", user));
  // A record whose system was released meanwhile is closed by the next
  // reconciliation: it is not started again.
  bury(info);
  return 0;
}

// --- Connection upkeep and input.

void CVoskLibThread::MaintainVoskLibraryStatus(CVoskLibConnectInfo* info) {
  static const unsigned pid = unsigned(getpid());
  Mutex& lock = CVoskSystem::globalLock();
  Guard<Mutex> g(lock);
  if (info->descriptor == -1 && info->connected) {
    info->connected = false;
    info->channelPending = false;
  }
  int64_t now = nowSeconds();
  if (!info->connected &&
      (info->lastConnectAttempt == 0 || now - info->lastConnectAttempt > info->connectTimeout) &&
      systemLive(info)) {
    info->channelPending = false;
    VoskCallbacks cb = callbackTable();
    char host[257] = {};
    if (gethostname(host, sizeof host - 1) != 0) snprintf(host, sizeof host, "unknown");
    unsigned seed = 5;
    char name[400];
    snprintf(name, sizeof name, "%s.%u.%u.%u.cVoskLib", host, pid,
             unsigned(support::Thread::currentThreadId()), unsigned(rand_r(&seed)) & 0xFFFFu);
    std::vector<VoskStartOption> opts;
    if (info->multiConnect && info->clientId == 0) {
      opts.resize(4);
      copyOption(opts[0], "user_defined", std::to_string(info->systemId));
      std::string hosts = info->hosts.c_str();
      if (hosts.find(':') == std::string::npos && hosts.size() <= 1018) hosts += ":8211";
      copyOption(opts[1], "hosts", hosts);
      copyOption(opts[2], "ping", info->ping ? "true" : "false");
      copyOption(opts[3], "forcecase",
                 info->forceCase == 'L' ? "lower" : info->forceCase == 'U' ? "upper" : "none");
      for (size_t i = 0; i + 1 < opts.size(); ++i) opts[i].next = &opts[i + 1];
    }
    VoskErrorRecord err{};
    int clientId = info->clientId;
    bool multi = info->multiConnect;
    // The start connects and may wait: it runs without the global lock, so
    // checks and lookups go on meanwhile. A daemon that takes the
    // connection is waited for the connect time-out; a release gives the
    // start up at once.
    c_bind_limits limits{};
    limits.answer_wait = int(info->connectTimeout);
    limits.cancel = &startGivesWay;
    startGivenUp = false;
    lock.unlock();
    c_set_bind_limits(&limits);
    int rc = multi ? VOSK_ClientStartMC("", 1, &cb, &clientId, opts.empty() ? nullptr : opts.data(),
                                        &err)
                   : VOSK_ClientStart(name, 1, &cb, &err);
    c_set_bind_limits(nullptr);
    lock.lock();
    if (rc == -1 && startGivenUp) {
      // Not a failed start: a record whose system is still acquired starts
      // again at its next upkeep, after the pass the release waits for.
      info->lastConnectAttempt = 0;
      return;
    }
    if (rc == -1 && limits.unanswered) {
      // The daemon took the connection and never answered: counted as a
      // failed start like one that sends no dictionary, and the next start
      // comes the interval after this wait ended.
      ++info->startFailures;
      char text[257] = {};
      snprintf(text, sizeof text, "%s: the daemon did not answer within %ld seconds\n",
               multi ? "VOSK_ClientStartMC" : "VOSK_ClientStart", info->connectTimeout);
      info->lastStartError = text;
      info->lastStartCause = "entitlement daemon at " + daemonName(multi, info->hosts.c_str()) +
                             " did not answer within " + std::to_string(info->connectTimeout) +
                             " seconds";
      info->lastConnectAttempt = std::max<int64_t>(nowSeconds(), 1);
      return;
    }
    if (rc == -1 || info->descriptor == -1) {
      // Reported through the record (CVoskAgentImpl::lastDaemonStartError)
      // and retried after the interval.
      ++info->startFailures;
      char text[257] = {};
      if (rc == -1) {
        VOSK_perror(text, sizeof text, multi ? "VOSK_ClientStartMC" : "VOSK_ClientStart", &err);
      } else {
        snprintf(text, sizeof text, "%s: no connection descriptor was registered\n",
                 multi ? "VOSK_ClientStartMC" : "VOSK_ClientStart");
      }
      info->lastStartError = text;
      info->lastStartCause =
          rc == -1 ? startCause(multi, info->hosts.c_str(), err.code, limits.no_address != 0)
                   : "entitlement daemon connection failed: " + withoutNewline(text);
      // A restart of a client the library no longer knows starts afresh.
      if (multi && rc == -1 && err.code == VOSK_ERR_NULL_ARG) info->clientId = 0;
    } else {
      info->connected = true;
      info->channelPending = true;
      ++info->connectionNumber;
      info->startFailures = 0;
      info->lastStartError.clear();
      info->lastStartCause.clear();
      if (multi) info->clientId = clientId;
    }
    info->lastConnectAttempt = now;
    if (info->lastConnectAttempt == 0) info->lastConnectAttempt = 1;
  }
  if (info->connected && info->channelPending) {
    char st[8] = {};
    int rc = info->multiConnect
                 ? VOSK_SpecialVariablesMC(0, "GET_CHANNEL_STATUS", st, sizeof st, info->clientId)
                 : VOSK_SpecialVariables(0, "GET_CHANNEL_STATUS", st, sizeof st);
    if (rc == 0 && st[0] == 3) {
      info->channelPending = false;
      // The connection is up: the logins refused while it was down, and
      // those the daemon ended on an earlier connection, try again, once
      // each.
      retryAwaitingLogins(info);
    }
    if (info->channelPending) {
      if (now - info->lastConnectAttempt <= info->connectTimeout) return;
      // The daemon took the connection but has not brought it up (no
      // dictionary) within the connect time-out.
      closeUnanswered(info, "sent no dictionary", now);
      return;
    }
  }
  if (info->connected && !info->channelPending) {
    // A login, a recovery login after a reconnection, or a relogin the
    // daemon has not answered within the connect time-out: the daemon is
    // as silent as one that sends no dictionary. Meanwhile the login keeps
    // the profile it had; after it, its checks are refused.
    int64_t sentMs = 0;
    int rc = info->multiConnect ? VOSK_OldestUnansweredLoginMC(&sentMs, info->clientId)
                                : VOSK_OldestUnansweredLogin(&sentMs);
    if (rc == 0 && support::monotonicMs() - sentMs > int64_t(info->connectTimeout) * 1000) {
      closeUnanswered(info, "did not answer a login", now);
      return;
    }
  }
  if (info->connected && !info->channelPending && now - info->lastFlush > 5) {
    // The library's flush also writes the channel's queued output.
    if (info->multiConnect)
      VOSK_LogFlushMC(info->clientId);
    else
      VOSK_LogFlush();
    info->lastFlush = now;
  }
}

// The daemon took the connection and left it unanswered (`what` it failed
// to do) for the connect time-out: the connection is closed and counted as
// a failed start. The logins the library holds on it learn the cause and
// wait for the next connection, which comes the interval after this; the
// requests held for it are answered as with a daemon that is down.
void CVoskLibThread::closeUnanswered(CVoskLibConnectInfo* info, const char* what, int64_t now) {
  ++info->startFailures;
  char text[257] = {};
  snprintf(text, sizeof text, "%s: the daemon %s within %ld seconds\n",
           info->multiConnect ? "VOSK_ClientStartMC" : "VOSK_ClientStart", what,
           info->connectTimeout);
  info->lastStartError = text;
  info->lastStartCause =
      "entitlement daemon at " + daemonName(info->multiConnect, info->hosts.c_str()) +
      " did not answer within " + std::to_string(info->connectTimeout) + " seconds";
  VoskErrorRecord err{};
  exitCause = &info->lastStartCause;
  if (info->multiConnect) {
    VOSK_ClientExitMC("Not Set", 1, &err, info->clientId);
    info->clientId = 0;
  } else {
    VOSK_ClientExit("Not Set", 1, &err);
  }
  exitCause = nullptr;
  info->descriptor = -1;
  info->messageHandler = nullptr;
  info->flushFunction = nullptr;
  info->connected = false;
  info->channelPending = false;
  info->lastConnectAttempt = now;
}

bool CVoskLibThread::ProcessVoskMessages(CVoskLibConnectInfo* info) {
  int descriptor = -1;
  if (info) {
    // The descriptor callbacks may run on an agent's thread (a lost
    // connection found during its call into the library), under the lock.
    Guard<Mutex> g(CVoskSystem::globalLock());
    descriptor = info->descriptor;
  }
  if (descriptor == -1) {
    nap(500);
    return false;
  }
  pollfd p{descriptor, POLLIN, 0};
  int r = poll(&p, 1, 5);
  if (r == 0) return false;
  if (r < 0) {
    // A failed wait is not input: wait out the interval so the loop does
    // not spin, and try again next pass.
    if (errno != EINTR) support::Thread::Sleep(5);
    return false;
  }
  Guard<Mutex> g(CVoskSystem::globalLock());
  if (info->descriptor != descriptor) return true;  // closed or replaced meanwhile
  if ((p.revents & POLLNVAL) || !info->messageHandler) {
    // Not an open descriptor, or nobody to read it: treat the connection as
    // closed; the next upkeep starts it again.
    info->descriptor = -1;
    info->messageHandler = nullptr;
    info->flushFunction = nullptr;
    return false;
  }
  int fd = info->descriptor;
  info->messageHandler(info->multiConnect ? info->clientId : -1);
  // A descriptor in error that the library keeps open would be reported
  // ready at once for ever: read it once per pass only.
  if (!(p.revents & POLLIN) && info->descriptor == fd) return false;
  return true;
}

// --- Requests.

void CVoskLibThread::processMessage(CVoskMessage* msg) {
  SmartPtr<CVoskHandleInfo> info = msg->mHandleInfo;
  if (!info) return;
  SmartPtr<CVoskAgentImpl> agent = info->mAgent;
  unsigned long user = info->mUserHandle;
  if (msg->mType == CVoskMessage::LoginRequest) {
    // Logged out meanwhile (logoutAll and the release of the system leave
    // the record mapped until their logout request is taken): the library
    // never hears of it.
    if (!CVoskSystem::findQHandleMap(info->mClientHandle) || !info->mHandle->isActive()) return;
    CVoskSystem* system = CVoskSystem::getVoskSystem(agent.get());
    const auto& request = static_cast<const AuthorizationRequest&>(info->mHandle->getInterestSpec());
    const common::StandardPrincipalIdentity& id = request.getPrincipalIdentity();
    const char* bad = nullptr;
    if (!validAscii(id.getName()))
      bad = "VOSK_UserLogin: User Name has invalid characters";
    else if (!validPosition(id.getPosition()))
      bad = "VOSK_UserLogin: Position has invalid syntax";
    else if (!validAscii(id.getAppName()))
      bad = "VOSK_UserLogin: Application ID has invalid characters";
    int handle = 0;
    VoskErrorRecord err{};
    int rc = 0;
    if (!bad) {
      if (agent && agent->getIsMultiConnect()) {
        CVoskLibConnectInfo* r = recordOf(system);
        rc = VOSK_UserLoginMC(id.getName().c_str(), id.getPosition().c_str(),
                              id.getAppName().c_str(), 0, &handle, &err, r ? r->clientId : 0);
      } else {
        rc = VOSK_UserLogin(id.getName().c_str(), id.getPosition().c_str(),
                            id.getAppName().c_str(), 0, &handle, &err);
      }
    }
    if (bad || rc != 0) {
      std::string text = bad ? bad : "";
      auto code = AuthorizationAgentEventStatus::LoginDenied;
      if (!bad) {
        char buf[256] = {};
        VOSK_perror(buf, sizeof buf, "VOSK_UserLogin", &err);
        text = buf;
        if (err.code == VOSK_ERR_LOGIN_DOWN)
          code = AuthorizationAgentEventStatus::EntitlementsSystemNotAvailable;
      }
      CVoskLibConnectInfo* r = recordOf(system);
      if (code == AuthorizationAgentEventStatus::EntitlementsSystemNotAvailable && r) {
        // The daemon is not connected. The client learns it now (its login
        // is refused until then, with the cause), and the login stays open:
        // it is passed to the library again when the connection comes up.
        deliver(info, false, AuthorizationAgentEventStatus::LoggedOut, code,
                r->lastStartCause.empty()
                    ? "entitlement daemon not connected: " + withoutNewline(text)
                    : r->lastStartCause);
        awaitNextConnection(info);
        return;
      }
      if (info->mEndedByDaemon && r) {
        // Made again for a login the daemon ended, and not sent: it waits
        // for the next connection once more.
        deliver(info, false, AuthorizationAgentEventStatus::LoggedOut, code, text);
        awaitNextConnection(info);
        return;
      }
      deliver(info, true, AuthorizationAgentEventStatus::LoggedOut, code, text);
      if (agent) agent->removeAgentHandle(info->mHandle.get());
      CVoskSystem::deleteQHandleMap(info->mClientHandle);
      return;
    }
    info->mUserHandle = unsigned(handle);
    info->mLoggedIn = false;
    CVoskSystem::insertVHandleMap(info->mUserHandle, info);
    return;
  }
  if (msg->mType == CVoskMessage::LogoutRequest) {
    forgetAwaitingLogin(info.get());
    if (CVoskSystem::findQHandleMap(info->mClientHandle)) {
      if (agent) agent->removeAgentHandle(info->mHandle.get());
      CVoskSystem::deleteQHandleMap(info->mClientHandle);
    }
    if (user != 0 && CVoskSystem::findVHandleMap(user)) {
      VOSK_UserLogout(int(user));
      CVoskSystem::deleteVHandleMap(user);
    }
  }
}

void CVoskLibThread::retryAwaitingLogins(CVoskLibConnectInfo* info) {
  std::vector<CVoskLibConnectInfo::AwaitingLogin> waiting;
  waiting.swap(info->awaitingConnection);
  for (CVoskLibConnectInfo::AwaitingLogin& w : waiting) {
    // Ended on this very connection: it waits for the next one.
    if (w.since >= info->connectionNumber) {
      info->awaitingConnection.push_back(w);
      bury(w.login);
      continue;
    }
    SmartPtr<CVoskHandleInfo>& login = w.login;
    // Logged out meanwhile: nothing to retry.
    if (CVoskSystem::findQHandleMap(login->mClientHandle) && login->mHandle->isActive()) {
      CVoskSystem::put(
          new CVoskMessage(login->mHandle->getEventQueueInt(), login, CVoskMessage::LoginRequest));
    }
    bury(login);
  }
}

bool CVoskLibThread::awaitNextConnection(const SmartPtr<CVoskHandleInfo>& login) {
  CVoskLibConnectInfo* r = recordOf(CVoskSystem::getVoskSystem(login->mAgent.get()));
  if (!r) return false;
  for (const CVoskLibConnectInfo::AwaitingLogin& w : r->awaitingConnection)
    if (w.login.get() == login.get()) return true;
  r->awaitingConnection.push_back(CVoskLibConnectInfo::AwaitingLogin{login, r->connectionNumber});
  return true;
}

bool CVoskLibThread::keepForNextConnection(SmartPtr<CVoskHandleInfo>& info,
                                           AuthorizationAgentEventStatus::StatusCode code,
                                           const std::string& text, bool logoutFromLibrary) {
  if (!info->mHandle->isActive() || !recordOf(CVoskSystem::getVoskSystem(info->mAgent.get())))
    return false;
  const unsigned long user = info->mUserHandle;
  deliver(info, false, AuthorizationAgentEventStatus::LoggedOut, code, text);
  if (logoutFromLibrary) VOSK_UserLogout(int(user));
  CVoskSystem::deleteVHandleMap(user);
  // Checks now answer as for a login not yet accepted.
  info->mUserHandle = 0;
  info->mLoggedIn = false;
  info->mEndedByDaemon = true;
  return awaitNextConnection(info);
}

void CVoskLibThread::forgetAwaitingLogin(const CVoskHandleInfo* login) {
  for (CVoskLibConnectInfo* r : records()) {
    auto& v = r->awaitingConnection;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->login.get() != login) continue;
      bury(it->login);
      v.erase(it);
      break;
    }
  }
}

void CVoskLibThread::reconcile() {
  Guard<Mutex> g(CVoskSystem::globalLock());
  std::vector<CVoskLibConnectInfo*>& list = records();
  for (CVoskSystem* s = CVoskSystem::getNextVoskSystem(nullptr); s;
       s = CVoskSystem::getNextVoskSystem(s)) {
    if (recordOf(s)) continue;
    auto* r = new CVoskLibConnectInfo;
    r->multiConnect = s->isMultiConnect();
    r->connectTimeout = s->getOptions().connectTimeout;
    if (r->multiConnect) {
      r->hosts = QMX_String(s->getOptions().hosts.c_str());
      r->ping = s->getOptions().ping;
      r->forceCase = s->getOptions().forceCase;
    }
    r->systemId = static_cast<unsigned long>(s->getAuthorizationID());
    list.push_back(r);
  }
  for (size_t i = 0; i < list.size();) {
    CVoskLibConnectInfo* r = list[i];
    bool live = false;
    for (CVoskSystem* s = CVoskSystem::getNextVoskSystem(nullptr); s && !live;
         s = CVoskSystem::getNextVoskSystem(s))
      live = static_cast<unsigned long>(s->getAuthorizationID()) == r->systemId;
    if (live) {
      ++i;
      continue;
    }
    // The library reports the connection's users through the callbacks while
    // it closes.
    VoskErrorRecord err{};
    if (r->multiConnect) {
      if (r->clientId != 0) VOSK_ClientExitMC("Not Set", 1, &err, r->clientId);
    } else {
      VOSK_ClientExit("Not Set", 1, &err);
    }
    for (CVoskLibConnectInfo::AwaitingLogin& w : r->awaitingConnection) bury(w.login);
    list.erase(list.begin() + long(i));
    delete r;
  }
}

bool CVoskLibThread::idle() {
  Guard<Mutex> g(CVoskSystem::globalLock());
  return records().empty() && !CVoskSystem::getNextVoskSystem(nullptr);
}

bool CVoskLibThread::systemWithoutRecordLocked() {
  for (CVoskSystem* s = CVoskSystem::getNextVoskSystem(nullptr); s;
       s = CVoskSystem::getNextVoskSystem(s))
    if (!recordOf(s)) return true;
  return false;
}

bool CVoskLibThread::systemWithoutRecord() {
  Guard<Mutex> g(CVoskSystem::globalLock());
  return systemWithoutRecordLocked();
}

uint32_t CVoskLibThread::startFailures(const CVoskAgentImpl* agent) {
  Guard<Mutex> g(CVoskSystem::globalLock());
  CVoskLibConnectInfo* r = recordOf(CVoskSystem::getVoskSystem(agent));
  return r ? r->startFailures : 0;
}

bool CVoskLibThread::requestReady(const CVoskMessage& msg) {
  const CVoskHandleInfo* info = msg.mHandleInfo.get();
  CVoskSystem* system = info ? CVoskSystem::getVoskSystem(info->mAgent.get()) : nullptr;
  // Of an agent whose system is gone: nothing to wait for.
  if (!system) return true;
  // A system made since this pass's reconcile has no connection yet: its
  // requests wait for the next pass, which starts that connection first,
  // instead of being refused as "daemon down". So do those of a connection
  // whose start a release interrupted (it starts again at once). A
  // connection still coming up holds back its own system's requests, and
  // only those.
  CVoskLibConnectInfo* r = recordOf(system);
  return r && !r->channelPending && r->lastConnectAttempt != 0;
}

void CVoskLibThread::processRequests() {
  Mutex& lock = CVoskSystem::globalLock();
  lock.lock();
  // Requests held back stay queued in order; agents only append, so the
  // position of the first one not yet looked at stays valid.
  size_t from = 0;
  while (CVoskSystem::getNextVoskSystem(nullptr)) {
    std::unique_ptr<CVoskMessage> msg(CVoskSystem::getReady(from, &requestReady));
    if (!msg) break;
    processMessage(msg.get());
    lock.unlock();
    msg.reset();
    graveyard().clear();
    support::Thread::yield();
    lock.lock();
  }
  lock.unlock();
}

void CVoskLibThread::runThread() {
  onLibThread = true;
  int64_t lastReconcile = -1;
  uint64_t lastAsked = 0;
  for (;;) {
    // Read before the pass: a release asks after its system has left, so
    // this pass sees it gone.
    uint64_t asked = reconcileAsked();
    if (idle()) {
      // Nothing to serve, nothing to close: not even the clock is read.
      lastAsked = asked;
      reconcileDone(asked);
      nap(500);
      continue;
    }
    int64_t now = nowSeconds();
    // A system without a record is reconciled at once: its first start
    // attempt then comes before any of its logins is taken, which would
    // otherwise be refused as "daemon down" for want of a connection. A
    // release waiting for its system's connection to close is served at
    // once too.
    if (now != lastReconcile || asked != lastAsked || systemWithoutRecord()) {
      lastReconcile = now;
      reconcile();
      graveyard().clear();
      lastAsked = asked;
      reconcileDone(asked);
    }
    // Only this thread changes the list, so it walks it without the lock.
    std::vector<CVoskLibConnectInfo*>& list = records();
    for (CVoskLibConnectInfo* r : list) MaintainVoskLibraryStatus(r);
    processRequests();
    if (list.empty()) {
      nap(500);
      continue;
    }
    for (CVoskLibConnectInfo* r : list) {
      // Bounded, so one busy connection cannot starve the others.
      for (int n = 0; n < 64 && ProcessVoskMessages(r); ++n) {
      }
      graveyard().clear();
    }
  }
}

}  // namespace vosk
}  // namespace qmx
