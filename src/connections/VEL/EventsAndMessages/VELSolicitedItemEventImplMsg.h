// VELSolicitedItemEventImplMsg (message type 161): the solicited item event
// and the event message that carries it from the wire provider adapter
// through the session to the client-session handle's event queue.
//
// Pooled messages come from VELSolicitedItemEventImplMsgPool::getMessage();
// create() (an accepted session's login request) and cloneEventMsg() make
// messages of no pool, deleted when their last reference goes.
//
// Filling (the adapter's thread, before putResponse): setLynxMsg with a copy
// of the consumer's message, the service name in getEncodedMsg(), the
// event-stream-closed flag for a close, setRequestToken,
// setEventSourceHandler, setHandleInt and the connection.
#pragma once

#include "connections/ConnectionMsgs.h"
#include "connections/VEL/EventsAndMessages/VELEventMsgPool.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEvent.h"
#include "data/message/GenericMsgInt.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/ReqMsgInt.h"

namespace qmx {
namespace sessionLayer {

class VELSolicitedItemEventImplMsg : public VELSolicitedItemEvent, public ConnectionReplyEventMsg {
 public:
  VELSolicitedItemEventImplMsg();
  ~VELSolicitedItemEventImplMsg() override;

  // A new message of no pool, stamped with the current time.
  static VELSolicitedItemEventImplMsg* create();

  // Event side.
  common::Event* clone() const override;
  void destroy() override;
  // Message side.
  void dispose() override;
  const common::Event* getAsEvent() const override { return this; }
  // A new message of no pool with the same handle, event-stream-closed flag,
  // handler, token, connection, service name and its own copy of the wire
  // message; it decodes on its own. The caller takes the first reference.
  common::EventMsg* cloneEventMsg() const override;
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  // True while the message carries a handle.
  bool hasEventSource() const override { return getHandleInt() != nullptr; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return _pEventSourceHandler; }

  void setEventSourceHandler(EventSourceHandler* handler) { _pEventSourceHandler = handler; }
  // The event pins the token it names (see LYNXRequestToken): it stays a
  // readable object while the event is held.
  void setRequestToken(RequestToken* token);
  RequestToken* getRequestTokenPtr() const { return _pRequestToken; }
  // As VELItemEventImplMsg::setLynxMsg.
  void setLynxMsg(const XnlMsg* msg, bool copy);
  message::LynxEncodedMsg* getEncodedMsg() const { return _pEncodedMsg; }

  bool isPooled() const { return _pPool != nullptr; }
  message::ReqMsgIntPool* getReqMsgPool() const { return _pReqMsgPool; }
  message::GenericMsgIntPool* getGenericMsgPool() const { return _pGenericMsgPool; }

 private:
  friend class VELSolicitedItemEvent;
  friend class VELEventMsgPool<VELSolicitedItemEventImplMsg, message::ReqMsgIntPool>;

  void bindToPool(VELEventMsgPoolCore<VELSolicitedItemEventImplMsg>* core,
                  message::ReqMsgIntPool* reqPool, message::GenericMsgIntPool* genericPool);
  void markReturned() { _out = false; }
  void giveBackDecodedMsg();
  const XnlMsg* wireMsg() const;

  EventSourceHandler* _pEventSourceHandler = nullptr;
  message::LynxEncodedMsg* _pEncodedMsg = nullptr;
  VELEventMsgPoolCore<VELSolicitedItemEventImplMsg>* _pPool = nullptr;
  message::ReqMsgIntPool* _pReqMsgPool = nullptr;
  message::GenericMsgIntPool* _pGenericMsgPool = nullptr;
  bool _out = false;
};

// The wire provider adapter's pool of solicited item event messages.
class VELSolicitedItemEventImplMsgPool
    : public VELEventMsgPool<VELSolicitedItemEventImplMsg, message::ReqMsgIntPool> {};

}  // namespace sessionLayer
}  // namespace qmx
