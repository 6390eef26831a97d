// The authorization agent. Every operation holds the global lock of the
// object layer (CVoskSystem::globalLock()) while it reads login records and
// calls the entitlement library; checks and lookups run in the caller's
// thread.
#pragma once

#include <string>
#include <vector>

#include "common/Component/ComponentName.h"
#include "entitlement/Authorization/AuthorizationAgent.h"
#include "events/Event/EventSourceHandler.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace vosk {

class CVoskHandleInfo;

class CVoskAgentImpl final : public AuthorizationAgent, public common::EventSourceHandler {
 public:
  enum eAuthorizationCheckType { eSubscriptionCheck = 0, ePublicationCheck = 1 };
  enum LookUpResult { eFound = 0, eNotFound = 1 };
  enum eVoskConnectStatus { eVoskDown = 0, eVoskPending = 1, eVoskUp = 2 };

  // Called by CVoskSystem::createAuthorizationAgent; the caller holds the
  // one reference returned.
  static CVoskAgentImpl* createImpl(const common::QMX_String name, const bool completionEvents,
                                    const bool multiConnect);

  // --- AuthorizationAgent ---
  void destroy() override;
  common::Handle* login(common::EventQueue& queue, const AuthorizationRequest& request,
                        common::Client& client, const void* closure) override;
  void logout(common::Handle& handle) override;
  void logoutAll() override;
  AuthorizationCheckResult checkSubscription(const common::Handle& handle,
                                             const AuthorizationRequest::PerformUsage usage,
                                             AuthorizationCheckStatus& status,
                                             const common::QMX_String& serviceName,
                                             const common::QMX_String& itemName,
                                             const int lockLength,
                                             const unsigned char* lock) const override;
  AuthorizationCheckResult checkPublication(const common::Handle& handle,
                                            const AuthorizationRequest::PerformUsage usage,
                                            AuthorizationCheckStatus& status,
                                            const common::QMX_String& serviceName,
                                            const common::QMX_String& itemName) const override;
  AuthorizationLock* createAuthorizationLock(const common::QMX_String serviceName, const int op,
                                             AuthorizationLockStatus& status) override;
  AuthorizationLock* createAuthorizationLock(const common::QMX_String serviceName, const int op,
                                             const common::QMX_Vector<unsigned long>& peList,
                                             AuthorizationLockStatus& status) override;
  AuthorizationLockData::LockResult changeLock(const common::QMX_String fromService,
                                               const common::QMX_String toService,
                                               AuthorizationLockData& lock,
                                               AuthorizationLockStatus& status) override;
  AuthorizationLockData::LockResult changeLock(const int fromServiceID,
                                               const common::QMX_String toService,
                                               AuthorizationLockData& lock,
                                               AuthorizationLockStatus& status) override;
  AuthorizationLockData::LockResult changeLock(const common::QMX_String fromService,
                                               const int toServiceID, AuthorizationLockData& lock,
                                               AuthorizationLockStatus& status) override;
  AuthorizationServiceLookup lookupServiceName(const int serviceID,
                                               common::QMX_String& name) override;
  AuthorizationServiceLookup lookupServiceID(const common::QMX_String& name,
                                             int& serviceID) override;
  AuthorizationServiceLookup getPEList(const common::Handle& handle,
                                       const common::QMX_String& serviceName,
                                       const common::QMX_String& itemName,
                                       common::QMX_Vector<unsigned long>& peList) override;
  AuthorizationServiceLookup getPEList(const common::Handle& handle, const int serviceID,
                                       const common::QMX_String& itemName,
                                       common::QMX_Vector<unsigned long>& peList) override;
  AuthorizationServiceLookup getSubscriptionList(
      const common::Handle& handle, const common::QMX_String& serviceName,
      common::QMX_Vector<common::QMX_String>& list) override;
  AuthorizationServiceLookup getSubscriptionList(
      const common::Handle& handle, const int serviceID,
      common::QMX_Vector<common::QMX_String>& list) override;
  AuthorizationServiceLookup getUserSubServiceList(const common::Handle& handle,
                                                   const int serviceID,
                                                   common::QMX_Vector<_AA>& list) override;
  AuthorizationServiceLookup getUserSubServiceList(const common::Handle& handle,
                                                   const common::QMX_String& serviceName,
                                                   common::QMX_Vector<_AA>& list) override;
  AuthorizationServiceLookup getPeToSubServiceList(const int serviceID,
                                                   common::QMX_Vector<_BB_>& list) override;
  AuthorizationServiceLookup getPeToSubServiceList(const common::QMX_String& serviceName,
                                                   common::QMX_Vector<_BB_>& list) override;
  AuthorizationServiceLookup getServiceAttributes(common::QMX_Vector<_CC>& list) override;
  AuthorizationConnection daemonConnectionState() override;
  unsigned long authorizationDictionaryChecksum() override;
  bool isMultiConnect() override { return mIsMultiConnect; }

  // --- EventSourceHandler ---
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  common::EventSource* getAsEventSource() override { return this; }
  bool processReqMsg(support::SmartPtr<common::Message>&) override { return false; }
  bool processResponseMsg(support::SmartPtr<common::Message>&) override { return false; }

  // --- Internal ---
  // Removes the handle from this agent's open logins (first occurrence).
  void removeAgentHandle(common::HandleInt* handle);
  bool getIsMultiConnect() const { return mIsMultiConnect; }
  const common::QMX_String& getClassName() const;
  // Text of the last failed start of this agent's daemon connection, empty
  // when the last start succeeded or none was tried.
  common::QMX_String lastDaemonStartError();

  // Special variable query for this agent's connection (lock held by the
  // callers). False when the library fails or, for a multi-connection agent,
  // its connection has no client id yet.
  // With a user handle the library selects the connection by that user.
  bool querySpecial(const std::string& name, std::string* answer, bool needNonEmpty = true,
                    int userHandle = 0) const;
  LookUpResult lookUpServiceID(const common::QMX_String& name, int& id) const;
  LookUpResult lookUpServiceName(int id, common::QMX_String& name) const;

 private:
  CVoskAgentImpl(const common::ComponentName& name, bool completionEvents);
  ~CVoskAgentImpl() override;

  AuthorizationCheckResult commonCheck(eAuthorizationCheckType type, const common::Handle& handle,
                                       const AuthorizationRequest::PerformUsage usage,
                                       AuthorizationCheckStatus& status,
                                       const common::QMX_String& serviceName,
                                       const common::QMX_String& itemName, const int lockLength,
                                       const unsigned char* lock) const;
  // The active, accepted login of `handle`, or empty.
  support::SmartPtr<CVoskHandleInfo> loggedInRecord(const common::Handle& handle) const;
  LookUpResult getPElist(const common::Handle& handle, int serviceID,
                         const common::QMX_String& itemName,
                         common::QMX_Vector<unsigned long>& peList);
  LookUpResult getSubscriptionlist(const common::Handle& handle, int serviceID,
                                   common::QMX_Vector<common::QMX_String>& list);
  LookUpResult getUserSubServicelist(const common::Handle& handle, int serviceID,
                                     common::QMX_Vector<_AA>& list);
  LookUpResult getPeToSubServicelist(int serviceID, common::QMX_Vector<_BB_>& list);
  LookUpResult getServiceAttrlist(common::QMX_Vector<_CC>& list);
  // Client id of a multi-connection agent's connection (0: none yet); -1
  // for a single-connection agent.
  int clientIdForCalls() const;
  void queueLogout(const support::SmartPtr<CVoskHandleInfo>& info);

  bool mCompletionEvents;
  bool mIsMultiConnect = false;
  common::ComponentName* mComponentName;
  std::vector<support::SmartPtr<common::HandleSetInt>> mHandles;
};

}  // namespace vosk
}  // namespace qmx
