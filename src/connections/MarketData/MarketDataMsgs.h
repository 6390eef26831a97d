// The market-data messages and values the connection framework carries:
// the item subscription and contribution, the two item publications, the
// subscription open request (132) and its confirmation, the publication
// submits (133, 148) and the contribution submits (125, 134). Only what the
// connections library and its adapters touch; the market-data interfaces
// add to them.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "connections/ConnectionMsgs.h"
#include "connections/InterestSpecs.h"
#include "connections/PubSubmitMsg.h"

namespace qmx {
namespace sessionLayer {

class MarketDataItemSub : public MarketDataSub {
 public:
  MarketDataItemSub() : MarketDataSub(MarketDataItemSubEnum) {}
  MarketDataItemSub(const MarketDataItemSub& other) = default;
  common::InterestSpec* clone() const override { return new MarketDataItemSub(*this); }

  const QMX_String& getServiceName() const { return service_; }
  void setServiceName(const QMX_String& name) { service_ = name; }
  const QMX_String& getItemName() const { return item_; }
  void setItemName(const QMX_String& name) { item_ = name; }
  const QMX_String& getSubject() const { return subject_; }
  void setSubject(const QMX_String& subject) { subject_ = subject; }

 private:
  QMX_String service_;
  QMX_String item_;
  QMX_String subject_;
};

class MarketDataItemCont : public Contribution {
 public:
  MarketDataItemCont() : Contribution(ItemCont) {}
  MarketDataItemCont(const MarketDataItemCont&) = default;
  Contribution* clone() const override { return new MarketDataItemCont(*this); }
  const QMX_String& getItemName() const { return item_; }
  void setItemName(const QMX_String& name) { item_ = name; }

 private:
  QMX_String item_;
};

class MarketDataUnmanagedItemPub : public Publication {
 public:
  MarketDataUnmanagedItemPub() : Publication(UnmanagedItemPub) {}
  MarketDataUnmanagedItemPub(const MarketDataUnmanagedItemPub&) = default;
  Publication* clone() const override { return new MarketDataUnmanagedItemPub(*this); }
  const QMX_String& getItemName() const { return item_; }
  void setItemName(const QMX_String& name) { item_ = name; }

 private:
  QMX_String item_;
};

class MarketDataManagedItemPub : public Publication {
 public:
  MarketDataManagedItemPub() : Publication(ManagedItemPub) {}
  MarketDataManagedItemPub(const MarketDataManagedItemPub&) = default;
  Publication* clone() const override { return new MarketDataManagedItemPub(*this); }
  const QMX_String& getItemName() const { return item_; }
  void setItemName(const QMX_String& name) { item_ = name; }

 private:
  QMX_String item_;
};

// Type 132: the subscription open request of the market-data subscriber.
class MarketDataSubOpenReqMsg : public SubOpenReqMsg {
 public:
  MarketDataSubOpenReqMsg() : SubOpenReqMsg(MarketDataSubOpenReqMsgEnum) {}
  const QMX_String& getServiceName() const { return service_; }
  void setServiceName(const QMX_String& name) { service_ = name; }
  const QMX_String& getItemName() const { return item_; }
  void setItemName(const QMX_String& name) { item_ = name; }
  const QMX_String& getSubject() const { return subject_; }
  void setSubject(const QMX_String& subject) { subject_ = subject; }
  const common::QualityOfServiceRequest& getQualityOfServiceRequest() const { return qos_; }
  void setQualityOfServiceRequest(const common::QualityOfServiceRequest& qos) { qos_ = qos; }
  // A full copy sharing the handle.
  SmartPtr<MarketDataSubOpenReqMsg> cloneMarketData() const;

 private:
  QMX_String service_;
  QMX_String item_;
  QMX_String subject_;
  common::QualityOfServiceRequest qos_;
};

// An adapter's answer to an open request (112; 113 for market data): the
// adapter's closure for the subscription, which the session returns in the
// close request.
class SubOpenConfReplyMsg : public ConnectionReplyMsg {
 public:
  SubOpenConfReplyMsg() : ConnectionReplyMsg(112) {}
  bool hasEventSource() const override { return handler_ != nullptr; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }

 protected:
  explicit SubOpenConfReplyMsg(int32_t type) : ConnectionReplyMsg(type) {}

 private:
  EventSourceHandler* handler_ = nullptr;
};

class MarketDataSubOpenConfReplyMsg : public SubOpenConfReplyMsg {
 public:
  MarketDataSubOpenConfReplyMsg() : SubOpenConfReplyMsg(113) {}
};

// Types 133 and 148, built unpooled with their type.
class MarketDataPubSubmitMsg : public PubSubmitMsg {
 public:
  MarketDataPubSubmitMsg() : PubSubmitMsg(MarketDataPubSubmitMsgEnum) {}
};

class MarketDataManagedClientSessionPubSubmitMsg : public PubSubmitMsg {
 public:
  MarketDataManagedClientSessionPubSubmitMsg()
      : PubSubmitMsg(MarketDataManagedClientSessionPubSubmitMsgEnum) {}
};

// Type 125 (134 for the market-data contribution): one contribution on its
// way to the contributing connections.
class ContSubmitMsg : public ConnectionReqMsg {
 public:
  ContSubmitMsg() : ConnectionReqMsg(ContSubmitMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }
  const SmartPtr<ContEnv>& getContEnv() const { return env_; }
  void setContEnv(const SmartPtr<ContEnv>& env) { env_ = env; }

 protected:
  explicit ContSubmitMsg(int32_t type) : ConnectionReqMsg(type) {}

 private:
  EventSourceHandler* handler_ = nullptr;
  ConnectionClient* client_ = nullptr;
  SmartPtr<ContEnv> env_;
};

class MarketDataContSubmitMsg : public ContSubmitMsg {
 public:
  MarketDataContSubmitMsg() : ContSubmitMsg(MarketDataContSubmitMsgEnum) {}
};

}  // namespace sessionLayer
}  // namespace qmx
