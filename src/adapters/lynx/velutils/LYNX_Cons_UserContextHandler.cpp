/*
 * Shares one upstream login stream among many local subscribers. The first subscriber is the
 * primary: its request is the one sent on the wire, and later ones are accepted only if they match
 * it, then wait for, or at once receive, the primary's outcome. Responses drive the entry states
 * and are fanned out to the subscribers, while aggregated_ keeps the granted name and attributes
 * for answering latecomers and filling in update keys. A lost connection puts the entries back to
 * Pending, and the next connection-up logs in again. Entry points lock mutex_, and the helpers
 * behind them rely on that lock. A separate permission profile, under the same mutex, decides
 * whether a data lock is open to the user.
 */
#include "adapters/lynx/velutils/LYNX_Cons_UserContextHandler.h"

#include <strings.h>

#include <cstring>

#include "adapters/lynx/velutils/LYNX_Cons_Delivery.h"
#include "common/Context/Context.h"
#include "config/ConfigNode.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "events/Event/EventSourceFactory.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/HandOverBatch.h"
#include "foundation/Plat/ByteOrder.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"
#include "session/VEL/VELRequestMsgs.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace sessionLayer {

using support::Guard;
using support::Mutex;
using support::SmartPtr;

namespace {

constexpr uint32_t kRequestId = 0x80002715u;
constexpr uint32_t kResponseId = 0x80002716u;
constexpr uint32_t kUserIdTypeId = 0x8000271Au;
constexpr uint32_t kPermissionId = 0xC000271Cu;
constexpr uint32_t kCredentialsId = 0x4000271Eu;

// Gives null when either the request or its encoded form is missing. isRequest() rejects both
// cases first, so code running after it dereferences the result without another check.
const XnlMsg* wireOf(const VELReqMsg* req) {
  if (req == nullptr || req->getEncodedMsg() == nullptr) return nullptr;
  return req->getEncodedMsg()->getLynxMsg();
}

// Wire names carry a length and no terminator, so lengths are compared first and strncasecmp is
// bounded by them. The n == 0 test keeps an empty name, whose data may be null, out of
// strncasecmp. Case is ignored.
bool sameName(const XnlBuffer& name, const char* want) {
  size_t n = std::strlen(want);
  return name.length == n && (n == 0 || strncasecmp(name.data, want, n) == 0);
}

}  // namespace

// The downcast holds because registerSubscriber() and updateLoginCredentials() store nothing but
// VELReqMsg objects in these two pointers. Keep it so when adding a new place that fills them.
VELReqMsg* LynxEventSourceEntry::req() const { return static_cast<VELReqMsg*>(request.get()); }
// Null until updateLoginCredentials() has stored a newer request, and null again after
// processConnectionDown() has moved that request into the main slot. Callers test for this.
VELReqMsg* LynxEventSourceEntry::updated() const {
  return static_cast<VELReqMsg*>(updatedRequest.get());
}

// ---------------------------------------------------------------------------
// LoginMsgInfo

LoginMsgInfo::LoginMsgInfo(const XnlMsg* msg)
    : attrs_(msg != nullptr ? lynxExtractKey(const_cast<XnlMsg*>(msg)) : nullptr,
             msg != nullptr ? msg->msgBase.xnlMajorVer : 14,
             msg != nullptr ? msg->msgBase.xnlMinorVer : 0) {
  // A null message, or one without a key, leaves the fields set below at their defaults, so
  // callers may build an info from a request that turned out to be missing. Each value is read
  // only when its flag is set and is 0 otherwise, which avoids picking up stale key contents.
  const XnlKey* key = msg != nullptr ? lynxExtractKey(const_cast<XnlMsg*>(msg)) : nullptr;
  if (key == nullptr) return;
  hasServiceId_ = (key->flags & LYNX_KEY_HAS_SERVICE_ID) != 0;
  serviceId_ = hasServiceId_ ? key->serviceId : 0;
  hasFilter_ = (key->flags & LYNX_KEY_HAS_FILTER) != 0;
  filter_ = hasFilter_ ? key->filter : 0;
  hasIdentifier_ = (key->flags & LYNX_KEY_HAS_IDENTIFIER) != 0;
  identifier_ = hasIdentifier_ ? key->identifier : 0;
}

// Name and name type are taken over independently: a grant that carries only a name replaces the
// name and leaves the requested name type standing.
void LoginMsgInfo::aggregateName(const LoginMsgInfo& other) {
  if (other.attrs_._hasName) {
    attrs_._name = other.attrs_._name;
    attrs_._hasName = true;
  }
  if (other.attrs_._hasNameType) {
    attrs_._nameType = other.attrs_._nameType;
    attrs_._hasNameType = true;
  }
}

// Lays the other side's attributes over this one's. Attributes the other side has win, and those
// it leaves out keep their present value, so after a grant the server's answers override the
// request's and the rest of the request survives.
void LoginMsgInfo::aggregateAttributes(const LoginMsgInfo& other) {
  LoginMsgAttribInfo& a = attrs_;
  const LoginMsgAttribInfo& o = other.attrs_;
  // No attributes at all on the other side means something different from a few left out: every
  // attribute here is dropped. Name and name type are carried across the reset because
  // aggregateName() has already settled them.
  if (!o._hasAttrib) {
    LoginMsgAttribInfo cleared(nullptr, 14, 0);
    cleared._name = a._name;
    cleared._hasName = a._hasName;
    cleared._nameType = a._nameType;
    cleared._hasNameType = a._hasNameType;
    a = cleared;
    return;
  }
  a._hasAttrib = true;
  a._attribContainerType = o._attribContainerType;
  auto take = [](bool has, auto& mine, bool& mineHas, const auto& theirs) {
    if (!has) return;
    mine = theirs;
    mineHas = true;
  };
  take(o._hasApplicationId, a._applicationId, a._hasApplicationId, o._applicationId);
  take(o._hasPosition, a._position, a._hasPosition, o._position);
  take(o._hasProvidePermissionProfile, a._providePermissionProfile, a._hasProvidePermissionProfile,
       o._providePermissionProfile);
  take(o._hasProvidePermissionExpressions, a._providePermissionExpressions,
       a._hasProvidePermissionExpressions, o._providePermissionExpressions);
  take(o._hasAllowSuspectData, a._allowSuspectData, a._hasAllowSuspectData, o._allowSuspectData);
  take(o._hasSingleOpen, a._singleOpen, a._hasSingleOpen, o._singleOpen);
  take(o._hasSupportPauseResume, a._supportPauseResume, a._hasSupportPauseResume,
       o._supportPauseResume);
  take(o._hasInstanceId, a._instanceId, a._hasInstanceId, o._instanceId);
}

// Writes this info into a key for sending. Flags are only added, so the caller should pass a
// zeroed key. The name and opaque buffers point into nameBytes_ and attribBytes_ of this object:
// the key is usable only while the object lives and until the next call, which overwrites both. On
// false the fields before the attributes are already set, but the key has no opaque part.
bool LoginMsgInfo::setAttribInfo(uint8_t major, uint8_t minor, XnlKey& key) {
  const LoginMsgAttribInfo& a = attrs_;
  if (hasServiceId_) {
    key.flags |= LYNX_KEY_HAS_SERVICE_ID;
    key.serviceId = serviceId_;
  }
  if (hasFilter_) {
    key.flags |= LYNX_KEY_HAS_FILTER;
    key.filter = filter_;
  }
  if (hasIdentifier_) {
    key.flags |= LYNX_KEY_HAS_IDENTIFIER;
    key.identifier = identifier_;
  }
  if (a._hasNameType) {
    key.flags |= LYNX_KEY_HAS_NAME_TYPE;
    key.nameType = a._nameType;
  }
  // An empty name is left out altogether, flag included, so the key never announces a name of
  // length zero.
  if (a._hasName && a._name.length() != 0) {
    nameBytes_.assign(a._name.c_str(), a._name.c_str() + a._name.length());
    key.flags |= LYNX_KEY_HAS_NAME;
    key.name = XnlBuffer{static_cast<uint32_t>(nameBytes_.size()), nameBytes_.data()};
  }
  if (!a._hasAttrib) return true;
  struct Str {
    const char* name;
    bool has;
    const common::QMX_String* value;
  };
  struct Num {
    const char* name;
    bool has;
    uint32_t value;
  };
  const Str strs[] = {{"ApplicationId", a._hasApplicationId, &a._applicationId},
                      {"Position", a._hasPosition, &a._position}};
  const Num nums[] = {
      {"ProvidePermissionProfile", a._hasProvidePermissionProfile, a._providePermissionProfile},
      {"ProvidePermissionExpressions", a._hasProvidePermissionExpressions,
       a._providePermissionExpressions},
      {"AllowSuspectData", a._hasAllowSuspectData, a._allowSuspectData},
      {"SingleOpen", a._hasSingleOpen, a._singleOpen},
      {"SupportPauseResume", a._hasSupportPauseResume, a._supportPauseResume}};
  const Str last{"InstanceId", a._hasInstanceId, &a._instanceId};
  // Upper estimate for the encoded list: 100 bytes of base room, then per present attribute its
  // name, 4 bytes of overhead and its value. With ApplicationId "256" and SingleOpen set, that is
  // 100 + (13 + 4 + 3) + (10 + 4 + 4) = 138. A new attribute must be counted here as well as
  // encoded below.
  size_t size = 100;
  for (const Str& s : strs)
    if (s.has) size += std::strlen(s.name) + 4 + s.value->length();
  for (const Num& n : nums)
    if (n.has) size += std::strlen(n.name) + 4 + 4;
  if (last.has) size += std::strlen(last.name) + 4 + last.value->length();
  attribBytes_.assign(size, 0);
  XnlBuffer room{static_cast<uint32_t>(size), attribBytes_.data()};
  XnlEncIterator it{};
  it.majorVersion = major;
  it.minorVersion = minor;
  XnlElementList list{};
  list.flags = LYNX_ELF_HAS_STANDARD_DATA;
  int rc = lynxEncodeElementListInit(&room, &list, &it, 0);
  int written = 0;
  // Once rc is negative the remaining elements are skipped, so the first failure is the one that
  // reaches the completion call and the return value.
  auto putStr = [&](const Str& s) {
    if (rc < 0 || !s.has) return;
    XnlElementEntry e{};
    e.name = XnlBuffer{static_cast<uint32_t>(std::strlen(s.name)), const_cast<char*>(s.name)};
    e.dataType = LYNX_DT_ASCII_STRING;
    XnlBuffer v{static_cast<uint32_t>(s.value->length()), const_cast<char*>(s.value->c_str())};
    rc = lynxEncodeElementListElement(&it, &e, &v);
    ++written;
  };
  for (const Str& s : strs) putStr(s);
  for (const Num& n : nums) {
    if (rc < 0 || !n.has) continue;
    XnlElementEntry e{};
    e.name = XnlBuffer{static_cast<uint32_t>(std::strlen(n.name)), const_cast<char*>(n.name)};
    e.dataType = LYNX_DT_UINT32;
    uint32_t v = n.value;
    rc = lynxEncodeElementListElement(&it, &e, &v);
    ++written;
  }
  putStr(last);
  // Completion runs after a failure too, with false as its second argument, so that the encoder
  // rolls the list back instead of finishing it.
  int done = lynxEncodeElementListComplete(&it, rc >= 0);
  if (rc < 0 || done < 0) return false;
  // With attributes flagged but none present, the opaque flag stays off, so the receiver is not
  // handed an empty element list.
  if (written == 0) return true;
  key.flags |= LYNX_KEY_HAS_OPAQUE;
  key.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  // The estimate is larger than what was written, so the length comes from the iterator's end
  // position and not from attribBytes_.size().
  key.opaque =
      XnlBuffer{static_cast<uint32_t>(it.curPos - attribBytes_.data()), attribBytes_.data()};
  return true;
}

// ---------------------------------------------------------------------------
// The handler

LYNX_Cons_UserContextHandler::LYNX_Cons_UserContextHandler(VEL_Cons_Connection* connection,
                                                           const VELReqMsg* first,
                                                           logger::ComponentLogger&)
    : connection_(connection) {
  if (connection_ != nullptr && connection_->getConfigTree() != nullptr) {
    supportLoginCredentialsUpdate_ = connection_->getConfigTree()->getChildAsBool(
        common::QMX_String("supportLoginCredentialsUpdate"), true);
  }
  logger_ = connectionsLogger();
  // Registering here makes this request the primary, but nothing is sent yet. The login goes out
  // from processLoginRequest() or processConnectionUp(), whichever finds the connection up first.
  if (first != nullptr && isRequest(first)) registerSubscriber(const_cast<VELReqMsg*>(first));
}

// Entries are dropped without a CLOSE to the server. Logging out is the job of cleanup(), which
// has to run while the connection can still send.
LYNX_Cons_UserContextHandler::~LYNX_Cons_UserContextHandler() {
  subscribers_.clear();
  if (logger_ != nullptr) logger_->destroy();
}

void LYNX_Cons_UserContextHandler::log(uint32_t id, int severity, const char* text) {
  if (logger_ == nullptr) return;
  const char* name =
      connection_ != nullptr ? connection_->getComponentName().getName().c_str() : "";
  logger_->log(id, static_cast<common::CommonErrorSeverityType>(severity), text, name);
}

const char* LYNX_Cons_UserContextHandler::stateString(int32_t state) {
  switch (state) {
    case Registered:
      return "Subscriber registered;";
    case Pending:
      return "Login Request is Pending;";
    case InProgress:
      return "Login in Progress;";
    case Granted:
      return "Login Granted;";
    case Denied:
      return "Login Request Denied;";
    default:
      return "";
  }
}

// The domain check has to come first: it is what proves the wire message exists before its class
// is read. A message of another domain is turned down without a log entry, a login message of the
// wrong class with one.
bool LYNX_Cons_UserContextHandler::isRequest(const VELReqMsg* req) {
  if (!isLoginDomain(req)) return false;
  if (wireOf(req)->msgBase.mClass != LYNX_MC_REQUEST) {
    log(kRequestId, 3, "Invalid class specified");
    return false;
  }
  return true;
}

bool LYNX_Cons_UserContextHandler::isLoginDomain(const VELReqMsg* req) {
  if (req == nullptr) {
    log(kRequestId, 3, "VEL Request message is NULL");
    return false;
  }
  const XnlMsg* m = wireOf(req);
  if (m == nullptr) {
    log(kRequestId, 3, "Login Request message is NULL");
    return false;
  }
  return m->msgBase.mType == XNL_MT_LOGIN;
}

// Tells whether two requests ask for the same login, by name and by attributes. A missing wire
// message is compared as an empty info and does not crash.
bool LYNX_Cons_UserContextHandler::matchRequests(const VELReqMsg* a, const VELReqMsg* b) {
  LoginMsgInfo ia(wireOf(a));
  LoginMsgInfo ib(wireOf(b));
  return ia.matchName(ib) && ia.matchAttributes(ib);
}

// Decides whether a request may join this login. The first one sets the user name; later ones must
// match the primary's request or, if its credentials were updated since, the updated request. A
// name is mandatory, while a name type is optional but must lie in 1 to 3 when given.
bool LYNX_Cons_UserContextHandler::registerUserProfile(const VELReqMsg* req) {
  const XnlKey& key = wireOf(req)->requestMsg.requestKey;
  if (!(key.flags & LYNX_KEY_HAS_NAME)) {
    log(kRequestId, 3, "LoginRequest message does not specify NAME");
    return false;
  }
  if ((key.flags & LYNX_KEY_HAS_NAME_TYPE) && (key.nameType < 1 || key.nameType > 3)) {
    log(kRequestId, 3, "Unknown name type");
    return false;
  }
  if (subscribers_.empty()) {
    saveUserName(key.name);
    return true;
  }
  LynxEventSourceEntry* primary = subscribers_.front().get();
  if (matchRequests(req, primary->req())) return true;
  if (primary->updated() != nullptr) return matchRequests(req, primary->updated());
  return false;
}

// Succeeds without change for a handle that is already registered, so it can be called for first
// logins and reissues alike. The entry keeps the request in a smart pointer because the login may
// be sent from it much later, and again after each reconnect.
bool LYNX_Cons_UserContextHandler::registerSubscriber(VELReqMsg* req) {
  if (getSubscriber(req) != nullptr) return true;
  if (!registerUserProfile(req)) return false;
  auto entry = std::make_unique<LynxEventSourceEntry>();
  entry->handle = req->getHandleIntPtr();
  if (common::EventSourceHandler* h = req->getEventSourceHandlerPtr())
    entry->session = h->getEventSourceFactoryPtr();
  entry->request = SmartPtr<common::Message>(req);
  // Must be worked out before the push_back, while an empty list still means that this is the
  // first entry.
  entry->primary = subscribers_.empty();
  subscribers_.push_back(std::move(entry));
  return true;
}

// Subscribers are told apart by the identity of their handle, not by user name, so two sessions
// logging in as the same user get two entries. The position is written only when an entry is
// found.
LynxEventSourceEntry* LYNX_Cons_UserContextHandler::getSubscriber(const VELReqMsg* req,
                                                                  size_t* position) {
  if (req == nullptr) return nullptr;
  for (size_t i = 0; i < subscribers_.size(); ++i) {
    if (subscribers_[i]->handle.get() == req->getHandleIntPtr().get()) {
      if (position != nullptr) *position = i;
      return subscribers_[i].get();
    }
  }
  return nullptr;
}

bool LYNX_Cons_UserContextHandler::handlesRequest(const VELReqMsg* req) {
  if (!isRequest(req)) return false;
  Guard<Mutex> g(mutex_);
  if (subscribers_.empty()) return true;
  LoginMsgInfo info(wireOf(req));
  // What the server granted may differ from what the primary asked for, so a request that fits the
  // granted identity is accepted here as well as one that fits the primary's own or updated
  // request.
  if (aggregated_ && info.matchName(*aggregated_) && info.matchAttributes(*aggregated_))
    return true;
  LynxEventSourceEntry* primary = subscribers_.front().get();
  if (matchRequests(req, primary->req())) return true;
  return primary->updated() != nullptr && matchRequests(req, primary->updated());
}

// Handles first logins, reissues and credential updates. Only the primary's request goes to the
// server. A secondary gets a local refresh if the primary is already granted, or a local status if
// it was denied; while the primary is still waiting, the secondary stays Pending and is settled by
// processResponse(). The result says whether the request was dealt with, not whether the login was
// granted.
bool LYNX_Cons_UserContextHandler::processLoginRequest(VELReqMsg* req) {
  if (!isRequest(req)) return false;
  Guard<Mutex> g(mutex_);
  // Credentials come before the reissue check, because a request with a changed name would there
  // be measured against the stored one and could be turned away as a mismatch.
  if (supportLoginCredentialsUpdate_ && updateLoginCredentials(req)) return true;
  // A refused reissue is logged and still counts as handled, so the subscriber's existing entry
  // and state stay as they are.
  if (!handleReissue(req)) return true;
  if (!registerSubscriber(req)) {
    log(kRequestId, 3, "Failed to register Login request");
    return false;
  }
  size_t p = 0;
  LynxEventSourceEntry* entry = getSubscriber(req, &p);
  if (entry == nullptr) return false;
  if (entry->request.isNull()) entry->request = SmartPtr<common::Message>(req);
  // Only a fresh entry moves to Pending. A granted one keeps its state and is answered below with
  // a new refresh.
  if (entry->state == Registered) entry->state = Pending;
  LynxEventSourceEntry* primary = subscribers_.front().get();
  if (p == 0 && primary->state != Granted) {
    makeLoginRequest(entry);
  } else if (primary->state == Granted) {
    entry->state = Granted;
    sendLoginRefresh(entry);
  } else if (primary->state == Denied) {
    entry->state = Denied;
    sendLoginStatus(entry);
  }
  return true;
}

// Runs for first logins too: it records the request flags on the handle and settles who supplies
// keys in updates before looking for an entry. Returns true when processing should go on, which
// includes the case of an unknown handle.
bool LYNX_Cons_UserContextHandler::handleReissue(VELReqMsg* req) {
  const XnlMsg* m = wireOf(req);
  SmartPtr<common::HandleInt> handle = req->getHandleIntPtr();
  if (!handle.isNull()) setHandleRequestFlags(handle.get(), m->requestMsg.requestFlags);
  // When the connection asks the server for attributes in updates, the keys arrive with the
  // updates and none needs adding locally.
  if (connection_->requestAttribInfoInUpdates()) {
    addKeyToUpdates_ = false;
  } else if (m->requestMsg.requestFlags & LYNX_REQUEST_UPDATE_KEY) {
    // The flag comes off the wire request (makeLoginRequest) and the key is
    // put into login updates here.
    addKeyToUpdates_ = true;
  }
  LynxEventSourceEntry* entry = getSubscriber(req);
  if (entry == nullptr) return true;
  if (!matchRequests(req, entry->req()) &&
      (entry->updated() == nullptr || !matchRequests(req, entry->updated()))) {
    log(kRequestId, 3, "Login reissue request does not match original login request");
    return false;
  }
  // Registered has to pass along with Granted: the constructor registers the first request before
  // processLoginRequest() sees it, so that first login looks like a reissue here.
  if (entry->state == Granted || entry->state == Registered) return true;
  log(kRequestId, 3, "Login reissue requested while original login was not granted yet");
  return false;
}

// Takes a reissue with a new name of type 3 as a credential update. Nothing is sent: the request
// is parked in updatedRequest and becomes the login request when the connection next goes down.
// False means "not an update", and the caller then treats the request as an ordinary login or
// reissue.
bool LYNX_Cons_UserContextHandler::updateLoginCredentials(VELReqMsg* req) {
  const XnlMsg* m = wireOf(req);
  const XnlKey& key = m->requestMsg.requestKey;
  if (!(key.flags & LYNX_KEY_HAS_NAME) || !(key.flags & LYNX_KEY_HAS_NAME_TYPE) ||
      key.nameType != 3)
    return false;
  size_t p = 0;
  LynxEventSourceEntry* entry = getSubscriber(req, &p);
  if (entry == nullptr) return false;
  const XnlMsg* original = wireOf(entry->req());
  if (original == nullptr) return false;
  // The bits under mask 0x24 must equal those of the original request; a reissue that changes them
  // is not a pure credential update and goes down the normal path.
  if ((m->requestMsg.requestFlags & 0x24) != (original->requestMsg.requestFlags & 0x24))
    return false;
  // The comparison is with the latest credentials, not the first. After A was replaced by B,
  // sending B again is no update, while going back to A is one.
  const XnlMsg* stored = entry->updated() != nullptr ? wireOf(entry->updated()) : original;
  const XnlBuffer& name = stored->requestMsg.requestKey.name;
  if (name.length == 0) return false;
  if (name.length == key.name.length && std::memcmp(name.data, key.name.data, name.length) == 0)
    return false;
  entry->updatedRequest = SmartPtr<common::Message>(req);
  log(kCredentialsId, 1,
      p == 0 ? "Successful update of primary user's login credentials info"
             : "Successful update of secondary user's login credentials info");
  return true;
}

// Sends the entry's request as the shared login. With the connection down it returns true without
// sending and leaves the state alone, so processConnectionUp() can send it later. An entry already
// InProgress, Granted or Denied is not sent again.
bool LYNX_Cons_UserContextHandler::makeLoginRequest(LynxEventSourceEntry* entry) {
  if (entry == nullptr || entry->req() == nullptr || wireOf(entry->req()) == nullptr) return false;
  // The stream id is drawn once and kept over reconnects. It goes back to 0 only when the last
  // subscriber leaves, so a later login gets a new one.
  if (entry->primary && loginStreamId_ == 0) loginStreamId_ = connection_->getNextStreamId();
  if (!connectionUp_) return true;
  if (entry->state != Registered && entry->state != Pending) return false;
  // A copy of the struct, so the stream id and flags can change without touching the stored
  // request. Its buffers still point at the request's bytes, which must stay unmodified.
  XnlMsg out = *wireOf(entry->req());
  out.msgBase.streamId = loginStreamId_;
  if (!connection_->requestAttribInfoInUpdates())
    out.requestMsg.requestFlags &= static_cast<uint16_t>(~LYNX_REQUEST_UPDATE_KEY);
  // The server is not sent this attribute. aggregated_ is built from the stored request, not from
  // this copy, so the subscriber's wish for it still counts when the grant is merged.
  removeKeyOpaqElementFromMsg(&out, "SupportPauseResume");
  entry->state = InProgress;
  connection_->sendMsg(&out, true, nullptr);
  return true;
}

// Re-encodes the key's element list without the named element, matching the name in any case. If
// decoding or encoding fails, the message is left untouched. After success its key points into
// scratch_, so the message must be used before the next call here refills that buffer.
void LYNX_Cons_UserContextHandler::removeKeyOpaqElementFromMsg(XnlMsg* msg, const char* name) {
  XnlKey* key = lynxExtractKey(msg);
  if (key == nullptr || !(key->flags & LYNX_KEY_HAS_OPAQUE)) return;
  // The rewritten list goes into the handler's scratch; the message then
  // points at it (the request's own bytes stay as they were).
  scratch_.assign(key->opaque.length + 16, 0);
  XnlDecIterator in{};
  in.majorVersion = msg->msgBase.xnlMajorVer;
  in.minorVersion = msg->msgBase.xnlMinorVer;
  XnlElementList inList{};
  XnlBuffer bytes = key->opaque;
  if (lynxDecodeElementList(&inList, &in, nullptr, nullptr, &bytes) < 0) return;
  XnlBuffer room{static_cast<uint32_t>(scratch_.size()), scratch_.data()};
  XnlEncIterator out{};
  out.majorVersion = msg->msgBase.xnlMajorVer;
  out.minorVersion = msg->msgBase.xnlMinorVer;
  XnlElementList outList{};
  outList.flags = LYNX_ELF_HAS_STANDARD_DATA;
  int rc = lynxEncodeElementListInit(&room, &outList, &out, 0);
  while (rc >= 0) {
    XnlElementEntry e{};
    int d = lynxDecodeElement(&e, &in);
    if (d == LYNX_RET_END_OF_CONTAINER) break;
    if (d < 0) {
      rc = d;
      break;
    }
    if (sameName(e.name, name)) continue;
    // An element without data has no encoded bytes to copy, so it is written with a null value;
    // the others are copied in their encoded form without being interpreted.
    rc = e.dataType == LYNX_DF_NO_DATA ? lynxEncodeElementListElement(&out, &e, nullptr)
                                       : lynxEncodeElementListElementPreEncoded(&out, &e);
  }
  int done = lynxEncodeElementListComplete(&out, rc >= 0);
  if (rc < 0 || done < 0) return;  // sent as it came
  key->opaque = XnlBuffer{static_cast<uint32_t>(out.curPos - scratch_.data()), scratch_.data()};
}

// Answers a subscriber that joins after the grant, without asking the server. The key comes from
// aggregated_, so the latecomer sees the granted identity and not just its own request.
void LYNX_Cons_UserContextHandler::sendLoginRefresh(LynxEventSourceEntry* entry) {
  if (entry->state != Granted || !aggregated_) return;
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_REFRESH;
  m.msgBase.mType = XNL_MT_LOGIN;
  m.msgBase.streamId = loginStreamId_;
  m.msgBase.xnlMajorVer = connection_->getMajorVersion();
  m.msgBase.xnlMinorVer = connection_->getMinorVersion();
  m.refreshMsg.refreshFlags = LYNX_REFRESH_HAS_KEY | LYNX_REFRESH_SOLICITED | LYNX_REFRESH_COMPLETE;
  // The key now points into buffers owned by aggregated_, which is why the message is delivered
  // before anything can reset or refill it.
  aggregated_->setAttribInfo(m.msgBase.xnlMajorVer, m.msgBase.xnlMinorVer, m.refreshMsg.refreshKey);
  static const char kText[] = "Primary user's login was already granted";
  m.refreshMsg.state = XnlState{};
  m.refreshMsg.state.streamState = LYNX_STREAM_OPEN;
  m.refreshMsg.state.dataState = LYNX_DATA_OK;
  m.refreshMsg.state.code = LYNX_SC_ALREADY_OPEN;
  m.refreshMsg.state.text = XnlBuffer{sizeof kText - 1, const_cast<char*>(kText)};
  sendLynxMsg(entry, &m);
}

// Builds a status from the entry's own state: connection health for a granted login, a closed
// stream for a denied one. Entries still waiting get nothing, since they have no login to report
// on.
void LYNX_Cons_UserContextHandler::sendLoginStatus(LynxEventSourceEntry* entry) {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_STATUS;
  m.msgBase.mType = XNL_MT_LOGIN;
  m.msgBase.streamId = loginStreamId_;
  m.msgBase.xnlMajorVer = connection_->getMajorVersion();
  m.msgBase.xnlMinorVer = connection_->getMinorVersion();
  static const char kDown[] = "Connection Down";
  static const char kUp[] = "Connection Up";
  static const char kDenied[] = "Primary user was denied already";
  if (entry->state == Granted) {
    if (!aggregated_) return;
    m.statusMsg.statusFlags = LYNX_STATUS_HAS_KEY | LYNX_STATUS_HAS_STATE;
    aggregated_->setAttribInfo(m.msgBase.xnlMajorVer, m.msgBase.xnlMinorVer, m.statusMsg.statusKey);
    m.statusMsg.state.streamState = LYNX_STREAM_OPEN;
    m.statusMsg.state.code = LYNX_SC_NONE;
    // processConnectionDown() moves the entries to Pending and drops aggregated_, so the
    // "Connection Down" text can go out only if fanoutConnectionStatus() runs before it.
    const bool down = connection_->getConnectionStatus().getState() == ConnectionStatus::Down;
    m.statusMsg.state.dataState = down ? LYNX_DATA_SUSPECT : LYNX_DATA_OK;
    m.statusMsg.state.text = down ? XnlBuffer{sizeof kDown - 1, const_cast<char*>(kDown)}
                                  : XnlBuffer{sizeof kUp - 1, const_cast<char*>(kUp)};
  } else if (entry->state == Denied) {
    m.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
    m.statusMsg.state.streamState = LYNX_STREAM_CLOSED;
    m.statusMsg.state.dataState = LYNX_DATA_OK;
    m.statusMsg.state.code = LYNX_SC_NOT_ENTITLED;
    m.statusMsg.state.text = XnlBuffer{sizeof kDenied - 1, const_cast<char*>(kDenied)};
  } else {
    return;
  }
  sendLynxMsg(entry, &m);
}

void LYNX_Cons_UserContextHandler::sendConnectionStatus(LynxEventSourceEntry* entry) {
  if (entry->session == nullptr || entry->handle.isNull()) return;
  // The message is handed over only to an active handle; otherwise it is
  // released here.
  auto* m = new ConnectionStatusMsg;
  m->setConnectionPtr(connection_);
  m->setConnectionInfo(*connection_);
  m->setHandleInt(entry->handle);
  if (!entry->handle->isActive()) {
    SmartPtr<common::Message> drop(m);
    return;
  }
  common::HandOverBatch::put(entry->session, m);
}

// Stamps the handle with the wire version before delivery, so the receiver can decode the message.
// The negotiated version is preferred, then the session's; if neither is known, the handle's
// version is left as it was.
void LYNX_Cons_UserContextHandler::sendLynxMsg(LynxEventSourceEntry* entry, const XnlMsg* msg) {
  if (entry->handle.isNull()) return;
  unsigned char major = 0;
  unsigned char minor = 0;
  if (connection_->isVersionKnown()) {
    setHandleVersion(entry->handle.get(), connection_->getMajorVersion(),
                     connection_->getMinorVersion());
  } else if (connection_->getSessionVersion(major, minor)) {
    // Read under the connection's hold on its session, which may be going
    // away on its own thread meanwhile.
    setHandleVersion(entry->handle.get(), major, minor);
  }
  deliverLynxMsg(*connection_, entry->handle, entry->session, msg, isFinalLynxMsg(msg));
}

void LYNX_Cons_UserContextHandler::fanout(const XnlMsg* msg) {
  for (auto& e : subscribers_) sendLynxMsg(e.get(), msg);
}

// Ends the login for everyone on the shared stream. Each entry is marked before its message goes
// out, and the granted identity is dropped so that no later request can be matched against it or
// answered from it.
void LYNX_Cons_UserContextHandler::denyAll(const XnlMsg* msg) {
  for (auto& e : subscribers_) {
    e->state = Denied;
    sendLynxMsg(e.get(), msg);
  }
  aggregated_.reset();
}

// Turns one server message into state changes and a fan-out. A closed stream, whether it comes as
// a status, a close or a refresh, denies all subscribers. A solicited refresh with an open stream
// is the grant. Updates, other statuses and unsolicited refreshes are passed on without changing
// any state.
bool LYNX_Cons_UserContextHandler::processResponse(XnlMsg* msg) {
  if (msg == nullptr) {
    log(kResponseId, 3, "There is NO response message");
    return false;
  }
  const uint8_t c = msg->msgBase.mClass;
  if ((c == LYNX_MC_REFRESH || c == LYNX_MC_STATUS || c == LYNX_MC_UPDATE || c == LYNX_MC_CLOSE) &&
      msg->msgBase.mType != XNL_MT_LOGIN) {
    log(kResponseId, 2, "Invalid response msg type specified");
    return false;
  }
  Guard<Mutex> g(mutex_);
  if (subscribers_.empty()) {
    // A close with nobody registered is normal, for instance after the last subscriber has left,
    // so it only clears what was granted and is not logged as an error.
    if (c == LYNX_MC_CLOSE) {
      aggregated_.reset();
      return true;
    }
    log(kResponseId, 3, "There is NO registered user's logins available");
    return false;
  }
  switch (c) {
    case LYNX_MC_STATUS:
      if ((msg->statusMsg.statusFlags & LYNX_STATUS_HAS_STATE) &&
          msg->statusMsg.state.streamState == LYNX_STREAM_CLOSED) {
        denyAll(msg);
      } else {
        fanout(msg);
      }
      return true;
    case LYNX_MC_CLOSE:
      denyAll(msg);
      return true;
    case LYNX_MC_UPDATE: {
      if (!(msg->updateMsg.updateFlags & LYNX_UPDATE_HAS_KEY) && addKeyToUpdates_ && aggregated_) {
        // The caller's message stays unchanged; only the copy gets the key. That key borrows
        // buffers from aggregated_, which stays in place until the fan-out is done.
        XnlMsg withKey = *msg;
        withKey.updateMsg.updateKey = XnlKey{};
        aggregated_->setAttribInfo(msg->msgBase.xnlMajorVer, msg->msgBase.xnlMinorVer,
                                   withKey.updateMsg.updateKey);
        withKey.updateMsg.updateFlags |= LYNX_UPDATE_HAS_KEY;
        fanout(&withKey);
      } else {
        fanout(msg);
      }
      return true;
    }
    case LYNX_MC_REFRESH:
      break;
    default:
      log(kResponseId, 3, "Unexpected login response message");
      return false;
  }
  if (msg->refreshMsg.state.streamState == LYNX_STREAM_CLOSED) {
    denyAll(msg);
    return true;
  }
  // An unsolicited refresh is no answer to a login request, so it must not move waiting entries to
  // Granted.
  if (!(msg->refreshMsg.refreshFlags & LYNX_REFRESH_SOLICITED)) {
    fanout(msg);
    return true;
  }
  if (msg->refreshMsg.state.streamState != LYNX_STREAM_OPEN) {
    log(kResponseId, 3, "Unexpected login response message");
    return false;
  }
  // Granted.
  if (!aggregated_) {
    aggregated_.reset(new LoginMsgInfo(wireOf(subscribers_.front()->req())));
    LoginMsgInfo granted(msg);
    // The name is merged before the attributes are checked, so it is taken over even when the
    // attribute list cannot be decoded.
    aggregated_->aggregateName(granted);
    if (granted.decoded()) {
      aggregated_->aggregateAttributes(granted);
    } else {
      // Outside bytes that do not decode: the attributes of the request
      // stand, and the refresh still reaches the subscribers as it came.
      log(kResponseId, 2, "Login attributes from the server do not decode");
    }
  }
  const XnlKey& key = msg->refreshMsg.refreshKey;
  const bool keyed = (msg->refreshMsg.refreshFlags & LYNX_REFRESH_HAS_KEY) &&
                     (key.flags & LYNX_KEY_HAS_NAME) && (key.flags & LYNX_KEY_HAS_NAME_TYPE);
  // Settles the waiting secondaries together with the primary. On a first login the primary gets
  // the refresh after the granted user name is saved; on a login after a reconnect it gets it
  // before. The flag is cleared only after the loop, so all entries are treated alike.
  for (size_t i = 0; i < subscribers_.size(); ++i) {
    LynxEventSourceEntry* e = subscribers_[i].get();
    e->state = Granted;
    if (reloginPending_) sendLynxMsg(e, msg);
    if (i == 0 && keyed) {
      if (key.nameType >= 1 && key.nameType <= 3) {
        saveUserName(key.name);
      } else {
        log(kUserIdTypeId, 3, "Unknown User ID type");
      }
    }
    if (!reloginPending_) sendLynxMsg(e, msg);
  }
  reloginPending_ = false;
  return true;
}

void LYNX_Cons_UserContextHandler::processConnectionUp() {
  Guard<Mutex> g(mutex_);
  connectionUp_ = true;
  // Only the primary's request is sent. The others are settled by processResponse() when its
  // answer arrives.
  if (!subscribers_.empty()) makeLoginRequest(subscribers_.front().get());
}

// Prepares for a new login on the next connection. The granted identity is forgotten because the
// server may answer differently next time, and denied entries get another chance along with the
// rest.
void LYNX_Cons_UserContextHandler::processConnectionDown() {
  Guard<Mutex> g(mutex_);
  connectionUp_ = false;
  reloginPending_ = true;
  aggregated_.reset();
  for (auto& e : subscribers_) {
    // This is where parked credentials take effect: the updated request replaces the original, so
    // the next login carries the new name.
    if (!e->updatedRequest.isNull()) {
      e->request = e->updatedRequest;
      e->updatedRequest = SmartPtr<common::Message>();
    }
    e->state = Pending;
  }
}

void LYNX_Cons_UserContextHandler::fanoutConnectionStatus() {
  Guard<Mutex> g(mutex_);
  for (auto& e : subscribers_) {
    sendConnectionStatus(e.get());
    sendLoginStatus(e.get());
  }
}

void LYNX_Cons_UserContextHandler::fanoutLynxMsg(XnlMsg* msg) {
  Guard<Mutex> g(mutex_);
  if (msg != nullptr) fanout(msg);
}

bool LYNX_Cons_UserContextHandler::isStreamIdUsed(int32_t id) {
  Guard<Mutex> g(mutex_);
  return id == loginStreamId_;
}

// Looks the subscriber up by handle identity, as getSubscriber() does. False means that the handle
// holds no login here.
bool LYNX_Cons_UserContextHandler::processLogoutRequest(VELCloseReqMsg* close) {
  if (close == nullptr) return false;
  Guard<Mutex> g(mutex_);
  for (size_t i = 0; i < subscribers_.size(); ++i) {
    if (subscribers_[i]->handle.get() == close->getHandleIntPtr().get()) return removeSubscriber(i);
  }
  return false;
}

// Only the last subscriber's departure ends the login at the server; while others remain, the
// stream stays open for them.
bool LYNX_Cons_UserContextHandler::removeSubscriber(size_t i) {
  if (i >= subscribers_.size()) return false;
  if (!subscribers_[i]) {
    log(kResponseId, 3, "Internal Error : A valid login not available!");
    return false;
  }
  if (subscribers_.size() == 1) {
    const int32_t s = subscribers_[i]->state;
    // A CLOSE makes sense only if a request went out on this connection, which the states
    // InProgress and Granted show. In Pending, Registered or Denied there is no open stream to
    // close.
    if ((s == InProgress || s == Granted) && connectionUp_) {
      XnlMsg close{};
      close.msgBase.mClass = LYNX_MC_CLOSE;
      close.msgBase.mType = XNL_MT_LOGIN;
      close.msgBase.streamId = loginStreamId_;
      close.msgBase.xnlMajorVer = connection_->getMajorVersion();
      close.msgBase.xnlMinorVer = connection_->getMinorVersion();
      connection_->sendMsg(&close, true, nullptr);
    }
    subscribers_.erase(subscribers_.begin() + static_cast<long>(i));
    loginStreamId_ = 0;
    return true;
  }
  subscribers_.erase(subscribers_.begin() + static_cast<long>(i));
  // The entry at the front is the primary by position, and this keeps its flag in step. If the
  // first of three leaves, the second takes over the same stream without a new login. If another
  // one left, the line changes nothing.
  subscribers_.front()->primary = true;
  return true;
}

// Removes from the back so that the primary goes last. Only that final removal can send the CLOSE,
// so the server gets at most one.
void LYNX_Cons_UserContextHandler::cleanup() {
  Guard<Mutex> g(mutex_);
  profile_.reset();
  while (!subscribers_.empty()) removeSubscriber(subscribers_.size() - 1);
}

size_t LYNX_Cons_UserContextHandler::subscriberCount() {
  Guard<Mutex> g(mutex_);
  return subscribers_.size();
}

// False means no login is granted at the moment, and value is then left unwritten.
bool LYNX_Cons_UserContextHandler::aggregatedPauseResume(uint32_t& value) {
  Guard<Mutex> g(mutex_);
  if (!aggregated_) return false;
  value = aggregated_->supportPauseResume();
  return true;
}

int32_t LYNX_Cons_UserContextHandler::loginStreamId() {
  Guard<Mutex> g(mutex_);
  return loginStreamId_;
}

// An index past the end yields 0 and does not fail.
int32_t LYNX_Cons_UserContextHandler::subscriberState(size_t n) {
  Guard<Mutex> g(mutex_);
  return n < subscribers_.size() ? subscribers_[n]->state : 0;
}

// The wire name is not terminated, so its length is passed along. An empty name gets its own
// branch because its data pointer may be null.
void LYNX_Cons_UserContextHandler::saveUserName(const XnlBuffer& name) {
  userName_ = name.length != 0 ? common::QMX_String(name.data, name.length) : common::QMX_String();
}

// ---------------------------------------------------------------------------
// Permission profile

bool LYNX_Cons_UserContextHandler::updateVoskPermProfile(const char* data, size_t length) {
  // The old profile goes before decoding starts, so a profile that fails to decode leaves none in
  // place and not the outdated one. The new table is filled on the side and moved in only when
  // complete.
  Guard<Mutex> g(mutex_);
  profile_.reset();
  auto table = std::make_unique<std::map<uint16_t, std::shared_ptr<std::set<uint32_t>>>>();
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t at = 0;
  // Tests that n more bytes are left. The check at <= length comes before the subtraction, which
  // would otherwise wrap around. The readers below check nothing themselves, so each read must be
  // covered by a need() or by the count check.
  auto need = [&](size_t n) { return data != nullptr && at <= length && length - at >= n; };
  auto u8 = [&]() { return p[at++]; };
  auto u16 = [&]() {
    uint16_t v = qmx::support::loadBe16(p + at);
    at += 2;
    return v;
  };
  auto u32 = [&]() {
    uint32_t v = qmx::support::loadBe32(p + at);
    at += 4;
    return v;
  };
  auto refuse = [&]() {
    log(kPermissionId, 2, "Permission profile does not decode; no profile is kept");
    return false;
  };
  if (!need(2)) return refuse();
  // Big-endian layout: a 2-byte group count, then per group a name with a 1-byte length, a 4-byte
  // count of 4-byte numbers, and a 1-byte count of 2-byte service ids. For example 00 01, 00, 00
  // 00 00 02, 00 00 00 07, 00 00 00 09, 01, 00 05 gives service 5 the set {7, 9}. The name is
  // skipped.
  const uint16_t groups = u16();
  for (uint16_t gi = 0; gi < groups; ++gi) {
    if (!need(1)) return refuse();
    const uint8_t nameLength = u8();
    if (!need(nameLength)) return refuse();
    at += nameLength;
    if (!need(4)) return refuse();
    const uint32_t n = u32();
    // Dividing the remaining bytes avoids the overflow that n * 4 could cause with a huge count.
    // With 10 bytes left, 10 / 4 allows 2 numbers, so a count of 3 is refused before the loop
    // reads anything.
    if (n > (length - at) / 4) return refuse();
    auto group = std::make_shared<std::set<uint32_t>>();
    for (uint32_t k = 0; k < n; ++k) group->insert(u32());
    if (!need(1)) return refuse();
    const uint8_t m = u8();
    if (!need(size_t(m) * 2)) return refuse();
    // All services of a group share one set, so a long list is stored once. A service named again
    // in a later group gets that group's set in place of the earlier one.
    for (uint8_t k = 0; k < m; ++k) (*table)[u16()] = group;
  }
  profile_ = std::move(table);
  return true;
}

void LYNX_Cons_UserContextHandler::voskProfileCleanUp() {
  Guard<Mutex> g(mutex_);
  profile_.reset();
}

// Walks the lock nibble by nibble. Byte 0 must be 3, bytes 1 and 2 hold the service id, and the
// expression starts at byte 3. Digits build a number; 0xA requires it, 0xB offers it as an
// alternative, 0xC ends the lock. For service 5, 03 00 05 7A 9C needs both 7 and 9, while 03 00 05
// 7B 9C is satisfied by either.
bool LYNX_Cons_UserContextHandler::checkVoskPerm(const unsigned char* lock, size_t length) {
  Guard<Mutex> g(mutex_);
  if (!profile_ || profile_->empty()) return true;
  static const char kInvalid[] = "Invalid lock. User can't access data";
  static const char kDenied[] = "The user is not permitted for this data";
  // Four bytes are the least that can hold the header and one byte of expression. The last byte
  // must have 0xC in one of its halves, as the terminator may sit in either, depending on the
  // number of digits.
  if (lock == nullptr || length <= 3 || lock[0] != 3 ||
      ((lock[length - 1] >> 4) != 0xC && (lock[length - 1] & 0xF) != 0xC)) {
    log(kPermissionId, 2, kInvalid);
    return false;
  }
  auto groupOf = [&](size_t at) -> const std::set<uint32_t>* {
    uint16_t service = qmx::support::loadBe16(lock + at);
    auto it = profile_->find(service);
    return it == profile_->end() ? nullptr : it->second.get();
  };
  const std::set<uint32_t>* group = groupOf(1);
  if (group == nullptr) {
    log(kPermissionId, 2, kDenied);
    return false;
  }
  size_t nibble = 3 * 2;  // the high nibble of byte 3
  const size_t end = length * 2;
  uint64_t number = 0;
  bool digits = false;
  bool seen = false;
  while (nibble < end) {
    const unsigned char byte = lock[nibble / 2];
    const unsigned v = (nibble % 2 == 0) ? (byte >> 4) : (byte & 0xF);
    ++nibble;
    if (v <= 9) {
      // Decimal digits, one per nibble: 1 then 2 gives 12. The limit is tested after every digit,
      // so the 64-bit value cannot overflow and the later cast to 32 bits loses nothing.
      number = number * 10 + v;
      digits = true;
      seen = true;
      if (number > 0xFFFFFFFFull) {
        // A run of digits that no entity number can hold.
        log(kPermissionId, 2, kInvalid);
        return false;
      }
      continue;
    }
    // Looked up even when no digits came before this nibble, in which case number is 0. The digits
    // and seen flags keep that empty lookup from causing a denial.
    const bool found = group->count(static_cast<uint32_t>(number)) != 0;
    if (v == 0xA) {
      if (digits && !found) {
        log(kPermissionId, 2, kDenied);
        return false;
      }
    } else if (v == 0xB) {
      if (digits && found) return true;
    } else if (v == 0xC || v == 0xD) {
      if (!found && seen) {
        log(kPermissionId, 2, kDenied);
        return false;
      }
      if (v == 0xC) return found;
      // The next expression: a service id in the two bytes after the one
      // holding this nibble, its expression from the byte after them.
      const size_t at = (nibble - 1) / 2 + 1;
      // nibble has already moved on, so nibble - 1 is the one just read. With 0xD in either half
      // of byte 4, at becomes 5: the service id is in bytes 5 and 6, and reading resumes at nibble
      // 14, the start of byte 7.
      if (at + 2 > length) {
        log(kPermissionId, 2, kInvalid);
        return false;
      }
      group = groupOf(at);
      if (group == nullptr) {
        log(kPermissionId, 2, kDenied);
        return false;
      }
      nibble = (at + 2) * 2;
      seen = false;
    } else {
      // 0xE and 0xF have no meaning inside an expression.
      log(kPermissionId, 2, kInvalid);
      return false;
    }
    // Each operator closes the current number, so the next one starts from zero.
    number = 0;
    digits = false;
  }
  // Reached when the nibbles run out before a terminator is read as such. In 03 00 05 7D 00 0C,
  // with 7 permitted and service 12 known, the final 0xC belongs to the second service id, so the
  // lock has no end and is refused.
  log(kPermissionId, 2, kInvalid);
  return false;
}

}  // namespace sessionLayer
}  // namespace qmx
