// The utility library's named threads, their registry, and threads that free
// themselves when they end.
//
// A KVTThread registers with its manager when started and leaves it when its
// body ends, when it ends itself (exit) or when it is stopped, so a manager
// holds the threads that are running or about to run. Platform failures are
// reported through results and kept in lastError; nothing throws.
//
// Thread identities are 32-bit numbers of our own (never 0), not the
// platform's thread handle, which stays inside the object for join and
// cancel. A handle that has been joined, or that belongs to a detached thread
// that has ended, is never touched again.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/Thread/General/KVTLockableObj.h"
#include "foundation/Thread/Posix/KVTMutex.h"
#include "foundation/Util/Struct/KVTLinkedList.h"
#include "foundation/Util/Struct/KVTString.h"

class KVTThreadMgr;
class KVTThreadMgrIterator;

class KVTThread {
 public:
  // The registry of threads constructed without one.
  static KVTThreadMgr dfltThreadMgr;

  KVTThread(KVTThreadMgr& mgr, const char* name);
  explicit KVTThread(const char* name);
  // Destroys the attributes and the name only: does not stop, join or
  // unregister the thread. The object must outlive its thread.
  virtual ~KVTThread();
  KVTThread(const KVTThread&) = delete;
  KVTThread& operator=(const KVTThread&) = delete;

  // Does nothing and answers 0; threads that take notifications override it.
  virtual unsigned notify(int code);
  // The thread body.
  virtual void run() = 0;
  // Leaves the registry and clears the thread id.
  virtual void exitInstance();
  // Joins the registry.
  virtual void initInstance();

  // Suspends the caller; milliseconds below 1000. Not resumed after a signal.
  static void sleep(long seconds, long milliseconds);
  static void yield();
  // The calling thread's id (never 0).
  static unsigned currentThreadId();
  static int getCurrentPriority();
  // Keeps the caller's policy and sets its priority; 1 on success.
  static unsigned setCurrentPriority(int priority);

  // Stored for the next start().
  void setAttributes(int priority, unsigned systemScope, unsigned detached);
  void setStackSize(unsigned size) { stackSize = size; }

  // 0 when the thread was created, else the platform's error number.
  int start();
  // Cancels the thread (it ends at its next cancellation point) and leaves
  // the registry at once; 1 when the cancel request was accepted.
  unsigned stop();
  // For the thread itself: exit state 1, leave the registry, end the thread.
  [[noreturn]] void exit();
  // Waits for the thread to end; ESRCH for a thread not running (id 0).
  int join();
  // 1 while the thread is registered and has not ended.
  unsigned isAlive();
  // The priority held in the creation attributes; -1 on failure.
  int getPriority();
  unsigned setPriority(int priority);
  unsigned suspend() { return 0; }
  unsigned resume() { return 0; }

  const KVTString& getName() const { return name; }
  unsigned getThreadId() const { return threadId.load(); }
  int getLastError() const { return lastError.load(); }
  // 0 running or returned, 1 exit(), 2 stop(), -1 failed start.
  int getExitState() const { return exitState.load(); }
  KVTThreadMgr& getMgr() const { return *mgr; }

  // Entry point handed to the platform; `arg` is the thread object.
  static void* threadFuncWrapper(void* arg);

 protected:
  // Keep the object alive while something outside the registry lock still
  // uses it: taken in start() on behalf of the new thread (released when the
  // thread has finished with the object) and around stopAll's calls. Plain
  // threads outlive their thread by contract; self-freeing threads count.
  virtual void keepAlive() {}
  virtual void letGo() {}

  // Waits for the thread with this id; ESRCH when none is known.
  static int joinById(unsigned id);

  // Set by threads that dispose of themselves (keepAlive/letGo count).
  bool selfFreeing = false;

 private:
  friend class KVTThreadMgr;
  friend struct KVTThreadExitGuard;

  KVTThreadMgr* mgr;
  KVTString name;
  std::atomic<uint32_t> threadId{0};
  std::atomic<int32_t> lastError{0};
  uint32_t stackSize = 0;
  std::atomic<int32_t> exitState{0};
  pthread_attr_t attr;
  bool attrOk = false;
  int32_t priority = 0;
  uint32_t systemScope = 0;
  uint32_t detached = 0;

  // Our id for this object's current or last run; the key of the
  // process-wide thread table.
  uint32_t ownId = 0;
  // Platform handle and run state; guarded by the process-wide table lock.
  pthread_t handle{};
  bool handleSet = false;
  bool handleJoinable = false;  // created joinable and not yet joined
  bool running = false;         // created and not yet at the end of its wrapper
  bool createdDetached = false;
};

class KVTThreadMgr {
 public:
  explicit KVTThreadMgr(const char* name);
  // Stops (does not wait for) every registered thread still alive.
  virtual ~KVTThreadMgr();
  KVTThreadMgr(const KVTThreadMgr&) = delete;
  KVTThreadMgr& operator=(const KVTThreadMgr&) = delete;

  void registerThread(KVTThread& t);
  void unRegisterThread(KVTThread& t);
  // First registered thread with exactly this name (case-sensitive); null
  // when none.
  KVTThread* threadByName(const char* name);
  KVTThread* threadById(unsigned id);
  int activeThreadCount();
  // notify(code) on every live thread under the registry lock; 1 when every
  // call answered nonzero or there was none.
  unsigned notifyAll(int code);
  // 1 when every live thread's stop answered 1 or there was none.
  unsigned stopAll();
  unsigned suspendAll() { return 0; }
  unsigned resumeAll() { return 0; }
  // Waits for every registered thread; 1 when every wait succeeded or there
  // was none.
  unsigned joinAll();
  unsigned joinMultiple(int n, unsigned* ids, unsigned unused);

  // For walks with an iterator; the lock is not recursive.
  void lockThreadPool() { poolMutex.lock(); }
  void unlockThreadPool() { poolMutex.unlock(); }
  KVTThreadMgrIterator threadIterator();

  const KVTString& getName() const { return name; }

 private:
  friend class KVTThreadMgrIterator;

  KVTLinkedList<KVTThread> threads;
  KVTMutex poolMutex;
  KVTString name;
};

// A view on a manager's list cursor; use between lockThreadPool and
// unlockThreadPool, one walk at a time.
class KVTThreadMgrIterator {
 public:
  explicit KVTThreadMgrIterator(KVTThreadMgr& m) : mgr(&m) {}
  int count() const { return mgr->threads.count(); }
  bool empty() const { return count() == 0; }
  bool off() const { return mgr->threads.off(); }
  KVTThread& item() const { return *mgr->threads.item(); }
  void start() { mgr->threads.start(); }
  void finish() { mgr->threads.finish(); }
  void forth() { mgr->threads.forth(); }
  void back() { mgr->threads.back(); }

 private:
  KVTThreadMgr* mgr;
};

// A reference-counted object that disposes of itself when its last counted
// reference goes.
class KVTMTGCObj {
 public:
  KVTMTGCObj() : refLock(1) {}
  virtual ~KVTMTGCObj() = default;
  KVTMTGCObj(const KVTMTGCObj&) = delete;
  KVTMTGCObj& operator=(const KVTMTGCObj&) = delete;

  // Destroys the object.
  virtual void dispose() { delete this; }

  void reference();
  // Disposes of the object, after releasing the count's lock, when this was
  // the last reference.
  void unreference();
  int32_t referenceCount();

 private:
  int32_t refCount = 0;
  KVTLockableObj refLock;
};

// One counted reference, held for its lifetime.
class KVTMTGCRef {
 public:
  explicit KVTMTGCRef(KVTMTGCObj* obj) : object(obj) { object->reference(); }
  ~KVTMTGCRef() { object->unreference(); }
  KVTMTGCRef(const KVTMTGCRef&) = delete;
  KVTMTGCRef& operator=(const KVTMTGCRef&) = delete;

 private:
  KVTMTGCObj* object;
};

// A thread that holds a counted reference to itself from start until it
// leaves the registry, and disposes of itself when nothing holds it any
// more. The object stays alive until its platform thread has really ended,
// even when stopped from another thread. Allocate with new; never delete.
class KVTGCThread : public KVTThread, public KVTMTGCObj {
 public:
  KVTGCThread(KVTThreadMgr& mgr, const char* name) : KVTThread(mgr, name) { selfFreeing = true; }
  explicit KVTGCThread(const char* name) : KVTThread(name) { selfFreeing = true; }

  void initInstance() override;
  void exitInstance() override;

 protected:
  void keepAlive() override { reference(); }
  void letGo() override { unreference(); }

 private:
  std::atomic<KVTMTGCRef*> selfRef{nullptr};
};
