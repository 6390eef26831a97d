// The events the connections library hands to applications, and the
// concrete messages that carry them on event queues. Each concrete message
// is one object that is both the event and the queued message: clone() adds
// a reference and returns the same object, destroy() drops one,
// cloneEventMsg() makes a new message with a copy of the event.
//
// Event types: 101 item, 103 service, 106 publication error,
// 111 entitlements authentication, 112 connection.
#pragma once

#include <cstdint>
#include <memory>

#include "common/Event/Buffer.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "common/QualityOfService/QualityOfServiceInfo.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InterestSpecs.h"
#include "connections/Records.h"
#include "connections/Statuses.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

using common::QualityOfServiceInfo;

class ConnectionEvent : public common::Event {
 public:
  // Numbers of the connection kinds as events report them.
  enum ConnectionType : int32_t {
    LUME3 = 1,
    PEXED = 2,
    QZ = 3,
    SDOV = 4,
    PEXED_MP = 5,
    LYNX = 6,
    LYNX_PROV = 7,
  };
  ConnectionEvent() : Event(common::CONNECTION_EVENT_TYPE) {}
  const QMX_String& getConnectionName() const { return name_; }
  ConnectionType getConnectionType() const { return connType_; }
  const ConnectionStatus& getStatus() const { return status_; }

 protected:
  QMX_String name_;
  ConnectionType connType_ = LUME3;
  ConnectionStatus status_;
};

class MarketDataItemEvent : public common::Event {
 public:
  // The numbers are what adapters put on the wire-facing side and what the
  // application reads: 2 is an image the client did not ask for (a refresh
  // sent by the source), 8 anything else (permission data).
  enum MarketDataMessageType : int32_t {
    Image = 1,
    UnsolicitedImage = 2,
    Update = 3,
    CorrectionUpdate = 4,
    ClosingRun = 5,
    Status = 6,
    Rename = 7,
    Other = 8,
  };
  MarketDataItemEvent() : Event(common::MARKET_DATA_ITEM_EVENT_TYPE) {}
  ~MarketDataItemEvent() override;

  // Built from the raw text on first request and kept; empty when the event
  // carries no such name.
  const QMX_String& getSubject() const;
  const QMX_String& getItemName() const;
  const QMX_String& getServiceName() const;
  // The new subject / item name of a rename; without one, the subject /
  // item name (kept as the new one from then on).
  const QMX_String& getNewSubject() const;
  const QMX_String& getNewItemName() const;
  // The item name as a C string without building a string when the event
  // holds the raw text (a pooled item event always does); else the text of
  // getItemName(). Valid while the event lives and its name is unchanged.
  const char* getItemNameText() const {
    return itemNameRaw_ != nullptr ? itemNameRaw_ : getItemName().c_str();
  }
  MarketDataMessageType getMarketDataMsgType() const { return msgType_; }
  const common::Buffer& getBuffer() const { return data_; }
  const common::QualityOfService& getQualityOfService() const { return qos_; }
  const MarketDataItemStatus& getStatus() const { return status_; }
  long getGroupID() const { return groupId_; }
  long getDataFormat() const { return dataFormat_; }

 protected:
  static const QMX_String& lazy(std::unique_ptr<QMX_String>& owned, const char* raw);

  mutable std::unique_ptr<QMX_String> subject_;
  const char* subjectRaw_ = nullptr;
  mutable std::unique_ptr<QMX_String> itemName_;
  const char* itemNameRaw_ = nullptr;
  mutable std::unique_ptr<QMX_String> serviceName_;
  const char* serviceNameRaw_ = nullptr;
  mutable std::unique_ptr<QMX_String> newSubject_;
  mutable std::unique_ptr<QMX_String> newItemName_;
  MarketDataMessageType msgType_ = Image;
  common::QualityOfService qos_;
  MarketDataItemStatus status_;
  common::Buffer data_;
  long groupId_ = 0;
  long dataFormat_ = 0;
};

class MarketDataSvcEvent : public common::Event {
 public:
  MarketDataSvcEvent() : Event(common::MARKET_DATA_SVC_EVENT_TYPE) {}
  const QMX_String& getServiceName() const { return serviceName_; }
  const QMX_Vector<DataDictInfo>& getDictInfo() const { return dicts_; }
  const QMX_Vector<QualityOfServiceInfo>& getQualityOfServiceInfo() const { return qos_; }
  const MarketDataSvcStatus& getStatus() const { return status_; }

 protected:
  QMX_String serviceName_;
  QMX_Vector<DataDictInfo> dicts_;
  QMX_Vector<QualityOfServiceInfo> qos_;
  MarketDataSvcStatus status_;
};

class PubErrorEvent : public common::Event {
 public:
  PubErrorEvent() : Event(common::PUB_ERROR_EVENT_TYPE) {}
  long getPubID() const { return pubId_; }
  const PubErrorStatus& getStatus() const { return status_; }
  // Always 0: nothing sets it.
  long getClientSessionID() const { return clientSessionId_; }
  virtual const Publication& getPublication() const = 0;

 protected:
  long pubId_ = 0;
  PubErrorStatus status_;
  long clientSessionId_ = 0;
};

class EntitlementsAuthenticationEvent : public common::Event {
 public:
  EntitlementsAuthenticationEvent() : Event(common::ENTITLEMENTS_AUTHENTICATION_EVENT_TYPE) {}
  const common::PrincipalIdentity& getPrincipalIdentity() const;
  const EntitlementsAuthenticationStatus& getStatus() const { return status_; }

 protected:
  common::TokenizedPrincipalIdentity tokenized_;
  common::StandardPrincipalIdentity standard_;
  bool standardInUse_ = true;
  EntitlementsAuthenticationStatus status_;
};

// Message type 136: a connection went up or down.
class ConnectionEventImplMsg : public ConnectionEvent, public common::EventMsg {
 public:
  ConnectionEventImplMsg() : EventMsg(ConnectionEventMsgEnum) {}
  Event* clone() const override;
  void destroy() override;
  const Event* getAsEvent() const override { return this; }
  common::EventMsg* cloneEventMsg() const override;
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }

  void setConnectionName(const QMX_String& name) { name_ = name; }
  void setConnectionType(ConnectionType type) { connType_ = type; }
  void setStatus(const ConnectionStatus& status) { status_ = status; }
  ConnectionStatus& getStatusRef() { return status_; }
};

// Message type 135: the user's entitlement login state changed.
class EntitlementsAuthenticationEventImplMsg : public common::EventMsg,
                                               public EntitlementsAuthenticationEvent {
 public:
  EntitlementsAuthenticationEventImplMsg() : EventMsg(EntitlementsAuthenticationEventMsgEnum) {}
  Event* clone() const override;
  void destroy() override;
  const Event* getAsEvent() const override { return this; }
  // Copies the identity in use, the state, code and both texts; not the
  // handle or the delivery flag.
  common::EventMsg* cloneEventMsg() const override;
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  bool hasEventSource() const override { return !handle_.isNull(); }
  // Null while no handle is held.
  EventSourceHandler* getEventSourceHandlerPtr() const override;

  // A tokenized identity (type 2) is kept as such; any other as standard.
  void setPrincipalIdentity(const common::PrincipalIdentity& identity);
  EntitlementsAuthenticationStatus& getStatusRef() { return status_; }
  void setStatus(const EntitlementsAuthenticationStatus& status) { status_ = status; }
};

// Message type 103: the state of one service.
class MarketDataSvcEventImplMsg : public MarketDataSvcEvent, public common::EventMsg {
 public:
  MarketDataSvcEventImplMsg() : EventMsg(MarketDataSvcEventMsgEnum) {}
  Event* clone() const override;
  void destroy() override;
  const Event* getAsEvent() const override { return this; }
  common::EventMsg* cloneEventMsg() const override;
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }

  // Append every element of the given list.
  void setDictInfo(const QMX_Vector<DataDictInfo>& dicts);
  void setQualityOfServiceInfo(const QMX_Vector<QualityOfServiceInfo>& qos);
  void setServiceName(const QMX_String& name) { serviceName_ = name; }
  void setStatus(const MarketDataSvcStatus& status) { status_ = status; }
};

// Message type 106: a publication was refused.
class PubErrorEventImplMsg : public PubErrorEvent, public ConnectionReplyEventMsg {
 public:
  PubErrorEventImplMsg() : ConnectionReplyEventMsg(PubErrorEventMsgEnum) {}
  Event* clone() const override;
  void destroy() override;
  const Event* getAsEvent() const override { return this; }
  common::EventMsg* cloneEventMsg() const override;
  void setHandleInt(SmartPtr<HandleInt>& handle) override;
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  // The publication held by the environment; one must be set.
  const Publication& getPublication() const override;

  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  void setStatus(const PubErrorStatus& status) { status_ = status; }
  void setPubID(long id) { pubId_ = id; }
  void setPubEnv(const SmartPtr<PubEnv>& env) { _pubEnvPtr = env; }
  const SmartPtr<PubEnv>& getPubEnv() const { return _pubEnvPtr; }

 private:
  EventSourceHandler* handler_ = nullptr;
  SmartPtr<PubEnv> _pubEnvPtr;
};

}  // namespace sessionLayer
}  // namespace qmx
