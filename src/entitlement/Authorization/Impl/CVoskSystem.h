// The authorization systems and the state the agents and the library thread
// share: the request queue from agents to the thread, the two maps of login
// records, and the global lock that guards all of it.
//
// Lock order: CVoskSystem::globalLock() comes before the entitlement
// library's own lock. Every operation of the object layer that touches this
// state or calls the library holds the global lock; it is re-entrant (a
// system's release destroys agents, whose destroy takes it again).
#pragma once

#include <cstdint>
#include <vector>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "entitlement/Authorization/AuthorizationRequest.h"
#include "entitlement/Authorization/AuthorizationSystem.h"
#include "entitlement/Authorization/Impl/CVoskHandleMap.h"
#include "events/Event/Handle.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace common {
class EventQueue;
}  // namespace common

namespace vosk {

class CVoskAgentImpl;
class CVoskLibThread;

struct CVoskOptions {
  common::QMX_String hosts{"localhost:8211"};
  int connectTimeout = 30;  // seconds, 1..86400
  bool ping = true;
  char forceCase = 'N';  // 'N', 'L' or 'U'
};

// One login: ties the client's login handle to the library's user handle.
// Held through SmartPtr; its count is the HandleTable base's.
class CVoskHandleInfo : public common::HandleTable {
 public:
  CVoskHandleInfo(const support::SmartPtr<common::HandleInt>& handle, unsigned long userHandle,
                  bool loggedIn, AuthorizationRequest::PerformUsage usage,
                  const support::SmartPtr<CVoskAgentImpl>& agent);
  ~CVoskHandleInfo() override;

  void setTimeToKeepHandlesActive(int32_t) override {}
  support::SmartPtr<common::HandleSetInt> acquireHandle() override {
    return support::SmartPtr<common::HandleSetInt>();
  }

  support::SmartPtr<common::HandleInt> mHandle;
  // The value the client holds for the login (the key of the login map).
  common::Handle* mClientHandle = nullptr;
  unsigned long mUserHandle;
  bool mLoggedIn;
  // The daemon ended this login (forced it out, refused its relogin or
  // refused it when it was made again); cleared when it is accepted again.
  bool mEndedByDaemon = false;
  AuthorizationRequest::PerformUsage mUsage;
  support::SmartPtr<CVoskAgentImpl> mAgent;
};

inline unsigned long voskUserHandleOf(const CVoskHandleInfo& i) { return i.mUserHandle; }
inline common::Handle* voskLoginHandleOf(const CVoskHandleInfo& i) { return i.mClientHandle; }
inline int voskLoginHandleBucketOf(common::Handle* h) { return voskLoginHandleBucket(h); }

using CVoskHandleMap = CVoskHandleMapT<unsigned long, voskUserHandleOf, voskUserHandleBucket>;
using CQmxHandleMap =
    CVoskHandleMapT<common::Handle*, voskLoginHandleOf, voskLoginHandleBucketOf>;

// A request from an agent to the library thread.
class CVoskMessage {
 public:
  enum MessageType : int32_t { LoginRequest = 0, LogoutRequest = 1 };
  CVoskMessage(common::EventQueue* queue, const support::SmartPtr<CVoskHandleInfo>& info,
               MessageType type)
      : mType(type), mHandleInfo(info), mQueue(queue) {}

  MessageType mType;
  support::SmartPtr<CVoskHandleInfo> mHandleInfo;
  common::EventQueue* mQueue;  // the login's queue; null for a logout
};

class CVoskSystem final : public AuthorizationSystem {
 public:
  CVoskSystem(const common::QMX_String& name, const common::QMX_Vector<_AA>* options);
  ~CVoskSystem() override;

  static AuthorizationSystem* acquireImpl(const common::QMX_String& name,
                                          const common::QMX_Vector<_AA>* options);
  static void initAuthorizationUsageLoggingImpl(const common::QMX_String& path, unsigned size);

  void release() override;
  AuthorizationAgent* createAuthorizationAgent(const common::QMX_String& name,
                                               const bool completionEvents) override;
  const common::QMX_String& getName() const override { return mName; }

  void saveAuthorizationOptions(const common::QMX_Vector<_AA>* options);
  const CVoskOptions& getOptions() const { return mOptions; }
  bool isMultiConnect() const { return mIsMultiConnect; }
  int getAuthorizationID() const { return mAuthorizationID; }
  // Unlinks the agent from this system's list (nothing when not listed).
  void removeAuthorizationAgentRef(const CVoskAgentImpl* agent);

  // --- Class-level state; callers hold globalLock(). ---
  static support::Mutex& globalLock();
  static CVoskSystem* getVoskSystem();
  // The system of an agent: the "VOSK" system for a single-connection agent,
  // else the "VOSKMC" system that lists it (or null).
  static CVoskSystem* getVoskSystem(const CVoskAgentImpl* agent);
  // All systems: the "VOSK" system first, then the "VOSKMC" ones in order of
  // creation; null after the last or when `previous` is unknown.
  static CVoskSystem* getNextVoskSystem(const CVoskSystem* previous);
  // The request queue (shared by every system).
  static int put(CVoskMessage* msg);
  static CVoskMessage* get();
  // Takes off the queue the first request at or after position `from` that
  // `ready` accepts and leaves `from` at its position (requests before it
  // stay queued, in order). Null when there is none.
  static CVoskMessage* getReady(size_t& from, bool (*ready)(const CVoskMessage&));
  static void insertVHandleMap(unsigned long key, const support::SmartPtr<CVoskHandleInfo>& info);
  static support::SmartPtr<CVoskHandleInfo> findVHandleMap(unsigned long key);
  static int deleteVHandleMap(unsigned long key);
  static void insertQHandleMap(common::Handle* key, const support::SmartPtr<CVoskHandleInfo>& info);
  static support::SmartPtr<CVoskHandleInfo> findQHandleMap(const common::Handle* key);
  static int deleteQHandleMap(const common::Handle* key);
  static CVoskLibThread* libThread();

 private:
  friend class CVoskAgentImpl;
  static void startLibThreadLocked();
  // The release under the global lock; true when the system is gone (this
  // object then deleted).
  bool releaseLocked();

  // How long a release that ends a system waits for its connection to close.
  static constexpr uint32_t kReleaseCloseBoundMs = 5000;

  common::QMX_String mName;
  std::vector<CVoskAgentImpl*> mAgentList;  // not owned
  bool mIsMultiConnect;
  int mAuthorizationID;
  CVoskOptions mOptions;
};

}  // namespace vosk
}  // namespace qmx
