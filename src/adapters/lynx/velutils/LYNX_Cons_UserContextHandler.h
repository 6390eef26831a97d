// The consumer connection's login handler: one wire login stream shared by
// every VEL consumer that logs in over the connection as the same user.
//
// The first consumer to log in (the primary) has its login request sent to
// the server; later ones (secondaries) wait for the server's answer, or get
// a made-up refresh or status at once when the answer is known. Every
// response on the login stream is fanned out to every subscriber as an item
// event. When the channel goes down the subscribers go back to pending, and
// the primary's login (with any updated credentials) goes out again on the
// same stream id when it comes back.
//
// The handler also decides whether a new consumer may share the connection
// (handlesRequest: same name, name type and login attributes), and offers a
// local check of permission locks against a permission profile.
//
// Everything the server sends is outside input: an attribute list, a
// permission profile or a lock that does not decode is refused with a log
// line; every read stays inside its buffer.
//
// Threads: the connection's channel thread, and the session threads that
// acquire connections (handlesRequest); every public operation takes the
// handler's recursive mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/QMX_String.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/Mutex.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "session/VEL/Impl/LoginMsgAttribInfo.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace common {
class EventSourceFactory;
}
namespace logger {
class ComponentLogger;
}
namespace sessionLayer {

class VEL_Cons_Connection;
class VELReqMsg;
class VELCloseReqMsg;

// The login key of one wire message and its login attributes.
class LoginMsgInfo {
 public:
  LoginMsgInfo() : attrs_(nullptr, 14, 0) {}
  // Reads the key of `msg` (any class); a message without a key gives an
  // info with nothing present.
  explicit LoginMsgInfo(const XnlMsg* msg);

  bool matchName(const LoginMsgInfo& other) const { return attrs_.matchName(other.attrs_); }
  bool matchAttributes(const LoginMsgInfo& other) const {
    return attrs_.matchAttributes(other.attrs_);
  }
  // Takes over the other's name (and name type) where it has them.
  void aggregateName(const LoginMsgInfo& other);
  // Takes over the other's attributes; without any, clears them all.
  void aggregateAttributes(const LoginMsgInfo& other);
  // Writes the info into `key`. Name and attribute bytes live in this info
  // (until its next setAttribInfo or its end). False when the attributes
  // could not be encoded (the key then carries none).
  bool setAttribInfo(uint8_t major, uint8_t minor, XnlKey& key);

  // False when the message's attribute list did not decode.
  bool decoded() const { return attrs_.isDecoded(); }
  const LoginMsgAttribInfo& attributes() const { return attrs_; }
  uint32_t supportPauseResume() const { return attrs_._supportPauseResume; }

 private:
  bool hasServiceId_ = false, hasFilter_ = false, hasIdentifier_ = false;
  uint16_t serviceId_ = 0;
  uint32_t filter_ = 0;
  int32_t identifier_ = 0;
  LoginMsgAttribInfo attrs_;
  std::vector<char> nameBytes_;
  std::vector<char> attribBytes_;
};

// One login subscriber.
struct LynxEventSourceEntry {
  support::SmartPtr<common::HandleInt> handle;
  common::EventSourceFactory* session = nullptr;
  support::SmartPtr<common::Message> request;         // the VELReqMsg
  support::SmartPtr<common::Message> updatedRequest;  // null when none
  int32_t state = 1;
  bool primary = false;
  VELReqMsg* req() const;
  VELReqMsg* updated() const;
};

class LYNX_Cons_UserContextHandler {
 public:
  enum LoginState : int32_t {
    Registered = 1,
    Pending = 2,
    InProgress = 4,
    Granted = 8,
    Denied = 64,
  };

  LYNX_Cons_UserContextHandler(VEL_Cons_Connection* connection, const VELReqMsg* first,
                               logger::ComponentLogger& connectionLogger);
  ~LYNX_Cons_UserContextHandler();
  LYNX_Cons_UserContextHandler(const LYNX_Cons_UserContextHandler&) = delete;
  LYNX_Cons_UserContextHandler& operator=(const LYNX_Cons_UserContextHandler&) = delete;

  bool isLoginDomain(const VELReqMsg* req);
  bool handlesRequest(const VELReqMsg* req);
  bool processLoginRequest(VELReqMsg* req);
  bool processLogoutRequest(VELCloseReqMsg* close);
  bool processResponse(XnlMsg* msg);
  void processConnectionUp();
  void processConnectionDown();
  void fanoutConnectionStatus();
  void fanoutLynxMsg(XnlMsg* msg);
  bool isStreamIdUsed(int32_t id);
  void cleanup();

  // Subscribers registered now.
  size_t subscriberCount();
  // The aggregated login's "SupportPauseResume"; false without one.
  bool aggregatedPauseResume(uint32_t& value);
  int32_t loginStreamId();
  // The state of the n-th subscriber (0 when there is none).
  int32_t subscriberState(size_t n);
  static const char* stateString(int32_t state);

  // Permission profile: builds the tables from a profile buffer; false (and
  // no profile) when the buffer does not hold a whole profile.
  bool updateVoskPermProfile(const char* data, size_t length);
  // A lock checked against the profile; true without a profile.
  bool checkVoskPerm(const unsigned char* lock, size_t length);
  void voskProfileCleanUp();

 private:
  bool isRequest(const VELReqMsg* req);
  bool registerUserProfile(const VELReqMsg* req);
  bool matchRequests(const VELReqMsg* a, const VELReqMsg* b);
  bool registerSubscriber(VELReqMsg* req);
  LynxEventSourceEntry* getSubscriber(const VELReqMsg* req, size_t* position = nullptr);
  bool removeSubscriber(size_t i);
  bool handleReissue(VELReqMsg* req);
  bool updateLoginCredentials(VELReqMsg* req);
  bool makeLoginRequest(LynxEventSourceEntry* entry);
  void removeKeyOpaqElementFromMsg(XnlMsg* msg, const char* name);
  void sendLoginRefresh(LynxEventSourceEntry* entry);
  void sendLoginStatus(LynxEventSourceEntry* entry);
  void sendConnectionStatus(LynxEventSourceEntry* entry);
  void sendLynxMsg(LynxEventSourceEntry* entry, const XnlMsg* msg);
  void denyAll(const XnlMsg* msg);
  void fanout(const XnlMsg* msg);
  void saveUserName(const XnlBuffer& name);
  void log(uint32_t id, int severity, const char* text);

  support::Mutex mutex_;
  VEL_Cons_Connection* connection_;
  bool supportLoginCredentialsUpdate_ = true;
  bool connectionUp_ = false;
  bool reloginPending_ = false;
  common::QMX_String userName_;
  int32_t loginStreamId_ = 0;
  std::vector<std::unique_ptr<LynxEventSourceEntry>> subscribers_;
  logger::ComponentLogger* logger_ = nullptr;
  std::unique_ptr<LoginMsgInfo> aggregated_;
  bool addKeyToUpdates_ = false;
  // Permission profile: service id -> the entity numbers of its group.
  std::unique_ptr<std::map<uint16_t, std::shared_ptr<std::set<uint32_t>>>> profile_;
  // Scratch of removeKeyOpaqElementFromMsg.
  std::vector<char> scratch_;
};

}  // namespace sessionLayer
}  // namespace qmx
