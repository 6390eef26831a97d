// Requests that travel from a session into a connection (Connection::put)
// and replies that come back (ConnectionClient::putResponse). Receivers
// dispatch on the message type, so each class's number is part of the
// contract:
//
//   111 SubOpenReqMsg              120 ConnectionCapabilitiesOpenReqMsg
//   114 SubCloseReqMsg             121 ConnectionCapabilitiesCloseReqMsg
//   115 SubCloseAllReqMsg          122 ConnectionCapabilitiesCloseReplyMsg
//   116 ShutdownReqMsg             124 PubSubmitMsg (133 from its pool)
//   117 ShutdownReplyMsg           130 ConnectionStatusMsg
//   118 ClientShutdownReqMsg       131 ServiceStatusMsg
//   119 ClientShutdownReplyMsg
//
// A message with an event source goes to that handler; one without is the
// session's own. Handles, ConnectionInfo and ServiceInfo inside a message are
// owned by it; connection, client and handler pointers are not.
#pragma once

#include <cstdint>

#include "common/Event/Status.h"
#include "connections/Connection.h"
#include "connections/Records.h"
#include "events/Event/EventSourceHandler.h"
#include "events/Event/Handle.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

using common::EventSourceHandler;
using common::HandleInt;
using support::SmartPtr;

// The numbers identify the messages, not their position in the list, so each value is written out
// and a new one may stand anywhere as long as its number is unused. The blocks are not in numeric
// order: 101, 103 and 106 come after 150.
enum ConnectionMsgType : int32_t {
  SubOpenReqMsgEnum = 111,
  SubCloseReqMsgEnum = 114,
  SubCloseAllReqMsgEnum = 115,
  ShutdownReqMsgEnum = 116,
  ShutdownReplyMsgEnum = 117,
  ClientShutdownReqMsgEnum = 118,
  ClientShutdownReplyMsgEnum = 119,
  ConnectionCapabilitiesOpenReqMsgEnum = 120,
  ConnectionCapabilitiesCloseReqMsgEnum = 121,
  ConnectionCapabilitiesCloseReplyMsgEnum = 122,
  ConnectionCapabilitiesUpdateReplyMsgEnum = 123,
  PubSubmitMsgEnum = 124,
  ContSubmitMsgEnum = 125,
  ConnectionStatusMsgEnum = 130,
  ServiceStatusMsgEnum = 131,
  MarketDataSubOpenReqMsgEnum = 132,
  MarketDataPubSubmitMsgEnum = 133,
  MarketDataContSubmitMsgEnum = 134,
  EntitlementsAuthenticationEventMsgEnum = 135,
  ConnectionEventMsgEnum = 136,
  MarketDataItemPauseReqMsgEnum = 137,
  MarketDataItemPauseAllReqMsgEnum = 138,
  MarketDataItemResumeReqMsgEnum = 139,
  MarketDataItemResumeAllReqMsgEnum = 140,
  // Managed-publisher events, handled by the session's managed publisher.
  MarketDataManagedActiveItemsPubEventMsgEnum = 141,
  MarketDataManagedInactiveItemsPubEventMsgEnum = 142,
  MarketDataManagedPubMirroringModeEventMsgEnum = 143,
  MarketDataManagedItemContReqPubEventMsgEnum = 144,
  MarketDataManagedActiveClientSessionPubEventMsgEnum = 145,
  MarketDataManagedInactiveClientSessionPubEventMsgEnum = 146,
  MarketDataManagedActiveClientSessionMsgEnum = 147,
  MarketDataManagedClientSessionPubSubmitMsgEnum = 148,
  MPConnectionReqMsgEnum = 149,
  MPConnectionReplyMsgEnum = 150,
  // Event messages made by adapters and the session.
  MarketDataItemEventMsgEnum = 101,
  MarketDataSvcEventMsgEnum = 103,
  PubErrorEventMsgEnum = 106,
};

// Base of the requests that name a connection. The pointer is borrowed and null until set: no
// reference is counted, so whoever sets it must see to it that the connection outlives the
// message.
class ConnectionReqMsg : public common::Message {
 public:
  explicit ConnectionReqMsg(int32_t type) : Message(type) {}
  const Connection* getConnectionPtr() const { return connection_; }
  void setConnectionPtr(const Connection* connection) { connection_ = connection; }

 private:
  const Connection* connection_ = nullptr;
};

// Base of replies that carry a closure beside the connection. The closure is an untyped word that
// is only stored here, never read or freed, so both ends must agree on what it points to and who
// frees it.
class ConnectionReplyMsg : public common::Message {
 public:
  explicit ConnectionReplyMsg(int32_t type) : Message(type) {}
  // Clears the borrowed pointer and does not call release(), because the message holds no
  // reference of its own.
  ~ConnectionReplyMsg() override { connection_ = nullptr; }
  const Connection* getConnectionPtr() const { return connection_; }
  void setConnectionPtr(const Connection* connection) { connection_ = connection; }
  void* getClosure() const { return closure_; }
  void setClosure(void* closure) { closure_ = closure; }

 private:
  const Connection* connection_ = nullptr;
  void* closure_ = nullptr;
};

// Base of every event message an adapter hands back.
class ConnectionReplyEventMsg : public common::EventMsg {
 public:
  explicit ConnectionReplyEventMsg(int32_t type) : EventMsg(type) {}
  const Connection* getConnectionPtr() const { return connection_; }
  void setConnectionPtr(const Connection* connection) { connection_ = connection; }

 private:
  // Kept here again because the base is EventMsg, not ConnectionReplyMsg. It is borrowed in the
  // same way, so destroying the event leaves the connection's count alone.
  const Connection* connection_ = nullptr;
};

// The handle tells whose subscription this is, the client where the answers go; set both before
// put(). hasEventSource() answers true even while the handle is null, and
// getEventSourceHandlerPtr() then gives null, so the flag alone does not prove that there is a
// handler.
class SubOpenReqMsg : public ConnectionReqMsg {
 public:
  SubOpenReqMsg() : ConnectionReqMsg(SubOpenReqMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override;

  ConnectionClient* getConnectionClientPtr() const { return client_; }
  // Borrowed. Under the ConnectionClient contract the client must stay valid until its close reply
  // has been handed over, not merely until this message is freed.
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }
  const SmartPtr<HandleInt>& getHandleInt() const { return handle_; }
  void setHandleInt(const SmartPtr<HandleInt>& handle) { handle_ = handle; }
  void* getOpaque() const { return opaque_; }
  // Carried along unread, also into clones; the message does not free what it points to.
  void setOpaque(void* word) { opaque_ = word; }
  // A new type-111 message with the same connection, client, word and handle.
  SmartPtr<SubOpenReqMsg> clone() const;

 protected:
  // For the market-data subscription open request (132) only, so a message
  // of that type is always of that class.
  explicit SubOpenReqMsg(int32_t type) : ConnectionReqMsg(type) {}
  // Fills the fields and leaves the type alone, so a derived class can use it for a message of its
  // own type. A field added to this class must be added here too, or clones lose it silently.
  void copyInto(SubOpenReqMsg& target) const;

 private:
  ConnectionClient* client_ = nullptr;
  SmartPtr<HandleInt> handle_;
  void* opaque_ = nullptr;
};

// Finds its handler through the handle, as the open request does, but carries a closure where that
// one has the opaque word. The client is still needed: the close reply is the last thing the
// connection hands it.
class SubCloseReqMsg : public ConnectionReqMsg {
 public:
  SubCloseReqMsg() : ConnectionReqMsg(SubCloseReqMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override;

  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }
  void* getClosure() const { return closure_; }
  void setClosure(void* closure) { closure_ = closure; }
  const SmartPtr<HandleInt>& getHandleInt() const { return handle_; }
  void setHandleInt(const SmartPtr<HandleInt>& handle) { handle_ = handle; }
  // The copy carries the same closure word and handle as the original. If the closure's owner
  // frees it when one of the two is done with, the other is left with a dangling pointer.
  SmartPtr<SubCloseReqMsg> clone() const;

 private:
  ConnectionClient* client_ = nullptr;
  void* closure_ = nullptr;
  SmartPtr<HandleInt> handle_;
};

// Addresses a whole handler rather than one subscription, so there is no handle to find the
// handler through and the pointer is kept directly. It is borrowed and null until set, though
// hasEventSource() already answers true.
class SubCloseAllReqMsg : public common::Message {
 public:
  SubCloseAllReqMsg() : Message(SubCloseAllReqMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }

 private:
  EventSourceHandler* handler_ = nullptr;
};

// Has no handler setter: the handler follows from the handle, so setHandleInt() must come before
// anyone asks where the message goes.
class ShutdownReqMsg : public common::Message {
 public:
  ShutdownReqMsg() : Message(ShutdownReqMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override;
  const SmartPtr<HandleInt>& getHandleInt() const { return handle_; }
  void setHandleInt(const SmartPtr<HandleInt>& handle) { handle_ = handle; }

 private:
  SmartPtr<HandleInt> handle_;
};

// Unlike the request it keeps the handler itself and no handle. Nothing in the message keeps the
// handler alive, so it must stay valid until the reply has been delivered.
class ShutdownReplyMsg : public common::Message {
 public:
  ShutdownReplyMsg() : Message(ShutdownReplyMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }

 private:
  EventSourceHandler* handler_ = nullptr;
};

// Holds two independent pointers: the handler decides where the message is delivered, the client
// is only data for the receiver. Setting one does not set the other, and both are borrowed.
class ClientShutdownReqMsg : public common::Message {
 public:
  ClientShutdownReqMsg() : Message(ClientShutdownReqMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }

 private:
  EventSourceHandler* handler_ = nullptr;
  ConnectionClient* client_ = nullptr;
};

// Names a connection but does not derive from ConnectionReplyMsg: it has no closure, and casting
// it to that base would be wrong. It names no client either, so the receiver has only the handler
// and the connection to match it with its request.
class ClientShutdownReplyMsg : public common::Message {
 public:
  ClientShutdownReplyMsg() : Message(ClientShutdownReplyMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  const Connection* getConnectionPtr() const { return connection_; }
  void setConnectionPtr(const Connection* connection) { connection_ = connection; }

 private:
  EventSourceHandler* handler_ = nullptr;
  const Connection* connection_ = nullptr;
};

// Belongs to the session itself, so no handle is involved and the client is the only way back for
// the answers. The two overrides must keep agreeing: false goes with a null handler.
class ConnectionCapabilitiesOpenReqMsg : public ConnectionReqMsg {
 public:
  ConnectionCapabilitiesOpenReqMsg() : ConnectionReqMsg(ConnectionCapabilitiesOpenReqMsgEnum) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }

 private:
  ConnectionClient* client_ = nullptr;
};

// Has the same fields as the open request, so the type number alone tells them apart, and the pair
// of connection and client is all that can match a close with its open.
class ConnectionCapabilitiesCloseReqMsg : public ConnectionReqMsg {
 public:
  ConnectionCapabilitiesCloseReqMsg() : ConnectionReqMsg(ConnectionCapabilitiesCloseReqMsgEnum) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }

 private:
  ConnectionClient* client_ = nullptr;
};

// Names no client, unlike the two requests; the receiver has the connection, and the closure if
// one was set, to tell what has been closed.
class ConnectionCapabilitiesCloseReplyMsg : public ConnectionReplyMsg {
 public:
  ConnectionCapabilitiesCloseReplyMsg()
      : ConnectionReplyMsg(ConnectionCapabilitiesCloseReplyMsgEnum) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
};

// Both overrides test the same handle: without one they answer false and null together, whereas
// the subscription requests answer true whether or not they have a handle.
class ConnectionStatusMsg : public common::Message {
 public:
  ConnectionStatusMsg() : Message(ConnectionStatusMsgEnum) {}
  // With a handle, that handle's handler; otherwise the session's own.
  bool hasEventSource() const override { return !handle_.isNull(); }
  EventSourceHandler* getEventSourceHandlerPtr() const override;

  const Connection* getConnectionPtr() const { return connection_; }
  void setConnectionPtr(const Connection* connection) { connection_ = connection; }
  const ConnectionInfo& getConnectionInfo() const { return info_; }
  // ConnectionInfo's assignment leaves the second flag out, so it does not travel in this message:
  // hand in a record whose second flag is false, and getConnectionInfo().getSecondFlag() still
  // answers true, the default of info_.
  void setConnectionInfo(const ConnectionInfo& info) { info_ = info; }
  const SmartPtr<HandleInt>& getHandleInt() const { return handle_; }
  void setHandleInt(const SmartPtr<HandleInt>& handle) { handle_ = handle; }

 private:
  const Connection* connection_ = nullptr;
  ConnectionInfo info_;
  SmartPtr<HandleInt> handle_;
};

// Has no handle, so it cannot be addressed to a single handler; every one goes to the session. The
// ServiceInfo is held by value, so the sender may drop its own record once it is set.
class ServiceStatusMsg : public common::Message {
 public:
  ServiceStatusMsg() : Message(ServiceStatusMsgEnum) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }

  const Connection* getConnectionPtr() const { return connection_; }
  void setConnectionPtr(const Connection* connection) { connection_ = connection; }
  const ServiceInfo& getServiceInfo() const { return info_; }
  void setServiceInfo(const ServiceInfo& info) { info_ = info; }

 private:
  const Connection* connection_ = nullptr;
  ServiceInfo info_;
};

// The status of a managed publisher's client session.
class ClientSessionStatus : public common::Status {
 public:
  // Neither enumeration has a member for zero, so a zero-filled integer cast to State or
  // StatusCode is not a valid value.
  enum State : int32_t { Up = 1, Down = 2 };
  enum StatusCode : int32_t { None = 1 };
  ClientSessionStatus() = default;
  ClientSessionStatus(const ClientSessionStatus&) = default;
  ClientSessionStatus& operator=(const ClientSessionStatus&) = default;
  ~ClientSessionStatus() override = default;
  State getState() const { return state_; }
  void setState(State state) { state_ = state; }
  StatusCode getStatusCode() const { return code_; }
  void setStatusCode(StatusCode code) { code_ = code; }

 private:
  // Down until told otherwise, so a status nobody filled in does not pass for a live session.
  State state_ = Down;
  StatusCode code_ = None;
};

}  // namespace sessionLayer
}  // namespace qmx
