// Fixtures of the wire adapter tests: a notifier the test thread runs one
// pass at a time, a channel wrapper that records what it is told, the
// configuration node of a connection, and small wire messages.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adapters/lynx/channel/LYNX_WRAPChannelConnection.h"
#include "common/Component/ComponentName.h"
#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/conn_test_util.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"
#include "foundation/Support/Util/Pipe.h"
#include "logger/ComponentLogger.h"

namespace lynxtest {

namespace sl = qmx::sessionLayer;
using qmx::common::QMX_String;

// A notifier the test thread runs: pass() serves what is ready now (due
// timers, ready descriptors) and returns.
class Pump : public KVTIOClient {
 public:
  Pump() {
    pipe_.create();
    notifier.addWriteClient(*this, pipe_.writeFD());
  }
  ~Pump() override { notifier.dropWriteClient(pipe_.writeFD()); }
  void processIOWrite(int) override { notifier.disable(); }
  void pass() { notifier.enable(); }
  // Passes (and `also`) until `pred` holds or `ms` of real time pass.
  bool until(const std::function<bool()>& pred, int ms = 5000,
             const std::function<void()>& also = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pass();
      if (also) also();
      if (pred()) return true;
      usleep(300);
    }
    return pred();
  }
  // A number of passes with short pauses.
  void spin(int n, const std::function<void()>& also = nullptr) {
    for (int i = 0; i < n; ++i) {
      pass();
      if (also) also();
      usleep(300);
    }
  }
  KVTSelectNotifier notifier;

 private:
  qmx::support::Pipe pipe_;
};

class NullLogger : public qmx::logger::ComponentLogger {
 public:
  void destroy() override {}
  bool log(uint32_t, qmx::common::CommonErrorSeverityType, const char*, const char*, const char*,
           const char*, const char*, const char*, const char*, const char*, const char*,
           const char*) override {
    return true;
  }
  const QMX_String& getName() const override { return name_; }

 private:
  QMX_String name_{"Owner"};
};

// A channel wrapper that records its owner callbacks and the messages read.
class TestChannel : public sl::LYNX_WRAPChannelConnection {
 public:
  TestChannel(const char* name, LYNX_WRAPCoreType side)
      : LYNX_WRAPChannelConnection(qmx::common::ComponentName(QMX_String(name)), side, owner_) {}
  void processChannelConnectionConnected() override { ++connected; }
  void processChannelConnectionDisconnected(bool notify) override {
    ++disconnected;
    lastNotify = notify;
  }
  void processLYNX_WRAPChannelConnectionIORead(XnlMsg& m) override {
    classes.push_back(m.msgBase.mClass);
    streams.push_back(m.msgBase.streamId);
  }
  int connected = 0;
  int disconnected = 0;
  bool lastNotify = false;
  std::vector<int> classes;
  std::vector<int> streams;

 private:
  static NullLogger owner_;
};
inline NullLogger TestChannel::owner_;

// The configuration node of connection `name` in the world's database.
inline const qmx::config::ConfigTree* connectionTree(qmx::test::ConnWorld& world,
                                                     const char* name) {
  QMX_String path(QMX_String(qmx::common::Context::getDefaultNamespace()),
                  (std::string("\\Connections\\") + name).c_str());
  return world.database()->getConfigTree()->getChildAsTree(path, nullptr);
}

// A request of `domain` on `stream` for item `item` with streaming set.
inline XnlMsg request(int domain, int32_t stream, const char* item = "ITEM") {
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_REQUEST;
  m.msgBase.mType = static_cast<uint8_t>(domain);
  m.msgBase.streamId = stream;
  m.requestMsg.requestFlags = LYNX_REQUEST_STREAMING;
  m.requestMsg.requestKey.flags = LYNX_KEY_HAS_NAME;
  m.requestMsg.requestKey.name =
      XnlBuffer{static_cast<uint32_t>(strlen(item)), const_cast<char*>(item)};
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.xnlMinorVer = 0;
  return m;
}

// An update of `domain` on `stream` with an opaque payload of `size` bytes.
inline XnlMsg update(int domain, int32_t stream, std::vector<char>& payload, size_t size) {
  payload.assign(size, 'u');
  XnlMsg m{};
  m.msgBase.mClass = LYNX_MC_UPDATE;
  m.msgBase.mType = static_cast<uint8_t>(domain);
  m.msgBase.streamId = stream;
  m.msgBase.dataFormat = LYNX_DF_FMT_OPAQUE;
  m.msgBase.dataBody = XnlBuffer{static_cast<uint32_t>(size), payload.data()};
  m.msgBase.xnlMajorVer = 14;
  m.msgBase.xnlMinorVer = 0;
  return m;
}

}  // namespace lynxtest
