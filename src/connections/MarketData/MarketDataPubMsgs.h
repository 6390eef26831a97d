// Publication submits and the managed publisher's connection requests:
//
//   133 MarketDataPubSubmitMsg: an unmanaged publication on its way to the
//       bus connection, with the subject split into service, item and sector
//       (the managed publisher's pooled PubSubmitMsg carries 133 too; it
//       has no names and only the managed-publisher connection reads it);
//   148 MarketDataManagedClientSessionPubSubmitMsg: a publication addressed
//       by client session (types 3, 5, 10, 12), for the client session id it
//       names;
//   149 MPConnectionReqMsg: open (0) or close (1) the managed-publisher
//       connection;
//   150 MPConnectionReplyMsg: the connection has closed.
//
// None of them is pooled; each is deleted with its last reference.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "connections/ConnectionMsgs.h"
#include "connections/PubSubmitMsg.h"

namespace qmx {
namespace sessionLayer {

class MarketDataPubSubmitMsg : public PubSubmitMsg {
 public:
  MarketDataPubSubmitMsg() : PubSubmitMsg(MarketDataPubSubmitMsgEnum) {}

  // Names end at their first NUL.
  const common::QMX_String& getServiceName() const { return service_; }
  void setServiceName(const common::QMX_String& name) { service_ = name.c_str(); }
  const common::QMX_String& getItemName() const { return item_; }
  void setItemName(const common::QMX_String& name) { item_ = name.c_str(); }
  const common::QMX_String& getSector() const { return sector_; }
  void setSector(const common::QMX_String& sector) { sector_ = sector.c_str(); }

  // A new message (count 1) with the handler, publication id, envelope (one
  // more count on the same one), names, connection and client. It has no
  // publication of its own: like its source it reaches the publication
  // through the envelope.
  virtual SmartPtr<MarketDataPubSubmitMsg> clone() const;

 private:
  common::QMX_String service_;
  common::QMX_String item_;
  common::QMX_String sector_;
};

class MarketDataManagedClientSessionPubSubmitMsg : public PubSubmitMsg {
 public:
  MarketDataManagedClientSessionPubSubmitMsg()
      : PubSubmitMsg(MarketDataManagedClientSessionPubSubmitMsgEnum) {}

  // The destination by the number the connection gave it; -1 until set.
  int32_t getClientSessionID() const { return clientSessionID_; }
  void setClientSessionID(int32_t id) { clientSessionID_ = id; }

  // A new message (count 1) for one more client session of a broadcast:
  // handler, publication id, envelope (shared), its own copy of the
  // publication, client session id, connection and client.
  virtual SmartPtr<MarketDataManagedClientSessionPubSubmitMsg> clone() const;

 private:
  int32_t clientSessionID_ = -1;
};

class MPConnectionReqMsg : public ConnectionReqMsg {
 public:
  // Open: start serving client sessions (no answer). Close: end every client
  // session and disconnect, then answer with an MPConnectionReplyMsg. The
  // connection ignores any other value.
  enum MPConnectionReqEnum : int32_t { MPConnectionOpen = 0, MPConnectionClose = 1 };

  explicit MPConnectionReqMsg(MPConnectionReqEnum request)
      : ConnectionReqMsg(MPConnectionReqMsgEnum), _mpConnectionReq(request) {}

  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return _pEventSourceHandler; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { _pEventSourceHandler = handler; }
  MPConnectionReqEnum getMPConnectionReq() const { return _mpConnectionReq; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }

 private:
  EventSourceHandler* _pEventSourceHandler = nullptr;
  const MPConnectionReqEnum _mpConnectionReq;
  ConnectionClient* client_ = nullptr;
};

// No event source: the session routes it by its type to its managed
// publisher, which then finishes its shutdown.
class MPConnectionReplyMsg : public ConnectionReplyMsg {
 public:
  MPConnectionReplyMsg() : ConnectionReplyMsg(MPConnectionReplyMsgEnum) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
};

}  // namespace sessionLayer
}  // namespace qmx
