// The stand-in session of the adapter tests: the session layer's side of a
// connection (its ConnectionClient), safe for the adapter thread. It keeps
// every message the adapter hands it, in arrival order, and answers what a
// test asks of them: the messages of one class, how many of one type, the
// connection statuses.
//
// A test utility that needs more (counting messages instead of keeping them,
// noting the thread they came on) derives from it and takes each message in
// takeLocked() before it is kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connections/Connection.h"
#include "connections/ConnectionMsgs.h"

namespace qmx {
namespace test {

class SafeClient : public qmx::sessionLayer::ConnectionClient {
 public:
  using Message = qmx::common::Message;
  template <class T>
  using SmartPtr = qmx::support::SmartPtr<T>;

  void incrementCount() override {}
  void decrementCount() override {}
  void putResponse(Message* msg) override {
    std::lock_guard<std::mutex> g(mutex_);
    if (!takeLocked(msg)) received_.emplace_back(msg);
  }
  bool isConnectionClientExiting() override { return false; }

  // Every message kept so far, in arrival order.
  std::vector<SmartPtr<Message>> all() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }
  // The kept messages of class M; `keep` holds them while the caller reads.
  template <class M>
  std::vector<M*> of(std::vector<SmartPtr<Message>>& keep) {
    keep = all();
    std::vector<M*> out;
    for (auto& m : keep)
      if (auto* p = dynamic_cast<M*>(m.get())) out.push_back(p);
    return out;
  }
  // How many kept messages have message type `type`.
  int count(int32_t type) {
    int n = 0;
    for (auto& m : all()) n += m->getMsgType() == type;
    return n;
  }
  // (state, text) of every connection status received.
  std::vector<std::pair<int, std::string>> statuses() {
    std::vector<SmartPtr<Message>> keep;
    std::vector<std::pair<int, std::string>> out;
    for (auto* m : of<qmx::sessionLayer::ConnectionStatusMsg>(keep)) {
      const qmx::sessionLayer::ConnectionStatus& s = m->getConnectionInfo().getConnectionStatus();
      out.emplace_back(s.getState(), s.getStatusText().c_str());
    }
    return out;
  }
  bool hasStatus(int state, const std::string& text) {
    for (auto& s : statuses())
      if (s.first == state && s.second == text) return true;
    return false;
  }

 protected:
  // Sees each message as it arrives, under mutex_; true when it took the
  // message (it is then not kept), false to keep it.
  virtual bool takeLocked(Message*) { return false; }

  std::mutex mutex_;
  std::vector<SmartPtr<Message>> received_;
};

}  // namespace test
}  // namespace qmx
