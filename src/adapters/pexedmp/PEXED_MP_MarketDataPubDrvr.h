// The publishing side of the managed publisher: one handler per kind of
// managed publication. Each checks the connection and the client session,
// finds the service and the request the publication answers, posts one PEX
// event on the client session's channel and keeps the service's request
// bookkeeping. A refusal fills the publication error status (state 1, code
// 1, the text of the refusal) and returns false; the message handler answers
// the submitter with it.
//
// The checks, in order, after the client session is looked up by the id the
// publication's request token (or the message) names:
//   "PEX_MP Connection does not support publications"
//   "PEX_MP Connection is not ready"
//   "PEX_MP does not have such client session or client session has been
//    disconnected"
// A post the library refuses gives "Failed to publish the market data event
// to PXAPI". Request tokens are resolved through the table of live tokens
// (RequestTokens.h): a value of a token that has gone (its closure given
// back, its criteria closed and destroyed, its contribution answered), a
// forged one, or one of the wrong kind is refused with the texts of the
// handler, never dereferenced. Publications that break what the handlers
// require (a names or reply state outside its values, an item the client
// never requested) are refused the same way instead of stopping the process.
//
// Permission data (message type 8) goes to a client session that asked for
// entitlement data either as the raw lock (form 1) or decoded into access
// conditions named through an entitlement agent (form 2). The agent is made
// when the first form-2 client session is accepted, so its service table
// downloads in the background; nothing waits for it on the adapter thread.
// A lock that cannot be decoded, or that names a service the agent does not
// know (yet), fails the publication.
//
// One driver per process (the message handler's); its calls never overlap:
// the adapter thread makes them, or a latency-mode publisher's thread while
// it holds the adapter's access lock.
#pragma once

#include <cstdint>
#include <vector>

#include "adapters/pexedmp/PEXED_MP_PostEvents.h"
#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "connections/Adapter/AdapterMsgHandler.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace vosk {
class AuthorizationAgent;
class AuthorizationSystem;
}  // namespace vosk

namespace sessionLayer {

class MarketDataManagedActiveClientSessionMsg;
class MarketDataManagedClientSessionPubSubmitMsg;
class PEXED_MP_AdapterClosure;
class PEXED_MP_AdapterClosureMgr;
class PEXED_MP_ConnectionInt;
class PEXED_MP_Session;
class PubErrorStatus;

class PEXED_MP_MarketDataPubDrvr : public AdapterDrvr {
 public:
  // Log message ids.
  static constexpr uint32_t kNoEntitlementDataRequested = 0x400014EAu;
  static constexpr uint32_t kSrcLoadNotEnabled = 0x400014ECu;
  static constexpr uint32_t kEntitlementDataNotEnabledAtAccept = 0x400014EDu;
  static constexpr uint32_t kSrcLoadPubNotEnabled = 0x400014EFu;
  static constexpr uint32_t kEntitlementDataNotEnabled = 0x400014F0u;
  static constexpr uint32_t kLockNotDecoded = 0xC00014F9u;

  // The texts of the refusals.
  static const char* const kNoPublications;
  static const char* const kNotReady;
  static const char* const kNoClientSession;
  static const char* const kPostFailed;
  static const char* const kRenameAfterImage;
  static const char* const kOldToken;

  PEXED_MP_MarketDataPubDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                             PEXED_MP_AdapterClosureMgr& closureMgr);
  ~PEXED_MP_MarketDataPubDrvr() override;
  PEXED_MP_MarketDataPubDrvr(const PEXED_MP_MarketDataPubDrvr&) = delete;
  PEXED_MP_MarketDataPubDrvr& operator=(const PEXED_MP_MarketDataPubDrvr&) = delete;

  // "VOSKServiceTableDownloadInterval" (ms, 0 to 10000, default 2000): how
  // long after the agent was made a lookup failure is put down to the
  // service table still downloading (logged as such). Always true.
  bool readConfiguration() override;
  bool init() override { return readConfiguration(); }

  // Gives a closure back to the pool; a closure still held by a service is
  // first withdrawn from it.
  void processMarketDataPubItemClosureDestroy(PEXED_MP_AdapterClosure* closure);

  // Type 133 submits (publication types 2, 7, 8, 9, 11).
  bool processMarketDataManagedItemPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                          PubErrorStatus* status);
  bool processMarketDataManagedItemsReplyPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                                PubErrorStatus* status);
  bool processMarketDataManagedItemNamesPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                               PubErrorStatus* status);
  bool processMarketDataManagedItemsInfoPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                               PubErrorStatus* status);
  bool processMarketDataManagedItemContReplyPubReq(support::SmartPtr<PubSubmitMsg>& msg,
                                                   PubErrorStatus* status);
  // Type 148 submits (publication types 3, 5, 10, 12).
  bool processMarketDataManagedGroupStatusPubReq(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status);
  bool processMarketDataManagedSvcPubReq(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status);
  bool processMarketDataManagedSvcLoadPubReq(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status);
  bool processMarketDataManagedClientSessionPubReq(
      support::SmartPtr<MarketDataManagedClientSessionPubSubmitMsg>& msg, PubErrorStatus* status);
  // Type 147: posts the acceptance to the sink (and makes the entitlement
  // agent for a form-2 client session).
  bool processMarketDataManagedActiveClientSessionMsg(
      support::SmartPtr<MarketDataManagedActiveClientSessionMsg>& msg, PubErrorStatus* status);

  // Permission data of an item for a client session (see the top).
  bool postItemPermissionData(PEXED_MP_ConnectionInt* connection, int32_t clientSessionID,
                              const common::QMX_String& service, const common::QMX_String& item,
                              int32_t tag, const common::Buffer& lock);

  static PEXED_MP_MarketDataPubDrvr* instance() { return _pInstance; }
  int32_t getServiceTableDownloadInterval() const { return _serviceTableDownloadInterval; }
  bool hasAuthorizationAgent() const { return _pAuthorizationAgent != nullptr; }

 private:
  // The checks: the client session, or null with the status filled.
  PEXED_MP_Session* check(PEXED_MP_ConnectionInt* connection, int32_t clientSessionID,
                          PubErrorStatus* status);
  bool fail(PubErrorStatus* status, const char* text);
  // Fills nothing else: posts _postInfo (filled by a filler that returned
  // `eventType`) on the channel; false for -1.
  bool post(PEXED_MP_ConnectionInt* connection, int channel, int eventType);
  // Makes the entitlement system and agent once; false when that fails.
  bool ensureAuthorizationAgent();

  int32_t _serviceTableDownloadInterval = 2000;
  vosk::AuthorizationSystem* _pAuthorizationSystem = nullptr;
  vosk::AuthorizationAgent* _pAuthorizationAgent = nullptr;
  int64_t agentCreatedMs_ = 0;
  // The one record every post goes through, cleared by each filler.
  PEX_EVENT_INFO _postInfo;
  std::vector<const char*> namesStorage_;
  std::vector<PEX_CRITERIA_INFO_BLOCK> infoStorage_;
  std::vector<PEX_AC_ENTRY> acStorage_;

  static PEXED_MP_MarketDataPubDrvr* _pInstance;
};

}  // namespace sessionLayer
}  // namespace qmx
