// VELItemEventImplMsg (message type 152): the item event (VELItemEvent) and
// the event message that carries it from a wire consumer adapter through the
// session to the registration's event queue, in one object.
//
// Where messages come from:
//   - VELItemEventImplMsgPool::getMessage(): the adapter's pooled messages,
//     filled with a deep copy of each received wire message;
//   - a connection's own message, taken once from the pool and kept: it only
//     points at the wire message (copy false) and the adapter calls
//     cleanup() as soon as the session returns;
//   - create(): a message of no pool (status and directory events made by
//     the event sources), deleted when its last reference goes.
//
// Filling (the adapter's thread, before putResponse): setHandleInt or
// adoptHandleInt, the connection (setConnectionPtr), setLynxMsg, and the
// event-stream-closed flag when the wire message ends the stream. Handlers may patch the key or the
// state in place through getLynxKey() and getState() before the first
// getMsg().
//
// The last reference runs dispose(): the decoded message goes back to its
// pool (or is deleted), the handle reference is released, the wire message is
// forgotten (the wrapper and its copy block stay for the next use, unless
// the block grew past an ordinary update's size: then both go) and the
// message returns to its pool or is deleted. A pooled message whose last
// reference an event queue drops after delivering it returns to its pool
// with the thread's delivery run (events/Event/DeliveryRun.h).
#pragma once

#include "connections/ConnectionMsgs.h"
#include "connections/VEL/EventsAndMessages/VELEventMsgPool.h"
#include "connections/VEL/EventsAndMessages/VELItemEvent.h"
#include "data/message/GenericMsgInt.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/RespMsgInt.h"

namespace qmx {
namespace sessionLayer {

class VELItemEventImplMsg : public VELItemEvent, public ConnectionReplyEventMsg {
 public:
  // An empty message of no pool, without creation time; the pool builds its
  // messages with it.
  VELItemEventImplMsg();
  ~VELItemEventImplMsg() override;

  // A new message of no pool, stamped with the current time.
  static VELItemEventImplMsg* create();

  // Empties the message for its owner's next use without giving it back:
  // decoded message, handle, event-stream-closed flag and wire message go;
  // the connection, the pool bindings and the creation time stay.
  void cleanup();

  // Event side.
  common::Event* clone() const override;
  void destroy() override;
  // Message side.
  void dispose() override;
  const common::Event* getAsEvent() const override { return this; }
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  // Takes over a counted reference to `handle` that the caller owns (one
  // handed out by the adapter's stock): the count does not change here.
  void adoptHandleInt(HandleInt* handle);
  bool hasEventSource() const override { return true; }
  // The handler of the event's handle; null without a handle.
  EventSourceHandler* getEventSourceHandlerPtr() const override;
  // Item event messages are made one per handle and never copied: calling
  // this is an internal failure that ends the process.
  common::EventMsg* cloneEventMsg() const override;

  // Puts a wire message in: a deep copy (copy true) into the message's own
  // wrapper, reusing its block, or the caller's record itself (copy false),
  // which must then outlive the delivery. Null leaves no wire message.
  void setLynxMsg(const XnlMsg* msg, bool copy);
  // The wrapper (for its service name and group override); null before the
  // first setLynxMsg().
  message::LynxEncodedMsg* getEncodedMsg() const { return _pEncodedMsg; }

  // Parts of the held wire message, pointing into it (null without one):
  // the key of a refresh, status or update with the has-key flag; the state of
  // a refresh, or of a status with the has-state flag.
  XnlKey* getLynxKey() const;
  XnlState* getState() const;
  // The group of a refresh, or of a status with the has-group-id flag: the
  // wrapper's group override when set, else the message's own.
  const XnlBuffer* getGroupId() const;
  // Refresh: true; status: its has-group-id flag; anything else false. The
  // override plays no part.
  bool hasGroupId() const;

  bool isPooled() const { return _pPool != nullptr; }
  // Gives back emptied pooled messages that were out, in this order, a
  // stretch of one pool's at a time.
  static void giveBackRun(VELItemEventImplMsg* const* msgs, int32_t n);
  message::RespMsgIntPool* getRespMsgPool() const { return _pRespMsgPool; }
  message::GenericMsgIntPool* getGenericMsgPool() const { return _pGenericMsgPool; }

 private:
  friend class VELItemEvent;
  friend class VELEventMsgPool<VELItemEventImplMsg, message::RespMsgIntPool>;

  void bindToPool(VELEventMsgPoolCore<VELItemEventImplMsg>* core, message::RespMsgIntPool* respPool,
                  message::GenericMsgIntPool* genericPool);
  void markReturned() { _out = false; }
  void giveBackDecodedMsg();
  void emptyEncodedMsg();
  const XnlMsg* wireMsg() const;

  message::LynxEncodedMsg* _pEncodedMsg = nullptr;
  VELEventMsgPoolCore<VELItemEventImplMsg>* _pPool = nullptr;
  message::RespMsgIntPool* _pRespMsgPool = nullptr;
  message::GenericMsgIntPool* _pGenericMsgPool = nullptr;
  bool _out = false;  // handed out by the pool and not yet back
};

// The wire consumer adapter's pool of item event messages.
class VELItemEventImplMsgPool
    : public VELEventMsgPool<VELItemEventImplMsg, message::RespMsgIntPool> {};

}  // namespace sessionLayer
}  // namespace qmx
