// Configuration rules of the managed-publisher adapter (package pool,
// adapter, connection), the user-name split, the name hashes, and the
// adapter's cycle driven by hand (no thread).
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <string>

#include "adapters/pexedmp/PEXED_MP_AdapterMsgHandler.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "config/ConfigNode.h"
#include "connections/PubSubmitMsg.h"
#include "events/Component/Component.h"
#include "logger/ComponentLogger.h"
#include "mp_test_util.h"

namespace mptest {
namespace {

using Settings = sl::PEXED_MP_ConnectionSettings;

const qmx::config::ConfigTree* treeOf(qmx::test::ConnWorld& w, const char* name,
                                      const char* relPath) {
  return qmx::common::Component::getInstanceConfigTree(qmx::common::ComponentName(name),
                                                       *w.database(), QMX_String(relPath));
}

TEST(MpConnectionSettings, KeysAreReadWithTheirRules) {
  struct Row {
    int line;
    std::string lines;  // keys of the node, "key = value" each
    std::function<long(const Settings&)> field;
    long want;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, "", [](const Settings& s) { return long(s.maxSessions); }, 20},
    {__LINE__, "maxSessions = 0", [](const Settings& s) { return long(s.maxSessions); }, 1},
    {__LINE__, "maxSessions = 150", [](const Settings& s) { return long(s.maxSessions); }, 100},
    {__LINE__, "maxSessions = -5", [](const Settings& s) { return long(s.maxSessions); }, 100},  // unsigned compare
    {__LINE__, "maxSessions = 7", [](const Settings& s) { return long(s.maxSessions); }, 7},
    {__LINE__, "reconnectSrcDistInterval = 0", [](const Settings& s) { return long(s.reconnectSrcDistInterval); }, 10000},
    {__LINE__, "reconnectSrcDistInterval = -1", [](const Settings& s) { return long(s.reconnectSrcDistInterval); }, 60000},
    {__LINE__, "reconnectSrcDistInterval = 70000", [](const Settings& s) { return long(s.reconnectSrcDistInterval); }, 60000},
    {__LINE__, "reconnectSrcDistInterval = 500", [](const Settings& s) { return long(s.reconnectSrcDistInterval); }, 500},
    {__LINE__, "logEnabled = true\nlogFileSize = 5000", [](const Settings& s) { return long(s.logFileSize); }, 10000},
    {__LINE__, "logEnabled = true\nlogFileSize = 2000000", [](const Settings& s) { return long(s.logFileSize); }, 1000000},
    {__LINE__, "logFileSize = 5000", [](const Settings& s) { return long(s.logFileSize); }, 100000},  // not read without logging
    {__LINE__, "openLimit = -7", [](const Settings& s) { return long(s.openLimit); }, -1},
    {__LINE__, "openLimit = 40", [](const Settings& s) { return long(s.openLimit); }, 40},
    {__LINE__, "outputBuffers = 1", [](const Settings& s) { return long(s.outputBuffers); }, 2},
    {__LINE__, "pingInterval = 2", [](const Settings& s) { return long(s.pingInterval); }, 3},
    {__LINE__, "pingInterval = -1", [](const Settings& s) { return long(s.pingInterval); }, 0xFFFFFFFFL},  // stays: the mount refuses it
    {__LINE__, "clientSessionDestroyDelayTime = 500000", [](const Settings& s) { return long(s.clientSessionDestroyDelayTime); }, 30000},
    {__LINE__, "clientSessionDestroyDelayTime = -1", [](const Settings& s) { return long(s.clientSessionDestroyDelayTime); }, -1},
    {__LINE__, "clientSessionDestroyDelayTime = 480000", [](const Settings& s) { return long(s.clientSessionDestroyDelayTime); }, 480000},
    {__LINE__, "highLowWaterMarkNotify = true\nhighWaterMark = 150", [](const Settings& s) { return long(s.highWaterMark); }, 80},
    {__LINE__, "highLowWaterMarkNotify = true\nlowWaterMark = -1", [](const Settings& s) { return long(s.lowWaterMark); }, 20},
    {__LINE__, "highLowWaterMarkNotify = true\nlowWaterMark = 90\nhighWaterMark = 60", [](const Settings& s) { return long(s.lowWaterMark); }, 90},
    {__LINE__, "highWaterMark = 50", [](const Settings& s) { return long(s.highWaterMark); }, 80},  // not read without notify
    {__LINE__, "enableBufferedIO = true\nflushPXAPIDataRate = -3", [](const Settings& s) { return long(s.flushPXAPIDataRate); }, 0},
    {__LINE__, "enableBufferedIO = true\nflushPXAPIDataRate = 20000", [](const Settings& s) { return long(s.flushPXAPIDataRate); }, 10000},
    {__LINE__, "flushPXAPIDataRate = 50", [](const Settings& s) { return long(s.flushPXAPIDataRate); }, 0},
    {__LINE__, "tcp_nodelay = true", [](const Settings& s) { return long(s.tcpNoDelay); }, 1},
    {__LINE__, "tcpNoDelay = true", [](const Settings& s) { return long(s.tcpNoDelay); }, 1},
    {__LINE__, "", [](const Settings& s) { return long(s.tcpNoDelay); }, 0},
    {__LINE__, "entitlementData = false", [](const Settings& s) { return long(s.entitlementData); }, 0},
    {__LINE__, "", [](const Settings& s) { return long(s.srcLoad); }, 1},
  };
  // clang-format on
  std::string config;
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    std::string node = "Connections\\C" + std::to_string(i) + "\\";
    config += node + "connectionType = \"PEXED_MP\"\n";
    std::string lines = rows[i].lines;
    size_t at = 0;
    while (!lines.empty() && at != std::string::npos) {
      size_t nl = lines.find('\n', at);
      config += node + lines.substr(at, nl == std::string::npos ? nl : nl - at) + "\n";
      at = nl == std::string::npos ? nl : nl + 1;
    }
  }
  qmx::test::ConnWorld world(config);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(rows[i].line);
    std::string name = "C" + std::to_string(i);
    const qmx::config::ConfigTree* tree = treeOf(world, name.c_str(), "Connections");
    ASSERT_NE(tree, nullptr);
    Settings s = sl::PEXED_MP_ConnectionImpl::readSettings(*tree, false);
    EXPECT_EQ(rows[i].field(s), rows[i].want);
  }
}

TEST(MpConnectionSettings, LatencyModeForcesNoDelayAndLogPathsAreResolved) {
  qmx::test::ConnWorld world(
      "Connections\\L\\tcpNoDelay = false\n"
      "Connections\\L\\logEnabled = true\n"
      "Connections\\L\\logFileName = \"\"\n"
      "Connections\\N\\logEnabled = true\n"
      "Connections\\N\\logFileName = \"logs/sub/mp.log\"\n");
  Settings latency = sl::PEXED_MP_ConnectionImpl::readSettings(*treeOf(world, "L", "Connections"),
                                                               true);
  EXPECT_TRUE(latency.tcpNoDelay);
  EXPECT_TRUE(latency.latencyMode);
  std::string cwd = world.dir().path();
  char real[4096];
  ASSERT_NE(realpath(cwd.c_str(), real), nullptr);
  EXPECT_EQ(std::string(latency.logFileName.c_str()), std::string(real) + "/QMX_PEXED_MP.log");
  Settings named = sl::PEXED_MP_ConnectionImpl::readSettings(*treeOf(world, "N", "Connections"),
                                                             false);
  EXPECT_EQ(std::string(named.logFileName.c_str()), std::string(real) + "/logs/sub/mp.log");
  struct stat st {};
  EXPECT_EQ(stat((std::string(real) + "/logs/sub").c_str(), &st), 0) << "directories made";
}

TEST(MpAdapterSettings, KeysAreReadWithTheirRulesAndTheModeDecidesTheAccessLock) {
  struct Row {
    int line;
    std::string lines;
    int32_t initTimeout, mainLoop, batch;
    bool lock;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, "", -1, 0, 250000, false},
    {__LINE__, "initTimeout = 50", 100, 0, 250000, false},
    {__LINE__, "initTimeout = -1", -1, 0, 250000, false},
    {__LINE__, "initTimeout = -5", 100, 0, 250000, false},
    {__LINE__, "mainLoopTimerInterval = 5000", -1, 1000, 250000, false},
    {__LINE__, "mainLoopTimerInterval = -3", -1, 0, 250000, false},
    {__LINE__, "requestQueueBatchSize = 0", -1, 0, 1, false},
    {__LINE__, "MPPerfMode = \"latency\"", -1, 0, 250000, true},
    {__LINE__, "MPPerfMode = \"THROUGHPUT\"", -1, 0, 250000, false},
    {__LINE__, "MPPerfMode = \"Other\"", -1, 0, 250000, true},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string config;
    if (!r.lines.empty()) config = "Adapters\\PEXED_MP_Adapter\\" + r.lines + "\n";
    qmx::test::ConnWorld world(config);
    const qmx::config::ConfigTree* tree = treeOf(world, "PEXED_MP_Adapter", "Adapters");
    auto s = sl::PEXED_MP_AdapterImpl::readSettings(tree);
    EXPECT_EQ(s.initTimeout, r.initTimeout);
    EXPECT_EQ(s.mainLoopTimerInterval, r.mainLoop);
    EXPECT_EQ(s.requestQueueBatchSize, r.batch);
    EXPECT_EQ(sl::PEXED_MP_AdapterImpl::wantsAccessLock(tree), r.lock);
  }
}

TEST(MpPackage, PoolKeysPreferTheLowerCaseFormAndThePoolCorrectsThem) {
  struct Row {
    int line;
    std::string lines;
    long initial, increment, minAvail, maxAvail, factor;  // after the pool's corrections
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, "", 10000, 10000, 10000, 20000, 2},
    {__LINE__, "InitialSize = 500", 500, 10000, 10000, 20000, 2},
    {__LINE__, "initialSize = 300\nP\\InitialSize = 500", 300, 10000, 10000, 20000, 2},
    {__LINE__, "initialSize = 50", 10000, 10000, 10000, 20000, 2},
    {__LINE__, "msgAvailableFactor = 0", 10000, 10000, 10000, 20000, 2},
    {__LINE__, "maxAvailableMsg = 5000", 10000, 10000, 10000, 20000, 2},
    {__LINE__, "Increment = 700\nP\\MinAvailableMsg = 12000", 10000, 700, 12000, 20000, 2},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string config;
    if (!r.lines.empty()) {
      std::string text = r.lines;
      size_t at;
      while ((at = text.find("P\\")) != std::string::npos) text.replace(at, 2, "");
      size_t start = 0;
      while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
        config += "Control\\MessagePools\\PubSubmitMsgPool\\" + line + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    qmx::test::ConnWorld world(config);
    QMX_String path(qmx::common::Context::getDefaultNamespace());
    path.append("\\Control\\MessagePools\\PubSubmitMsgPool");
    const qmx::config::ConfigNode* node = world.database()->getConfigTree()->getNode(path);
    const qmx::config::ConfigTree* tree =
        node != nullptr && node->getType() == qmx::config::treeNode
            ? static_cast<const qmx::config::ConfigTree*>(node)
            : nullptr;
    if (!r.lines.empty()) {
      ASSERT_NE(tree, nullptr);
    }
    auto pool =
        sl::PEXED_MP_AdapterPackageClass::poolConfig(sl::PEXED_MP_AdapterPackageClass::readPoolSettings(tree));
    pool.correct();
    EXPECT_EQ(pool.initialSize, r.initial);
    EXPECT_EQ(pool.increment, r.increment);
    EXPECT_EQ(pool.minAvailable, r.minAvail);
    EXPECT_EQ(pool.maxAvailable, r.maxAvail);
    EXPECT_EQ(pool.availableFactor, r.factor);
  }
}

TEST(MpPackage, OnePackagePerContextCountedAndSettingUpThePool) {
  // The pool is set up once per process until cleared: a child keeps the
  // parent's state out of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          qmx::test::ConnWorld world(messageFileConfig() +
                                     "Control\\MessagePools\\PubSubmitMsgPool\\InitialSize = 500\n");
          auto* p = sl::PEXED_MP_AdapterPackageClass::initialize();
          if (p == nullptr) _exit(1);
          if (sl::PubSubmitMsg::getMsgPoolMsgCount() != 500) {
            fprintf(stderr, "pool %d\n", sl::PubSubmitMsg::getMsgPoolMsgCount());
            _exit(6);
          }
          if (sl::PEXED_MP_AdapterPackageClass::initialize() != p || p->getRefCount() != 2) _exit(2);
          if (std::string(p->getName().c_str()) != "PEXED_MP_Adapter Package" ||
              std::string(p->getVersion().c_str()) != "6.4" || p->getShutdownOrder() != 3)
            _exit(3);
          if (p->uninitialize() || !p->uninitialize()) _exit(4);
        }
        // The context's shut-down destroyed the package and cleared the pool:
        // the next context sets it up again.
        int code = 0;
        {
          qmx::test::ConnWorld world(messageFileConfig());
          auto* again = sl::PEXED_MP_AdapterPackageClass::initialize();
          if (again == nullptr) _exit(7);
          again->uninitialize();
          code = sl::PubSubmitMsg::getMsgPoolMsgCount() == 10000 ? 0 : 5;
        }
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MpSession, UserNameSplitsIntoNameApplicationAndPosition) {
  struct Row {
    int line;
    const char* in;
    const char *name, *app, *position;
  };
  // clang-format off
  const Row rows[] = {
    {__LINE__, "user1+app1+pos1", "user1", "app1", "pos1"},
    {__LINE__, "user1+app1", "user1", "app1", ""},
    {__LINE__, "user1", "user1", "", ""},
    {__LINE__, "a+b+c+d", "a", "b", "c+d"},
    {__LINE__, "a++c", "a", "c", "c"},
    {__LINE__, "+b", "", "b", ""},
    {__LINE__, "a+", "a", "", ""},
    {__LINE__, "a++", "a", "", ""},
    {__LINE__, "", "", "", ""},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    auto p = sl::PEXED_MP_Session::splitUserName(r.in);
    EXPECT_EQ(p.name, r.name);
    EXPECT_EQ(p.appName, r.app);
    EXPECT_EQ(p.position, r.position);
  }
}

TEST(MpHashes, NameHashesFollowTheModularRule) {
  EXPECT_EQ(sl::PEXED_MP_Session::strHashFunction(QMX_String("")), 0u);
  EXPECT_EQ(sl::PEXED_MP_Session::strHashFunction(QMX_String("A")), 65u);
  EXPECT_EQ(sl::PEXED_MP_Session::strHashFunction(QMX_String("AB")), 65u * 256 + 66);
  // Bytes above 127 count as negative.
  EXPECT_EQ(sl::PEXED_MP_Session::strHashFunction(QMX_String("\xff")), 0xFFFFFFFFu);
  // Past 2^23 the running value is reduced first: h = (h mod 8388593) * 256 + c.
  uint32_t h = 0;
  for (char c : std::string("IDN_SELECTFEED")) h = (h % 8388593u) * 256u + uint32_t(int8_t(c));
  EXPECT_EQ(sl::PEXED_MP_Session::strHashFunction(QMX_String("IDN_SELECTFEED")), h);
  qmx::common::ComponentName n(QMX_String("MP1"));
  uint32_t want = 0;
  for (char c : std::string(n.getFullName().c_str())) want = (want % 8388593u) * 256u + uint32_t(int8_t(c));
  EXPECT_EQ(sl::PEXED_MP_ConnectionImpl::compNameHashFunction(n), want);
}

// The adapter's cycle, run by hand on an adapter whose thread never starts.
class MpCycle : public ::testing::Test {
 protected:
  void make(const std::string& adapterLines) {
    world_ = std::make_unique<qmx::test::ConnWorld>(messageFileConfig() + adapterLines);
    appLogger_ = qmx::logger::ApplicationLogger::acquire(QMX_String("QMX"));
    logger_ = appLogger_->createComponentLogger(QMX_String("PEXED_MP_Adapter"));
    adapter_ = std::make_unique<sl::PEXED_MP_AdapterImpl>(
        treeOf(*world_, "PEXED_MP_Adapter", "Adapters"), *logger_, nullptr);
  }
  void TearDown() override {
    adapter_.reset();
    if (logger_ != nullptr) logger_->destroy();
    if (appLogger_ != nullptr) appLogger_->release();
    world_.reset();
  }
  void queueShutdownRequests(int n) {
    for (int i = 0; i < n; ++i) {
      handlers_.emplace_back(new qmx::test::StubHandler);
      auto* m = new sl::ClientShutdownReqMsg;
      m->setEventSourceHandlerPtr(handlers_.back().get());
      m->setConnectionClientPtr(&client_);
      SmartPtr<Message> msg(m);
      adapter_->put(msg);
    }
  }
  std::unique_ptr<qmx::test::ConnWorld> world_;
  qmx::logger::ApplicationLogger* appLogger_ = nullptr;
  qmx::logger::ComponentLogger* logger_ = nullptr;
  std::unique_ptr<sl::PEXED_MP_AdapterImpl> adapter_;
  std::vector<std::unique_ptr<qmx::test::StubHandler>> handlers_;
  SafeClient client_;
};

TEST_F(MpCycle, EachCycleTakesAtMostTheBatchSizeInQueueOrder) {
  make("Adapters\\PEXED_MP_Adapter\\requestQueueBatchSize = 3\n");
  queueShutdownRequests(10);
  const int want[] = {3, 6, 9, 10, 10};
  for (int expected : want) {
    EXPECT_TRUE(adapter_->mainLoopProcedure());
    EXPECT_EQ(client_.count(sl::ClientShutdownReplyMsgEnum), expected);
  }
  std::vector<SmartPtr<Message>> keep;
  auto replies = client_.of<sl::ClientShutdownReplyMsg>(keep);
  ASSERT_EQ(replies.size(), 10u);
  for (size_t i = 0; i < replies.size(); ++i)
    EXPECT_EQ(replies[i]->getEventSourceHandlerPtr(), handlers_[i].get()) << i;
}

TEST_F(MpCycle, FinalDrainTakesTheWholeQueueAndServesNoNewWork) {
  make("Adapters\\PEXED_MP_Adapter\\requestQueueBatchSize = 1\n");
  queueShutdownRequests(20);
  EXPECT_TRUE(adapter_->mainLoopProcedure());
  EXPECT_EQ(client_.count(sl::ClientShutdownReplyMsgEnum), 1);
  adapter_->shutdownRequest();
  // Exiting with no connection: the cycle runs the final drain.
  EXPECT_FALSE(adapter_->mainLoopProcedure());
  EXPECT_EQ(adapter_->queuedRequests(), 0u);
  // The exiting cycle still served its own batch; the drain that followed
  // took the other 18 without answering them (client shutdowns are dropped
  // once the handler is exiting).
  EXPECT_EQ(client_.count(sl::ClientShutdownReplyMsgEnum), 2);
  EXPECT_TRUE(adapter_->msgHandler().isExiting());
}

TEST(MpConnection, AcquisitionRefusesAnotherTypeAndAMissingNode) {
  qmx::test::ConnWorld world(messageFileConfig() +
                             "Connections\\LOWER\\connectionType = \"pexed_mp\"\n"
                             "Connections\\BUS\\connectionType = \"QZ\"\n");
  world.takeLogIds();
  struct Row {
    int line;
    const char* name;
    uint32_t logged;
  };
  const Row rows[] = {
      {__LINE__, "LOWER", 0x14DB},    // the type is compared with its case
      {__LINE__, "BUS", 0x14DB},      // another type
      {__LINE__, "MISSING", 0x14DA},  // no node
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(sl::PEXED_MP_Connection::acquire(QMX_String(r.name), nullptr, nullptr), nullptr);
    std::vector<uint32_t> ids = world.takeLogIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), r.logged), ids.end());
    EXPECT_EQ(sl::PEXED_MP_ConnectionImpl::liveCount(), 0);
    EXPECT_EQ(sl::PEXED_MP_Adapter::adapterCount(), 0);
  }
}

TEST(MpAdapter, CriteriaIdsCountUpByOne) {
  int a = sl::PEXED_MP_Adapter::generateCriteriaID();
  int b = sl::PEXED_MP_Adapter::generateCriteriaID();
  EXPECT_GE(a, 1);
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace mptest
