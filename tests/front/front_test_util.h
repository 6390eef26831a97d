// The front brought up for real inside the test: the host harness's core
// stands in for q (this thread is q's main thread and plays its descriptor
// loop), the simulated distribution server runs in process on a free port,
// and the front's configuration file names it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front/KdbFront.h"
#include "pexsim/PexSimServer.h"
#include "qhost/QHost.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace test {

// The front the entry-point trampolines below reach.
inline front::KdbFront*& liveFront() {
  static front::KdbFront* f = nullptr;
  return f;
}
inline K qInit(K x) { return liveFront()->init(x); }
inline K qSub(K x) { return liveFront()->sub(x); }
inline K qUsub(K x) { return liveFront()->usub(x); }
inline K qSsub(K s, K x) { return liveFront()->ssub(s, x); }
inline K qUssub(K s, K x) { return liveFront()->ussub(s, x); }

inline K qParse(const std::string& literal) {
  std::string error;
  K x = qhost::parse(literal, &error);
  EXPECT_NE(x, nullptr) << literal << ": " << error;
  return x;
}

// The configuration of a front on the server at `port`, with `extra` lines.
inline std::string frontConfig(int port, const std::string& extra = "") {
  const std::string root = QMX_SOURCE_DIR;
  const std::string c = "Connections\\C1\\";
  std::string text =
      "Logger\\AppLogger\\fileLoggerEnabled = false\n"
      "Logger\\AppLogger\\defaultMessageFile = \"" +
      root + "/etc/messages/QMX6_Logger\"\n";
  for (const char* component : {"SessionCore", "Connections", "Adapter", "PEXED_Adapter"}) {
    std::string file = std::string(component) == "SessionCore" ? "SessionLayer" : component;
    text += std::string("Logger\\ComponentLoggers\\") + component + "\\messageFile = \"" + root +
            "/etc/messages/QMX6_" + file + ".mc\"\n";
  }
  text += "Sessions\\SessionPEXED\\connectionList = \"C1\"\n" + c +
          "connectionType = \"PEXED\"\n" + c + "serverList = \"127.0.0.1\"\n" + c +
          "portNumber = " + std::to_string(port) + "\n" + c + "connectRetryInterval = 200\n" +
          "Control\\Entitlements\\vosk_CbeEnabled = false\n"
          "Control\\Entitlements\\vosk_SbeEnabled = false\n" +
          extra;
  return text;
}

class FrontOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    qhost::reset();
    pexsim::PexSimOptions o;
    o.port = 0;
    o.bePort = -1;
    o.rate = 0;  // updates only when a test asks
    o.services = {pexsim::PexSimService{"IDN", {"IBM.N", "VOD.L", "MSFT.O", "EUR="}},
                  pexsim::PexSimService{"ANY", {"*"}}};
    o.fieldFile = std::string(QMX_SOURCE_DIR) + "/etc/appendix_a";
    o.enumFile = std::string(QMX_SOURCE_DIR) + "/etc/enumtype.def";
    sim_ = std::make_unique<pexsim::PexSimServer>(o);
    std::string error;
    ASSERT_EQ(sim_->start(&error), 0) << error;
    sim_->runThread();
    configPath_ = dir_.write("pexed.cfg", frontConfig(sim_->port()));
    front_ = std::make_unique<front::KdbFront>();
    liveFront() = front_.get();
    front_->setConfigFile(configPath_);
  }
  void TearDown() override {
    {
      Watchdog dog(std::chrono::seconds(40), "front tear-down");
      liveFront() = nullptr;
      front_.reset();
      if (sim_ != nullptr) sim_->stop();
      sim_.reset();
    }
    EXPECT_TRUE(qhost::clean()) << qhost::faultReport();
  }

  // Plays q's loop until `done`, at most 20 seconds.
  bool loopUntil(const std::function<bool()>& done) {
    Watchdog dog(std::chrono::seconds(40), "q loop");
    return qhost::runUntil(done, 20000);
  }
  // Records delivered so far, in string mode (the whole converted record).
  std::vector<std::string> stringRecords() {
    std::vector<std::string> out;
    for (const qhost::Call& c : qhost::calls()) {
      if (c.name != "f" || c.args.size() != 1) continue;
      for (const qhost::Value& v : c.args[0].items) out.push_back(v.text);
    }
    return out;
  }
  // (item, record) pairs delivered so far in field mode.
  std::vector<std::pair<std::string, std::string>> fieldRecords() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const qhost::Call& c : qhost::calls()) {
      if (c.name != "f" || c.args.size() != 2) continue;
      EXPECT_EQ(c.args[0].items.size(), c.args[1].items.size());
      for (size_t i = 0; i < c.args[0].items.size() && i < c.args[1].items.size(); ++i)
        out.emplace_back(c.args[0].items[i].text, c.args[1].items[i].text);
    }
    return out;
  }
  size_t recordsMentioning(const std::string& needle) {
    size_t n = 0;
    for (const std::string& r : stringRecords()) n += r.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<qhost::Call> callsOf(const std::string& name) {
    std::vector<qhost::Call> out;
    for (const qhost::Call& c : qhost::calls())
      if (c.name == name) out.push_back(c);
    return out;
  }
  // Waits until the connection is up (rec[] called).
  bool connectionUp() {
    return loopUntil([] { return qhost::countCalls("rec") > 0; });
  }

  TempDir dir_;
  std::string configPath_;
  std::unique_ptr<pexsim::PexSimServer> sim_;
  std::unique_ptr<front::KdbFront> front_;
};

}  // namespace test
}  // namespace qmx
