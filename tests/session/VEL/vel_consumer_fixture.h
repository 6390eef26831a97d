// A VEL consumer of session "S" over stand-in "LYNX" connections, driven on
// the test thread: login on every connection, the directory requests the
// consumer sends, directory and item responses injected on their handles,
// connection loss, and a client that records what it receives.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VEL/vel_directory_util.h"
#include "VEL/vel_test_util.h"
#include "connections/ConnectionMsgs.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "events/Event/EventQueue.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/Impl/VELMsgRouter.h"
#include "session/VEL/Impl/VELSrcDirectoryMsgHandler.h"
#include "session/VEL/VELRequestMsgs.h"
#include "session_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace test_vel {

using support::SmartPtr;
using test::StandInConnection;

// One received item event: class, stream, data, code, text, the key's
// service id (0 without), the group id, and the directory map's entries as
// "key:action" (u32 keys in decimal) with the map's key type.
struct Got {
  // Zero and empty mean that the event did not carry the value, so a test cannot tell an absent
  // state from one whose fields are all 0.
  uint8_t mClass = 0, stream = 0, data = 0, code = 0;
  std::string text;
  uint16_t serviceId = 0;
  std::string groupId;
  std::string serviceName;
  uint8_t keyType = 0;
  std::vector<std::string> entries;
  int32_t type = 0;
  bool solicited = false;
};

// Turns every event into one Got, in the order of delivery. An event of neither known kind is
// recorded too, with its type alone.
struct Recorder : common::Client {
  void processEvent(const common::Event& e) override {
    Got g;
    g.type = e.getEventType();
    if (auto* item = dynamic_cast<const VELItemEventImplMsg*>(&e)) {
      const XnlMsg* m = item->getEncodedMsg()->getLynxMsg();
      g.mClass = m->msgBase.mClass;
      // The refresh flags are looked at only after the class says refresh, so solicited stays
      // false for updates and status messages.
      g.solicited = m->msgBase.mClass == LYNX_MC_REFRESH &&
                    (m->refreshMsg.refreshFlags & LYNX_REFRESH_SOLICITED);
      if (const XnlState* s = item->getState()) {
        g.stream = s->streamState;
        g.data = s->dataState;
        g.code = s->code;
        // Wire buffers carry a length, so text, group id and string keys are copied by length and
        // not as terminated strings.
        g.text.assign(s->text.data, s->text.length);
      }
      if (const XnlKey* k = item->getLynxKey()) {
        if (k->flags & LYNX_KEY_HAS_SERVICE_ID) g.serviceId = k->serviceId;
      }
      if (item->hasGroupId()) {
        const XnlBuffer* gid = item->getGroupId();
        if (gid != nullptr && gid->length != 0) g.groupId.assign(gid->data, gid->length);
      }
      g.serviceName = item->getEncodedMsg()->serviceName().c_str();
      if (m->msgBase.dataFormat == LYNX_DF_FMT_MAP) {
        XnlDecIterator it{};
        it.majorVersion = 14;
        XnlMap map{};
        if (lynxDecodeMap(&map, &it, &m->msgBase.dataBody) == 0) {
          g.keyType = map.keyDataType;
          XnlMapEntry en{};
          // The loop stops at the first return other than 0, whether that is the end of the map or
          // an entry that does not decode; entries read before it are kept.
          while (lynxDecodeMapEntry(&en, &it) == 0) {
            std::string key;
            if (map.keyDataType == LYNX_DT_ASCII_STRING) {
              key.assign(en.key.data, en.key.length);
            } else {
              // Numeric keys are written in decimal: key 7 with an action of value 2 becomes
              // "7:2". A string key "A" with the same action becomes "A:2".
              uint32_t v = 0;
              lynxDecodeUInt32(&en.key, &v);
              key = std::to_string(v);
            }
            g.entries.push_back(key + ":" + std::to_string(en.action));
          }
        }
      }
    } else if (auto* err = dynamic_cast<const VELCmdErrorEvent*>(&e)) {
      // A refused command shares the text and code fields with item states; the class stays 0
      // here, and type tells the two apart.
      g.text = err->getStatus().getStatusText().c_str();
      g.code = static_cast<uint8_t>(err->getStatus().getStatusCode());
    }
    got.push_back(g);
  }
  std::vector<Got> got;
};

// Base for consumer tests. Each helper that injects something hands it to the consumer, then calls
// pump() for the consumer's own work and drain() for the client's events, so its effects can be
// checked as soon as it returns.
class ConsumerFixture : public ::testing::Test {
 protected:
  explicit ConsumerFixture(const std::string& config) : world_(config) {}
  // The service groups are read and the router is made before the consumer is created on the
  // session. No thread is started: the consumer advances only when pump() is called.
  void SetUp() override {
    session_ = SessionTestAccess::createUnstarted("S");
    SessionTestAccess::readServiceGroups(*session_);
    SessionTestAccess::makeRouter(*session_);
    queue_ = common::EventQueue::create("VELDirQueue");
    consumer_ = VELConsumerImpl::createImpl("C", false, session_);
  }
  // destroy() only begins the shutdown. Each connection that was sent a shutdown request must
  // answer before the consumer can finish, so the replies are played here.
  void TearDown() override {
    if (consumer_ != nullptr) {
      consumer_->destroy();
      pump();
      // Only connections with these names get a reply, so a derived fixture's configuration should
      // name its connections from this set.
      for (const char* n : {"a", "b", "c"}) {
        StandInConnection* c = adapters_.find(n);
        // consumer_ is tested again in every round because the pump() after an earlier reply may
        // have seen the consumer go and cleared it.
        if (consumer_ == nullptr || c == nullptr || c->count(ClientShutdownReqMsgEnum) == 0)
          continue;
        SmartPtr<common::Message> reply(new ClientShutdownReplyMsg);
        static_cast<ClientShutdownReplyMsg*>(reply.get())->setConnectionPtr(c);
        consumer_->processResponseMsg(reply);
        pump();
      }
    }
    // The last events are delivered while queue and session still exist; after that the queue goes
    // before the session.
    drain();
    queue_->destroy();
    SessionTestAccess::destroyUnstarted(session_);
  }
  // Runs the consumer until it has nothing left to do, with 1000 rounds as the limit for one that
  // keeps giving itself work.
  void pump() {
    for (int i = 0; i < 1000 && consumer_ != nullptr; ++i) {
      // A dispatch can delete the consumer, so its end is read from the static live count and not
      // from the object. If the count goes from 1 to 0, consumer_ becomes null and the loop ends
      // without touching it again.
      const unsigned before = VELConsumerImpl::liveCount();
      if (consumer_->dispatch(0) <= 0) break;
      if (VELConsumerImpl::liveCount() < before) consumer_ = nullptr;
    }
  }
  void drain() {
    while (queue_->dispatch(0) > 0) {
    }
  }
  // An empty name, an empty service or a filter of 0 leaves that attribute unset, which is not the
  // same request as one with an empty value.
  static std::unique_ptr<message::ReqMsg> request(unsigned char domain, const std::string& name,
                                                  const std::string& service, uint32_t filter,
                                                  unsigned char interaction = 3) {
    auto req = std::make_unique<message::ReqMsg>(true);
    req->setMsgModelType(domain);
    req->setInteractionType(interaction);
    message::AttribInfo info(true);
    if (!name.empty()) info.setName(common::QMX_String(name.c_str()));
    if (!service.empty()) info.setServiceName(common::QMX_String(service.c_str()));
    if (filter != 0) info.setFilter(filter);
    req->setAttribInfo(info);
    return req;
  }
  // By the time the handle is returned, the request has been worked through and the events it
  // caused are already in the client's list.
  common::Handle* registerFor(message::ReqMsg& req, Recorder& client) {
    VELItemIntSpec spec(true);
    spec.setMsg(&req);
    common::Handle* h = consumer_->registerClient(queue_, &spec, client, nullptr);
    pump();
    drain();
    return h;
  }
  // Login, answered Open/Ok by each of `connections`.
  common::Handle* login(const std::vector<std::string>& connections) {
    // The temporary request lives to the end of this statement, and so through the pump() and
    // drain() inside registerFor(). Connections not listed stay without an answer to the login.
    common::Handle* h = registerFor(*request(1, "alice", "", 0), loginClient_);
    for (const std::string& n : connections) loginOk(n);
    return h;
  }
  void loginOk(const std::string& n) {
    StandInConnection* c = adapters_.find(n);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_NE(c, nullptr) << n;
    test::LoginKey key{"alice", {}, false};
    SmartPtr<VELItemEventImplMsg> m =
        test::loginResponse(c, LYNX_MC_REFRESH, LYNX_STREAM_OPEN, LYNX_DATA_OK, key);
    // The handle comes from the last context the adapters recorded, whichever connection is named;
    // n only decides which connection the answer comes from.
    auto* req = static_cast<VELReqMsg*>(adapters_.contexts.back());
    SmartPtr<common::HandleInt> h = req->getHandleIntPtr();
    m->setHandleInt(h);
    SmartPtr<common::Message> msg(m.get());
    consumer_->processResponseMsg(msg);
    pump();
    drain();
  }
  // The requests of `type` the consumer put on connection `n`.
  std::vector<VELReqMsg*> requestsOn(const std::string& n) {
    // An unknown connection gives an empty list. The pointers are not owned: they stay good only
    // while the connection keeps the messages in got.
    std::vector<VELReqMsg*> out;
    StandInConnection* c = adapters_.find(n);
    if (c == nullptr) return out;
    for (auto& m : c->got) {
      if (m->getMsgType() == VELReqMsgEnum) out.push_back(static_cast<VELReqMsg*>(m.get()));
    }
    return out;
  }
  std::vector<VELReqMsg*> directoryRequestsOn(const std::string& n) {
    std::vector<VELReqMsg*> out;
    for (VELReqMsg* r : requestsOn(n)) {
      if (r->getEncodedMsg()->getMsgModelType() == XNL_MT_SOURCE) out.push_back(r);
    }
    return out;
  }
  // A response from connection `n` on `handle`.
  void respond(const std::string& n, const SmartPtr<common::HandleInt>& handle, const XnlMsg& m,
               bool closesStream = false) {
    SmartPtr<VELItemEventImplMsg> ev(VELItemEventImplMsg::create());
    ev->setLynxMsg(&m, true);
    ev->setConnectionPtr(adapters_.find(n));
    SmartPtr<common::HandleInt> h = handle;
    ev->setHandleInt(h);
    // Marks the event as the last one of its stream, for answers after which the handle gets
    // nothing more.
    if (closesStream) ev->setLastEventFromEventStream(true);
    SmartPtr<common::Message> msg(ev.get());
    consumer_->processResponseMsg(msg);
    pump();
    drain();
  }
  // A directory message from `n` on its internal directory stream.
  void directory(const std::string& n, uint8_t mClass, const std::vector<test::dir::Entry>& e,
                 bool solicited = true) {
    // The newest directory request is the one answered, so the consumer must have sent one on this
    // connection first, usually after loginOk().
    std::vector<VELReqMsg*> reqs = directoryRequestsOn(n);
    ASSERT_FALSE(reqs.empty()) << n;
    test::dir::Bytes map = test::dir::directory(e);
    XnlMsg m = test::dir::directoryMsg(mClass, map);
    // The solicited argument matters for a refresh only; for other classes it is ignored.
    if (mClass == LYNX_MC_REFRESH && solicited) m.refreshMsg.refreshFlags |= LYNX_REFRESH_SOLICITED;
    respond(n, reqs.back()->getHandleIntPtr(), m);
  }
  void connectionDown(const std::string& n, const char* text) {
    SmartPtr<ConnectionStatusMsg> m(new ConnectionStatusMsg);
    m->setConnectionPtr(adapters_.find(n));
    ConnectionInfo info;
    ConnectionStatus st;
    st.setState(ConnectionStatus::Down);
    st.setStatusText(common::QMX_String(text));
    info.setConnectionStatus(st);
    m->setConnectionInfo(info);
    SmartPtr<common::Message> msg(m.get());
    consumer_->processResponseMsg(msg);
    pump();
    drain();
  }
  VELSrcDirectoryMsgHandler* dirHandler() {
    // The cast is unchecked and relies on the router's directory handler being of this type.
    return static_cast<VELSrcDirectoryMsgHandler*>(
        consumer_->getRouter()->getSrcDirectoryMsgHandler());
  }

  // Members are destroyed in reverse order and only after TearDown(), so loginClient_ is still
  // there for events drained during teardown, and the configuration world goes last.
  test::SessionWorld world_;
  test::StandInAdapters adapters_;
  SessionImpl* session_ = nullptr;
  VELConsumerImpl* consumer_ = nullptr;
  common::EventQueue* queue_ = nullptr;
  Recorder loginClient_;
};

}  // namespace test_vel
}  // namespace sessionLayer
}  // namespace qmx
