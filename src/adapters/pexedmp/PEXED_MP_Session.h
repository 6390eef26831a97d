// One sink client session that a managed-publisher connection admitted on
// its source mount.
//
// Life: the connection constructs it (channel properties read, the
// connection's buffered-I/O and water-mark settings applied, handlers
// registered, descriptor and a one-shot 1 s dispatch timer put on the
// adapter's notifier) and calls processPEXNewSessionRequest(), which
// announces the client session to the application with the identity the
// sink claims. The application accepts it (processQMXSessionAccepted) or
// rejects it (processQMXSessionRejected, which hands the session back to the
// connection for destruction). The sink's requests (image, close, insert,
// criteria open and close, server mode) are served only once the session
// is accepted: requests that arrive before are kept, in order, and served
// at acceptance, or dropped with the session when it is rejected or ends.
// A disconnect or dismount of the channel ends the session and tells the
// application (inactive client session).
//
// Threads: the adapter thread, and in the modes other than "Throughput" a
// latency-mode publisher's thread that holds the adapter's access lock (the
// publishing driver's calls); the session takes no lock of its own beyond
// that one around each dispatch of its channel.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/Component/ComponentName.h"
#include "common/QMX_String.h"
#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/MainLoop/General/KVTTimerCmd.h"

class KVTEventNotifier;
struct PEX_EVENT_INFO;

namespace qmx {
namespace logger {
class ComponentLogger;
}
namespace sessionLayer {

using common::QMX_String;

class AdapterClosureMgr;
class PEXED_MP_ConnectionImpl;
class PEXED_MP_Service;

class PEXED_MP_Session : public KVTIOClient, public KVTTimerCmd {
 public:
  // Requests kept before the session is accepted, at most.
  static constexpr size_t kMaxPendingRequests = 10000;

  PEXED_MP_Session(const common::ComponentName& connectionName, logger::ComponentLogger& logger,
                   PEXED_MP_ConnectionImpl& connection, int sessionChannel, int clientSessionID,
                   int openLimit, bool entitlementsDataRequested, bool srcLoadRequested);
  ~PEXED_MP_Session() override;

  // The service-table hash: h = (h mod 8388593) * 256 + signed byte, in
  // unsigned 32-bit arithmetic, over the stored length.
  static uint32_t strHashFunction(const QMX_String& s);

  // The user name split at '+': name, application, position.
  struct UserNameParts {
    std::string name, appName, position;
  };
  static UserNameParts splitUserName(const char* userName);

  // Announces the session to the application (active client session event
  // with the identity the user name claims).
  void processPEXNewSessionRequest(const char* userName);
  // The publishing driver, after posting the acceptance: the session serves
  // the requests kept so far and every later one.
  void processQMXSessionAccepted();
  // The publishing driver, after posting the rejection: detaches and hands
  // the session to the connection for destruction (it may be deleted
  // within this call).
  void processQMXSessionRejected();
  // Detaches and tells the sink the session is dismounted; the connection
  // deletes the session afterwards.
  void prepareToCleanup();
  // Detaches and deletes every service.
  void cleanup();

  // Services used on this session, by the name the sink uses (feed name).
  // With two services of one feed name the one added last is found.
  PEXED_MP_Service* getPEX_MP_ServiceByFeedServiceName(const QMX_String& feedName) const;
  // The first service whose configured service name is `name`.
  PEXED_MP_Service* getPEX_MP_ServiceByServiceName(const QMX_String& name) const;
  // Creates the service from its node "Services\<name>" (defaults without
  // one) and files it under its feed name.
  const PEXED_MP_Service* addPEXED_MP_ServiceByServiceName(const QMX_String& name,
                                                           AdapterClosureMgr& closureMgr);
  size_t serviceCount() const { return _serviceTable.size(); }

  // Notifier callbacks: dispatch the channel. The timer fires once.
  void processIORead(int fd) override;
  void processIOException(int fd) override;
  void processTimerEvent() override;

  // Library event handlers; the closure is the session (null: "failed").
  static int handlePEXDefaultEvent(int channel, int type, PEX_EVENT_INFO* info, void* closure);
  static int handlePubSessionEvents(int channel, int type, PEX_EVENT_INFO* info, void* closure);

  // Requests from the sink (served once the session is accepted).
  void processPEXImageReq(PEX_EVENT_INFO* info);
  void processPEXCloseReq(PEX_EVENT_INFO* info);
  void processPEXInsertReq(PEX_EVENT_INFO* info);
  void processPEXCriteriaOpenReq(PEX_EVENT_INFO* info);
  void processPEXCriteriaCloseReq(PEX_EVENT_INFO* info);
  void processPEXSrcServerModeEvent(PEX_EVENT_INFO* info);

  int getSessionFD() const { return _channelFD; }
  int getSessionChannel() const { return _sessionChannel; }
  int getClientSessionID() const { return _clientSessionID; }
  int16_t getSinkVersion() const { return _sinkVersion; }
  const QMX_String& getClientHostName() const { return _clientHostName; }
  const QMX_String& getClientInstanceID() const { return _clientInstanceID; }
  bool isEntitlementsDataRequested() const { return _entitlementsDataRequested; }
  bool isSrcLoadRequested() const { return _srcLoadRequested; }
  int getEntitlements() const { return _entitlements; }
  bool isAccepted() const { return _accepted; }
  size_t pendingRequestCount() const { return _pending.size(); }
  const QMX_String& getComponentName() const { return _componentName; }
  logger::ComponentLogger& getLogger() const { return _logger; }
  PEXED_MP_ConnectionImpl& getConnection() const { return _MPConnection; }
  KVTEventNotifier* getNotifier() const;

  // Item publications on the channel since its last flush; the publishing
  // driver's alone.
  int _publicationCount = 0;

 private:
  // A sink request kept until the session is accepted: the event type and
  // a copy of its fields.
  struct PendingRequest {
    int type;
    std::string s1, s2, data;
    int32_t i1 = 0, i2 = 0, i3 = 0;
  };

  void registerPEXED_MPSessionEvents();
  void dispatch();
  void detachFromNotifier();
  void processPEXSessionTerminated();
  void processPEXPriorityChangeEvent(PEX_EVENT_INFO* info);
  void rearmWaterMark(int option, int32_t mark, const char* hitText);
  // Serves a sink request now or keeps it until acceptance.
  void processRequest(int type, PEX_EVENT_INFO* info);
  void serveRequest(int type, PEX_EVENT_INFO* info);
  void keepRequest(int type, const PEX_EVENT_INFO* info);
  void servePending();
  void logProperty(uint32_t id, int severity, const char* call);

  QMX_String _componentName;
  logger::ComponentLogger& _logger;
  PEXED_MP_ConnectionImpl& _MPConnection;
  int _sessionChannel;
  int _channelFD = -1;
  int _clientSessionID;
  int16_t _sinkVersion = -1;
  QMX_String _clientHostName;
  QMX_String _clientInstanceID;
  bool _entitlementsDataRequested;
  bool _srcLoadRequested;
  int _entitlements = 0;
  // (feed name, service), newest first; the session owns the services.
  std::vector<std::pair<QMX_String, PEXED_MP_Service*>> _serviceTable;
  bool _notifierRegistered = false;
  bool _handlersRegistered = false;
  bool _accepted = false;
  // Requests received before acceptance, oldest first.
  std::vector<PendingRequest> _pending;
  bool _pendingOverflowLogged = false;
};

}  // namespace sessionLayer
}  // namespace qmx
