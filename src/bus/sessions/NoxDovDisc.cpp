#include "bus/sessions/NoxDovDisc.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "bus/sessions/NoxDovWire.h"
#include "bus/sessions/NoxSocket.h"
#include "busmsg/containers/NoxPtrList.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/Clock.h"
#include "foundation/Support/OS/ThreadNice.h"

namespace qmx {
namespace nox {

std::mutex gDiscThreadMutex;
std::mutex gNoxSocketMutex;
std::mutex gDiscRandomMutex;

namespace {

// Every discovery thread of the process, in order of creation; only changed
// under gDiscThreadMutex. Threads are never destroyed, so pointers handed
// out stay valid for the process's life.
NoxPtrList* gThreadPool = nullptr;

// The process id and host name of the requests, read once by the first one.
struct RequestIdentity {
  char host[300];
  uint32_t pid;
};

const RequestIdentity& requestIdentity() {
  static const RequestIdentity id = [] {
    RequestIdentity r{};
    if (gethostname(r.host, sizeof r.host - 1) != 0) r.host[0] = '\0';
    r.pid = static_cast<uint32_t>(getpid());
    return r;
  }();
  return id;
}

}  // namespace

namespace {

// The innermost DiscWaitCancelScope of this thread.
thread_local const std::function<bool()>* tlsWaitCancel = nullptr;

// noxdov_Pause that also ends once `cancel` (may be null) answers true.
bool pauseUnlessCancelled(unsigned microseconds, const std::function<bool()>* cancel) {
  if (microseconds == 0) return true;
  const int64_t deadline = support::monotonicNs() + static_cast<int64_t>(microseconds) * 1000;
  for (;;) {
    if (cancel && (*cancel)()) return false;
    int64_t left = deadline - support::monotonicNs();
    if (left <= 0) return true;
    // Short real sleeps, so a test clock's advance ends the wait soon.
    int64_t slice = left < 10000000 ? left : 10000000;
    timespec ts{0, static_cast<long>(slice)};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

DiscWaitCancelScope::DiscWaitCancelScope(std::function<bool()> check)
    : check_(std::move(check)), outer_(tlsWaitCancel) {
  tlsWaitCancel = &check_;
}

DiscWaitCancelScope::~DiscWaitCancelScope() { tlsWaitCancel = outer_; }

void noxdov_Pause(unsigned microseconds) { pauseUnlessCancelled(microseconds, nullptr); }

DiscThread::DiscThread(int port, int ttl, const char* group, unsigned tries, unsigned interval,
                       const char* interface)
    : port_(port),
      ttl_(ttl),
      group_(group ? group : ""),
      interface_(interface ? interface : ""),
      tries_(tries),
      interval_(interval) {}

DiscThread::~DiscThread() {
  std::lock_guard<std::mutex> lock(socketMutex_);
  delete socket_;
  socket_ = nullptr;
  NoxSocket::Cleanup();
}

bool DiscThread::SendDiscMsg() {
  char buf[kNoxDiscDatagramMax];
  const RequestIdentity& id = requestIdentity();
  int n = noxdisc_BuildRequest(buf, sizeof buf, id.host, id.pid);
  if (n <= 0) return false;
  std::lock_guard<std::mutex> lock(socketMutex_);
  if (!socket_) return false;
  int at = 0;
  while (at < n) {
    int sent = socket_->SendUDP(buf + at, n - at, nullptr);
    if (sent <= 0) return false;
    at += sent;
  }
  sent_.fetch_add(1);
  return true;
}

bool DiscThread::ReceiveDiscMsg() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (!socket_ || !socket_->IsConnected()) return false;
    fd = socket_->GetFd();
  }
  // The receiver alone closes the socket, so the descriptor stays ours while
  // we wait for it here.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, -1) <= 0) return false;
  char buf[kNoxDiscDatagramMax + 1];
  int n;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    n = socket_->ReceiveUDP(buf, sizeof buf, nullptr);
  }
  if (n <= 0) return false;
  Apply(buf, static_cast<size_t>(n));
  return true;
}

void DiscThread::Apply(const char* data, size_t n) {
  NoxDiscAnnouncement a;
  if (noxdisc_ReadAnnouncement(data, n, &a) != NOXDISC_SERVER) return;
  std::lock_guard<std::mutex> lock(listMutex_);
  for (size_t i = 0; i < servers_.size(); i++) {
    if (servers_[i].port == static_cast<int>(a.port) && servers_[i].host == a.host) {
      if (!a.live) servers_.erase(servers_.begin() + static_cast<long>(i));
      return;
    }
  }
  if (!a.live) return;
  try {
    servers_.push_back(NoxDiscServer{static_cast<int>(a.port), a.host});
  } catch (const std::bad_alloc&) {
    // Learnt again from the next announcement.
  }
}

int DiscThread::NumServers() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return static_cast<int>(servers_.size());
}

bool DiscThread::GetServer(int index, NoxDiscServer* out) const {
  std::lock_guard<std::mutex> lock(listMutex_);
  if (index < 0 || static_cast<size_t>(index) >= servers_.size()) return false;
  if (out) *out = servers_[static_cast<size_t>(index)];
  return true;
}

std::vector<NoxDiscServer> DiscThread::Servers() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return servers_;
}

void* DiscThread::RunDiscThread(void* self) {
  qmx::support::applyBackgroundNice();
  static_cast<DiscThread*>(self)->receiverBody();
  return nullptr;
}

void* DiscThread::RunDummyThread(void* self) {
  qmx::support::applyBackgroundNice();
  static_cast<DiscThread*>(self)->waiterBody();
  return nullptr;
}

void DiscThread::receiverBody() {
  NoxSocket* s;
  {
    std::lock_guard<std::mutex> lock(gNoxSocketMutex);
    NoxSocket::Startup();
    s = new (std::nothrow) NoxSocket(nullptr);
  }
  if (!s || !s->ConnectUDP(port_, NOXSOCK_SHARED, Interface(), ttl_, Group())) {
    NoxOutput.Err("Concentrator discovery: cannot open UDP port %d: %s\n", port_,
                  s ? s->GetErrorDescription() : "out of memory");
    delete s;
    ended_.store(true);
    return;
  }
  // Waits happen in poll, outside the socket lock; reads never block in it.
  s->SetBlocking(false);
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    socket_ = s;
  }
  receiving_.store(true);
  SendDiscMsg();
  for (;;) {
    if (ReceiveDiscMsg()) continue;
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (!socket_->IsConnected()) break;
  }
  NoxOutput.Err("Concentrator discovery: UDP port %d closed\n", port_);
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    delete socket_;
    socket_ = nullptr;
  }
  receiving_.store(false);
  ended_.store(true);
}

void DiscThread::waiterBody() {
  if (tries_ == 0 || NumServers() > 0) return;
  if (!pauseUnlessCancelled(interval_, waitCancel_)) return;
  for (unsigned i = 1; i < tries_; i++) {
    if (NumServers() > 0) return;
    SendDiscMsg();
    if (i != tries_ - 1 && !pauseUnlessCancelled(interval_, waitCancel_)) return;
  }
}

bool DiscThread::startReceiver() {
  ended_.store(false);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&receiver_, &attr, RunDiscThread, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    NoxOutput.Err("Concentrator discovery: cannot start the receiver of port %d: %s\n", port_,
                  strerror(rc));
    ended_.store(true);
    return false;
  }
  return true;
}

void DiscThread::Start() {
  if (!startReceiver()) return;
  waitCancel_ = tlsWaitCancel;
  int rc = pthread_create(&waiter_, nullptr, RunDummyThread, this);
  if (rc != 0) {
    waitCancel_ = nullptr;
    NoxOutput.Err("Concentrator discovery: cannot start the waiter of port %d: %s\n", port_,
                  strerror(rc));
    return;
  }
  pthread_join(waiter_, nullptr);
  waitCancel_ = nullptr;
}

DiscThread* StartDiscThread(int port, int ttl, const char* group, const char* interface,
                            unsigned tries, unsigned interval) {
  if (!gThreadPool) gThreadPool = new (std::nothrow) NoxPtrList;
  if (!gThreadPool) return nullptr;
  for (int i = 0; i < gThreadPool->NumItems(); i++) {
    auto* t = static_cast<DiscThread*>(gThreadPool->GetItem(i));
    if (t && t->port_ == port) {
      // A receiver that could not open its socket is given another chance.
      if (t->ended_.load()) t->Start();
      return t;
    }
  }
  auto* t = new (std::nothrow) DiscThread(port, ttl, group, tries, interval, interface);
  if (!t) return nullptr;
  int slot = -1;
  for (int i = 0; i < gThreadPool->NumItems() && slot < 0; i++)
    if (!gThreadPool->GetItem(i)) slot = i;
  if (slot >= 0)
    gThreadPool->UpdateItem(slot, t);
  else
    gThreadPool->AppendItem(t);
  t->Start();
  return t;
}

}  // namespace nox
}  // namespace qmx
