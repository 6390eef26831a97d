// A fixture that runs entitlement clients against the loopback daemon:
// callbacks that record what they were told, a pump that plays the library
// thread (poll the descriptor, call the message handler), and a dictionary
// image with one vendor.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "entitlement/VoskTestDaemon.h"
#include "entitlement/lib/voskInternal.h"

namespace vosktest {

struct Call {
  int slot;
  int handle;
  std::string text;
};

class Recorder {
 public:
  static Recorder& get() {
    static Recorder r;
    return r;
  }
  void add(int slot, int handle, const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(Call{slot, handle, text});
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::vector<Call> of(int slot) {
    std::vector<Call> v;
    for (const Call& c : calls())
      if (c.slot == slot) v.push_back(c);
    return v;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

inline int cbPass0(int h) { return Recorder::get().add(0, h, ""), 0; }
inline int cbFail1(int h, const char* t) { return Recorder::get().add(1, h, t ? t : ""), 0; }
inline int cbLogout2(int h) { return Recorder::get().add(2, h, ""), 0; }
inline int cbForce3(int h) { return Recorder::get().add(3, h, ""), 0; }
inline int cbReverify4(int h) { return Recorder::get().add(4, h, ""), 0; }
inline int cbRelogin5(int h) { return Recorder::get().add(5, h, ""), 0; }
inline int cbReloginFail6(int h, const char* t) { return Recorder::get().add(6, h, t ? t : ""), 0; }
inline int cbRepermission7(int h) { return Recorder::get().add(7, h, ""), 0; }
inline int cbAddFd8(int fd, const char* ud, VoskMessageHandlerFn, VoskFlushFn) {
  return Recorder::get().add(8, fd, ud ? ud : "<classic>"), 0;
}
inline int cbDeleteFd9(int fd) { return Recorder::get().add(9, fd, ""), 0; }

inline VoskCallbacks recordingCallbacks() {
  return VoskCallbacks{cbPass0,     cbFail1,        cbLogout2,       cbForce3, cbReverify4,
                       cbRelogin5,  cbReloginFail6, cbRepermission7, cbAddFd8, cbDeleteFd9};
}

// Dictionary of service 7 (vendor VND): elements 1 (exchange E1), 2 (product
// P2), 3 (specialist S3); PE 100 needs element 1, PE 200 element 2.
inline Bytes standardImage(std::vector<Bytes> extra = {}) {
  std::vector<Bytes> recs = {
      dictionaryRecord({{1, "E1", 2, 'E', 's'}, {2, "P2", 2, 'P', 's'}, {3, "S3", 2, 'S', 's'}}),
      mappingRecord({{"VND", 1, 0, {{1, 1, {{100, {1}}}}, {2, 1, {{200, {2}}}}}}}),
      serviceRecord({{7, "VND", 0, 0}}),
  };
  for (Bytes& b : extra) recs.push_back(std::move(b));
  return image(recs);
}

inline DaemonUser user(std::vector<uint16_t> codes, std::vector<std::pair<std::string, std::string>> vars = {}) {
  DaemonUser u;
  ProfileSpec p;
  p.entries = {{"VND", codes}};
  p.variables = vars;
  u.profiles = {p};
  return u;
}

class VoskClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vosk::resetForTests();
    Recorder::get().clear();
  }
  void TearDown() override {
    if (id_ > 0) VOSK_ClientExitMC(nullptr, 1, &err_, id_);
    VOSK_ClientExit(nullptr, 1, &err_);
    vosk::resetForTests();
  }

  // Starts an MC client on the daemon; the client id.
  int startMC(VoskDaemon& d, const std::vector<std::pair<std::string, std::string>>& opts = {}) {
    std::vector<VoskStartOption> o(opts.size() + 1);
    snprintf(o[0].key, sizeof o[0].key, "hosts");
    snprintf(o[0].value, sizeof o[0].value, "localhost:%d", d.port());
    for (size_t i = 0; i < opts.size(); ++i) {
      snprintf(o[i + 1].key, sizeof o[i + 1].key, "%s", opts[i].first.c_str());
      snprintf(o[i + 1].value, sizeof o[i + 1].value, "%s", opts[i].second.c_str());
    }
    for (size_t i = 0; i + 1 < o.size(); ++i) o[i].next = &o[i + 1];
    VoskCallbacks cb = recordingCallbacks();
    int id = 0;
    EXPECT_EQ(VOSK_ClientStartMC("test", 1, &cb, &id, o.data(), &err_), 0) << err_.code;
    id_ = id;
    return id;
  }

  static int channelOf(int id) {
    vosk::VoskClientInfo* c =
        id == -1 ? vosk::vosk_mutexLock() : vosk::vosk_mutexLockMC(id);
    int fd = c ? c->channel : -1;
    vosk::vosk_mutexUnlock();
    return fd;
  }
  static int stateOf(int id) {
    vosk::VoskClientInfo* c =
        id == -1 ? vosk::vosk_mutexLock() : vosk::vosk_mutexLockMC(id);
    int s = c ? int(c->state) : 0;
    vosk::vosk_mutexUnlock();
    return s;
  }
  // Runs `fn` on the client record under the library lock.
  static void withClient(int id, const std::function<void(vosk::VoskClientInfo*)>& fn) {
    vosk::VoskClientInfo* c =
        id == -1 ? vosk::vosk_mutexLock() : vosk::vosk_mutexLockMC(id);
    fn(c);
    vosk::vosk_mutexUnlock();
  }
  // Plays the library thread until `cond` holds; false after `ms`.
  static bool pump(int id, const std::function<bool()>& cond, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
      int fd = channelOf(id);
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1) > 0) VOSK_MessageHandlerMC(id);
      } else {
        usleep(1000);
      }
      if (cond()) return true;
    }
    return cond();
  }
  bool up(int id) {
    return pump(id, [&] { return stateOf(id) == vosk::kClientUp; });
  }
  // Pumps until the daemon's answers stop for `ms`.
  static void settle(int id, int ms = 50) {
    pump(id, [] { return false; }, ms);
  }

  VoskErrorRecord err_{};
  int id_ = 0;
};

}  // namespace vosktest
