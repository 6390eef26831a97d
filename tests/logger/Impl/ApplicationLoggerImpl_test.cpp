// Application loggers, component loggers and the logger package: sharing,
// configuration, the message-file choice, the line a log call writes, and
// teardown.
#include "logger/Impl/ApplicationLoggerImpl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "common/Context/ContextInt.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "logger/AppLoggerInterestSpec.h"
#include "logger/AppLoggerMonitor.h"
#include "logger/ApplicationLogger.h"
#include "logger/ComponentLogger.h"
#include "logger/Impl/AppLoggerMonitorImpl.h"
#include "logger/Impl/ComponentLoggerImpl.h"
#include "logger/Impl/MessageFormatterImpl.h"
#include "logger/LogAction.h"
#include "logger_test_util.h"
#include "support/Watchdog.h"

namespace qmx {
namespace logger {
namespace {

using common::QMX_String;
using test::kStamp;
using test::LoggerWorld;

// Takes application loggers through their life: a test usually sets up a named configuration,
// acquires the logger of that name, makes component loggers and monitors from it, logs, and
// compares the log file, the drained events or the counters with what it expects. The
// configuration has to exist before the acquire, and the last release destroys the logger's
// monitors and component loggers, so pointers to them end there. Loggers and the package are
// shared across the process, which is why counts are compared with values read at the start of a
// test. This unchecked cast gives access to state the interface does not offer and relies on
// acquire returning the implementation type.
ApplicationLoggerImpl* impl(ApplicationLogger* logger) {
  return static_cast<ApplicationLoggerImpl*>(logger);
}

// An empty name is a usage error, whereas a name without a configuration is a configuration error.
// No world is set up, as the refusal does not need one.
TEST(ApplicationLoggerTest, EmptyNameIsAUsageError) {
  try {
    ApplicationLogger::acquire("");
    ADD_FAILURE() << "no exception";
  } catch (const common::InvalidUsageException& e) {
    EXPECT_EQ(e.getStatus().getState(), common::GeneralExceptionStatus::StateInvalidCall);
    EXPECT_STREQ(e.getStatus().getStatusText().c_str(),
                 "Acquired Logger name is empty. Failed to inializethe contex before using this "
                 "interface");
  }
}

// Two configurations whose names differ in case alone give two loggers, so names are matched
// exactly. Acquiring the same name again returns the same object and adds a reference.
TEST(ApplicationLoggerTest, SharedByExactNameAndCounted) {
  LoggerWorld world("AL_Share");
  LoggerWorld lower("al_share");
  LoggerPackageClass* package = LoggerPackageClass::initialize();
  // The count is read while this test holds its own package reference, so the package stays alive
  // to be asked again after the loggers are gone.
  const int packageRefs = package->getRefCount();
  const unsigned live = ApplicationLoggerImpl::liveCount();

  ApplicationLogger* a = ApplicationLogger::acquire("AL_Share");
  ApplicationLogger* b = ApplicationLogger::acquire("AL_Share");
  ApplicationLogger* c = ApplicationLogger::acquire("al_share");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_STREQ(a->getName().c_str(), "AL_Share");
  // The package is counted per acquire and not per logger: three acquires add 3 references, though
  // there are just two new loggers.
  EXPECT_EQ(package->getRefCount(), packageRefs + 3);
  EXPECT_EQ(ApplicationLoggerImpl::liveCount(), live + 2);
  EXPECT_TRUE(impl(a)->isInitialized());

  // The pointers a and b are one object with two references, so this release destroys nothing; the
  // logger goes with the release through b.
  a->release();
  EXPECT_EQ(ApplicationLoggerImpl::liveCount(), live + 2);
  b->release();
  c->release();
  EXPECT_EQ(ApplicationLoggerImpl::liveCount(), live);
  EXPECT_EQ(package->getRefCount(), packageRefs);
  package->uninitialize();
}

// A failed acquire must give back the package reference it may have taken, or the package could
// not be shut down later. The exception names the parameter and the value that was looked up.
TEST(ApplicationLoggerTest, MissingOrEmptyDatabaseThrowsConfigurationError) {
  LoggerPackageClass* package = LoggerPackageClass::initialize();
  const int packageRefs = package->getRefCount();
  // Never loaded: the database is created empty by the lookup.
  try {
    ApplicationLogger::acquire("AL_NoSuchDatabase");
    FAIL() << "no exception";
  } catch (const common::InvalidConfigurationException& e) {
    EXPECT_STREQ(e.getStatus().getStatusText().c_str(), "ConfigDatabase is not available");
    EXPECT_STREQ(e.getParameterName().c_str(), "name");
    EXPECT_STREQ(e.getParameterValue().c_str(), "AL_NoSuchDatabase");
    EXPECT_EQ(e.getErrorType(), 2);
    EXPECT_EQ(e.getClassification(), 5);
  }
  EXPECT_EQ(package->getRefCount(), packageRefs);  // nothing kept
  package->uninitialize();
}

// A logger does not keep its configuration database alive. Making a component logger needs the
// database again, so dropping the last reference in between makes that call fail, while the logger
// itself can still be released.
TEST(ApplicationLoggerTest, ComponentLoggerWithoutDatabaseThrowsConfigurationError) {
  LoggerWorld world("AL_DatabaseGone");
  const unsigned live = ApplicationLoggerImpl::liveCount();
  ApplicationLogger* logger = ApplicationLogger::acquire("AL_DatabaseGone");
  world.dropConfig();  // its last reference: the database is deleted
  try {
    logger->createComponentLogger("Feed");
    FAIL() << "no exception";
  } catch (const common::InvalidConfigurationException& e) {
    EXPECT_STREQ(e.getStatus().getStatusText().c_str(), "ConfigDatabase is not available");
    EXPECT_STREQ(e.getParameterName().c_str(), "name");
    // The parameter value is empty in this error, unlike the one from acquire, which carries the
    // logger's name.
    EXPECT_STREQ(e.getParameterValue().c_str(), "");
    EXPECT_EQ(e.getErrorType(), 2);
    EXPECT_EQ(e.getSeverity(), 1);
    EXPECT_EQ(e.getClassification(), 5);
    EXPECT_EQ(e.getStatus().getState(), 1);
    EXPECT_EQ(e.getStatus().getStatusCode(), 1);
  }
  // The component logger that failed must not stay in the logger's list, where the release below
  // would find it.
  EXPECT_EQ(impl(logger)->componentLoggerCount(), 0u);
  logger->release();
  EXPECT_EQ(ApplicationLoggerImpl::liveCount(), live);
}

TEST(ApplicationLoggerTest, SettingsFromTheConfiguration) {
  LoggerWorld world("AL_Settings",
                    "Logger\\AppLogger\\maxLogFileSize = 100\n"
                    "Logger\\AppLogger\\fileLoggerFilename = \"logs/app.log\"\n");
  ApplicationLogger* logger = ApplicationLogger::acquire("AL_Settings");
  FileLogAction* file = impl(logger)->getFileLogAction();
  ASSERT_NE(file, nullptr);
  // The configured 100 does not come through unchanged: the file action works with a limit of
  // 8000.
  EXPECT_EQ(file->getMaxSize(), 8000u);
  // A relative log file name ends up as an absolute path under the world's directory.
  EXPECT_EQ(std::string(file->getPath().c_str()), world.dir().file("logs/app.log"));
  logger->release();

  LoggerWorld off("AL_NoFile", "Logger\\AppLogger\\fileLoggerEnabled = false\n");
  ApplicationLogger* quiet = ApplicationLogger::acquire("AL_NoFile");
  // Turning file logging off means that there is no file action at all, so code that asks for it
  // has to allow for null.
  EXPECT_EQ(impl(quiet)->getFileLogAction(), nullptr);
  ComponentLogger* comp = quiet->createComponentLogger("Quiet");
  // No file and no monitor: the line goes nowhere.
  EXPECT_FALSE(comp->log(test::kItemOpened, common::SeverityInformation, "a", "b", "c"));
  EXPECT_EQ(off.logText(), "");
  quiet->release();
}

// The setting stands under the Default node and nothing is given for AppLogger. A missing file
// action therefore shows that the Default node was read.
TEST(ApplicationLoggerTest, DefaultNamespaceNodeIsTheFallback) {
  test::TempDir dir;
  test::CwdGuard cwd(dir.path());
  test::ConfigFixture config(dir, "AL_Fallback", "Logger\\Default\\fileLoggerEnabled = false\n");
  ApplicationLogger* logger = ApplicationLogger::acquire("AL_Fallback");
  EXPECT_EQ(impl(logger)->getFileLogAction(), nullptr);
  logger->release();
}

// Covers the four ways a line's text is made: an id with all its inserts, an Error id, an id that
// is not in the message file, and a call with a null insert.
TEST(ComponentLoggerTest, WritesTheFormattedLine) {
  LoggerWorld world("CL_Line");
  ApplicationLogger* logger = ApplicationLogger::acquire("CL_Line");
  ComponentLogger* comp = logger->createComponentLogger("Feed");
  EXPECT_TRUE(comp->log(test::kItemOpened, common::SeverityInformation, "IBM.N", "SRC", "ok"));
  // Every Error id has bit 31 set; it must still be found.
  EXPECT_TRUE(comp->log(test::kItemFailed, common::SeverityError, "MSFT.O"));
  // An id the file does not define: the first insert alone.
  EXPECT_TRUE(comp->log(0x40000063u, common::SeverityWarning, "bare"));
  // Slots keep their places: a, null, c with a count of 2.
  EXPECT_TRUE(comp->log(test::kItemOpened, common::SeverityInformation, "a", nullptr, "c"));
  const std::string head = std::string(kStamp) + "(ComponentName) Feed: (Severity) ";
  // Lines whose text comes from the message file end in two line feeds, one from the message and
  // one added by the file, while the bare insert has the added one alone. A null insert prints as
  // NONE PROVIDED, and "c" keeps the third place instead of moving up.
  EXPECT_EQ(world.logText(), head + "Information: Item IBM.N opened on SRC (ok)\n\n" + head +
                                 "Error: Item MSFT.O failed\n\n" + head + "Warning: bare\n" + head +
                                 "Information: Item a opened on NONE PROVIDED (c)\n\n");
  logger->release();
}

// An insert must not be able to start a new line in the log. Each line end inside it becomes one
// space, and a carriage return with its line feed counts as one: "X\n[Sat" becomes "X [Sat" and
// "forged\r\nY" becomes "forged Y". The message's own line feed at the end is kept.
TEST(ComponentLoggerTest, LineEndsInsideInsertsCannotForgeLines) {
  LoggerWorld world("CL_Forge");
  ApplicationLogger* logger = ApplicationLogger::acquire("CL_Forge");
  ComponentLogger* comp = logger->createComponentLogger("Feed");
  EXPECT_TRUE(comp->log(test::kItemFailed, common::SeverityError,
                        "X\n[Sat Dec  6 05:46:40 2025]: (ComponentName) Fake: forged\r\nY"));
  std::string text = world.logText();
  EXPECT_EQ(text, std::string(kStamp) +
                      "(ComponentName) Feed: (Severity) Error: Item X [Sat Dec  6 05:46:40 2025]: "
                      "(ComponentName) Fake: forged Y failed\n\n");
  logger->release();
}

// The same line has two forms. The monitor's client gets the text with all three trailing line
// feeds, while the file ends it with two.
TEST(ComponentLoggerTest, TrailingLineFeedsReachMonitorsWholeAndTheFileCut) {
  LoggerWorld world("CL_Feeds");
  ApplicationLogger* logger = ApplicationLogger::acquire("CL_Feeds");
  AppLoggerMonitor* monitor = logger->createApplicationLoggerMonitor("Mon", false);
  test::TestQueue q;
  test::RecordingLoggerClient client;
  AppLoggerInterestSpec spec;
  spec.setMinSeverity(0);
  // Registered before the line is logged, since a client receives nothing that was logged earlier.
  monitor->registerLoggerClient(*q.queue, spec, client, nullptr);
  ComponentLogger* comp = logger->createComponentLogger("Feed");
  EXPECT_TRUE(comp->log(test::kThreeFeeds, common::SeverityInformation, "!"));
  ASSERT_EQ(q.drain(), 1);
  const std::string line =
      std::string(kStamp) + "(ComponentName) Feed: (Severity) Information: Three line feeds!";
  EXPECT_EQ(client.events[0].text, line + "\n\n\n");
  EXPECT_EQ(world.logText(), line + "\n\n");
  logger->release();
}

// A monitor alone makes log return true, even with no client registered and no inserts given. With
// neither a file nor a monitor the result is false, as SettingsFromTheConfiguration checks.
TEST(ComponentLoggerTest, ResultWithMonitorsOnly) {
  LoggerWorld world("CL_MonOnly", "Logger\\AppLogger\\fileLoggerEnabled = false\n");
  ApplicationLogger* logger = ApplicationLogger::acquire("CL_MonOnly");
  logger->createApplicationLoggerMonitor("Mon", false);
  ComponentLogger* comp = logger->createComponentLogger("Feed");
  EXPECT_TRUE(comp->log(test::kItemOpened, common::SeverityInformation));
  logger->release();
}

// Which message file a component logger reads.
TEST(ComponentLoggerTest, MessageFileChoiceTable) {
  test::TempDir dir;
  test::CwdGuard cwd(dir.path());
  const std::string cwdPath = dir.path();
  // The guard sets the variable that two of the rows use in their paths.
  test::EnvGuard msgs("QMX_MSGS", "/opt/msgs");
  struct Row {
    int line;
    const char* config;     // extra flat-file lines
    const char* component;  // component name
    std::string want;       // chosen path
  };
  // A built-in base name that is found nowhere stays relative, as in "QMX6_Logger.mc", while a
  // relative name from the configuration is made absolute: "app" becomes the current directory
  // followed by "/app.mc".
  const Row rows[] = {
      {__LINE__, "", "SessionCore", "QMX6_SessionLayer.mc"},
      {__LINE__, "", "sessioncore", "QMX6_Logger.mc"},  // the table is case-sensitive
      {__LINE__, "", "PEXED_Adapter", "QMX6_PEXED_Adapter.mc"},
      {__LINE__, "", "Whatever", "QMX6_Logger.mc"},
      {__LINE__, "Logger\\AppLogger\\defaultMessageFile = \"/opt/msgs/app\"\n", "X",
       "/opt/msgs/app.mc"},
      {__LINE__, "Logger\\AppLogger\\defaultMessageFile = \"app\"\n", "X", cwdPath + "/app.mc"},
      // Read as every file name is: variables, blanks.
      {__LINE__, "Logger\\AppLogger\\defaultMessageFile = \"$QMX_MSGS/my app\"\n", "X",
       "/opt/msgs/myapp.mc"},
      {__LINE__, "Logger\\ComponentLoggers\\X\\messageFile = \"$QMX_MSGS/x.mc\"\n", "X",
       "/opt/msgs/x.mc"},
      // Own entry, matched without regard to case, made absolute.
      {__LINE__, "Logger\\ComponentLoggers\\SESSIONCORE\\messageFile = \"msgs/x.mc\"\n",
       "SessionCore", cwdPath + "/msgs/x.mc"},
      // An empty own entry falls back to the default.
      {__LINE__, "Logger\\ComponentLoggers\\SessionCore\\messageFile = \"\"\n", "SessionCore",
       "QMX6_SessionLayer.mc"},
      // ".mc" anywhere in the path: nothing appended.
      {__LINE__, "Logger\\AppLogger\\defaultMessageFile = \"/data/x.mcache/file\"\n", "X",
       "/data/x.mcache/file"},
      // The namespace's default node of the component loggers.
      {__LINE__, "Logger\\Default\\Feed\\messageFile = \"/m/feed\"\n", "feed", "/m/feed.mc"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Loggers and configurations are found by name, so a fresh name per row keeps one row's
    // settings out of the next.
    std::string name = "CL_Choice" + std::to_string(n++);
    // The extra x entry keeps the database from being empty in the rows without settings; acquire
    // would throw on an empty one.
    test::ConfigFixture config(dir, name, std::string("Logger\\AppLogger\\x = 1\n") + r.config);
    ApplicationLogger* logger = ApplicationLogger::acquire(name.c_str());
    ::testing::internal::CaptureStderr();  // the files do not exist
    auto* comp = static_cast<ComponentLoggerImpl*>(logger->createComponentLogger(r.component));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(comp->getMessageFilePath().c_str()), r.want);
    comp->destroy();
    logger->release();
  }
}

// A relative message file that is not under the current directory is found
// beside the configuration file that names it (a program started anywhere
// finds the files its configuration names); one under the current
// directory keeps its place, and one found nowhere is named as before.
TEST(ComponentLoggerTest, MessageFilesAreFoundBesideTheConfiguration) {
  test::TempDir conf;  // conf/etc/app.cfg and its message files
  test::TempDir run;   // the current directory
  test::CwdGuard cwd(run.path());
  ASSERT_EQ(::mkdir(conf.file("etc").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(conf.file("etc/messages").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(run.file("messages").c_str(), 0700), 0);
  conf.write("etc/messages/feed.mc", test::kTestMessages);
  conf.write("etc/messages/all.mc", test::kTestMessages);
  conf.write("etc/QMX6_SessionLayer.mc", test::kTestMessages);
  // This file exists in both trees, so the chosen path tells which directory is searched first.
  conf.write("etc/messages/both.mc", test::kTestMessages);
  run.write("messages/both.mc", test::kTestMessages);
  struct Row {
    int line;
    const char* config;     // lines of etc/app.cfg
    const char* component;  // component name
    std::string want;       // chosen path
  };
  const Row rows[] = {
      {__LINE__, "Logger\\ComponentLoggers\\Feed\\messageFile = \"messages/feed.mc\"\n", "Feed",
       conf.file("etc/messages/feed.mc")},
      {__LINE__, "Logger\\AppLogger\\defaultMessageFile = \"messages/all\"\n", "Feed",
       conf.file("etc/messages/all.mc")},
      // The built-in base name too.
      {__LINE__, "Logger\\AppLogger\\x = 1\n", "SessionCore",
       conf.file("etc/QMX6_SessionLayer.mc")},
      // Under the current directory first.
      {__LINE__, "Logger\\ComponentLoggers\\Feed\\messageFile = \"messages/both.mc\"\n", "Feed",
       run.file("messages/both.mc")},
      {__LINE__, "Logger\\AppLogger\\defaultMessageFile = \"messages/both\"\n", "Feed",
       run.file("messages/both")},
      // Nowhere: as configured, made absolute.
      {__LINE__, "Logger\\ComponentLoggers\\Feed\\messageFile = \"messages/none.mc\"\n", "Feed",
       run.file("messages/none.mc")},
      {__LINE__, "Logger\\AppLogger\\defaultMessageFile = \"none\"\n", "Feed", run.file("none.mc")},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    const std::string name = "CL_Beside" + std::to_string(n++);
    // The rows overwrite one configuration file, but its directory stays the same, and that
    // directory is what the search uses.
    const std::string path = conf.write("etc/app.cfg", r.config);
    config::StagingConfigDatabase* staging = config::StagingConfigDatabase::create();
    staging->load(config::flatFile, path.c_str());
    config::ConfigDatabase* db = config::ConfigDatabase::acquire(name.c_str());
    // The settings are copied into the named database and the staging one is destroyed before the
    // logger exists, so the configuration file's directory has to be known from the merged
    // database.
    db->merge(*staging, "");
    staging->destroy();
    ApplicationLogger* logger = ApplicationLogger::acquire(name.c_str());
    ::testing::internal::CaptureStderr();
    auto* comp = static_cast<ComponentLoggerImpl*>(logger->createComponentLogger(r.component));
    // Nothing may appear on the error stream, even in the rows whose message file does not exist.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::string chosen = comp->getMessageFilePath().c_str();
    // Rows may give the path without its extension. The wanted "messages/both" is compared as
    // "messages/both.mc", while a path that already contains ".mc" is compared as it stands.
    EXPECT_EQ(chosen, r.want.find(".mc") == std::string::npos ? r.want + ".mc" : r.want);
    // The rows with "none" in the path are those without a file. The parser's open error must be
    // empty in the other rows and filled in these, so a right path with an unread file would also
    // fail.
    const bool found = r.want.find("none") == std::string::npos;
    const QMX_String& openError = comp->getFormatter().getParser().getOpenError();
    EXPECT_EQ(openError.empty(), found) << openError.c_str();
    comp->destroy();
    logger->release();
    // The database reference goes last, after the component logger and the logger that were set up
    // from it.
    db->release();
  }
}

// A message file that cannot be read is reported in the log itself (file and
// monitors), with the reason, once, when the component logger is made; the
// logger keeps working with the default text.
TEST(ComponentLoggerTest, UnreadableMessageFileIsReportedThroughTheLog) {
  test::TempDir files;
  ASSERT_EQ(::mkdir(files.file("dir.mc").c_str(), 0700), 0);
  // Opening a fifo for reading normally blocks until a writer appears, and none ever does here.
  // The logger has to notice the file type without getting stuck, and the watchdog bounds the wait
  // if it does not.
  ASSERT_EQ(::mkfifo(files.file("fifo.mc").c_str(), 0600), 0);
  test::Watchdog dog(std::chrono::seconds(30), "message files that are not regular");
  struct Row {
    int line;
    std::string messageFile;  // as configured
    std::string reason;
  };
  // The reasons differ by case: the first is the system's own error text, and the other two name
  // the kind of file found at the path.
  const Row rows[] = {
      {__LINE__, files.file("absent.mc"), "No such file or directory"},
      {__LINE__, files.file("dir.mc"), "is a directory"},
      {__LINE__, files.file("fifo.mc"), "not a regular file"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    std::string name = "CL_Unreadable" + std::to_string(n++);
    LoggerWorld world(name,
                      "Logger\\ComponentLoggers\\Feed\\messageFile = \"" + r.messageFile + "\"\n");
    ApplicationLogger* logger = ApplicationLogger::acquire(name.c_str());
    AppLoggerMonitor* monitor = logger->createApplicationLoggerMonitor("Mon", false);
    test::TestQueue q;
    test::RecordingLoggerClient client;
    AppLoggerInterestSpec spec;
    spec.setMinSeverity(0);
    // The client is registered before the component logger is made, because the report is logged
    // during that creation and would otherwise miss the monitor.
    monitor->registerLoggerClient(*q.queue, spec, client, nullptr);

    ::testing::internal::CaptureStderr();
    auto* comp = static_cast<ComponentLoggerImpl*>(logger->createComponentLogger("Feed"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // never on the host's streams
    std::string path = comp->getMessageFilePath().c_str();
    const std::string report = "Unable to open message file " + path + " for input: " + r.reason;
    const std::string head = std::string(kStamp) + "(ComponentName) Feed: (Severity) Error: ";
    // The file adds a line feed to the report, while the event compared below carries the text
    // without one.
    EXPECT_EQ(world.logText(), head + report + "\n");
    ASSERT_EQ(q.drain(), 1);
    EXPECT_EQ(client.events[0].severity, common::SeverityError);
    EXPECT_EQ(client.events[0].text, head + report);

    // Later lines use the default text: the first insert alone.
    ComponentLogger* base = comp;
    // The id is one that the test message file defines, but that file was not read here, so the
    // text falls back to the first insert.
    EXPECT_TRUE(base->log(test::kItemOpened, common::SeverityInformation, "still here"));
    const std::string once = head + report + "\n" + kStamp +
                             "(ComponentName) Feed: (Severity) Information: still here\n";
    EXPECT_EQ(world.logText(), once);

    // A second logger that names the file while the first holds it shares
    // what the first found: the log says nothing more.
    ::testing::internal::CaptureStderr();
    ComponentLogger* second = logger->createComponentLogger("Feed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(world.logText(), once);
    EXPECT_EQ(q.drain(), 1);  // the line above only
    second->destroy();
    // Both holders have to be gone before the next one is made; while one remained, the failed
    // result would be shared again and no new report written.
    comp->destroy();

    // Once no logger holds it, the file is read again by the next one, which
    // says again what it found.
    ComponentLogger* third = logger->createComponentLogger("Feed");
    // The log now holds the first report, the default-text line and a second report, in that
    // order.
    EXPECT_EQ(world.logText(), once + head + report + "\n");
    third->destroy();
    logger->release();
  }
}

// The path is set for the component loggers as a group and applies to "X" without an entry of its
// own. Both missing levels, "hdr" and "hdr/sub", are created, and the relative path is made
// absolute.
TEST(ComponentLoggerTest, HeaderFilePathIsCreated) {
  test::TempDir dir;
  test::CwdGuard cwd(dir.path());
  test::ConfigFixture config(dir, "CL_Header",
                             "Logger\\ComponentLoggers\\headerFilePath = \"hdr/sub\"\n");
  ApplicationLogger* logger = ApplicationLogger::acquire("CL_Header");
  ::testing::internal::CaptureStderr();
  auto* comp = static_cast<ComponentLoggerImpl*>(logger->createComponentLogger("X"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(comp->getHeaderFilePath().c_str()), dir.file("hdr/sub"));
  struct stat st;
  EXPECT_EQ(::stat(dir.file("hdr/sub").c_str(), &st), 0);
  logger->release();
}

// The comparison uses what follows the last slash or backslash, takes case into account and
// expects no extension: "c:\\dir\\QMX6_SessionLayer" matches, while "QMX6_Logger.mc" does not.
TEST(ComponentLoggerTest, IsDefaultBaseName) {
  EXPECT_TRUE(ComponentLoggerImpl::isDefaultBaseName("QMX6_Logger"));
  EXPECT_TRUE(ComponentLoggerImpl::isDefaultBaseName("/some/dir/QMX6_Logger"));
  EXPECT_TRUE(ComponentLoggerImpl::isDefaultBaseName("c:\\dir\\QMX6_SessionLayer"));
  EXPECT_FALSE(ComponentLoggerImpl::isDefaultBaseName("QMX6_Logger.mc"));
  EXPECT_FALSE(ComponentLoggerImpl::isDefaultBaseName("qmx6_logger"));
}

// Component loggers are not shared by name as application loggers are: asking twice for "Same"
// gives two objects, and destroying one leaves the other working.
TEST(ComponentLoggerTest, CreateAndDestroy) {
  LoggerWorld world("CL_Destroy");
  ApplicationLogger* logger = ApplicationLogger::acquire("CL_Destroy");
  ComponentLogger* a = logger->createComponentLogger("Same");
  ComponentLogger* b = logger->createComponentLogger("Same");
  EXPECT_NE(a, b);
  EXPECT_EQ(impl(logger)->componentLoggerCount(), 2u);
  a->destroy();
  EXPECT_EQ(impl(logger)->componentLoggerCount(), 1u);
  EXPECT_TRUE(b->log(test::kItemOpened, common::SeverityInformation, "x", "y", "z"));
  logger->release();  // destroys b
}

// The order of the two events matters: the line was queued before the release, and the monitor's
// teardown adds its completion event behind it. The queue and the client are the test's own, so
// they are still there to take both.
TEST(ApplicationLoggerTest, ReleaseDestroysMonitorsFirstThenComponentLoggers) {
  LoggerWorld world("AL_Teardown");
  ApplicationLogger* logger = ApplicationLogger::acquire("AL_Teardown");
  AppLoggerMonitor* monitor = logger->createApplicationLoggerMonitor("Mon", true);
  test::TestQueue q;
  test::RecordingLoggerClient client;
  AppLoggerInterestSpec spec;
  spec.setMinSeverity(0);
  monitor->registerLoggerClient(*q.queue, spec, client, nullptr);
  ComponentLogger* comp = logger->createComponentLogger("Feed");
  comp->log(test::kItemOpened, common::SeverityInformation, "a", "b", "c");
  logger->release();
  // The logger event, then the completion event of the monitor's teardown;
  // both reach the client after the monitor and the logger are gone.
  ASSERT_EQ(q.drain(), 2);
  ASSERT_EQ(client.events.size(), 2u);
  EXPECT_EQ(client.events[0].type, common::LOGGER_NOTIFY_EVENT_TYPE);
  // The source name has to be readable here although the monitor is already destroyed, so an event
  // must not depend on a live monitor for it.
  EXPECT_EQ(client.events[0].source, "Default::Mon");
  EXPECT_EQ(client.events[1].type, common::COMPL_EVENT_TYPE);
}

// The three references are never released one by one; the shutdown has to drop them all, however
// many a logger has.
TEST(ApplicationLoggerTest, PackageShutdownReleasesEveryReference) {
  LoggerWorld world("AL_PkgShutdown");
  const unsigned live = ApplicationLoggerImpl::liveCount();
  for (int i = 0; i < 3; ++i) ASSERT_NE(ApplicationLogger::acquire("AL_PkgShutdown"), nullptr);
  EXPECT_EQ(ApplicationLoggerImpl::liveCount(), live + 1);
  // The result counts loggers and not references: the three acquires add 1 to the loggers that
  // were alive before.
  EXPECT_EQ(ApplicationLogger::shutdownThreads(), static_cast<int>(live + 1));
  ApplicationLogger::packageShutdown();
  // The expected value is 0 and not the earlier count, because the shutdown takes down every
  // logger in the process. Pointers to application loggers from before it must not be used again.
  EXPECT_EQ(ApplicationLoggerImpl::liveCount(), 0u);
  EXPECT_EQ(ApplicationLogger::shutdownThreads(), 0);
  LoggerPackageClass* package = LoggerPackageClass::initialize();
  // With no loggers left the package has no threads to stop and says so by returning false.
  EXPECT_FALSE(package->shutdownThreads());
  package->uninitialize();
}

// Besides its fixed fields, the package gives direct access to the logger named "QMX", which is
// why the world carries that name.
TEST(LoggerPackageTest, Fields) {
  LoggerWorld world("QMX");
  LoggerPackageClass* package = LoggerPackageClass::initialize();
  EXPECT_STREQ(package->getName().c_str(), "Logger Package");
  EXPECT_STREQ(package->getVersion().c_str(), "6.4");
  EXPECT_EQ(package->getShutdownOrder(), 5u);
  EXPECT_EQ(common::ContextInt::getPackage("Logger Package"), package);
  const int refs = package->getRefCount();
  ApplicationLogger* qmx = ApplicationLogger::acquire("QMX");
  // The package hands out the logger itself and takes no reference for it: the count below rises
  // by the 1 of the acquire.
  EXPECT_EQ(LoggerPackageClass::getQMX_AppLogger(), impl(qmx));
  EXPECT_EQ(package->getRefCount(), refs + 1);
  qmx->release();
  // The shortcut must be cleared when the logger goes, or it would point to a destroyed object.
  EXPECT_EQ(LoggerPackageClass::getQMX_AppLogger(), nullptr);
  // The result is true when the last reference goes. The count was read after this test's own
  // initialize, so 1 means that nobody else holds the package and gives true, while 2 gives false.
  EXPECT_EQ(package->uninitialize(), refs - 1 <= 0);
}

// Shutdown may be called again on a logger that is already shut down, and the last release still
// has to finish the teardown afterwards. The test passes by coming to an end without a crash or a
// hang.
TEST(ApplicationLoggerTest, ShutdownThenReleaseJoinsOnce) {
  LoggerWorld world("AL_Join");
  ApplicationLogger* logger = ApplicationLogger::acquire("AL_Join");
  impl(logger)->shutdown(-1);
  impl(logger)->shutdown(-1);
  logger->release();
}

}  // namespace
}  // namespace logger
}  // namespace qmx
