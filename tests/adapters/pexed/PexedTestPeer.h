// A distribution server on 127.0.0.1 for the adapter's tests, on a thread of
// its own: the source/sink library's own server channel (the server side of
// the wire protocol), answering the sinks that mount on it.
//
// By default it accepts every session, announces its services up, answers
// each image request with an image of the record "img:<item>" (items whose
// name begins with "missing" get a closed status instead) and answers
// inserts: an insert named "NAK..." is refused with code 2, "NORESP..." gets
// no answer, any other is acknowledged with the text "accepted". Every
// request a sink sends is recorded.
//
// The peer thread dispatches only its own server channel (and the sessions
// it accepted); the adapter's sink is never dispatched here. Everything the
// test asks the server to send runs on the peer thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pex/PexApi.h"
#include "pex/PexEntries.h"
#include "pex/PexEvents.h"
#include "support/FreePort.h"
#include "support/Watchdog.h"

namespace pexedtest {

class PexedTestPeer {
 public:
  struct Request {
    int type = -1;
    std::string service, item, data;
    int32_t tag = 0;
    int requestType = -1;
  };

  explicit PexedTestPeer(std::vector<std::string> services = {"IDN"})
      : services_(std::move(services)), port_(qmx::test::freePort()) {
    thread_ = std::thread([this] { run(); });
    waitFor([this] { return mounted_.load() != 0; }, 5000);
  }
  ~PexedTestPeer() {
    stop_ = true;
    thread_.join();
  }
  PexedTestPeer(const PexedTestPeer&) = delete;
  PexedTestPeer& operator=(const PexedTestPeer&) = delete;

  int port() const { return port_; }
  bool listening() const { return mounted_.load() > 0; }
  std::string mountFailure() {
    std::lock_guard<std::mutex> g(mutex_);
    return mountFailure_;
  }

  // Behaviour switches (read on the peer thread).
  std::atomic<bool> autoImage{true};
  std::atomic<bool> rejectSessions{false};
  std::atomic<int> serviceState{1};
  // While set, the server reads nothing: a server that has stopped answering.
  std::atomic<bool> hold{false};

  // Runs `f` on the peer thread, between dispatches.
  void post(std::function<void()> f) {
    std::lock_guard<std::mutex> g(mutex_);
    actions_.push_back(std::move(f));
  }
  // Runs `f` on the peer thread and waits for it.
  void run(std::function<void()> f) {
    std::atomic<bool> done{false};
    post([&] {
      f();
      done = true;
    });
    waitFor([&] { return done.load(); }, 5000);
  }

  // Sends from the server to the sink that opened `item` (its last tag).
  int image(const std::string& item, const std::string& data, int state = PEX_IS_OK) {
    return call([&] {
      PEX_EVENT_INFO i{};
      const Open* o = openOf(item);
      if (o == nullptr) return -9;
      i.ItemImage.ServiceName = o->service.c_str();
      i.ItemImage.ItemName = item.c_str();
      i.ItemImage.Format = 2;
      i.ItemImage.Data = data.data();
      i.ItemImage.DataLength = static_cast<int32_t>(data.size());
      i.ItemImage.ClientItemTag = o->tag;
      i.ItemImage.ItemState = state;
      i.ItemImage.GroupId = 1;
      i.ItemImage.Text = "";
      return pexPostEvent(o->source, PEX_ET_ITEM_IMAGE, &i);
    });
  }
  int update(const std::string& item, const std::string& data) {
    return call([&] {
      PEX_EVENT_INFO u{};
      const Open* o = openOf(item);
      if (o == nullptr) return -9;
      u.ItemUpdate.ServiceName = o->service.c_str();
      u.ItemUpdate.ItemName = item.c_str();
      u.ItemUpdate.Format = 2;
      u.ItemUpdate.Data = data.data();
      u.ItemUpdate.DataLength = static_cast<int32_t>(data.size());
      u.ItemUpdate.ClientItemTag = o->tag;
      return pexPostEvent(o->source, PEX_ET_ITEM_UPDATE, &u);
    });
  }
  int status(int type, const std::string& item, int code, const char* text) {
    return call([&] {
      const Open* o = openOf(item);
      if (o == nullptr) return -9;
      int r = sendStatus(o->source, type, o->service, item, o->tag, code, text);
      if (r != 0)
        lastFailure_ = std::string(pexGetErrorText(o->source)) + " / " + pexGetErrorText(-1);
      return r;
    });
  }
  // A broadcast for a service on every session.
  int broadcast(const std::string& service, int descriptor, const std::string& data) {
    return call([&] {
      int r = 0;
      for (int source : sources_) {
        PEX_EVENT_INFO b{};
        b.Broadcast.ServiceName = service.c_str();
        b.Broadcast.Format = 2;
        b.Broadcast.Descriptor = static_cast<uint16_t>(descriptor);
        b.Broadcast.Data = data.data();
        b.Broadcast.DataLength = static_cast<int32_t>(data.size());
        r |= pexPostEvent(source, PEX_ET_BROADCAST, &b);
        if (r != 0) lastFailure_ = pexGetErrorText(source);
      }
      return r;
    });
  }
  // An insert response for `tag` on every session, asked for or not.
  int insertAck(int32_t tag, const char* service = "IDN") {
    return call([&] {
      int r = 0;
      for (int source : sources_) {
        PEX_EVENT_INFO a{};
        a.InsertResponse.ServiceName = service;
        a.InsertResponse.InsertName = "X";
        a.InsertResponse.InsertTag = tag;
        r |= pexPostEvent(source, PEX_ET_INSERT_ACK, &a);
      }
      return r;
    });
  }
  int serviceInfo(const std::string& service, int up) {
    return call([&] {
      int r = 0;
      for (int source : sources_) r |= sendService(source, service, up);
      return r;
    });
  }

  // The server goes away as if killed: every session's socket is cut
  // without a goodbye and the listening channel is closed.
  void kill() {
    run([this] {
      for (int source : sources_) {
        int fd = -1;
        if (pexGetProperty(source, PEX_OPT_CHANNEL_FD, &fd) == 0 && fd >= 0)
          shutdown(fd, SHUT_RDWR);
        // The dismount cannot reach the sink any more; it only frees the
        // session's channel here.
        PEX_EVENT_INFO d{};
        d.SessionDismount.SessionStatus = PEX_SS_DELETED;
        d.SessionDismount.Text = "";
        pexPostEvent(source, PEX_ET_SESSION_DISMOUNT, &d);
      }
      sources_.clear();
      opens_.clear();
      PEX_EVENT_INFO d{};
      d.SessionDismount.SessionStatus = PEX_SS_DELETED;
      d.SessionDismount.Text = "";
      if (server_ >= 0) pexPostEvent(server_, PEX_ET_SESSION_DISMOUNT, &d);
      server_ = -1;
      mounted_ = 0;
    });
  }
  // Ends every session with a dismount the sinks receive.
  void dismountSessions(const char* text) {
    run([&] {
      for (int source : sources_) {
        PEX_EVENT_INFO d{};
        d.SessionDismount.SessionStatus = PEX_SS_DELETED;
        d.SessionDismount.Text = text;
        pexPostEvent(source, PEX_ET_SESSION_DISMOUNT, &d);
      }
      sources_.clear();
      opens_.clear();
    });
  }
  // Listens again on the same port.
  void restart() {
    run([this] { mount(); });
  }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }
  int count(int type) {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const Request& r : requests_) n += r.type == type;
    return n;
  }
  int sessions() const { return sessions_.load(); }
  // The library's text of the last failed send.
  std::string lastError() {
    std::string text;
    run([&] { text = lastFailure_; });
    return text;
  }

  static bool waitFor(const std::function<bool()>& cond, int ms) {
    return qmx::test::waitUntil(cond, std::chrono::milliseconds(ms));
  }

 private:
  struct Open {
    std::string service;
    int32_t tag;
    int source;
  };

  template <class F>
  int call(F f) {
    int result = -100;
    run([&] { result = f(); });
    return result;
  }

  const Open* openOf(const std::string& item) {
    auto it = opens_.find(item);
    return it == opens_.end() ? nullptr : &it->second;
  }

  static int sendStatus(int source, int type, const std::string& service, const std::string& item,
                        int32_t tag, int code, const char* text) {
    PEX_EVENT_INFO s{};
    s.ItemStatus.ServiceName = service.c_str();
    s.ItemStatus.ItemName = item.c_str();
    s.ItemStatus.ClientItemTag = tag;
    s.ItemStatus.StateInfoCode = code;
    s.ItemStatus.Text = text;
    return pexPostEvent(source, type, &s);
  }

  int sendService(int source, const std::string& service, int up) {
    PEX_EVENT_INFO s{};
    s.ServiceInfo.ServiceName = service.c_str();
    s.ServiceInfo.SourceStatus = up;
    s.ServiceInfo.Format = 2;
    s.ServiceInfo.OpenLimit = 0;
    return pexPostEvent(source, PEX_ET_SERVICE_INFO, &s);
  }

  static int handler(int channel, int type, PEX_EVENT_INFO* e, void* closure) {
    return static_cast<PexedTestPeer*>(closure)->onEvent(channel, type, e);
  }

  int onEvent(int channel, int type, PEX_EVENT_INFO* e) {
    auto str = [](const char* p) { return p != nullptr ? std::string(p) : std::string(); };
    Request r;
    r.type = type;
    switch (type) {
      case PEX_ET_SESSION_REQ: {
        int source = e->SessionReq.SessionChannel;
        sessions_++;
        if (rejectSessions) {
          PEX_EVENT_INFO j{};
          j.SessionRejected.InfoCode = 2;
          j.SessionRejected.Text = "not today";
          pexPostEvent(source, PEX_ET_SESSION_REJECTED, &j);
          break;
        }
        PEX_EVENT_INFO a{};
        a.SessionAccepted.SessionQuality = 1;
        a.SessionAccepted.SessionOptions = e->SessionReq.SessionOptions;
        pexPostEvent(source, PEX_ET_SESSION_ACCEPTED, &a);
        for (const std::string& s : services_) sendService(source, s, serviceState);
        sources_.push_back(source);
        r.item = str(e->SessionReq.UserName);
        break;
      }
      case PEX_ET_IMAGE_REQ: {
        r.service = str(e->ImageReq.ServiceName);
        r.item = str(e->ImageReq.ItemName);
        r.tag = e->ImageReq.ClientItemTag;
        r.requestType = e->ImageReq.OpenRequestType;
        opens_[r.item] = Open{r.service, r.tag, channel};
        if (r.item.rfind("missing", 0) == 0) {
          sendStatus(channel, PEX_ET_ITEM_STATUS_CLOSED, r.service, r.item, r.tag, 0,
                     "Item not found");
        } else if (autoImage) {
          std::string data = "img:" + r.item;
          PEX_EVENT_INFO i{};
          i.ItemImage.ServiceName = r.service.c_str();
          i.ItemImage.ItemName = r.item.c_str();
          i.ItemImage.Format = 2;
          i.ItemImage.Data = data.data();
          i.ItemImage.DataLength = static_cast<int32_t>(data.size());
          i.ItemImage.ClientItemTag = r.tag;
          i.ItemImage.ItemState = PEX_IS_OK;
          i.ItemImage.GroupId = 1;
          i.ItemImage.Text = "";
          pexPostEvent(channel, PEX_ET_ITEM_IMAGE, &i);
        }
        break;
      }
      case PEX_ET_CLOSE_REQ:
        r.service = str(e->CloseReq.ServiceName);
        r.item = str(e->CloseReq.ItemName);
        r.tag = e->CloseReq.ClientItemTag;
        break;
      case PEX_ET_INSERT: {
        r.service = str(e->Insert.ServiceName);
        r.item = str(e->Insert.InsertName);
        r.tag = e->Insert.InsertTag;
        if (e->Insert.Data != nullptr)
          r.data.assign(static_cast<const char*>(e->Insert.Data), e->Insert.DataLength);
        if (r.item.rfind("NORESP", 0) == 0) break;
        PEX_EVENT_INFO a{};
        a.InsertResponse.ServiceName = e->Insert.ServiceName;
        a.InsertResponse.InsertName = e->Insert.InsertName;
        a.InsertResponse.InsertTag = e->Insert.InsertTag;
        const bool nak = r.item.rfind("NAK", 0) == 0;
        if (nak) {
          a.InsertResponse.NakCode = PEX_INS_DENIED_BY_SRC;
        } else {
          a.InsertResponse.Data = "accepted";
          a.InsertResponse.DataLength = 8;
        }
        pexPostEvent(channel, nak ? PEX_ET_INSERT_NAK : PEX_ET_INSERT_ACK, &a);
        break;
      }
      default:
        break;
    }
    std::lock_guard<std::mutex> g(mutex_);
    requests_.push_back(r);
    return PEX_EVENT_HANDLED;
  }

  void mount() {
    std::string p = std::to_string(port_);
    server_ = pexSrcMount("peer", p.c_str(), 0);
    if (server_ >= 0) {
      pexRegisterClassCallBack(server_, PEX_EC_DEFAULT, handler, this);
      mounted_ = 1;
    } else {
      std::lock_guard<std::mutex> g(mutex_);
      mountFailure_ = pexGetErrorText(-1);
      mounted_ = -1;
    }
  }

  void run() {
    PEXInterface_45 api{};
    pexQueryInterface(1, &api, PEX_INTERFACE_LENGTH);
    mount();
    while (!stop_) {
      std::deque<std::function<void()>> todo;
      {
        std::lock_guard<std::mutex> g(mutex_);
        todo.swap(actions_);
      }
      for (auto& f : todo) f();
      if (server_ >= 0 && !hold) pexDispatchEvent(server_, -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int source : sources_) {
      PEX_EVENT_INFO d{};
      d.SessionDismount.SessionStatus = PEX_SS_DELETED;
      d.SessionDismount.Text = "";
      pexPostEvent(source, PEX_ET_SESSION_DISMOUNT, &d);
    }
    if (server_ >= 0) {
      PEX_EVENT_INFO d{};
      d.SessionDismount.SessionStatus = PEX_SS_DELETED;
      pexPostEvent(server_, PEX_ET_SESSION_DISMOUNT, &d);
    }
  }

  std::vector<std::string> services_;
  int port_;
  int server_ = -1;
  std::atomic<int> mounted_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::vector<int> sources_;
  std::string lastFailure_;
  std::string mountFailure_;
  std::map<std::string, Open> opens_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> actions_;
  std::vector<Request> requests_;
};

}  // namespace pexedtest
