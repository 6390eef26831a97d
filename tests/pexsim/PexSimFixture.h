// Shared fixture of the simulated server's tests: the source/sink library
// initialised in a private working directory, the server core in process on
// a free port (driven turn by turn from the test's thread, so no second
// thread runs), and a sink of the library as its client, with every event
// it delivers recorded.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pex/PexApi.h"
#include "pex/PexChannelFixture.h"
#include "pex/PexEvents.h"
#include "pex/PexInternal.h"
#include "pexsim/PexSimServer.h"
#include "support/TempDir.h"

namespace pexsimtest {

using pextest::Seen;

inline std::string sourceDir() { return QMX_SOURCE_DIR; }

// Options for a test: the project's dictionaries, any free port, updates
// only when a test asks for them.
inline qmx::pexsim::PexSimOptions testOptions() {
  qmx::pexsim::PexSimOptions o;
  o.port = 0;
  o.bePort = -1;
  o.rate = 0;
  o.fieldFile = sourceDir() + "/etc/appendix_a";
  o.enumFile = sourceDir() + "/etc/enumtype.def";
  return o;
}

class PexSimTest : public ::testing::Test {
 protected:
  qmx::test::TempDir dir_;
  qmx::test::CwdGuard cwd_{dir_.path()};
  qmx::test::EnvGuard cnf_{"PEXAPI_CONFIG", nullptr};
  qmx::test::EnvGuard route_{"IPCROUTE", nullptr};
  PEXInterface_45 api_{};
  std::unique_ptr<qmx::pexsim::PexSimServer> sim_;
  std::vector<Seen> events_;
  int sink_ = -1;
  int port_ = 0;  // where mountSink goes
  // False while the server serves on its own thread: pump then only
  // dispatches the sink.
  bool turnInPump_ = true;

  void SetUp() override {
    ASSERT_EQ(pexQueryInterface(1, &api_, PEX_INTERFACE_LENGTH), 0) << pexGetErrorText(-1);
    ASSERT_EQ(pex_channel_first, nullptr) << "an earlier test left channels behind";
  }

  void TearDown() override {
    if (sim_) sim_->stop();
    sim_.reset();
    pex_lock();
    while (pex_channel_first != nullptr) {
      PEX_CHANNEL_RECORD* c = pex_channel_first;
      c->dismounting = 1;
      pex_InternalDismount(&c);
    }
    pex_indispatch = 0;
    pex_unlock();
    pex_upchans = snk_upchans = 0;
  }

  void startSim(qmx::pexsim::PexSimOptions o = testOptions()) {
    sim_ = std::make_unique<qmx::pexsim::PexSimServer>(o);
    std::string error;
    ASSERT_EQ(sim_->start(&error), 0) << error;
    ASSERT_GT(sim_->port(), 0);
    port_ = sim_->port();
  }

  static int record(int channel, int type, PEX_EVENT_INFO* e, void* closure) {
    Seen s = pextest::copyEvent(channel, type, e);
    if (type == PEX_ET_CONFIG_DATA || type == PEX_ET_CONFIG_NAK) {
      s.code = e->ConfigReq.ConfigType;
      s.option = e->ConfigReq.ConfigOption;
      if (e->ConfigReq.Data != nullptr)
        s.data.assign(static_cast<const char*>(e->ConfigReq.Data), e->ConfigReq.DataLength);
    }
    if (type == PEX_ET_INSERT_ACK || type == PEX_ET_INSERT_NAK) {
      const PEX_INSERT_RESPONSE_INFO& r = e->InsertResponse;
      s.service = r.ServiceName != nullptr ? r.ServiceName : "";
      s.item = r.InsertName != nullptr ? r.InsertName : "";
      s.tag = r.InsertTag;
      s.code = r.NakCode;
      if (r.Data != nullptr) s.data.assign(static_cast<const char*>(r.Data), r.DataLength);
    }
    static_cast<PexSimTest*>(closure)->events_.push_back(s);
    return PEX_EVENT_HANDLED;
  }

  // Mounts the sink on the server and waits for the acceptance and IDN;
  // mount version 3 mounts in the older big-endian form on bePort().
  void mountSink(const char* user = "tester", int version = PEX_MV_AUTO) {
    int port = version == PEX_MV_40BE ? sim_->bePort() : port_;
    sink_ = version == PEX_MV_AUTO
                ? api_.pexSnkMount(user, PEX_SNK_MO_HOST_LIST, "127.0.0.1", PEX_SNK_MO_PORT_NUMBER,
                                   &port, 0)
                : api_.pexSnkMount(user, PEX_SNK_MO_MOUNT_VERSION, &version, PEX_SNK_MO_HOST_LIST,
                                   "127.0.0.1", PEX_SNK_MO_PORT_NUMBER, &port, 0);
    ASSERT_GE(sink_, 0) << pexGetErrorText(-1);
    ASSERT_EQ(api_.pexRegisterClassCallBack(sink_, PEX_EC_DEFAULT, &PexSimTest::record, this), 0);
    ASSERT_TRUE(pump([&] { return count(PEX_ET_SERVICE_INFO) > 0; })) << pexGetErrorText(sink_);
  }

  int open(const char* item, int32_t tag, const char* service = "IDN", int type = 2) {
    PEX_EVENT_INFO q{};
    q.ImageReq.ServiceName = service;
    q.ImageReq.ItemName = item;
    q.ImageReq.OpenRequestType = type;
    q.ImageReq.PriorityClass = 1;
    q.ImageReq.PriorityCount = 1;
    q.ImageReq.ClientItemTag = tag;
    return api_.pexPostEvent(sink_, PEX_ET_IMAGE_REQ, &q);
  }

  // Turns the server and dispatches the sink until `done` holds; false
  // after `ms`.
  bool pump(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (sim_ && turnInPump_) sim_->turn(0);
      if (sink_ >= 0) api_.pexDispatchEvent(sink_, -1);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      int fd = -1;
      pollfd p{-1, POLLIN, 0};
      if (sink_ >= 0 && api_.pexGetProperty(sink_, PEX_OPT_CHANNEL_FD, &fd) == 0) p.fd = fd;
      poll(&p, 1, 2);
    }
  }

  void settle(int ms = 100) {
    pump([] { return false; }, ms);
  }

  int count(int type) const {
    int n = 0;
    for (const Seen& s : events_) n += s.type == type;
    return n;
  }

  const Seen* find(int type, int nth = 0) const {
    for (const Seen& s : events_)
      if (s.type == type && nth-- == 0) return &s;
    return nullptr;
  }
};

}  // namespace pexsimtest
