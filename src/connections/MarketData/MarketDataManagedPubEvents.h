// Events of a managed publisher, each an abstract public event the
// application sees and an event message (suffix ImplMsg) that is that
// event and a message in one object:
//
//   event msg  class
//    113  141  MarketDataManagedActiveItemsPubEvent: a request opened
//    114  142  MarketDataManagedInactiveItemsPubEvent: a request closed
//    115  143  MarketDataManagedPubMirroringModeEvent: active or standby
//    116  144  MarketDataManagedItemContReqPubEvent: a contribution arrived
//    117  145  MarketDataManagedActiveClientSessionPubEvent: a client session
//              asks to be served
//    118  146  MarketDataManagedInactiveClientSessionPubEvent: it has gone
//         147  MarketDataManagedActiveClientSessionMsg: the application
//              accepted a client session (to the connection)
//
// The managed-publisher connection builds them on its thread and hands them
// to the session, which routes those without an event source by message
// type to its managed publisher; the publisher sets the client session's
// handle as the delivery handle and queues the event.
//
// clone() adds a reference to the same object and destroy() drops one;
// cloneEventMsg() makes a separately counted copy (count 0) that shares the
// delivery handle and request token and copies everything else, routing
// fields included. Request tokens are the values of RequestTokens.h; events
// neither own nor dereference them. Nothing here is pooled.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "common/QMX_String.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"
#include "connections/Statuses.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

// The event-message side shared by the managed publisher's events that
// travel on the adapter-reply base: reference sharing, the delivery handle
// and the message's own event-source handler (null unless a producer sets
// it). `PublicEvent` is the public event class, first base of the object.
template <class PublicEvent>
class ManagedPubEventMsg : public PublicEvent, public ConnectionReplyEventMsg {
 public:
  explicit ManagedPubEventMsg(int32_t msgType) : ConnectionReplyEventMsg(msgType) {}

  common::Event* clone() const override {
    auto* self = const_cast<ManagedPubEventMsg*>(this);
    self->incrementReference();
    return self;
  }
  void destroy() override {
    if (decrementReference() == 0) dispose();
  }
  const common::Event* getAsEvent() const override { return this; }
  // True once the publisher has set a delivery handle.
  bool hasEventSource() const override { return !handle_.isNull(); }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  // Holds one counted reference to `handle` (the same handle again changes
  // no count), releases the one held before, and points the event at it;
  // an empty argument clears both.
  void setHandleInt(SmartPtr<HandleInt>& handle) override {
    SmartPtr<HandleInt> keep(handle);
    handle_ = keep;
    this->setHandlePtr(handle_.get());
  }

 protected:
  // Delivery handle, completion flag, handler and connection.
  void copyMessagePartInto(ManagedPubEventMsg& target) const {
    SmartPtr<HandleInt> handle(handle_);
    target.setHandleInt(handle);
    target.setLastEventFromEventStream(this->isLastEventFromEventStream());
    target.handler_ = getEventSourceHandlerPtr();
    target.setConnectionPtr(getConnectionPtr());
  }

 private:
  EventSourceHandler* handler_ = nullptr;
};

class MarketDataManagedActiveItemsPubEvent : public common::Event {
 public:
  static constexpr int32_t kEventType = 113;
  // Streaming: the first answer and the updates after it. Snapshot: the
  // first answer only. Unset only until the connection fills the event.
  enum InteractionTypeEnum : int32_t {
    UnsetInteraction = 0,
    OtherInteraction = 1,
    StreamingInteraction = 2,
    SnapshotInteraction = 3,
  };

  MarketDataManagedActiveItemsPubEvent() : Event(kEventType) {}

  // An item request token for an image request, a criteria request token
  // for a criteria request.
  RequestToken* getRequestToken() const { return requestToken_; }
  const common::QMX_String& getServiceName() const { return serviceName_; }
  // Empty for a criteria request.
  const common::QMX_String& getItemName() const { return itemName_; }
  // Empty for an image request.
  const common::QMX_String& getCriteria() const { return criteria_; }
  const common::QualityOfServiceRequest& getRequestedQualityOfService() const { return qos_; }
  InteractionTypeEnum getInteractionType() const { return interactionType_; }
  bool getPermissionedNamesInterest() const { return permissionedNames_; }
  bool getNonPermissionedNamesInterest() const { return nonPermissionedNames_; }

 protected:
  bool permissionedNames_ = false;
  bool nonPermissionedNames_ = false;
  RequestToken* requestToken_ = nullptr;
  common::QMX_String serviceName_;
  common::QMX_String itemName_;
  common::QMX_String criteria_;
  common::QualityOfServiceRequest qos_;
  InteractionTypeEnum interactionType_ = UnsetInteraction;
};

class MarketDataManagedActiveItemsPubEventImplMsg
    : public ManagedPubEventMsg<MarketDataManagedActiveItemsPubEvent> {
 public:
  MarketDataManagedActiveItemsPubEventImplMsg()
      : ManagedPubEventMsg(MarketDataManagedActiveItemsPubEventMsgEnum) {}
  common::EventMsg* cloneEventMsg() const override;

  void setRequestToken(RequestToken* token) { requestToken_ = token; }
  void setServiceName(const common::QMX_String& name) { serviceName_ = name.c_str(); }
  void setItemName(const common::QMX_String& name) { itemName_ = name.c_str(); }
  void setCriteria(const common::QMX_String& criteria) { criteria_ = criteria.c_str(); }
  void setRequestedQualityOfService(const common::QualityOfServiceRequest& qos) { qos_ = qos; }
  void setInteractionType(InteractionTypeEnum type) { interactionType_ = type; }
  void setPermissionedNamesInterest(bool on) { permissionedNames_ = on; }
  void setNonPermissionedNamesInterest(bool on) { nonPermissionedNames_ = on; }
};

class MarketDataManagedInactiveItemsPubEvent : public common::Event {
 public:
  static constexpr int32_t kEventType = 114;
  MarketDataManagedInactiveItemsPubEvent() : Event(kEventType) {}
  // The token of the request that closed.
  RequestToken* getRequestToken() const { return requestToken_; }

 protected:
  RequestToken* requestToken_ = nullptr;
};

class MarketDataManagedInactiveItemsPubEventImplMsg
    : public ManagedPubEventMsg<MarketDataManagedInactiveItemsPubEvent> {
 public:
  MarketDataManagedInactiveItemsPubEventImplMsg()
      : ManagedPubEventMsg(MarketDataManagedInactiveItemsPubEventMsgEnum) {}
  common::EventMsg* cloneEventMsg() const override;
  void setRequestToken(RequestToken* token) { requestToken_ = token; }
};

class MarketDataManagedItemContReqPubEvent : public common::Event {
 public:
  static constexpr int32_t kEventType = 116;
  MarketDataManagedItemContReqPubEvent() : Event(kEventType) {}
  // The contribution request token the answer must quote.
  RequestToken* getRequestToken() const { return requestToken_; }
  const common::QMX_String& getServiceName() const { return serviceName_; }
  const common::QMX_String& getItemName() const { return itemName_; }
  // The contributed bytes, the event's own copy.
  const common::Buffer& getBuffer() const { return buffer_; }
  const MarketDataItemStatus& getStatus() const { return status_; }

 protected:
  RequestToken* requestToken_ = nullptr;
  common::QMX_String serviceName_;
  common::QMX_String itemName_;
  common::Buffer buffer_;
  MarketDataItemStatus status_;
};

class MarketDataManagedItemContReqPubEventImplMsg
    : public ManagedPubEventMsg<MarketDataManagedItemContReqPubEvent> {
 public:
  MarketDataManagedItemContReqPubEventImplMsg()
      : ManagedPubEventMsg(MarketDataManagedItemContReqPubEventMsgEnum) {}
  common::EventMsg* cloneEventMsg() const override;

  void setRequestToken(RequestToken* token) { requestToken_ = token; }
  void setServiceName(const common::QMX_String& name) { serviceName_ = name.c_str(); }
  void setItemName(const common::QMX_String& name) { itemName_ = name.c_str(); }
  void setBuffer(const common::Buffer& buffer) { buffer_ = buffer; }
  void setStatus(const MarketDataItemStatus& status) { status_ = status; }
};

class MarketDataManagedPubMirroringModeEvent : public common::Event {
 public:
  static constexpr int32_t kEventType = 115;
  // UnknownMode: the server reported an operating mode this toolkit does
  // not know; the role is unchanged as far as the application can tell.
  enum MirroringModeTypeEnum : int32_t {
    UnknownMode = 0,
    ActiveMode = 1,
    ActiveNoStandbyMode = 2,
    StandbyMode = 3,
  };

  MarketDataManagedPubMirroringModeEvent() : Event(kEventType) {}
  MirroringModeTypeEnum getMirroringModeType() const { return mode_; }
  const common::QMX_String& getServiceName() const { return serviceName_; }

  // The role for a source server operating mode: standby (1), active (2),
  // active without standby (3); UnknownMode for anything else.
  static MirroringModeTypeEnum fromOperatingMode(int32_t operatingMode);

 protected:
  MirroringModeTypeEnum mode_ = UnknownMode;
  common::QMX_String serviceName_;
};

class MarketDataManagedPubMirroringModeEventImplMsg
    : public ManagedPubEventMsg<MarketDataManagedPubMirroringModeEvent> {
 public:
  MarketDataManagedPubMirroringModeEventImplMsg()
      : ManagedPubEventMsg(MarketDataManagedPubMirroringModeEventMsgEnum) {}
  // The copy keeps the client session id, so it can still be delivered.
  common::EventMsg* cloneEventMsg() const override;

  void setMirroringModeType(MirroringModeTypeEnum mode) { mode_ = mode; }
  void setServiceName(const common::QMX_String& name) { serviceName_ = name.c_str(); }
  // The client session on whose channel the change arrived; -1 until set.
  int32_t getClientSessionID() const { return clientSessionID_; }
  void setClientSessionID(int32_t id) { clientSessionID_ = id; }

 private:
  int32_t clientSessionID_ = -1;
};

class MarketDataManagedActiveClientSessionPubEvent : public common::Event {
 public:
  static constexpr int32_t kEventType = 117;
  MarketDataManagedActiveClientSessionPubEvent() : Event(kEventType) {}
  ~MarketDataManagedActiveClientSessionPubEvent() override;

  // The handle by which the application accepts (registers under it) or
  // refuses (publishes to it) the client session.
  virtual const common::Handle* getClientSessionHandle() const = 0;
  virtual const common::QMX_String& getClientHostName() const = 0;
  virtual const common::QMX_String& getClientInstanceID() const = 0;
  // The user, application and position the remote client sent. A claim the
  // client made, not a login: nothing has verified it, and it never carries
  // a password.
  const common::PrincipalIdentity& getPrincipalIdentity() const { return identity_; }

 protected:
  common::StandardPrincipalIdentity identity_;
};

// The EventMsg part comes first in this object, the public event second.
class MarketDataManagedActiveClientSessionPubEventImplMsg
    : public common::EventMsg,
      public MarketDataManagedActiveClientSessionPubEvent {
 public:
  MarketDataManagedActiveClientSessionPubEventImplMsg()
      : EventMsg(MarketDataManagedActiveClientSessionPubEventMsgEnum) {}

  common::Event* clone() const override;
  void destroy() override;
  const common::Event* getAsEvent() const override { return this; }
  bool hasEventSource() const override { return !handle_.isNull(); }
  // The delivery handle's handler; ask only when hasEventSource().
  EventSourceHandler* getEventSourceHandlerPtr() const override;
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  // Copies every field: delivery and client-session handles (counted),
  // connection, client session id, host, instance id and identity.
  common::EventMsg* cloneEventMsg() const override;

  // The value the application gets for the client-session handle
  // (getApplicationHandle()), never the handle object; null until set.
  const common::Handle* getClientSessionHandle() const override {
    return clientHandle_.isNull() ? nullptr : clientHandle_->getApplicationHandle();
  }
  const common::QMX_String& getClientHostName() const override { return hostName_; }
  const common::QMX_String& getClientInstanceID() const override { return instanceID_; }

  // Copies the user, application and position of a standard identity and
  // nothing else (no password); any other kind of identity copies nothing.
  void setPrincipalIdentity(const common::PrincipalIdentity& identity);
  // Both require a connection.
  void setConnection(Connection* spConnection);
  Connection* getConnection() const;
  int32_t getClientSessionID() const { return clientSessionID_; }
  void setClientSessionID(int32_t id) { clientSessionID_ = id; }
  void setClientHostName(const common::QMX_String& name) { hostName_ = name.c_str(); }
  void setClientInstanceID(const common::QMX_String& id) { instanceID_ = id.c_str(); }
  const SmartPtr<HandleInt>& getClientSessionHandleInt() const { return clientHandle_; }
  void setClientSessionHandle(const SmartPtr<HandleInt>& handle) { clientHandle_ = handle; }

 private:
  SmartPtr<HandleInt> clientHandle_;
  Connection* _spConnection = nullptr;
  int32_t clientSessionID_ = -1;
  common::QMX_String hostName_;
  common::QMX_String instanceID_;
};

class MarketDataManagedInactiveClientSessionPubEvent : public common::Event {
 public:
  static constexpr int32_t kEventType = 118;
  MarketDataManagedInactiveClientSessionPubEvent() : Event(kEventType) {}
  ~MarketDataManagedInactiveClientSessionPubEvent() override;
  virtual const common::QMX_String& getClientHostName() const = 0;
  virtual const common::QMX_String& getClientInstanceID() const = 0;
};

class MarketDataManagedInactiveClientSessionPubEventImplMsg
    : public ManagedPubEventMsg<MarketDataManagedInactiveClientSessionPubEvent> {
 public:
  MarketDataManagedInactiveClientSessionPubEventImplMsg()
      : ManagedPubEventMsg(MarketDataManagedInactiveClientSessionPubEventMsgEnum) {}
  // Copies the routing fields too: client session id, host, instance id.
  common::EventMsg* cloneEventMsg() const override;

  const common::QMX_String& getClientHostName() const override { return hostName_; }
  const common::QMX_String& getClientInstanceID() const override { return instanceID_; }
  int32_t getClientSessionID() const { return clientSessionID_; }
  void setClientSessionID(int32_t id) { clientSessionID_ = id; }
  void setClientHostName(const common::QMX_String& name) { hostName_ = name.c_str(); }
  void setClientInstanceID(const common::QMX_String& id) { instanceID_ = id.c_str(); }

 private:
  int32_t clientSessionID_ = -1;
  common::QMX_String hostName_;
  common::QMX_String instanceID_;
};

// Type 147: the application accepted the client session; the session sends
// this to the connection that owns it. No event source.
class MarketDataManagedActiveClientSessionMsg : public common::Message {
 public:
  MarketDataManagedActiveClientSessionMsg()
      : Message(MarketDataManagedActiveClientSessionMsgEnum) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  int32_t getClientSessionID() const { return clientSessionID_; }
  void setClientSessionID(int32_t id) { clientSessionID_ = id; }
  // Both require a connection.
  void setConnection(Connection* spConnection);
  Connection* getConnection() const;

 private:
  EventSourceHandler* handler_ = nullptr;
  int32_t clientSessionID_ = -1;
  Connection* _spConnection = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
