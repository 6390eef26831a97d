#include "foundation/Thread/General/KVTThread.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/Support/OS/ThreadNice.h"

namespace {

// Every KVTThread object that has been started, by its id, so joins by id
// reach the platform handle. The lock also guards each object's handle and
// run state. Lock order: a manager's poolMutex, then this lock.
// Both live until the process ends (never destroyed), so threads still
// ending while the process exits find them intact.
std::mutex& tableMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_map<uint32_t, KVTThread*>& threadTable() {
  static auto* t = new std::unordered_map<uint32_t, KVTThread*>;
  return *t;
}

std::atomic<uint32_t> g_nextId{0};
thread_local uint32_t t_currentId = 0;

uint32_t newThreadId() {
  uint32_t id;
  do {
    id = g_nextId.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

}  // namespace

// Runs when the wrapper leaves, by return, exit() or cancellation: the thread
// is no longer running and gives up its hold on the object. For a plain
// thread, clearing `running` is the last touch of the object, so an owner
// that has seen the thread end may destroy it.
struct KVTThreadExitGuard {
  KVTThread* thread;
  ~KVTThreadExitGuard() {
    bool selfFreeing = thread->selfFreeing;
    {
      std::lock_guard<std::mutex> g(tableMutex());
      thread->running = false;
    }
    if (selfFreeing) thread->letGo();  // may dispose of the thread
  }
};

KVTThreadMgr KVTThread::dfltThreadMgr("");

KVTThread::KVTThread(KVTThreadMgr& m, const char* n) : mgr(&m), name(n) {
  attrOk = pthread_attr_init(&attr) == 0;
}

KVTThread::KVTThread(const char* n) : KVTThread(dfltThreadMgr, n) {}

KVTThread::~KVTThread() {
  {
    std::lock_guard<std::mutex> g(tableMutex());
    if (ownId != 0) threadTable().erase(ownId);
    // Nobody will join any more: let the platform reclaim the thread.
    if (handleJoinable) pthread_detach(handle);
    handleJoinable = false;
  }
  if (attrOk) pthread_attr_destroy(&attr);
}

unsigned KVTThread::notify(int) { return 0; }

void KVTThread::initInstance() { mgr->registerThread(*this); }

void KVTThread::exitInstance() {
  // A second run (the body ended while a stop was under way) finds the id
  // already cleared and leaves the manager alone.
  if (threadId.exchange(0) != 0) mgr->unRegisterThread(*this);
}

void KVTThread::sleep(long seconds, long milliseconds) {
  timespec ts{};
  ts.tv_sec = seconds;
  ts.tv_nsec = milliseconds * 1000000L;
  nanosleep(&ts, nullptr);
}

void KVTThread::yield() { sched_yield(); }

unsigned KVTThread::currentThreadId() {
  if (t_currentId == 0) t_currentId = newThreadId();
  return t_currentId;
}

int KVTThread::getCurrentPriority() {
  int policy = 0;
  sched_param p{};
  if (pthread_getschedparam(pthread_self(), &policy, &p) != 0) return -1;
  return p.sched_priority;
}

unsigned KVTThread::setCurrentPriority(int priority) {
  int policy = 0;
  sched_param p{};
  if (pthread_getschedparam(pthread_self(), &policy, &p) != 0) return 0;
  p.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), policy, &p) == 0 ? 1 : 0;
}

void KVTThread::setAttributes(int prio, unsigned scope, unsigned detach) {
  priority = prio;
  systemScope = scope;
  detached = detach;
}

int KVTThread::start() {
  initInstance();

  if (systemScope != 0) lastError = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  lastError = pthread_attr_setdetachstate(
      &attr, detached != 0 ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  if (priority != 0) {
    sched_param p{};
    p.sched_priority = priority;
    lastError = pthread_attr_setschedparam(&attr, &p);
  }
  if (stackSize != 0) lastError = pthread_attr_setstacksize(&attr, stackSize);

  uint32_t id = newThreadId();
  {
    std::lock_guard<std::mutex> g(tableMutex());
    if (ownId != 0) threadTable().erase(ownId);
    if (handleJoinable) pthread_detach(handle);  // an earlier run nobody joined
    ownId = id;
    threadTable()[id] = this;
    threadId = id;
    running = true;
    handleSet = false;
    handleJoinable = false;
    createdDetached = detached != 0;
  }
  exitState = 0;
  if (selfFreeing) keepAlive();  // on behalf of the new thread

  pthread_t h;
  int rc = pthread_create(&h, &attr, &KVTThread::threadFuncWrapper, this);
  lastError = rc;
  if (rc == 0) {
    std::lock_guard<std::mutex> g(tableMutex());
    handle = h;
    handleSet = true;
    handleJoinable = detached == 0;
    return 0;
  }

  {
    std::lock_guard<std::mutex> g(tableMutex());
    running = false;
  }
  exitState = -1;
  if (selfFreeing) letGo();
  exitInstance();  // may dispose of a self-freeing thread: nothing after it
  return rc;
}

void* KVTThread::threadFuncWrapper(void* arg) {
  auto* self = static_cast<KVTThread*>(arg);
  qmx::support::applyBackgroundNice();
  t_currentId = self->ownId;
  void* exitValue = &self->exitState;
  KVTThreadExitGuard guard{self};
  self->run();
  self->exitInstance();
  return exitValue;
}

unsigned KVTThread::stop() {
  int rc = ESRCH;
  {
    std::lock_guard<std::mutex> g(tableMutex());
    if (running && handleSet) rc = pthread_cancel(handle);
  }
  lastError = rc;
  unsigned accepted = rc == 0 ? 1 : 0;
  exitState = 2;
  exitInstance();  // may end the object's life
  return accepted;
}

void KVTThread::exit() {
  exitState = 1;
  void* exitValue = &exitState;
  exitInstance();
  pthread_exit(exitValue);
}

int KVTThread::joinById(unsigned id) {
  pthread_t h;
  {
    std::lock_guard<std::mutex> g(tableMutex());
    auto it = threadTable().find(id);
    if (id == 0 || it == threadTable().end()) return ESRCH;
    KVTThread* t = it->second;
    if (t->createdDetached) return EINVAL;
    if (!t->handleJoinable) return ESRCH;
    h = t->handle;
    t->handleJoinable = false;  // this caller joins it
  }
  return pthread_join(h, nullptr);
}

int KVTThread::join() {
  if (threadId.load() == 0) {
    lastError = ESRCH;
    return ESRCH;
  }
  int rc = joinById(ownId);
  lastError = rc;
  return rc;
}

unsigned KVTThread::isAlive() {
  if (threadId.load() == 0) return 0;
  bool alive;
  {
    std::lock_guard<std::mutex> g(tableMutex());
    alive = running;
  }
  lastError = alive ? 0 : ESRCH;
  return alive ? 1 : 0;
}

int KVTThread::getPriority() {
  sched_param p{};
  int rc = pthread_attr_getschedparam(&attr, &p);
  lastError = rc;
  return rc == 0 ? p.sched_priority : -1;
}

unsigned KVTThread::setPriority(int prio) {
  sched_param p{};
  p.sched_priority = prio;
  int rc = pthread_attr_setschedparam(&attr, &p);
  lastError = rc;
  return rc == 0 ? 1 : 0;
}

// ---- KVTThreadMgr

KVTThreadMgr::KVTThreadMgr(const char* n) : name(n) {}

KVTThreadMgr::~KVTThreadMgr() {
  // Take the threads off the list under the lock, then stop them without
  // it: a stopped thread leaves the registry under the same lock.
  std::vector<KVTThread*> registered;
  poolMutex.lock();
  for (threads.start(); !threads.off(); threads.forth()) {
    threads.item()->keepAlive();
    registered.push_back(threads.item());
  }
  threads.wipeOut();
  poolMutex.unlock();
  for (KVTThread* t : registered) {
    if (t->isAlive()) t->stop();
    t->letGo();
  }
}

void KVTThreadMgr::registerThread(KVTThread& t) {
  KVTGuard g(poolMutex);
  threads.extend(&t);
}

void KVTThreadMgr::unRegisterThread(KVTThread& t) {
  KVTGuard g(poolMutex);
  for (threads.start(); !threads.off(); threads.forth()) {
    if (threads.item() == &t) {
      threads.remove();
      return;
    }
  }
}

KVTThread* KVTThreadMgr::threadByName(const char* n) {
  KVTGuard g(poolMutex);
  for (threads.start(); !threads.off(); threads.forth()) {
    if (threads.item()->name == n) return threads.item();
  }
  return nullptr;
}

KVTThread* KVTThreadMgr::threadById(unsigned id) {
  KVTGuard g(poolMutex);
  for (threads.start(); !threads.off(); threads.forth()) {
    if (threads.item()->threadId.load() == id) return threads.item();
  }
  return nullptr;
}

int KVTThreadMgr::activeThreadCount() {
  KVTGuard g(poolMutex);
  int n = 0;
  for (threads.start(); !threads.off(); threads.forth()) {
    if (threads.item()->isAlive()) ++n;
  }
  return n;
}

unsigned KVTThreadMgr::notifyAll(int code) {
  KVTGuard g(poolMutex);
  unsigned all = 1;
  for (threads.start(); !threads.off(); threads.forth()) {
    KVTThread* t = threads.item();
    if (t->isAlive() && t->notify(code) == 0) all = 0;
  }
  return all;
}

unsigned KVTThreadMgr::stopAll() {
  // stop() leaves the registry under poolMutex, so collect first and stop
  // without the lock; each collected thread is kept alive meanwhile.
  std::vector<KVTThread*> live;
  poolMutex.lock();
  for (threads.start(); !threads.off(); threads.forth()) {
    KVTThread* t = threads.item();
    if (t->isAlive()) {
      t->keepAlive();
      live.push_back(t);
    }
  }
  poolMutex.unlock();
  unsigned all = 1;
  for (KVTThread* t : live) {
    if (t->stop() != 1) all = 0;
    t->letGo();
  }
  return all;
}

unsigned KVTThreadMgr::joinAll() {
  std::vector<unsigned> ids;
  poolMutex.lock();
  ids.reserve(unsigned(threads.count()));
  for (threads.start(); !threads.off(); threads.forth()) {
    ids.push_back(threads.item()->threadId.load());
  }
  poolMutex.unlock();
  // Waits happen unlocked: each ending thread takes poolMutex to leave.
  return joinMultiple(int(ids.size()), ids.data(), 0);
}

unsigned KVTThreadMgr::joinMultiple(int n, unsigned* ids, unsigned) {
  unsigned all = 1;
  for (int i = 0; i < n; ++i) {
    if (KVTThread::joinById(ids[i]) != 0) all = 0;
  }
  return all;
}

KVTThreadMgrIterator KVTThreadMgr::threadIterator() { return KVTThreadMgrIterator(*this); }

// ---- KVTMTGCObj, KVTGCThread

void KVTMTGCObj::reference() {
  KVTLock l(refLock);
  ++refCount;
}

void KVTMTGCObj::unreference() {
  bool last;
  {
    KVTLock l(refLock);
    last = --refCount == 0;
  }
  if (last) dispose();
}

int32_t KVTMTGCObj::referenceCount() {
  KVTLock l(refLock);
  return refCount;
}

void KVTGCThread::initInstance() {
  selfRef.store(new KVTMTGCRef(this));
  KVTThread::initInstance();
}

void KVTGCThread::exitInstance() {
  KVTThread::exitInstance();
  // Released last: this may dispose of the object.
  delete selfRef.exchange(nullptr);
}
