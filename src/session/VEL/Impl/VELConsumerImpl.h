// The VEL consumer as the session builds it. Application threads check
// their calls and queue one internal message each; the session thread runs
// processReqMsg/processResponseMsg, which hand VEL messages to the message
// router and its domain handlers.
//
// Rejected submits are reported on the session thread: the rejection is
// queued as a command error and delivered there to the command-error
// clients, so no application thread walks the client list the session
// thread changes.
#pragma once

#include <memory>
#include <mutex>

#include "common/QMX_String.h"
#include "connections/VEL/EventsAndMessages/VELCmdErrorEvent.h"
#include "data/message/Msg.h"
#include "session/Session/Impl/SessionEventSourceHandler.h"
#include "session/VEL/VELConsumer.h"

namespace qmx {
namespace message {
class ReqMsg;
}
namespace sessionLayer {

class ID_Generator;
class VELMsgRouter;
class VELItemIntSpec;

class VELConsumerImpl : public VELConsumer, public SessionEventSourceHandler {
 public:
  static VELConsumerImpl* createImpl(const common::QMX_String& name, bool generatesCompletionEvents,
                                     SessionInt* session);

  // --- VELConsumer (application threads) ---
  void destroy() override;
  common::Handle* registerClient(common::EventQueue* queue, const VELIntSpec* interestSpec,
                                 common::Client& client, void* closure) override;
  void unregisterClient(common::Handle* handle, const VELIntSpec* interestSpec) override;
  void reissueClient(common::Handle* handle, const VELIntSpec* interestSpec) override;
  const Session& getSession() const override { return SessionEventSourceHandler::getSession(); }
  unsigned submit(const VELCmd* cmd, void* closure) override;

  // --- Event-source handler (session thread) ---
  bool processReqMsg(support::SmartPtr<common::Message>& msg) override;
  bool processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  common::EventSource* getAsEventSource() override { return this; }
  bool init() override { return true; }
  bool isInitialized() const override { return true; }
  // Passes on only connection status (130), to connection-interest clients.
  void notifyClients(support::SmartPtr<common::EventMsg>& msg) override;
  // Item events: of `second` its head, its encoded message and its handle;
  // of `next` its wire message, its service-name text (written on
  // delivery) and its stream's entry. Other messages: nothing.
  void prefetchResponses(const common::Message& next, const common::Message* second) const override;

  // Session thread: a command error to the command-error clients (the
  // first gets the message, each further one a copy).
  void notifyClients(support::SmartPtr<common::EventMsg>& msg, void* closure);
  // Builds the command error and hands it to the session thread.
  bool sendErrorMessage(const VELCmd& cmd, long cmdId, VELErrorStatus& status, void* closure);

  // Session thread.
  void requestConnectionRelease(Connection* connection);
  void sendShutdownReplyMsg();
  void cleanup();
  void atexitCleanup();

  VELMsgRouter* getRouter() const { return _pMsgRouter.get(); }
  const config::ConfigTree* getSessionConfigTree() const { return _sessionTree; }
  bool isLoggedIn() const;
  common::QMX_String getLastErrorText() const;
  common::QMX_String getLoginUserName() const;

  static const char* getClassName() { return "VELConsumer"; }
  static unsigned liveCount();
  static void atexitCleanupAll();

 private:
  VELConsumerImpl(const common::ComponentName& name, const config::ConfigTree* config,
                  SessionInt* session, bool generatesCompletionEvents);
  ~VELConsumerImpl() override;

  common::Handle* subscribe(common::EventQueue* queue, const VELItemIntSpec& spec,
                            common::Client& client, void* closure);
  void validateReqMsg(const common::Msg* msg) const;
  void unsubscribe(const support::SmartPtr<common::HandleInt>& handle,
                   const VELIntSpec* interestSpec);
  void unsubscribeAll(const VELIntSpec* interestSpec);
  void queueRequest(const support::SmartPtr<common::HandleInt>& handle,
                    const message::ReqMsg& request);
  unsigned rejectSubmit(const VELCmd& cmd, unsigned id, const char* text, void* closure);
  void log(int severity, const char* text) const;

  std::mutex _mutex;  // _bDestroying
  std::unique_ptr<VELMsgRouter> _pMsgRouter;
  bool _bDestroying = false;
  // The login state the application calls share.
  mutable std::mutex _loginMutex;
  bool _bLoggedIn = false;
  ID_Generator* _pIdGenerator = nullptr;
  common::QMX_String _lastErrorText;
  common::QMX_String _loginUserName;
  const config::ConfigTree* _sessionTree = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
