// Configurations q cannot work with, and names the toolkit refuses, through
// the qhost program: each q error is the one line that says why.
//
//   - a connection the session cannot start (a type q does not take, a
//     second connection of a type nobody here serves, a key the connection
//     refuses) fails init, naming the connection, its type and the reason;
//     the next init, with the configuration mended, starts;
//   - an unknown type lists the types q does take; a missing, misspelt or
//     numeric type names the key and what stands there;
//   - a service or item name over 255 characters fails ssub and sub with
//     one line that names the entry point, the limit and the pair.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/FreePort.h"
#include "support/SpecialFile.h"
#include "support/Watchdog.h"

namespace {

using qmx::test::QHostConversation;
using qmx::test::qhostLibrary;
using qmx::test::writeSampleConfig;
namespace qh = qmx::qhost;

using Edits = std::vector<std::pair<std::string, std::string>>;

class QHostInitRefusals : public QHostConversation {
 protected:
  QHostInitRefusals() : QHostConversation(10000) {}

  void SetUp() override {
    if (qhostLibrary().empty()) GTEST_SKIP() << "the front library is not part of this build";
    qh::reset();
    port_ = qmx::test::freePort();
    ASSERT_GT(port_, 0);
  }

  // The PEXED sample with a port nobody listens on, and the given edits.
  void writeConfig(Edits edits) {
    edits.push_back({"portNumber = [0-9]+", "portNumber = " + std::to_string(port_)});
    writeSampleConfig(dir_, "pexed.cfg", edits);
  }

  int port_ = 0;
};

// The types the front's session starts: the text of every refusal below.
const char kTypes[] = "LUME3, QZ, SDOV and PEXED";

TEST_F(QHostInitRefusals, EachRefusalIsOneLineThatSaysWhyAndTheNextInitStarts) {
  qmx::test::Watchdog dog(std::chrono::seconds(240), "init refusals");
  const std::string second =
      "connectionList = \"Connection1,Connection2\"\n"
      "Connections\\Connection2\\connectionType = ";
  const std::string longName(256, 'L');
  const std::string noType =
      "'QMX EXCEPTION: InvalidConfigurationException, Error, ConfigurationError: Invalid "
      "Conguration - The connection list is empty for Connection 'Connection1': "
      R"(Connections\\Connection1\\connectionType )";
  struct Row {
    int line;
    Edits edits;
    std::string call;  // after a successful init[`x] when not empty
    std::string answer;
  };
  // clang-format off
  const Row rows[] = {
      // wire types: made by an open-message-model consumer or provider
      {__LINE__, {{"connectionType = \"PEXED\"", "connectionType = \"LYNX\""}}, "",
       "'Connection 'Connection1' has the connection type 'LYNX', which q cannot use (the types are " + std::string(kTypes) + ")"},
      {__LINE__, {{"connectionType = \"PEXED\"", "connectionType = \"LYNX_CPROV\""}}, "",
       "'Connection 'Connection1' has the connection type 'LYNX_CPROV', which q cannot use (the types are " + std::string(kTypes) + ")"},
      {__LINE__, {{"connectionType = \"PEXED\"", "connectionType = \"LYNX_PROV\""}}, "",
       "'Connection 'Connection1' has the connection type 'LYNX_PROV', which q cannot use (the types are " + std::string(kTypes) + ")"},
      // a managed publisher's type beside a PEXED connection: no adapter here
      {__LINE__, {{"connectionList = \"Connection1\"", second + "\"PEXED_MP\""}}, "",
       "'Connection 'Connection2' has the connection type 'PEXED_MP', which q cannot use (the types are " + std::string(kTypes) + ")"},
      // keys the connection refuses as it starts
      {__LINE__, {{"serverList = \"127.0.0.1\"", "serverList = \"\""}}, "",
       "'Connection 'Connection1' of type 'PEXED' cannot start: serverList failed: value can not be empty"},
      {__LINE__, {{"serverList = \"127.0.0.1\"", "serverList = \" , \""}}, "",
       "'Connection 'Connection1' of type 'PEXED' cannot start: serverList failed: value can not be empty"},
      {__LINE__, {{"pingInterval = 20", "pingInterval = -5"}}, "",
       "'Connection 'Connection1' of type 'PEXED' cannot start: pingInterval failed: value can not be negative"},
      // a connection list that names none: q's items would wait for nothing
      // (qhost shows the quotes of a q error escaped)
      {__LINE__, {{"connectionList = \"Connection1\"", "connectionList = \"\""}}, "",
       R"('Session 'SessionPEXED' cannot start: connectionList failed: \"\" names no connection)"},
      // blank entries are dropped like empty ones: one of blanks only names none
      {__LINE__, {{"connectionList = \"Connection1\"", "connectionList = \" \""}}, "",
       R"('Session 'SessionPEXED' cannot start: connectionList failed: \" \" names no connection)"},
      {__LINE__, {{"connectionList = \"Connection1\"", "connectionList = \" , \""}}, "",
       R"('Session 'SessionPEXED' cannot start: connectionList failed: \" , \" names no connection)"},
      // a bus transport alone: nothing q can subscribe through
      {__LINE__, {{"connectionList = \"Connection1\"", "connectionList = \"QzBus\"\nConnections\\QzBus\\connectionType = \"QZ\"\nConnections\\QzBus\\daemon = \"-\""}}, "",
       R"('Session 'SessionPEXED' cannot start: connectionList failed: \"QzBus\" names no connection q subscribes through (PEXED, LUME3 or SDOV; a QZ connection is the bus transport a LUME3 connection names))"},
      // no type: the session's own text, then the key and what stands there
      // (qhost shows the backslashes of a q error doubled)
      {__LINE__, {{"connectionType = \"PEXED\"", ""}}, "",
       noType + R"(is not set [Session: SessionPEXED])"},
      {__LINE__, {{"connectionType = \"PEXED\"", "conectionType = \"PEXED\""}}, "",
       noType + R"(is not set; the connection has the key conectionType [Session: SessionPEXED])"},
      {__LINE__, {{"connectionType = \"PEXED\"", "connectionType = 5"}}, "",
       noType + R"(is a long (5) where a string is read [Session: SessionPEXED])"},
      // a type nobody knows: the session's refusal, with the types q takes
      {__LINE__, {{"connectionType = \"PEXED\"", "connectionType = \"sdov\""}}, "",
       "'QMX EXCEPTION: InvalidConfigurationException, Error, ConfigurationError: Invalid Configuration - Connection 'Connection1' has the unknown connection type 'sdov' (the types are " + std::string(kTypes) + ", written in capitals) [Session: SessionPEXED]"},
      // a name longer than the subscriber takes: the entry point, the reason, the pair
      {__LINE__, {}, "ssub[`IDN;`A`" + longName + "]",
       "'ssub: item name longer than 255 characters in `IDN`" + longName},
      {__LINE__, {}, "sub[`" + longName + "]",
       "'sub: item name longer than 255 characters in `WSV_CHOICEWIRE`" + longName},
      {__LINE__, {}, "ssub[`" + longName + ";`A]",
       "'ssub: service name longer than 255 characters in `" + longName + "`A"},
      {__LINE__, {}, "ssub[`IDN;`" + std::string(600, 'H') + "]",
       ("'ssub: item name longer than 255 characters in `IDN`" + std::string(600, 'H')).substr(0, 500)},
      {__LINE__, {}, "ussub[`IDN;`" + longName + "]",
       "'ussub: item name longer than 255 characters in `IDN`" + longName},
      {__LINE__, {}, "usub[`" + longName + "]",
       "'usub: item name longer than 255 characters in `WSV_CHOICEWIRE`" + longName},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    lines_.clear();
    answered_ = taken_ = 0;
    writeConfig(r.edits);
    startHost();
    if (r.call.empty()) {
      EXPECT_EQ(ask("init[`x]"), r.answer) << all();
      EXPECT_EQ(ask("ssub[`IDN;`A]"), "'ssub: initialization failed on previous attempt");
      // Mended, the next init starts afresh.
      writeConfig({});
      EXPECT_EQ(ask("init[`x]"), "::") << all();
      EXPECT_EQ(ask("ssub[`IDN;`A]"), "`A") << all();
    } else {
      EXPECT_EQ(ask("init[`x]"), "::") << all();
      EXPECT_EQ(ask(r.call), r.answer) << all();
    }
    EXPECT_EQ(quitHost(), 3) << all();  // a call was refused
  }
}

// A value the configuration reader cannot read (a word without quotes, a
// number with other characters, a remark after a value) fails init before
// the log is opened: the q error names the key and the value as written,
// and the last run's log is neither moved nor written. Mended, each start
// moves the last run's log to ".OLD"; a second init of the same process,
// which only switches the mode, moves nothing.
TEST_F(QHostInitRefusals, AValueTheReaderCannotReadFailsInitBeforeTheLogIsOpened) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "unreadable values");
  // qhost shows a q error's backslashes and quotes escaped.
  const std::string key = R"([Sessions\\SessionPEXED\\waitTimeout])";
  const std::string number =
      "'QMX EXCEPTION: InvalidUsageException, Error, IncorrectAPIUsage: "
      "Invalid long value format for paramter " +
      key + ", value [";
  const std::string other =
      "'QMX EXCEPTION: InvalidUsageException, Error, IncorrectAPIUsage: "
      "Invalid configuration value format for parameter " +
      key + ", value [";
  const struct {
    int line;
    std::string value, answer;
  } rows[] = {
      {__LINE__, "abc", other + "abc]"},
      {__LINE__, "5000x", number + "5000x]"},
      {__LINE__, "5e3", number + "5e3]"},
      {__LINE__, "45000 # ms", number + "45000 # ms]"},
      {__LINE__, R"("45000" # ms)", other + R"(\"45000\" # ms])"},
  };
  const std::string log = dir_.file("qmx.log");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    lines_.clear();
    answered_ = taken_ = 0;
    dir_.write("qmx.log", "the last run\n");
    writeConfig({{"waitTimeout = 45000", "waitTimeout = " + r.value}});
    startHost();
    EXPECT_EQ(ask("init[`x]"), r.answer) << all();
    EXPECT_EQ(quitHost(), 3) << all();
    EXPECT_EQ(qmx::test::readFile(log), "the last run\n");
    EXPECT_FALSE(qmx::test::pathExists(log + ".OLD"));
  }
  writeConfig({});
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    lines_.clear();
    answered_ = taken_ = 0;
    startHost();
    EXPECT_EQ(ask("init[`x]"), "::") << all();
    EXPECT_EQ(ask("init[\"field\"]"), "::") << all();
    EXPECT_EQ(quitHost(), 0) << all();
    // The log of the run before, marked after it ended, is the ".OLD" one.
    const std::string before = qmx::test::readFile(log + ".OLD");
    if (run == 1) {
      EXPECT_EQ(before, "the last run\n");
    } else {
      EXPECT_NE(before.find("run 1 ended"), std::string::npos) << before;
      EXPECT_EQ(before.find("the last run"), std::string::npos) << before;
    }
    EXPECT_FALSE(qmx::test::readFile(log).empty());
    EXPECT_EQ(qmx::test::readFile(log).find(" ended"), std::string::npos);
    std::ofstream(log, std::ios::app) << "run " << run << " ended\n";
  }
}

// Blank entries of connectionList are dropped like empty ones: a list
// that names a connection beside them starts it, and only it.
TEST_F(QHostInitRefusals, BlankEntriesOfTheConnectionListAreDropped) {
  qmx::test::Watchdog dog(std::chrono::seconds(120), "blank entries");
  for (const char* list : {"Connection1 , ", " , Connection1", "Connection1,,\t, "}) {
    SCOPED_TRACE(list);
    lines_.clear();
    answered_ = taken_ = 0;
    writeConfig(
        {{"connectionList = \"Connection1\"", std::string("connectionList = \"") + list + "\""}});
    startHost();
    EXPECT_EQ(ask("init[`x]"), "::") << all();
    EXPECT_EQ(ask("ssub[`IDN;`A]"), "`A") << all();
    // The one connection's first report: nobody listens on the port.
    EXPECT_NE(next("dis[]", 10000), "") << all();
    EXPECT_EQ(quitHost(), 0) << all();
  }
}

// A port outside 1 to 65535 would be cut to 16 bits on the way to the
// socket (65536 + P reaches whatever listens on P) or connect to port 0, and
// a bus daemon the bus client cannot read would never be connected to: the
// port keys of each connection type q starts, and the bus daemon's forms,
// fail init with one line naming the connection, the key and the value,
// nothing on standard error, and the next init with the file mended starts.
// So does an SDOV service list written empty.
TEST_F(QHostInitRefusals, APortOrBusDaemonItCannotUseFailsInitNamingTheConnectionKeyAndValue) {
  // Some thirty rows of two inits each: four seconds a row on a machine
  // loaded many times over.
  qmx::test::Watchdog dog(std::chrono::seconds(240), "port refusals");
  const std::string pexed =
      "'Connection 'Connection1' of type 'PEXED' cannot start: portNumber failed: ";
  const std::string sdov =
      "'Connection 'Connection1' of type 'SDOV' cannot start: sdovPort failed: ";
  const std::string bus =
      "'Connection 'Lume3Connection' of type 'LUME3' cannot start: subscriberQZ_Connection failed: "
      "the QZ connection QzBus it names cannot be started: daemon failed: ";
  const std::string sdovList =
      "'Connection 'Connection1' of type 'SDOV' cannot start: ServiceList failed: value can not be "
      "empty";
  const std::string range = " is out of the port range 1 to 65535";
  const std::string form = ": a bus daemon is written tcp:PORT or tcp:HOST:PORT";
  const std::string longHost(128, 'h');
  struct Row {
    int line;
    const char* sample;
    const char* key;  // the key's line in the sample, as a pattern
    std::string written;
    std::string answer;
    std::pair<std::string, std::string> also;  // another edit, when set
  };
  // clang-format off
  const Row rows[] = {
      {__LINE__, "pexed.cfg", "portNumber = [0-9]+", "portNumber = 0", pexed + "0" + range, {}},
      {__LINE__, "pexed.cfg", "portNumber = [0-9]+", "portNumber = -1", pexed + "-1" + range, {}},
      {__LINE__, "pexed.cfg", "portNumber = [0-9]+", "portNumber = 73637", pexed + "73637" + range, {}},  // 65536 + 8101
      {__LINE__, "pexed.cfg", "portNumber = [0-9]+", "portNumber = 99999999999", pexed + "99999999999" + range, {}},
      {__LINE__, "sdov.cfg", "sdovPort = [0-9]+", "sdovPort = 0", sdov + "0" + range, {}},
      {__LINE__, "sdov.cfg", "sdovPort = [0-9]+", "sdovPort = -1", sdov + "-1" + range, {}},
      {__LINE__, "sdov.cfg", "sdovPort = [0-9]+", "sdovPort = 65536", sdov + "65536" + range, {}},
      // services the connection serves: it learns none from the concentrator
      {__LINE__, "sdov.cfg", "ServiceList = \"[^\"]*\"", "ServiceList = \"\"", sdovList, {}},
      {__LINE__, "sdov.cfg", "ServiceList = \"[^\"]*\"", "ServiceList = \" , \"", sdovList, {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:0\"", bus + "tcp:0: port 0" + range, {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:73036\"", bus + "tcp:73036: port 73036" + range, {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:127.0.0.1:-5\"", bus + "tcp:127.0.0.1:-5: port -5" + range, {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:7500x\"", bus + "tcp:7500x: port 7500x is not a port number", {}},
      // forms the bus client cannot read: it would never connect
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:023500\"", bus + "tcp:023500: port 023500 has more than five digits", {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:127.0.0.1:0000023500\"", bus + "tcp:127.0.0.1:0000023500: port 0000023500 has more than five digits", {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"TCP:23500\"", bus + "TCP:23500" + form, {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"udp:23500\"", bus + "udp:23500" + form, {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"23500\"", bus + "23500" + form, {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \" tcp:23500\"", bus + " tcp:23500" + form, {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:23500 \"", bus + "tcp:23500 : port 23500  is not a port number", {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:\"", bus + "tcp:: port  is not a port number", {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp::23500\"", bus + "tcp::23500: no host before the port", {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:localhost:23500:1\"", bus + "tcp:localhost:23500:1: port 23500:1 is not a port number", {}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:" + longHost + ":23500\"", bus + "tcp:" + longHost + ":23500: the host is longer than 127 characters", {}},
      // the bus connection started by the session itself
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"tcp:70000\"", "'Connection 'QzBus' of type 'QZ' cannot start: daemon failed: tcp:70000: port 70000" + range,
       {"connectionList = \"Lume3Connection\"", "connectionList = \"QzBus,Lume3Connection\""}},
      {__LINE__, "lume3.cfg", "daemon = \"[^\"]*\"", "daemon = \"TCP:23500\"", "'Connection 'QzBus' of type 'QZ' cannot start: daemon failed: TCP:23500" + form,
       {"connectionList = \"Lume3Connection\"", "connectionList = \"QzBus,Lume3Connection\""}},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    lines_.clear();
    answered_ = taken_ = 0;
    Edits edits{{r.key, r.written}};
    if (!r.also.first.empty()) edits.push_back(r.also);
    writeSampleConfig(dir_, r.sample, edits);
    startHost(true);
    EXPECT_EQ(ask("init[`x]"), r.answer) << all();
    // Mended: a port nobody listens on (init returns at once all the same),
    // or the sample's list of services.
    const std::string port = std::to_string(port_);
    const std::string key = std::string(r.key).substr(0, std::string(r.key).find(' '));
    if (key == "ServiceList")
      edits.clear();
    else
      edits[0].second =
          key + (r.sample == std::string("lume3.cfg") ? " = \"tcp:" + port + "\"" : " = " + port);
    writeSampleConfig(dir_, r.sample, edits);
    EXPECT_EQ(ask("init[`x]"), "::") << all();
    EXPECT_EQ(quitHost(), 3) << all();  // the first init was refused
    EXPECT_EQ(host_->errors(5000), "");
  }
}

// The bus road's connection refuses the keys that name its bus transports
// when they leave it nothing to do, and the front refuses one that cannot
// subscribe (q only subscribes; a publisher alone is for other users of the
// toolkit); init names the key, and the next init with the file mended
// starts. What the bus client reports while the refused start is torn down
// (a connect to the daemon given up) goes to the log, never to q's
// standard error: with no daemon at the address, and with tools/qzd there.
TEST_F(QHostInitRefusals, ABusConnectionNamesTheKeyItRefusesAndLeavesStderrAlone) {
  qmx::test::Watchdog dog(std::chrono::seconds(240), "bus init refusals");
  const std::string sub = "Connections\\\\Lume3Connection\\\\subscriberQZ_Connection = \"QzBus\"";
  const std::string key = "Connections\\Lume3Connection\\";
  const std::string head = "'Connection 'Lume3Connection' of type 'LUME3' cannot start: ";
  const std::string qOnlySubscribes =
      head + "subscriberQZ_Connection failed: none is configured, and q only subscribes";
  struct Row {
    int line;
    Edits edits;
    std::string answer;
    bool busStarts;  // the transport starts its connect before the refusal
  };
  // clang-format off
  const Row rows[] = {
      // no role at all
      {__LINE__, {{sub, ""}}, head + "subscriberQZ_Connection failed: no subscriber, publisher or contributor is configured", false},
      // a listener without a subscriber
      {__LINE__, {{sub, key + "listenerQZ_Connection = \"QzBus\""}}, head + "listenerQZ_Connection failed: a listener is configured without a subscriber", false},
      // the listener on the subscriber's own transport
      {__LINE__, {{sub, key + "subscriberQZ_Connection = \"QzBus\"\n" + key + "listenerQZ_Connection = \"QzBus\""}}, head + "listenerQZ_Connection failed: the subscriber and the listener share it", true},
      // a transport that names no QZ connection
      {__LINE__, {{sub, key + "subscriberQZ_Connection = \"NoSuchBus\""}}, head + "subscriberQZ_Connection failed: the QZ connection NoSuchBus it names cannot be started", false},
      // roles that serve other users of the toolkit, not q
      {__LINE__, {{sub, key + "publisherQZ_Connection = \"QzBus\""}}, qOnlySubscribes, true},
      {__LINE__, {{sub, key + "contributorQZ_Connection = \"QzBus\""}}, qOnlySubscribes, true},
      {__LINE__, {{sub, key + "publisherQZ_Connection = \"QzBus\"\n" + key + "contributorQZ_Connection = \"QzBus\""}}, qOnlySubscribes, true},
  };
  // clang-format on
  // The daemons: none at a free port, and tools/qzd where it is built.
  std::vector<std::string> daemons{std::to_string(port_)};
#ifdef QZD_PROGRAM
  std::string qzdPort;
  auto qzd = qmx::test::startQzd(dir_, &qzdPort);
  ASSERT_FALSE(qzdPort.empty()) << qzd->all();
  daemons.push_back(qzdPort);
#endif
  for (const Row& r : rows) {
    for (size_t d = 0; d < (r.busStarts ? daemons.size() : 1); ++d) {
      SCOPED_TRACE(std::to_string(r.line) + (d == 0 ? ", no daemon" : ", qzd"));
      lines_.clear();
      answered_ = taken_ = 0;
      const std::pair<std::string, std::string> daemon{"tcp:7500", "tcp:" + daemons[d]};
      Edits edits = r.edits;
      edits.push_back(daemon);
      writeSampleConfig(dir_, "lume3.cfg", edits);
      startHost(true);
      EXPECT_EQ(ask("init[`x]"), r.answer) << all();
      writeSampleConfig(dir_, "lume3.cfg", {daemon});
      EXPECT_EQ(ask("init[`x]"), "::") << all();
      EXPECT_EQ(quitHost(), 3) << all();  // the first init was refused
      EXPECT_EQ(host_->errors(5000), "");
    }
  }
}

}  // namespace
