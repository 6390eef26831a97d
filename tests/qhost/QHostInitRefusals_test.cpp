// Configurations q cannot work with, and names the toolkit refuses, through
// the qhost program: each q error is the one line that says why.
//
//   - a connection the session cannot start (a type q does not take, a
//     second connection of a type nobody here serves, a key the connection
//     refuses) fails init, naming the connection, its type and the reason;
//     the next init, with the configuration mended, starts;
//   - an unknown type lists the types q does take;
//   - an item name over 255 characters fails ssub with the toolkit's
//     reason on one line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "qhost/QHost.h"
#include "qhost/QHostDriver.h"
#include "support/FreePort.h"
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
  qmx::test::Watchdog dog(std::chrono::seconds(120), "init refusals");
  const std::string second =
      "connectionList = \"Connection1,Connection2\"\n"
      "Connections\\Connection2\\connectionType = ";
  const std::string longName(256, 'L');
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
      // a type nobody knows: the session's refusal, with the types q takes
      {__LINE__, {{"connectionType = \"PEXED\"", "connectionType = \"sdov\""}}, "",
       "'QMX EXCEPTION: InvalidConfigurationException, Error, ConfigurationError: Invalid Configuration - Connection 'Connection1' has the unknown connection type 'sdov' (the types are " + std::string(kTypes) + ", written in capitals) [Session: SessionPEXED]"},
      // a name the subscriber refuses
      {__LINE__, {}, "ssub[`IDN;`" + longName + "]",
       "'QMX EXCEPTION: InvalidUsageException, Error, IncorrectAPIUsage: Item name's length exceeds limit 255"},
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
    EXPECT_EQ(quitHost(), 0) << all();
  }
}

// The bus road's connection refuses the keys that name its bus transports
// when they leave it nothing to do; init names the key.
TEST_F(QHostInitRefusals, ABusConnectionNamesTheTransportKeyItRefuses) {
  qmx::test::Watchdog dog(std::chrono::seconds(60), "bus init refusals");
  const std::string sub = "Connections\\\\Lume3Connection\\\\subscriberQZ_Connection = \"QzBus\"";
  const std::string head = "'Connection 'Lume3Connection' of type 'LUME3' cannot start: ";
  struct Row {
    int line;
    Edits edits;
    std::string answer;
  };
  // clang-format off
  const Row rows[] = {
      // no role at all
      {__LINE__, {{sub, ""}}, head + "subscriberQZ_Connection failed: no subscriber, publisher or contributor is configured"},
      // a listener without a subscriber
      {__LINE__, {{sub, "Connections\\Lume3Connection\\listenerQZ_Connection = \"QzBus\""}}, head + "listenerQZ_Connection failed: a listener is configured without a subscriber"},
      // the listener on the subscriber's own transport
      {__LINE__, {{sub, "Connections\\Lume3Connection\\subscriberQZ_Connection = \"QzBus\"\nConnections\\Lume3Connection\\listenerQZ_Connection = \"QzBus\""}}, head + "listenerQZ_Connection failed: the subscriber and the listener share it"},
      // a transport that names no QZ connection
      {__LINE__, {{sub, "Connections\\Lume3Connection\\subscriberQZ_Connection = \"NoSuchBus\""}}, head + "subscriberQZ_Connection failed: the QZ connection NoSuchBus it names cannot be started"},
  };
  // clang-format on
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    lines_.clear();
    answered_ = taken_ = 0;
    writeSampleConfig(dir_, "lume3.cfg", r.edits);
    startHost();
    EXPECT_EQ(ask("init[`x]"), r.answer) << all();
    EXPECT_EQ(quitHost(), 0) << all();
  }
}

}  // namespace
