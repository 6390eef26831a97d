// Authorization systems: acquire and release, options, agent lists, and the
// class-level state shared with the agents and the library thread.
#include "entitlement/Authorization/Impl/CVoskSystem.h"

#include <stdlib.h>

#include <algorithm>
#include <deque>

#include "entitlement/Authorization/AuthorizationException.h"
#include "entitlement/Authorization/Impl/CVoskAgentImpl.h"
#include "entitlement/Authorization/Impl/CVoskLibThread.h"
#include "entitlement/lib/vosk.h"
#include "foundation/Support/OS/Guard.h"

namespace qmx {
namespace vosk {

using common::QMX_String;
using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {

// Class-level state, guarded by the global lock. Never destroyed: the
// library thread uses it until the process ends.
struct SystemState {
  CVoskSystem* voskSystem = nullptr;
  int totalAcquire = 0;
  std::vector<CVoskSystem*> mcSystems;
  int nextAuthorizationID = 1;
  CVoskLibThread* libThread = nullptr;
  std::deque<CVoskMessage*> msgQueue;
  CVoskHandleMap vHandleMap;
  CQmxHandleMap qHandleMap;
};

SystemState& state() {
  static SystemState* s = new SystemState;
  return *s;
}

[[noreturn]] void throwSystemError(const QMX_String& text) {
  AuthorizationExceptionStatus status;
  status.setStatusText(text);
  AuthorizationException::throwAuthorizationException(
      common::Exception::InvalidUsageError, common::Exception::Error,
      common::Exception::ConfigurationError, status);
}

}  // namespace

AuthorizationSystem::~AuthorizationSystem() = default;

AuthorizationSystem* AuthorizationSystem::acquire(const QMX_String& name,
                                                  const common::QMX_Vector<_AA>* options) {
  return CVoskSystem::acquireImpl(name, options);
}

void AuthorizationSystem::initAuthorizationUsageLogging(const QMX_String path,
                                                        const unsigned int size) {
  CVoskSystem::initAuthorizationUsageLoggingImpl(path, size);
}

Mutex& CVoskSystem::globalLock() {
  static Mutex* m = new Mutex;
  return *m;
}

CVoskSystem::CVoskSystem(const QMX_String& name, const common::QMX_Vector<_AA>* options)
    : mName(name.c_str()), mIsMultiConnect(name == "VOSKMC"), mAuthorizationID(state().nextAuthorizationID++) {
  if (options && options->size() > 0) saveAuthorizationOptions(options);
}

CVoskSystem::~CVoskSystem() { mAgentList.clear(); }

void CVoskSystem::saveAuthorizationOptions(const common::QMX_Vector<_AA>* options) {
  if (!options) return;
  for (unsigned i = 0; i < options->size(); ++i) {
    const _AA& o = (*options)[i];
    if (o.name == "hosts") {
      mOptions.hosts = QMX_String(o.value.c_str());
    } else if (o.name == "ping") {
      if (o.value == "true") mOptions.ping = true;
      else if (o.value == "false") mOptions.ping = false;
    } else if (o.name == "forcecase") {
      if (o.value == "lower") mOptions.forceCase = 'L';
      else if (o.value == "upper") mOptions.forceCase = 'U';
    } else if (o.name == "connecttimeout") {
      // The leading decimal number; 0, negative and non-numeric values are
      // ignored, large ones limited.
      const char* s = o.value.c_str();
      char* end = nullptr;
      long long v = strtoll(s, &end, 10);
      if (end != s && v > 0) mOptions.connectTimeout = int(v > 86400 ? 86400 : v);
    }
  }
}

void CVoskSystem::startLibThreadLocked() {
  SystemState& st = state();
  if (st.libThread) return;
  auto* t = new (std::nothrow) CVoskLibThread("VOSK_LIB");
  if (!t || !t->start()) {
    delete t;
    throwSystemError("Cannot start VOSK Library thread");
  }
  // The thread reports itself started before it first takes the global
  // lock, which this thread holds.
  while (!t->isAlive()) support::Thread::Sleep(10);
  st.libThread = t;
}

AuthorizationSystem* CVoskSystem::acquireImpl(const QMX_String& name,
                                              const common::QMX_Vector<_AA>* options) {
  bool multi;
  if (name == "VOSK") {
    multi = false;
  } else if (name == "VOSKMC") {
    multi = true;
  } else {
    throwSystemError(QMX_String("Authorization system - ").append(name).append(" is not available"));
  }
  Guard<Mutex> g(globalLock());
  SystemState& st = state();
  if (multi) {
    auto* sys = new CVoskSystem(name, options);
    try {
      startLibThreadLocked();
    } catch (...) {
      delete sys;
      throw;
    }
    st.mcSystems.push_back(sys);
    return sys;
  }
  if (st.totalAcquire > 0) {
    ++st.totalAcquire;
    return st.voskSystem;
  }
  bool created = false;
  if (!st.voskSystem) {
    st.voskSystem = new CVoskSystem(name, options);
    created = true;
  }
  try {
    startLibThreadLocked();
  } catch (...) {
    if (created) {
      delete st.voskSystem;
      st.voskSystem = nullptr;
    }
    throw;
  }
  ++st.totalAcquire;
  return st.voskSystem;
}

void CVoskSystem::initAuthorizationUsageLoggingImpl(const QMX_String& path, unsigned size) {
  if (path.empty()) return;
  Guard<Mutex> g(globalLock());
  VOSK_LogInit(int(size > 2097150u ? 2097150u : size), path.c_str());
}

void CVoskSystem::release() {
  if (!releaseLocked()) return;
  // The system is gone: its connection to the daemon is closed by the
  // library thread, and this release returns once that is done (a process
  // that ends after its last release leaves no connection open and nothing
  // of it allocated). Waited for without the global lock, which the thread
  // takes to close it.
  CVoskLibThread::awaitReconcile(kReleaseCloseBoundMs);
}

bool CVoskSystem::releaseLocked() {
  Guard<Mutex> g(globalLock());
  SystemState& st = state();
  if (!st.voskSystem && st.mcSystems.empty()) return false;
  std::vector<CVoskAgentImpl*> doomed;
  if (mIsMultiConnect) {
    auto it = std::find(st.mcSystems.begin(), st.mcSystems.end(), this);
    if (it == st.mcSystems.end()) return false;
    for (auto a = mAgentList.begin(); a != mAgentList.end();) {
      if ((*a)->getIsMultiConnect()) {
        doomed.push_back(*a);
        a = mAgentList.erase(a);
      } else {
        ++a;
      }
    }
    for (CVoskAgentImpl* a : doomed) a->destroy();
    st.mcSystems.erase(std::find(st.mcSystems.begin(), st.mcSystems.end(), this));
    delete this;
    return true;
  }
  if (this != st.voskSystem) return false;
  if (st.totalAcquire != 1) {
    --st.totalAcquire;
    return false;
  }
  for (auto a = mAgentList.begin(); a != mAgentList.end();) {
    if (!(*a)->getIsMultiConnect()) {
      doomed.push_back(*a);
      a = mAgentList.erase(a);
    } else {
      ++a;
    }
  }
  for (CVoskAgentImpl* a : doomed) a->destroy();
  st.totalAcquire = 0;
  st.voskSystem = nullptr;
  delete this;
  return true;
}

AuthorizationAgent* CVoskSystem::createAuthorizationAgent(const QMX_String& name,
                                                          const bool completionEvents) {
  Guard<Mutex> g(globalLock());
  CVoskAgentImpl* agent = CVoskAgentImpl::createImpl(name, completionEvents, !(getName() == "VOSK"));
  mAgentList.push_back(agent);
  return agent;
}

void CVoskSystem::removeAuthorizationAgentRef(const CVoskAgentImpl* agent) {
  Guard<Mutex> g(globalLock());
  auto it = std::find(mAgentList.begin(), mAgentList.end(), agent);
  if (it != mAgentList.end()) mAgentList.erase(it);
}

CVoskSystem* CVoskSystem::getVoskSystem() { return state().voskSystem; }

CVoskSystem* CVoskSystem::getVoskSystem(const CVoskAgentImpl* agent) {
  if (!agent) return nullptr;
  SystemState& st = state();
  if (!agent->getIsMultiConnect()) return st.voskSystem;
  for (CVoskSystem* s : st.mcSystems)
    if (std::find(s->mAgentList.begin(), s->mAgentList.end(), agent) != s->mAgentList.end())
      return s;
  return nullptr;
}

CVoskSystem* CVoskSystem::getNextVoskSystem(const CVoskSystem* previous) {
  SystemState& st = state();
  if (!previous) {
    if (st.voskSystem) return st.voskSystem;
    return st.mcSystems.empty() ? nullptr : st.mcSystems.front();
  }
  if (previous == st.voskSystem) return st.mcSystems.empty() ? nullptr : st.mcSystems.front();
  auto it = std::find(st.mcSystems.begin(), st.mcSystems.end(), previous);
  if (it == st.mcSystems.end() || ++it == st.mcSystems.end()) return nullptr;
  return *it;
}

int CVoskSystem::put(CVoskMessage* msg) {
  state().msgQueue.push_back(msg);
  return int(state().msgQueue.size());
}

CVoskMessage* CVoskSystem::get() {
  auto& q = state().msgQueue;
  if (q.empty()) return nullptr;
  CVoskMessage* m = q.front();
  q.pop_front();
  return m;
}

CVoskMessage* CVoskSystem::getReady(size_t& from, bool (*ready)(const CVoskMessage&)) {
  auto& q = state().msgQueue;
  for (; from < q.size(); ++from) {
    CVoskMessage* m = q[from];
    if (!ready(*m)) continue;
    q.erase(q.begin() + long(from));
    return m;
  }
  return nullptr;
}

void CVoskSystem::insertVHandleMap(unsigned long key, const SmartPtr<CVoskHandleInfo>& info) {
  state().vHandleMap.insert(key, info);
}
SmartPtr<CVoskHandleInfo> CVoskSystem::findVHandleMap(unsigned long key) {
  return state().vHandleMap.find(key);
}
int CVoskSystem::deleteVHandleMap(unsigned long key) {
  state().vHandleMap.remove(key);
  return state().vHandleMap.count();
}
void CVoskSystem::insertQHandleMap(common::Handle* key, const SmartPtr<CVoskHandleInfo>& info) {
  state().qHandleMap.insert(key, info);
}
SmartPtr<CVoskHandleInfo> CVoskSystem::findQHandleMap(const common::Handle* key) {
  return state().qHandleMap.find(const_cast<common::Handle*>(key));
}
int CVoskSystem::deleteQHandleMap(const common::Handle* key) {
  state().qHandleMap.remove(const_cast<common::Handle*>(key));
  return state().qHandleMap.count();
}

CVoskLibThread* CVoskSystem::libThread() { return state().libThread; }

// --- Login records.

CVoskHandleInfo::CVoskHandleInfo(const SmartPtr<common::HandleInt>& handle,
                                 unsigned long userHandle, bool loggedIn,
                                 AuthorizationRequest::PerformUsage usage,
                                 const SmartPtr<CVoskAgentImpl>& agent)
    : mHandle(handle),
      mClientHandle(handle ? handle->getApplicationHandle() : nullptr),
      mUserHandle(userHandle),
      mLoggedIn(loggedIn),
      mUsage(usage),
      mAgent(agent) {}

CVoskHandleInfo::~CVoskHandleInfo() = default;

}  // namespace vosk
}  // namespace qmx
