#include "connections/Adapter/AdapterMsgHandler.h"

#include <cstdio>

#include "connections/Adapter/AdapterConnection.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

namespace {
constexpr uint32_t kUnknownRequest = 0x40004E2Au;

template <class M>
support::SmartPtr<M> as(support::SmartPtr<common::Message>& msg) {
  return support::SmartPtr<M>(static_cast<M*>(msg.get()));
}

// The adapter connection a request is addressed to, when it is one.
AdapterConnection* adapterConnectionOf(const Connection* c) {
  return const_cast<AdapterConnection*>(dynamic_cast<const AdapterConnection*>(c));
}
}  // namespace

void AdapterMsgHandler::setExiting(bool exiting) {
  AdapterHelper::setExiting(exiting);
  closureMgr().setExiting(exiting);
}

void AdapterMsgHandler::processMessage(support::SmartPtr<common::Message>& msg) {
  if (!msg) return;
  const int32_t type = msg->getMsgType();
  switch (type) {
    case SubOpenReqMsgEnum:
      if (!isExiting()) {
        auto m = as<SubOpenReqMsg>(msg);
        processSubOpenReq(m);
      }
      return;
    case SubCloseReqMsgEnum: {
      auto m = as<SubCloseReqMsg>(msg);
      processSubCloseReq(m);
      return;
    }
    case SubCloseAllReqMsgEnum: {
      auto m = as<SubCloseAllReqMsg>(msg);
      processSubCloseAllReq(m);
      return;
    }
    case ClientShutdownReqMsgEnum:
      if (!isExiting()) {
        auto m = as<ClientShutdownReqMsg>(msg);
        processClientShutdownReqMsg(m);
      }
      return;
    case ConnectionCapabilitiesOpenReqMsgEnum:
      if (!isExiting()) {
        auto m = as<ConnectionCapabilitiesOpenReqMsg>(msg);
        ConnectionClient* client = m->getConnectionClientPtr();
        AdapterConnection* c = adapterConnectionOf(m->getConnectionPtr());
        if (c != nullptr && client != nullptr && !client->isConnectionClientExiting() &&
            !c->hasConnectionClient(client)) {
          c->registerConnectionClient(client);
        }
      }
      return;
    case ConnectionCapabilitiesCloseReqMsgEnum: {
      // Answered in every case, so a session waiting for the reply of each
      // connection it registered with (or tried to) is never left waiting.
      auto m = as<ConnectionCapabilitiesCloseReqMsg>(msg);
      ConnectionClient* client = m->getConnectionClientPtr();
      AdapterConnection* c = adapterConnectionOf(m->getConnectionPtr());
      if (c != nullptr && client != nullptr) c->unregisterConnectionClient(client);
      return;
    }
    case PubSubmitMsgEnum:
      if (!isExiting()) {
        auto m = as<PubSubmitMsg>(msg);
        processPublicationSubmitReq(m);
      }
      return;
    case ContSubmitMsgEnum:
      if (!isExiting()) {
        auto m = as<ContSubmitMsg>(msg);
        processContributionSubmitReq(m);
      }
      return;
    case MarketDataSubOpenReqMsgEnum:
      if (!isExiting()) {
        auto m = as<MarketDataSubOpenReqMsg>(msg);
        processMarketDataSubOpenReq(m);
      }
      return;
    case MarketDataPubSubmitMsgEnum:
      if (!isExiting()) {
        auto m = as<PubSubmitMsg>(msg);
        processMarketDataPublicationSubmitReq(m);
      }
      return;
    case MarketDataContSubmitMsgEnum:
      if (!isExiting()) {
        auto m = as<MarketDataContSubmitMsg>(msg);
        processMarketDataContributionSubmitReq(m);
      }
      return;
    case MarketDataItemPauseReqMsgEnum:
    case MarketDataItemPauseAllReqMsgEnum:
    case MarketDataItemResumeReqMsgEnum:
    case MarketDataItemResumeAllReqMsgEnum:
      if (!isExiting()) processPauseResumeReq(msg);
      return;
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "%d", static_cast<int>(type));
      componentLogger().log(kUnknownRequest, common::SeverityWarning, text);
      return;
    }
  }
}

}  // namespace sessionLayer
}  // namespace qmx
