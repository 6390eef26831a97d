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
#include "connections/MarketData/MarketDataItemCont.h"
#include "connections/MarketData/MarketDataItemSub.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "connections/PubSubmitMsg.h"

namespace qmx {
namespace sessionLayer {

// Type 132: asks a connection to open one market-data item. The session
// puts a clone into every further connection of the service.
class MarketDataSubOpenReqMsg : public SubOpenReqMsg {
 public:
  MarketDataSubOpenReqMsg() : SubOpenReqMsg(MarketDataSubOpenReqMsgEnum) {}
  const QMX_String& getServiceName() const { return service_; }
  void setServiceName(const QMX_String& name) { service_ = name; }
  const QMX_String& getItemName() const { return item_; }
  void setItemName(const QMX_String& name) { item_ = name; }
  const QMX_String& getSector() const { return sector_; }
  void setSector(const QMX_String& sector) { sector_ = sector; }
  // The length of the service name the subscription asked for, before a
  // service was chosen; adapters size the service-name region of their item
  // events by the larger of it and the actual name.
  int32_t getRequestedServiceNameLength() const { return requestedServiceNameLength_; }
  void setRequestedServiceNameLength(int32_t length) { requestedServiceNameLength_ = length; }
  const common::QualityOfServiceRequest& getQualityOfServiceRequest() const { return qos_; }
  void setQualityOfServiceRequest(const common::QualityOfServiceRequest& qos) { qos_ = qos; }
  // A full copy (count 1) sharing the handle: names, sector, quality of
  // service, requested length, connection and client.
  SmartPtr<MarketDataSubOpenReqMsg> cloneMarketData() const;

 private:
  QMX_String service_;
  QMX_String item_;
  QMX_String sector_;
  int32_t requestedServiceNameLength_ = 0;
  common::QualityOfServiceRequest qos_;
};

// An adapter's answer to an open request (112; 113 for market data): the
// adapter's closure for the subscription, which the session returns in the
// close request, and the subscription's handle.
class SubOpenConfReplyMsg : public ConnectionReplyMsg {
 public:
  SubOpenConfReplyMsg() : ConnectionReplyMsg(112) {}
  explicit SubOpenConfReplyMsg(int32_t type) : ConnectionReplyMsg(type) {}
  // Goes to the handle's handler; without a handle nobody takes it.
  bool hasEventSource() const override { return !handle_.isNull(); }
  EventSourceHandler* getEventSourceHandlerPtr() const override {
    return handle_.isNull() ? nullptr : handle_->getEventSourceHandler();
  }
  const SmartPtr<HandleInt>& getHandleInt() const { return handle_; }
  void setHandleInt(const SmartPtr<HandleInt>& handle) { handle_ = handle; }

 private:
  SmartPtr<HandleInt> handle_;
};

class MarketDataSubOpenConfReplyMsg : public SubOpenConfReplyMsg {
 public:
  MarketDataSubOpenConfReplyMsg() : SubOpenConfReplyMsg(113) {}
  const QMX_String& getServiceName() const { return service_; }
  void setServiceName(const QMX_String& name) { service_ = name; }
  const QMX_String& getItemName() const { return item_; }
  void setItemName(const QMX_String& name) { item_ = name; }

 private:
  QMX_String service_;
  QMX_String item_;
};

// Types 137 and 139: pause or resume one item subscription on the
// connection the copy goes to.
template <int32_t kType>
class MarketDataItemPauseResumeReqMsg : public ConnectionReqMsg {
 public:
  MarketDataItemPauseResumeReqMsg() : ConnectionReqMsg(kType) {}
  bool hasEventSource() const override { return !handle_.isNull(); }
  EventSourceHandler* getEventSourceHandlerPtr() const override {
    return handle_.isNull() ? nullptr : handle_->getEventSourceHandler();
  }
  const SmartPtr<HandleInt>& getHandleInt() const { return handle_; }
  void setHandleInt(const SmartPtr<HandleInt>& handle) { handle_ = handle; }
  // The adapter's closure for the item on that connection.
  void* getClosure() const { return closure_; }
  void setClosure(void* closure) { closure_ = closure; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }
  // Same handle (one more reference), closure, connection and client.
  SmartPtr<MarketDataItemPauseResumeReqMsg> clone() const {
    SmartPtr<MarketDataItemPauseResumeReqMsg> copy(new MarketDataItemPauseResumeReqMsg);
    copy->closure_ = closure_;
    copy->handle_ = handle_;
    copy->setConnectionPtr(getConnectionPtr());
    copy->client_ = client_;
    return copy;
  }

 private:
  SmartPtr<HandleInt> handle_;
  void* closure_ = nullptr;
  ConnectionClient* client_ = nullptr;
};

// Types 138 and 140: pause or resume every item of one subscriber.
template <int32_t kType>
class MarketDataItemPauseResumeAllReqMsg : public ConnectionReqMsg {
 public:
  MarketDataItemPauseResumeAllReqMsg() : ConnectionReqMsg(kType) {}
  bool hasEventSource() const override { return handler_ != nullptr; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }
  SmartPtr<MarketDataItemPauseResumeAllReqMsg> clone() const {
    SmartPtr<MarketDataItemPauseResumeAllReqMsg> copy(new MarketDataItemPauseResumeAllReqMsg);
    copy->handler_ = handler_;
    copy->setConnectionPtr(getConnectionPtr());
    copy->client_ = client_;
    return copy;
  }

 private:
  EventSourceHandler* handler_ = nullptr;
  ConnectionClient* client_ = nullptr;
};

using MarketDataItemPauseReqMsg = MarketDataItemPauseResumeReqMsg<MarketDataItemPauseReqMsgEnum>;
using MarketDataItemResumeReqMsg = MarketDataItemPauseResumeReqMsg<MarketDataItemResumeReqMsgEnum>;
using MarketDataItemPauseAllReqMsg =
    MarketDataItemPauseResumeAllReqMsg<MarketDataItemPauseAllReqMsgEnum>;
using MarketDataItemResumeAllReqMsg =
    MarketDataItemPauseResumeAllReqMsg<MarketDataItemResumeAllReqMsgEnum>;

// Type 125 (134 for the market-data contribution): one contribution on its
// way from the contributor to a contributing connection. The contributor
// fills it on the application's thread; the session thread sets the
// connection and the connection client; after that nobody writes it.
class ContSubmitMsg : public ConnectionReqMsg {
 public:
  ContSubmitMsg() : ConnectionReqMsg(ContSubmitMsgEnum) {}
  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }
  // The id contribute() returned; the reply event carries it back.
  int32_t getContributionID() const { return contributionID_; }
  void setContributionID(int32_t id) { contributionID_ = id; }
  // The envelope with the session's own copy of the contribution.
  const SmartPtr<ContEnv>& getContEnv() const { return env_; }
  void setContEnv(const SmartPtr<ContEnv>& env) { env_ = env; }
  // The contributor's handle; adapters drop the request once it is inactive.
  const SmartPtr<HandleInt>& getHandleInt() const { return handle_; }
  void setHandleInt(const SmartPtr<HandleInt>& handle) { handle_ = handle; }

  // A new message of the same class (count 1) with the handler, id,
  // envelope (one more count), connection and client, and no handle; a
  // market-data submit keeps its names. Virtual, so a clone made through
  // this class never loses the contribution's target.
  virtual SmartPtr<ContSubmitMsg> clone() const;

 protected:
  explicit ContSubmitMsg(int32_t type) : ConnectionReqMsg(type) {}
  void copyInto(ContSubmitMsg& target) const;

 private:
  EventSourceHandler* handler_ = nullptr;
  ConnectionClient* client_ = nullptr;
  int32_t contributionID_ = 0;
  SmartPtr<ContEnv> env_;
  SmartPtr<HandleInt> handle_;
};

class MarketDataContSubmitMsg : public ContSubmitMsg {
 public:
  MarketDataContSubmitMsg() : ContSubmitMsg(MarketDataContSubmitMsgEnum) {}
  const QMX_String& getServiceName() const { return service_; }
  void setServiceName(const QMX_String& name) { service_ = name.c_str(); }
  const QMX_String& getItemName() const { return item_; }
  void setItemName(const QMX_String& name) { item_ = name.c_str(); }
  // The sector part of the subject, when the contribution named one.
  const QMX_String& getSector() const { return sector_; }
  void setSector(const QMX_String& sector) { sector_ = sector.c_str(); }

  SmartPtr<ContSubmitMsg> clone() const override;
  // The same copy, typed.
  SmartPtr<MarketDataContSubmitMsg> cloneMarketData() const;

 private:
  QMX_String service_;
  QMX_String item_;
  QMX_String sector_;
};

// Type 123: the bus subscription connection's answer to a capabilities open
// request. Built on the request base; it has no event source, so the
// session takes it as a reply to itself. Only the connection matters.
class ConnectionCapabilitiesUpdateReplyMsg : public ConnectionReqMsg {
 public:
  ConnectionCapabilitiesUpdateReplyMsg()
      : ConnectionReqMsg(ConnectionCapabilitiesUpdateReplyMsgEnum) {}
  bool hasEventSource() const override { return false; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }
};

}  // namespace sessionLayer
}  // namespace qmx
