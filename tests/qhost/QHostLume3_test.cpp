// The q road over a LUME3 connection: the qhost program loads the front
// library as q does, in a directory whose etc/pexed.cfg is the shipped
// sample etc/lume3.cfg (the test's daemon port, short retry intervals), and
// drives it through q's entry points against the bus daemon tools/qzd and
// the LUME3 service tools/lume3svc, both programs on 127.0.0.1. The records
// that reach f are the packed bus messages the service sent, byte for byte,
// in field and in string mode; ussub ends the subscription at the service;
// the service stopped and started again gives dis and rec and the item
// streams on. qhost's exit status 0 means no q object leaked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostScript.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::ChildProcess;
using qmx::test::TempDir;
namespace qh = qmx::qhost;

std::string library() {
  if (const char* e = getenv("QHOST_TEST_LIBRARY")) return e;
#ifdef QMX_LIBRARY
  return QMX_LIBRARY;
#else
  return "";
#endif
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The records of one call of f, and the item names in field mode.
struct FCall {
  bool fieldMode = false;
  std::vector<std::string> items;
  std::vector<std::string> records;
};

bool parseFLine(const std::string& line, FCall* out) {
  if (line.rfind("f[", 0) != 0 || line.back() != ']') return false;
  std::vector<std::string> args = qh::splitArguments(line.substr(2, line.size() - 3));
  std::vector<qh::Value> values;
  for (const std::string& a : args) {
    std::string error;
    K x = qh::parse(a, &error);
    if (!x) return false;
    values.push_back(qh::valueOf(x));
    r0(x);
  }
  out->fieldMode = values.size() == 2;
  if (values.empty() || values.back().type != KQ_LIST) return false;
  for (const qh::Value& r : values.back().items) out->records.push_back(r.text);
  if (out->fieldMode)
    for (const qh::Value& s : values[0].items) out->items.push_back(s.text);
  return true;
}

class QHostLume3 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (library().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    daemon_ = std::make_unique<ChildProcess>(QZD_PROGRAM, std::vector<std::string>{"--port", "0"},
                                             dir_.path());
    std::smatch m;
    std::string line = daemon_->lineWith("qzd: listening on", 10000);
    ASSERT_TRUE(std::regex_search(line, m, std::regex("listening on [0-9.]+:([0-9]+)")))
        << daemon_->all();
    daemonName_ = "tcp:" + std::string(m[1]);
    startService();
    writeConfig();
  }

  void startService() {
    service_ = std::make_unique<ChildProcess>(
        LUME3SVC_PROGRAM,
        std::vector<std::string>{"--daemon", daemonName_, "--service", "LSVC:REC.ABC.L,REC.VOD.L",
                                 "--service", "WSV_CHOICEWIRE", "--rate", "10", "--heartbeat", "1",
                                 "--show-records", "--etc", std::string(QMX_SOURCE_DIR) + "/etc"},
        dir_.path());
    ASSERT_FALSE(service_->lineWith("lume3svc: joined the bus", 10000).empty()) << service_->all();
  }

  void writeConfig() {
    std::string src = QMX_SOURCE_DIR;
    std::string cfg = readFile(src + "/etc/lume3.cfg");
    ASSERT_FALSE(cfg.empty());
    cfg = std::regex_replace(cfg, std::regex("daemon = \"[^\"]*\""),
                             "daemon = \"" + daemonName_ + "\"");
    cfg = std::regex_replace(cfg, std::regex("connectRetryInterval = [0-9]+"),
                             "connectRetryInterval = 200");
    cfg = std::regex_replace(cfg, std::regex("\"etc/messages"), "\"" + src + "/etc/messages");
    mkdir((dir_.path() + "/etc").c_str(), 0755);
    dir_.write("etc/pexed.cfg", cfg);
  }

  void startHost() {
    host_ = std::make_unique<ChildProcess>(
        QHOST_PROGRAM, std::vector<std::string>{"--lib", library(), "--script", "-"}, dir_.path());
    ASSERT_TRUE(host_->started());
  }

  long find(size_t from, const std::function<bool(const std::string&)>& match, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return -1;
        std::string line = host_->lineWith("", left);
        if (line.empty() && host_->wait(0) >= 0) return -1;
        if (!line.empty()) lines_.push_back(line);
      }
      if (match(lines_[i])) return static_cast<long>(i);
    }
  }

  std::string ask(const std::string& line, int ms = 15000) {
    EXPECT_TRUE(host_->say(line));
    std::string head = line + " -> ";
    long i = find(
        answered_, [&](const std::string& l) { return l.rfind(head, 0) == 0; }, ms);
    if (i < 0) return "";
    answered_ = static_cast<size_t>(i) + 1;
    return lines_[static_cast<size_t>(i)].substr(head.size());
  }

  std::string next(const std::string& prefix, int ms = 15000) {
    long i = find(
        taken_, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, ms);
    if (i < 0) return "";
    taken_ = static_cast<size_t>(i) + 1;
    return lines_[static_cast<size_t>(i)];
  }

  FCall nextF(int ms = 15000) {
    FCall c;
    std::string line = next("f[", ms);
    EXPECT_TRUE(parseFLine(line, &c)) << "no call of f: " << line << "\n" << all();
    return c;
  }

  // Every record the service has sent so far, by its bytes.
  std::set<std::string> sentRecords() {
    std::set<std::string> out;
    std::regex re("lume3svc: record (\\S+) ([0-9a-f]+)");
    std::istringstream in(service_->all());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.insert(unhex(m[2]));
    }
    return out;
  }

  // True when the record is one the service sent, reading more of its
  // output for a while (its line may come after qhost's).
  bool sentByService(const std::string& record) {
    return qmx::test::waitUntil(
        [&] {
          service_->lineWith("lume3svc: record", 50);
          return sentRecords().count(record) > 0;
        },
        std::chrono::seconds(5));
  }

  int subscribedAtService() {
    service_->say("status");
    std::string line = service_->lineWith("subjects subscribed", 5000);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("([0-9]+) subjects subscribed"))) return -1;
    return std::stoi(m[1]);
  }

  int quitHost() {
    host_->say("quit");
    host_->closeInput();
    for (const std::string& l : host_->restOfLines(15000)) lines_.push_back(l);
    return host_->wait(15000);
  }

  std::string all() const {
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_, service_, host_;
  std::string daemonName_;
  std::vector<std::string> lines_;
  size_t answered_ = 0, taken_ = 0;
};

TEST_F(QHostLume3, FieldModeRecordsAreTheServicesBytesAndUssubEndsTheSubscription) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "LUME3 q road");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L`VOD.L]"), "`ABC.L`VOD.L");
  EXPECT_NE(next("rec[]"), "") << all();
  std::set<std::string> items;
  int records = 0;
  while (items.size() < 2 || records < 6) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    EXPECT_TRUE(c.fieldMode);
    ASSERT_EQ(c.items.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_TRUE(c.items[i] == "ABC.L" || c.items[i] == "VOD.L") << c.items[i];
      EXPECT_TRUE(sentByService(c.records[i])) << "record of " << c.items[i] << " changed";
      items.insert(c.items[i]);
      ++records;
    }
  }
  EXPECT_EQ(subscribedAtService(), 2);
  EXPECT_EQ(ask("ussub[`LSVC;`VOD.L]"), "`VOD.L");
  EXPECT_TRUE(
      qmx::test::waitUntil([&] { return subscribedAtService() == 1; }, std::chrono::seconds(20)))
      << service_->all();
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostLume3, StringModeRecordsAreTheServicesBytesToo) {
  qmx::test::Watchdog dog(std::chrono::seconds(90), "LUME3 q road, string mode");
  startHost();
  // sub[] asks the default service, which the sample names.
  EXPECT_EQ(ask("sub[`ABC.L]"), "`ABC.L");
  for (int i = 0; i < 3; ++i) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    EXPECT_FALSE(c.fieldMode);
    for (const std::string& r : c.records) EXPECT_TRUE(sentByService(r)) << "record changed";
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

TEST_F(QHostLume3, ServiceRestartedGivesDisAndRecAndTheItemStreamsOn) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "LUME3 q road, restart");
  startHost();
  EXPECT_EQ(ask("init[\"field\"]"), "::");
  EXPECT_EQ(ask("ssub[`LSVC;`ABC.L]"), "`ABC.L");
  EXPECT_NE(next("rec[]"), "") << all();
  // Long enough for the connection to hear the service's monitor.
  for (int i = 0; i < 25; ++i) ASSERT_FALSE(nextF().records.empty()) << all();
  service_->stop();
  EXPECT_NE(next("dis[]", 30000), "") << all();
  startService();
  EXPECT_NE(next("rec[]", 30000), "") << all();
  for (int i = 0; i < 3; ++i) {
    FCall c = nextF();
    ASSERT_FALSE(c.records.empty()) << all();
    for (const std::string& r : c.records) EXPECT_TRUE(sentByService(r));
  }
  EXPECT_EQ(quitHost(), 0) << all();
}

}  // namespace
