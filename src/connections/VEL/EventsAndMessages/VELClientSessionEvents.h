// The client-session events of an interactive VEL provider:
//   VELActiveClientSessionEvent (event type 120, message type 159): a
//     consumer connected to one of the provider's listeners and sent its
//     login; the application accepts the session by registering a
//     VELClientSessionIntSpec with getClientSessionHandle(), or refuses it
//     with a VELClientSessionCmd.
//   VELInactiveClientSessionEvent (event type 121, message type 160): a
//     session the application accepted has gone. When the last reference to
//     the event goes, the client-session handle is marked inactive and the
//     provider connection is asked to delete the channel session.
//
// The wire provider adapter makes both with new, fills them and hands them
// to the session with putResponse; each is deleted by its last release. Both
// hold the provider connection by a counted reference, so an event the
// application keeps never outlives the connection it names.
#pragma once

#include "common/QMX_String.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/VELTypes.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

class VELActiveClientSessionEvent : public common::Event {
 public:
  ~VELActiveClientSessionEvent() override;
  // The value the application gives back to accept or refuse the session.
  virtual const common::Handle* getClientSessionHandle() const = 0;
  virtual const common::QMX_String& getClientHostName() const = 0;
  virtual const common::QMX_String& getClientIPAddress() const = 0;
  // The listener connection's configured name.
  virtual const common::QMX_String& getListenerName() const = 0;

 protected:
  VELActiveClientSessionEvent() : Event(VELActiveClientSessionEventEnum) {}
};

class VELInactiveClientSessionEvent : public common::Event {
 public:
  ~VELInactiveClientSessionEvent() override;
  virtual const common::QMX_String& getClientHostName() const = 0;
  virtual const common::QMX_String& getClientIPAddress() const = 0;
  virtual const common::QMX_String& getListenerName() const = 0;

 protected:
  VELInactiveClientSessionEvent() : Event(VELInactiveClientSessionEventEnum) {}
};

// The message part comes first in this object, the event second.
class VELActiveClientSessionEventImplMsg : public common::EventMsg,
                                           public VELActiveClientSessionEvent {
 public:
  VELActiveClientSessionEventImplMsg() : EventMsg(VELActiveClientSessionEventImplMsgEnum) {}
  ~VELActiveClientSessionEventImplMsg() override;

  const common::Handle* getClientSessionHandle() const override;
  const common::QMX_String& getClientHostName() const override { return _clientHostName; }
  const common::QMX_String& getClientIPAddress() const override { return _clientIPAddress; }
  // Empty without a connection.
  const common::QMX_String& getListenerName() const override;

  common::Event* clone() const override;
  void destroy() override;
  const common::Event* getAsEvent() const override { return this; }
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  bool hasEventSource() const override { return !handle_.isNull(); }
  // The delivery handle's handler; null without one.
  EventSourceHandler* getEventSourceHandlerPtr() const override;
  // A new, unfilled message: nothing of this one is copied.
  common::EventMsg* cloneEventMsg() const override;

  // Filled by the adapter before the message is handed on.
  void setClientSessionHandle(const SmartPtr<HandleInt>& handle) {
    _spClientSessionHandle = handle;
  }
  const SmartPtr<HandleInt>& getClientSessionHandleInt() const { return _spClientSessionHandle; }
  void setConnection(Connection* connection) { _spConnection = connection; }
  Connection* getConnection() const { return _spConnection.get(); }
  void setClientHostName(const common::QMX_String& name) { _clientHostName = name; }
  void setClientIPAddress(const common::QMX_String& address) { _clientIPAddress = address; }

 private:
  SmartPtr<HandleInt> _spClientSessionHandle;
  SmartPtr<Connection> _spConnection;
  common::QMX_String _clientHostName;
  common::QMX_String _clientIPAddress;
};

// The retirement of one client session: the handle marked inactive, then the
// connection asked to delete the channel session, once, when the last holder
// lets go. Shared by an inactive event and the copies made of it.
class VELClientSessionRetirement : public support::ReferenceCounted {
 public:
  VELClientSessionRetirement(const SmartPtr<HandleInt>& handle, Connection* connection)
      : _spHandleInt(handle), _spConnection(connection) {}
  ~VELClientSessionRetirement() override;

  // Marks the handle inactive and asks for the deletion; nothing without
  // both. The handle is still held during both calls.
  static void retire(HandleInt* handle, Connection* connection);

 private:
  SmartPtr<HandleInt> _spHandleInt;
  SmartPtr<Connection> _spConnection;
};

class VELInactiveClientSessionEventImplMsg : public VELInactiveClientSessionEvent,
                                             public ConnectionReplyEventMsg {
 public:
  VELInactiveClientSessionEventImplMsg()
      : ConnectionReplyEventMsg(VELInactiveClientSessionEventImplMsgEnum) {}
  // Retires the client session (see above), unless copies share the
  // retirement: then the last of them does.
  ~VELInactiveClientSessionEventImplMsg() override;

  const common::QMX_String& getClientHostName() const override { return _clientHostName; }
  const common::QMX_String& getClientIPAddress() const override { return _clientIPAddress; }
  const common::QMX_String& getListenerName() const override;

  common::Event* clone() const override;
  void destroy() override;
  const common::Event* getAsEvent() const override { return this; }
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  bool hasEventSource() const override { return !handle_.isNull(); }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return _pEventSourceHandler; }
  // A copy with the same delivery handle, flag, handler and connection, and
  // empty texts. The original and its copies retire the session once, when
  // the last of them goes. Not to be called on one message from two threads.
  common::EventMsg* cloneEventMsg() const override;

  void setEventSourceHandler(EventSourceHandler* handler) { _pEventSourceHandler = handler; }
  // Counted; also the connection pointer of the reply-message part.
  void setConnection(Connection* connection);
  Connection* getConnection() const { return _spConnection.get(); }
  void setClientHostName(const common::QMX_String& name) { _clientHostName = name; }
  void setClientIPAddress(const common::QMX_String& address) { _clientIPAddress = address; }

 private:
  EventSourceHandler* _pEventSourceHandler = nullptr;
  SmartPtr<Connection> _spConnection;
  common::QMX_String _clientHostName;
  common::QMX_String _clientIPAddress;
  // Made by the first cloneEventMsg(); shared with every copy.
  mutable SmartPtr<VELClientSessionRetirement> _spRetirement;
};

}  // namespace sessionLayer
}  // namespace qmx
