// Session configuration: defaults, clamps, the quality-of-service override,
// refusals and the connection-list check.
#include <unistd.h>

#include <memory>
#include <string>

#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "session_test_util.h"
#include "support/FullDescriptorTable.h"

namespace qmx {
namespace sessionLayer {
namespace {

using test::SessionWorld;

// Feeds short configuration texts to a session and compares the settings, log lines or refusal
// texts that come out. Most tests build a SessionWorld from the text, then create a session
// without starting it and read its getters; the wrapper destroys that session at the end of its
// scope. The world has to be declared first, so that it is there when the session reads it and
// goes after the session. Tests of a refused start call Session::acquire instead and check that no
// session stays registered. The connection list is checked by a separate call on an unstarted
// session.
struct Unstarted {
  explicit Unstarted(const char* name) : session(SessionTestAccess::createUnstarted(name)) {}
  ~Unstarted() { SessionTestAccess::destroyUnstarted(session); }
  SessionImpl* session;
};

TEST(SessionConfig, OnlyAConnectionListGivesTheDefaults) {
  // The empty list is there because the key itself is required: without it the session is refused,
  // as the refusal table below shows.
  SessionWorld world("Sessions\\S\\connectionList = \"\"\n");
  Unstarted u("S");
  const SessionConfig& c = u.session->getConfig();
  EXPECT_EQ(c.responseQueueBias, 50);
  EXPECT_EQ(c.requestQueueBias, 1);
  EXPECT_EQ(c.connectionTimeout, 10000);
  EXPECT_EQ(c.responseQueueMaxBatchSize, 1000);
  EXPECT_EQ(c.responseQueueBatchInterval, 10);
  EXPECT_EQ(c.mainLoopTimerInterval, 100);
  EXPECT_EQ(c.waitTimeout, 45000);
  EXPECT_EQ(c.recoveryTimeout, 45000);
  EXPECT_EQ(c.recoveryQueueUpperLimit, -1);
  EXPECT_EQ(c.hashTableSize, 50000);
  EXPECT_TRUE(c.renameRecall);
  EXPECT_EQ(c.managedPublisherTimeout, 1000);
  // Neither mode word is configured here, so these two are defaults as well: throughput, and
  // several versions allowed.
  EXPECT_EQ(u.session->getPerformanceMode(), common::EventSourceFactory::Throughput);
  EXPECT_TRUE(u.session->isMultiVersionAllowed());
  // No Entitlements tree: the switches keep their initial values.
  const EntitlementSwitches& sw = u.session->getEntitlementSwitches();
  EXPECT_TRUE(sw.sbe && sw.sbeSub && sw.sbePub && sw.cbe && sw.usageLoggingOnlyOnPublishDenial);
  EXPECT_FALSE(sw.newsCbe || sw.newsCbeLog || sw.logAllDenied);
  EXPECT_EQ(std::string(sw.usagePath.c_str()), "./");
  EXPECT_EQ(sw.usageSize, 512u);
  // Unspecified override: nothing configured.
  EXPECT_EQ(u.session->getQoSOverride().getBestTimeliness(), 2147483646);
  // One below the largest int32, and not to be confused with it: the largest itself is what the
  // words "delayed" and "slowestRate" stand for in the override table below.
  EXPECT_EQ(u.session->getQoSOverride().getWorstRate(), 2147483646);
  EXPECT_EQ(u.session->getQoSOverride().getStreamProperty(), -1);
}

// Out-of-range values are mostly moved to the nearest limit, but negatives differ by key. A
// waitTimeout of 0 or 2999 becomes 3000, while -5 gives the default 45000. For recoveryTimeout and
// recoveryQueueUpperLimit -1 is a value of its own and is kept, while -2 becomes 1000 and -7
// becomes 1. A connectionTimeout of -4 passes through unchanged.
TEST(SessionConfig, ClampsTable) {
  struct Row {
    int line;
    const char* key;
    int value;
    // A pointer to member, so that one loop can check a different field in each row; all the
    // fields named must therefore be int32_t.
    int32_t SessionConfig::*field;
    int32_t want;
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "waitTimeout", 0, &SessionConfig::waitTimeout, 3000},
      {__LINE__, "waitTimeout", -5, &SessionConfig::waitTimeout, 45000},
      {__LINE__, "waitTimeout", 2999, &SessionConfig::waitTimeout, 3000},
      {__LINE__, "waitTimeout", 3000, &SessionConfig::waitTimeout, 3000},
      {__LINE__, "recoveryTimeout", -1, &SessionConfig::recoveryTimeout, -1},
      {__LINE__, "recoveryTimeout", -2, &SessionConfig::recoveryTimeout, 1000},
      {__LINE__, "recoveryTimeout", 999, &SessionConfig::recoveryTimeout, 1000},
      {__LINE__, "recoveryQueueUpperLimit", 0, &SessionConfig::recoveryQueueUpperLimit, 1},
      {__LINE__, "recoveryQueueUpperLimit", -1, &SessionConfig::recoveryQueueUpperLimit, -1},
      {__LINE__, "recoveryQueueUpperLimit", -7, &SessionConfig::recoveryQueueUpperLimit, 1},
      {__LINE__, "responseQueueBatchInterval", 5, &SessionConfig::responseQueueBatchInterval, 10},
      {__LINE__, "responseQueueBias", 0, &SessionConfig::responseQueueBias, 1},
      {__LINE__, "RequestQueueBias", -3, &SessionConfig::requestQueueBias, 1},
      {__LINE__, "responseQueueMaxBatchSize", 0, &SessionConfig::responseQueueMaxBatchSize, 1},
      {__LINE__, "connectionTimeout", -4, &SessionConfig::connectionTimeout, -4},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    // The number is written without quotes, which makes it a long in the configuration; in quotes
    // it would be a string.
    SessionWorld world(std::string("Sessions\\S\\connectionList = \"\"\nSessions\\S\\") + r.key +
                       " = " + std::to_string(r.value) + "\n");
    Unstarted u("S");
    EXPECT_EQ(u.session->getConfig().*(r.field), r.want);
  }
}

// The two words treat unknown values differently: "whatever" leaves several versions allowed,
// while an unknown VELPerfMode such as "Fast" is refused in the next test.
TEST(SessionConfig, ModeWordsIgnoreCase) {
  struct Row {
    int line;
    const char* perf;
    const char* multi;
    common::EventSourceFactory::VELPerfOptimizationEnum mode;
    bool multiAllowed;
  };
  const Row kRows[] = {
      {__LINE__, "latency", "notallowmultiver", common::EventSourceFactory::Latency, false},
      {__LINE__, "THROUGHPUT", "whatever", common::EventSourceFactory::Throughput, true},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    SessionWorld world(std::string("Sessions\\S\\connectionList = \"\"\n") +
                       "Sessions\\S\\VELPerfMode = \"" + r.perf + "\"\n" +
                       "Sessions\\S\\VELAllowMultiVersion = \"" + r.multi + "\"\n");
    Unstarted u("S");
    EXPECT_EQ(u.session->getPerformanceMode(), r.mode);
    EXPECT_EQ(u.session->isMultiVersionAllowed(), r.multiAllowed);
  }
}

// The status text is compared whole, not searched for a part, so a change of wording in the
// session has to be made here too.
TEST(SessionConfig, RefusalsRaiseConfigurationErrors) {
  struct Row {
    int line;
    const char* config;
    const char* text;
    const char* parameter;  // with the session's name as its value; nullptr: not checked
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "Sessions\\S\\responseQueueBias = 5\n", "The configuration failed - connectionList was not found in the configuration database", "Session:"},
      // No key of the session where it is looked for (a misspelt "Sessions\" path, another session).
      {__LINE__, "Session\\S\\connectionList = \"A\"\n", "Session ConfigDatabase is not available", "SessionName:"},
      {__LINE__, "Sessions\\Other\\connectionList = \"A\"\n", "Session ConfigDatabase is not available", "SessionName:"},
      {__LINE__, "Sessions\\S\\connectionList = \"\"\nSessions\\S\\VELPerfMode = \"Fast\"\n", "The VELPerfMode configuration parameter is invalid. Please make sure to use a valid value.", nullptr},
      {__LINE__, "Sessions\\S\\connectionList = \"\"\nSessions\\S\\sessionThread = true\n", "sessionThread configuration parameter is deprecated.\n\tPlease use VELPerfMode instead and remove sessionThread configuration parameter.", nullptr},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    SessionWorld world(r.config);
    try {
      Session::acquire("S", nullptr);
      // Reached when acquire returns normally; without it a configuration that is wrongly accepted
      // would pass the row unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const common::InvalidConfigurationException& e) {
      EXPECT_EQ(std::string(e.getStatus().getStatusText().c_str()), r.text);
      if (r.parameter != nullptr) {
        EXPECT_EQ(std::string(e.getParameterName().c_str()), r.parameter);
        // The parameter name says what was being looked up, and its value is the session's name in
        // both kinds of error.
        EXPECT_EQ(std::string(e.getParameterValue().c_str()), "S");
      }
    }
    // A refused session must leave the registry again: the next row asks for the same name "S" and
    // has to be judged by its own configuration.
    EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
  }
}

// A session that cannot make its pipes for want of descriptors says so.
TEST(SessionConfig, PipesOutOfDescriptorsAreNamedInTheRefusal) {
  SessionWorld world("Sessions\\S\\connectionList = \"\"\n");
  // Shared by both blocks on purpose. If the second acquire threw nothing, the text of the warm-up
  // would still be here and the comparison at the end would fail.
  std::string text;
  {
    // The same steps with descriptors to spare first: the sanitizers'
    // checks of the calls made need a descriptor the first time only.
    Unstarted warm("S");
    try {
      common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, "warm");
    } catch (const common::InvalidUsageException& e) {
      text = e.getStatus().getStatusText().c_str();
    }
  }
  {
    // The table lives in a block of its own, so it is gone before the results are checked.
    test::FullDescriptorTable table(0);
    // Without a full table the acquire below could succeed and the test would say nothing about
    // pipes, so it stops here.
    ASSERT_TRUE(table.full());
    try {
      Session::acquire("S", nullptr);
    } catch (const common::InvalidUsageException& e) {
      text = e.getStatus().getStatusText().c_str();
    }
  }
  // The part after the colon is the system's text for EMFILE, the error of a process that has no
  // descriptor left.
  EXPECT_EQ(text, "Cannot create the communication pipe: Too many open files");
  EXPECT_EQ(SessionImpl::registeredSessionCount(), 0);
}

// Words are read in any case, and numbers are taken as they are: 5 and 500 come back as 5 and 500.
// The third row turns the range around, best "delayed" (2147483647) against worst "realTime" (0),
// and both ends go back to unspecified. A negative rate or an unknown word leaves the override
// unspecified too, with a log line that tells which kind of value was wrong.
TEST(SessionConfig, QoSOverrideWordsNumbersAndReverts) {
  struct Row {
    int line;
    const char* lines;
    int32_t best, worst, bestRate, worstRate, stream;
    const char* logged;  // empty: nothing expected
  };
  // The value of a setting that is not configured, as in the defaults test; streamProperty has -1
  // for that instead.
  const int32_t U = 2147483646;
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "bestTimeliness = \"REALTIME\"\nworstTimeliness = \"delayed\"\nbestRate = \"tickByTick\"\nworstRate = \"slowestRate\"\nstreamProperty = \"staticstream\"\n", 0, 2147483647, 0, 2147483647, 1, ""},
      {__LINE__, "bestTimeliness = 5\nworstTimeliness = 500\nbestRate = \"fastestFilteredRate\"\nworstRate = \"justInTimeFilteredRate\"\nstreamProperty = \"DynamicStream\"\n", 5, 500, 1, 2147483645, 2, ""},
      {__LINE__, "bestTimeliness = \"delayed\"\nworstTimeliness = \"realTime\"\n", U, U, U, U, -1, "QoS Request Override values reverting to defaults"},
      {__LINE__, "bestRate = -3\n", U, U, U, U, -1, "Invalid rate value for QoS Request Override"},
      {__LINE__, "bestTimeliness = \"soon\"\n", U, U, U, U, -1, "Invalid timeliness string for QoS Request Override"},
      {__LINE__, "streamProperty = \"Wobbly\"\n", U, U, U, U, -1, "Invalid stream property string for QoS Request Override"},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    std::string config = "Sessions\\S\\connectionList = \"\"\n";
    std::string text = r.lines;
    size_t start = 0;
    // Puts the override's path in front of each line of the row. For "bestRate = -3\n" the break
    // is found at 13, start becomes 14, the size of the text, and the loop ends. The last line
    // needs its '\n' as well: npos + 1 wraps to 0 and the search would begin again.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      config += "Sessions\\S\\QoS_RequestOverride\\" + text.substr(start, end - start) + "\n";
      start = end + 1;
    }
    SessionWorld world(config);
    Unstarted u("S");
    const common::QualityOfServiceRequest& q = u.session->getQoSOverride();
    EXPECT_EQ(q.getBestTimeliness(), r.best);
    EXPECT_EQ(q.getWorstTimeliness(), r.worst);
    EXPECT_EQ(q.getBestRate(), r.bestRate);
    EXPECT_EQ(q.getWorstRate(), r.worstRate);
    EXPECT_EQ(q.getStreamProperty(), r.stream);
    // An empty text skips the log check; a row with one passes when the session logged it while it
    // was created.
    if (*r.logged != 0) {
      EXPECT_TRUE(world.logged(r.logged));
    }
  }
}

// Shows how the switches depend on each other. The publisher switch is set by its own key and
// stays on although the general one is off, whereas the subscriber switch has no key and goes off
// with it.
TEST(SessionConfig, EntitlementSwitchesAndUsageSize) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"\"\n"
      "Control\\Entitlements\\vosk_SbeEnabled = false\n"
      "Control\\Entitlements\\vosk_SbePubEnabled = true\n"
      "Control\\Entitlements\\vosk_NewsCbeLogEnabled = true\n"
      "Control\\Entitlements\\voskUsageSize = 5000000\n");
  Unstarted u("S");
  const EntitlementSwitches& sw = u.session->getEntitlementSwitches();
  EXPECT_FALSE(sw.sbe);
  EXPECT_FALSE(sw.sbeSub);  // absent: follows "vosk_SbeEnabled"
  EXPECT_TRUE(sw.sbePub);
  // The key asks for true, but news CBE is not configured and is off by default, which wins.
  EXPECT_FALSE(sw.newsCbeLog);  // forced off with news CBE off
  // The configured 5000000 is cut to this upper limit.
  EXPECT_EQ(sw.usageSize, 2097150u);
}

// The session's trace goes to "tracingDirectory", or, when that is not set
// or empty, to the temporary folder; never to the root folder. The folder's
// name is read as every log name is: variables, blanks, relative names.
TEST(SessionConfig, TraceFileWithoutADirectoryGoesToTheTemporaryFolder) {
  test::TempDir temp;
  test::TempDir named;
  test::EnvGuard tempVar("TEMP", temp.path().c_str());
  test::EnvGuard trd("QMX_TRD", named.path().c_str());
  // The folder has to exist before the last two rows name it. The second of them writes it as "t
  // rd", which comes down to the same folder once the blank is dropped.
  ASSERT_EQ(::mkdir((named.path() + "/trd").c_str(), 0755), 0);
  struct Row {
    int line;
    std::string key;
    std::string folder;
  };
  // Gives the whole configuration line, so key("") means a directory that is set but empty, while
  // a plain "" in a row means no such key at all.
  auto key = [](const std::string& folder) {
    return "Sessions\\S\\tracingDirectory = \"" + folder + "\"\n";
  };
  const Row rows[] = {
      {__LINE__, "", temp.path()},
      {__LINE__, key(""), temp.path()},
      {__LINE__, key(named.path()), named.path()},
      {__LINE__, key("$QMX_TRD"), named.path()},
      {__LINE__, key("$QMX_TRD/"), named.path()},
      {__LINE__, key("$QMX_TRD/trd"), named.path() + "/trd"},
      {__LINE__, key("$QMX_TRD/t rd/"), named.path() + "/trd"},  // blanks dropped
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    SessionWorld world("Sessions\\S\\connectionList = \"\"\nSessions\\S\\tracingLevel = 5\n" +
                       r.key);
    // Copied out of the inner block because the tracer goes away with its session; the file is
    // read after that.
    std::string path;
    {
      Unstarted u("S");
      path = u.session->getTracer().path();
    }
    // rfind with position 0 matches at the very start or nowhere, so this is a test for a prefix.
    // Since "/S_" must follow the folder directly, a doubled slash from "$QMX_TRD/" would fail the
    // row.
    EXPECT_EQ(path.rfind(r.folder + "/S_", 0), 0u) << path;
    EXPECT_NE(test::TempDir::read(path).find("Tracing Enabled: Configured Level - 5"),
              std::string::npos);
    if (!path.empty()) ::unlink(path.c_str());  // wherever it went
  }
}

// The connection-list check, one row per outcome.
TEST(SessionConfig, ConnectionListCheck) {
  struct Row {
    int line;
    const char* list;
    int identity;        // 0 none, 1 standard, 2 tokenized
    std::string reason;  // empty: accepted
  };
  // A type the session cannot start (in a case the connection refuses, or
  // none at all) fails the start instead of leaving its items to wait. The
  // text lists the types this process has an adapter for: here the fakes'.
  auto unknown = [](const std::string& name, const std::string& type) {
    return "Invalid Configuration - Connection '" + name + "' has the unknown connection type '" +
           type + "' (the types are LUME3, PEXED and PEXED_MP, written in capitals)";
  };
  // The system's own text, then the key as a file writes it and what the
  // file gives there.
  auto noType = [](const std::string& name, const std::string& found) {
    // Compared letter by letter with what the session returns, so the spelling here has to stay
    // the same as there.
    return "Invalid Conguration - The connection list is empty for Connection '" + name +
           "': Connections\\" + name + "\\connectionType " + found;
  };
  // Must live through the whole loop: the types named in the "unknown connection type" text come
  // from the adapters registered at that moment.
  test::FakeAdapters adapters;
  // clang-format off
  const Row kRows[] = {
      {__LINE__, "A,B", 0, ""},
      {__LINE__, "", 2, ""},
      {__LINE__, "A,B,A", 0, "Invalid Configuration - 'A' is duplicated."},
      {__LINE__, "Default::A", 0, ""},  // the namespace before the colons
      {__LINE__, "::A", 0, "Invalid Configuration - Unable to retrieve configuration information for connection '::A'"},
      {__LINE__, "Other::A", 0, "Invalid Configuration - Unable to find the 'Connections' tree"},
      {__LINE__, "Missing", 0, "Invalid Configuration - Unable to retrieve configuration information for connection 'Missing'"},
      // no type: the key and what stands there (a near-miss of its name too)
      {__LINE__, "NoType", 0, noType("NoType", "is not set")},
      {__LINE__, "Misspelt", 0, noType("Misspelt", "is not set; the connection has the key conectionType")},
      {__LINE__, "Underscored", 0, noType("Underscored", "is not set; the connection has the key Connection_Type")},
      {__LINE__, "Number", 0, noType("Number", "is a long (5) where a string is read")},
      {__LINE__, "Flag", 0, noType("Flag", "is a bool (true) where a string is read")},
      {__LINE__, "Empty", 0, noType("Empty", "is empty")},
      {__LINE__, "Below", 0, noType("Below", "is a tree where a string is read")},
      {__LINE__, "A,B", 2, ""},
      {__LINE__, "A,Bus", 2, "The configuration is not valid - \nThere can only be ZEW connections for a session\nIf there is a Principal Identity, it must be Tokenized for an ZEW connection\nIf there is a PEXED connection and Principal Identity is Tokenized, all connection must be PEXED\nThere can only be one PEXED_MP connection for a session"},
      {__LINE__, "A,Bus", 1, ""},
      {__LINE__, "M1,M2", 0, "Invalid Configuration - There can only be one PEXED_MP connection for a session."},
      {__LINE__, "A,Lower", 0, unknown("Lower", "sdov")},
      {__LINE__, "LowerPexed,A", 0, unknown("LowerPexed", "pexed")},
      {__LINE__, "Blank", 0, unknown("Blank", " PEXED")},
      {__LINE__, "Foo", 0, unknown("Foo", "FOO")},
      {__LINE__, "Sdov,Wire", 0, ""},  // the wire types in any case
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    // The same connections are configured for each row and only the list changes. The broken ones
    // do no harm while they are not listed, as the accepted "A,B" shows.
    SessionWorld world(std::string("Sessions\\S\\connectionList = \"") + r.list + "\"\n" +
                       "Connections\\A\\connectionType = \"PEXED\"\n"
                       "Connections\\B\\connectionType = \"PEXED\"\n"
                       "Connections\\Bus\\connectionType = \"LUME3\"\n"
                       "Connections\\M1\\connectionType = \"PEXED_MP\"\n"
                       "Connections\\M2\\connectionType = \"PEXED_MP\"\n"
                       "Connections\\NoType\\serverList = \"x\"\n"
                       "Connections\\Misspelt\\conectionType = \"PEXED\"\n"
                       "Connections\\Underscored\\Connection_Type = \"PEXED\"\n"
                       "Connections\\Number\\connectionType = 5\n"
                       "Connections\\Flag\\connectionType = true\n"
                       "Connections\\Empty\\connectionType = \"\"\n"
                       "Connections\\Below\\connectionType\\x = \"PEXED\"\n"
                       "Connections\\Lower\\connectionType = \"sdov\"\n"
                       "Connections\\LowerPexed\\connectionType = \"pexed\"\n"
                       "Connections\\Blank\\connectionType = \" PEXED\"\n"
                       "Connections\\Foo\\connectionType = \"FOO\"\n"
                       "Connections\\Sdov\\connectionType = \"SDOV\"\n"
                       "Connections\\Wire\\connectionType = \"lynx_prov\"\n");
    // Creating the session does not check the list, so even a row with a bad one gets this far and
    // is refused by the call below.
    Unstarted u("S");
    common::StandardPrincipalIdentity standard;
    common::TokenizedPrincipalIdentity tokenized;
    // The cast gives the branches a common type; pointers to two different identity classes could
    // not stand in one conditional expression.
    const common::PrincipalIdentity* who =
        r.identity == 1   ? static_cast<const common::PrincipalIdentity*>(&standard)
        : r.identity == 2 ? &tokenized
                          : nullptr;
    std::string reason;
    bool ok = SessionTestAccess::checkConnectionList(*u.session, who, reason);
    // Result and text are checked separately: an accepted list must return true and also leave the
    // reason empty.
    EXPECT_EQ(ok, r.reason.empty());
    EXPECT_EQ(reason, r.reason);
  }
}

// With no adapter registered the text says so instead of listing types the
// process cannot start.
TEST(SessionConfig, AnUnknownTypeWithNoAdapterRegisteredSaysSo) {
  SessionWorld world(
      "Sessions\\S\\connectionList = \"Foo\"\n"
      "Connections\\Foo\\connectionType = \"FOO\"\n");
  Unstarted u("S");
  std::string reason;
  EXPECT_FALSE(SessionTestAccess::checkConnectionList(*u.session, nullptr, reason));
  EXPECT_EQ(reason,
            "Invalid Configuration - Connection 'Foo' has the unknown connection type 'FOO' (no "
            "connection type is served here)");
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
