// The publishing side on loopback: a sink of the library itself with an
// accepted client session on the connection "MP1", every event the sink
// receives copied in full, publications handed to the connection as the
// managed publisher submits them, and the events and refusals the adapter
// hands back to the stand-in session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connections/Events.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataManagedPubEvents.h"
#include "connections/MarketData/MarketDataPubMsgs.h"
#include "connections/MarketData/MarketDataPublications.h"
#include "connections/MarketData/RequestTokens.h"
#include "connections/PubSubmitMsg.h"
#include "mp_test_util.h"

namespace mptest {

using sl::RequestToken;

// One event a sink received, copied out of the library's record.
struct Got {
  int type = -1;
  std::string service, item, text, data, other;
  int32_t tag = 0;
  int32_t code = 0;
  int32_t state = 0;
  int32_t id = 0;
  int32_t count = 0;
};

inline std::string str(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

inline Got copyGot(int type, const PEX_EVENT_INFO* e) {
  Got g;
  g.type = type;
  switch (type) {
    case PEX_ET_ITEM_IMAGE:
    case PEX_ET_UNSOLICITED_IMAGE:
      g.service = str(e->ItemImage.ServiceName);
      g.item = str(e->ItemImage.ItemName);
      g.tag = e->ItemImage.ClientItemTag;
      g.state = e->ItemImage.ItemState;
      g.code = e->ItemImage.StateInfoCode;
      g.id = static_cast<int32_t>(e->ItemImage.GroupId);
      g.count = e->ItemImage.Format;
      g.text = str(e->ItemImage.Text);
      if (e->ItemImage.Data != nullptr)
        g.data.assign(static_cast<const char*>(e->ItemImage.Data), e->ItemImage.DataLength);
      break;
    case PEX_ET_ITEM_UPDATE:
      g.service = str(e->ItemUpdate.ServiceName);
      g.item = str(e->ItemUpdate.ItemName);
      g.tag = e->ItemUpdate.ClientItemTag;
      g.count = e->ItemUpdate.Format;
      if (e->ItemUpdate.Data != nullptr)
        g.data.assign(static_cast<const char*>(e->ItemUpdate.Data), e->ItemUpdate.DataLength);
      break;
    case PEX_ET_ITEM_STATUS_CLOSED:
    case PEX_ET_ITEM_STATUS_CLOSED_RECOVER:
    case PEX_ET_ITEM_STATUS_INFO:
    case PEX_ET_ITEM_STATUS_OK:
    case PEX_ET_ITEM_STATUS_STALE:
      g.service = str(e->ItemStatus.ServiceName);
      g.item = str(e->ItemStatus.ItemName);
      g.tag = e->ItemStatus.ClientItemTag;
      g.code = e->ItemStatus.StateInfoCode;
      g.text = str(e->ItemStatus.Text);
      break;
    case PEX_ET_GROUP_STATUS_CLOSED:
    case PEX_ET_GROUP_STATUS_CLOSED_RECOVER:
    case PEX_ET_GROUP_STATUS_INFO:
    case PEX_ET_GROUP_STATUS_OK:
    case PEX_ET_GROUP_STATUS_STALE:
      g.service = str(e->GroupStatus.ServiceName);
      g.id = static_cast<int32_t>(e->GroupStatus.GroupId);
      g.text = str(e->GroupStatus.Text);
      break;
    case PEX_ET_GROUP_MERGE:
      g.service = str(e->GroupMerge.ServiceName);
      g.id = static_cast<int32_t>(e->GroupMerge.GroupId);
      g.count = static_cast<int32_t>(e->GroupMerge.IntoGroup);
      break;
    case PEX_ET_GROUP_ID:
      g.service = str(e->GroupId.ServiceName);
      g.item = str(e->GroupId.ItemName);
      g.id = static_cast<int32_t>(e->GroupId.GroupId);
      g.tag = e->GroupId.ClientItemTag;
      break;
    case PEX_ET_RENAME:
      g.service = str(e->Rename.ServiceName);
      g.item = str(e->Rename.ItemName);
      g.other = str(e->Rename.NewName);
      g.tag = e->Rename.ClientItemTag;
      break;
    case PEX_ET_SERVICE_INFO:
      g.service = str(e->ServiceInfo.ServiceName);
      g.state = e->ServiceInfo.SourceStatus;
      g.count = e->ServiceInfo.Format;
      g.code = static_cast<int32_t>(e->ServiceInfo.OpenLimit);
      break;
    case PEX_ET_SRC_LOAD:
      g.service = str(e->SrcLoad.ServiceName);
      g.code = e->SrcLoad.LoadFactor;
      break;
    case PEX_ET_INSERT_ACK:
    case PEX_ET_INSERT_NAK:
      g.service = str(e->InsertResponse.ServiceName);
      g.item = str(e->InsertResponse.InsertName);
      g.tag = e->InsertResponse.InsertTag;
      g.code = e->InsertResponse.NakCode;
      if (e->InsertResponse.Data != nullptr)
        g.data.assign(static_cast<const char*>(e->InsertResponse.Data),
                      e->InsertResponse.DataLength);
      break;
    case PEX_ET_CRITERIA_ACK:
      g.service = str(e->CriteriaAck.ServiceName);
      g.item = str(e->CriteriaAck.CriteriaName);
      g.id = e->CriteriaAck.CriteriaId;
      g.tag = e->CriteriaAck.RequestTag;
      break;
    case PEX_ET_CRITERIA_NAK:
      g.service = str(e->CriteriaNak.ServiceName);
      g.item = str(e->CriteriaNak.CriteriaName);
      g.tag = e->CriteriaNak.RequestTag;
      g.code = e->CriteriaNak.StateInfoCode;
      g.text = str(e->CriteriaNak.Text);
      break;
    case PEX_ET_CRITERIA_CLOSE:
      g.service = str(e->CriteriaClose.ServiceName);
      g.id = e->CriteriaClose.CriteriaId;
      break;
    case PEX_ET_CRITERIA_ADD_ITEMS:
    case PEX_ET_CRITERIA_DELETE_ITEMS: {
      bool add = type == PEX_ET_CRITERIA_ADD_ITEMS;
      g.service = str(add ? e->CriteriaAddItems.ServiceName : e->CriteriaDeleteItems.ServiceName);
      g.id = add ? e->CriteriaAddItems.CriteriaId : e->CriteriaDeleteItems.CriteriaId;
      g.count = add ? e->CriteriaAddItems.ItemCount : e->CriteriaDeleteItems.ItemCount;
      g.code = add ? e->CriteriaAddItems.DataInfo : 0;
      const char** items = add ? e->CriteriaAddItems.Items : e->CriteriaDeleteItems.Items;
      for (int i = 0; i < g.count && items != nullptr; ++i) g.data += str(items[i]) + ";";
      break;
    }
    case PEX_ET_CRITERIA_INFO:
      g.service = str(e->CriteriaInfo.ServiceName);
      g.id = e->CriteriaInfo.CriteriaId;
      g.count = e->CriteriaInfo.InfoBlockCount;
      for (int i = 0; i < g.count; ++i) {
        const PEX_CRITERIA_INFO_BLOCK& b = e->CriteriaInfo.InfoBlocks[i];
        g.data += std::to_string(b.Code) + "=" + std::to_string(b.Value) + ":" + str(b.Text) + ";";
      }
      break;
    case PEX_ET_PERMISSION_DATA:
      g.service = str(e->PermissionData.ServiceName);
      g.item = str(e->PermissionData.ItemName);
      g.tag = e->PermissionData.ClientItemTag;
      g.count = e->PermissionData.AcCount;
      for (int i = 0; i < g.count; ++i) {
        const PEX_AC_ENTRY& a = e->PermissionData.Acs[i];
        g.data += str(a.Service) + a.Operator;
        for (int k = 0; k < a.ValueCount; ++k) g.data += " " + std::to_string(a.Values[k]);
        g.data += ";";
      }
      break;
    case PEX_ET_ACCESS_LOCK:
      g.service = str(e->AccessLock.ServiceName);
      g.item = str(e->AccessLock.ItemName);
      g.tag = e->AccessLock.ClientItemTag;
      if (e->AccessLock.Lock != nullptr)
        g.data.assign(static_cast<const char*>(e->AccessLock.Lock), e->AccessLock.LockLength);
      break;
    case PEX_ET_SESSION_ACCEPTED:
      g.code = e->SessionAccepted.SessionOptions;
      g.state = e->SessionAccepted.SessionQuality;
      g.count = static_cast<int32_t>(e->SessionAccepted.OpenLimit);
      break;
    case PEX_ET_SESSION_REJECTED:
      g.code = e->SessionRejected.InfoCode;
      g.text = str(e->SessionRejected.Text);
      break;
    default:
      break;
  }
  return g;
}

class PubFixture : public MpFixture {
 protected:
  // Starts the connection and a sink `user` (mounted with `mount` when
  // given) whose client session the application accepts; the sink has
  // then seen the acceptance. Returns the sink's channel.
  int acceptedSink(const std::string& user, std::function<int(const char*)> mount = {},
                   const std::string& extra = "", const std::string& adapterExtra = "") {
    start(extra, true, adapterExtra);
    if (HasFatalFailure()) return -1;
    int sink = mountSinkWith(user, mount);
    if (sink < 0) return sink;
    EXPECT_EQ(api_.pexRegisterClassCallBack(sink, PEX_EC_DEFAULT, &fullHandler, this), 0);
    if (!awaitAnnounced(1)) {
      ADD_FAILURE() << "the client session was not announced";
      return -1;
    }
    std::vector<SmartPtr<Message>> keep;
    clientSessionID_ = activeSessions(keep).front()->getClientSessionID();
    accept(clientSessionID_);
    if (!awaitGot(sink, PEX_ET_SESSION_ACCEPTED)) {
      ADD_FAILURE() << "the sink saw no acceptance; refusals: " << refusalCount()
                    << ", events: " << got().size();
      return -1;
    }
    return sink;
  }

  static int fullHandler(int channel, int type, PEX_EVENT_INFO* e, void* closure) {
    auto* self = static_cast<PubFixture*>(closure);
    {
      std::lock_guard<std::mutex> g(self->sinkMutex_);
      self->got_.push_back(copyGot(type, e));
    }
    return sinkHandler(channel, type, e, closure);
  }

  std::vector<Got> got() {
    std::lock_guard<std::mutex> g(sinkMutex_);
    return got_;
  }
  std::vector<Got> gotOf(int type) {
    std::vector<Got> out;
    for (const Got& g : got())
      if (g.type == type) out.push_back(g);
    return out;
  }
  // Pumps the sink until it has seen `n` events of `type`.
  bool awaitGot(int sink, int type, size_t n = 1, int ms = 5000) {
    return waitAdvancing(
        [&] {
          api_.pexDispatchEvent(sink, -1);
          return gotOf(type).size() >= n;
        },
        ms);
  }
  // Pumps the sink and the adapter for a while (lets stray answers in).
  void settle(int sink, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      api_.pexDispatchEvent(sink, -1);
      world_->clock().advanceMs(50);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    api_.pexDispatchEvent(sink, -1);
  }

  // --- The application's side.

  // A publication addressed by request token, as the managed publisher
  // submits it (type 133).
  long submit(const sl::Publication& pub) {
    auto* m = new sl::PubSubmitMsg(sl::MarketDataPubSubmitMsgEnum);
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    m->setSubmitNumber(++pubID_);
    m->setPubEnv(SmartPtr<sl::PubEnv>(new sl::PubEnv(pub)));
    put(m);
    return pubID_;
  }
  // A publication addressed by client session (type 148).
  long submitToSession(const sl::Publication& pub, int32_t clientSessionID = -1) {
    auto* m = new sl::MarketDataManagedClientSessionPubSubmitMsg;
    m->setConnectionPtr(conn_);
    m->setConnectionClientPtr(&client_);
    m->setSubmitNumber(++pubID_);
    m->setPublication(pub);
    m->setPubEnv(SmartPtr<sl::PubEnv>(new sl::PubEnv(pub)));
    m->setClientSessionID(clientSessionID < 0 ? clientSessionID_ : clientSessionID);
    put(m);
    return pubID_;
  }
  // Announces service `name` Up (or `state`) to the client session.
  void publishService(const char* name, int state = 1) {
    sl::MarketDataManagedSvcPub svc;
    svc.setServiceName(QMX_String(name));
    sl::MarketDataSvcStatus st;
    st.setState(static_cast<sl::MarketDataSvcStatus::State>(state));
    svc.setStatus(st);
    submitToSession(svc);
  }

  // The refusal text for publication `id`, after waiting for it ("" when
  // none came).
  std::string refusal(long id, int ms = 3000) {
    std::string text;
    waitAdvancing(
        [&] {
          std::vector<SmartPtr<Message>> keep;
          for (auto* e : client_.of<sl::PubErrorEventImplMsg>(keep))
            if (e->getPubID() == id) {
              text = e->getStatus().getStatusText().c_str();
              EXPECT_EQ(e->getStatus().getState(), 1);
              EXPECT_EQ(e->getStatus().getStatusCode(), 1);
              return true;
            }
          return false;
        },
        ms);
    return text;
  }
  int refusalCount() { return client_.count(sl::PubErrorEventMsgEnum); }

  // Events of class M the adapter handed to the session, after pumping the
  // sink until there are `n` of them.
  template <class M>
  std::vector<M*> awaitEvents(int sink, size_t n, std::vector<SmartPtr<Message>>& keep,
                              int ms = 5000) {
    std::vector<M*> out;
    waitAdvancing(
        [&] {
          api_.pexDispatchEvent(sink, -1);
          out = client_.of<M>(keep);
          return out.size() >= n;
        },
        ms);
    return out;
  }

  // --- The sink's side.

  int openItem(int sink, const char* service, const char* item, int32_t tag, int type = 2) {
    PEX_EVENT_INFO q{};
    q.ImageReq.ServiceName = service;
    q.ImageReq.ItemName = item;
    q.ImageReq.OpenRequestType = type;
    q.ImageReq.PriorityClass = 1;
    q.ImageReq.PriorityCount = 1;
    q.ImageReq.ClientItemTag = tag;
    return api_.pexPostEvent(sink, PEX_ET_IMAGE_REQ, &q);
  }

  int32_t clientSessionID_ = -1;
  long pubID_ = 0;
  std::vector<Got> got_;
};

}  // namespace mptest
