// The bus notices reach the log for as long as it exists: a report made
// while the context shuts its adapters down (a connect to a daemon given up
// on an adapter thread being stopped) is written to the log, and only once
// the log is gone does the bus output fall back to its own stream.
#include "front/BusNoticePackage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "busmsg/runtime/NoxPrint.h"
#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "common/Context/PackageClass.h"
#include "config/ConfigDatabase.h"
#include "config/StagingConfigDatabase.h"
#include "logger/ApplicationLogger.h"
#include "support/TempDir.h"

namespace qmx {
namespace {

// Stands in for a connection-type adapter (rank 3): its thread reports
// through the bus output as the context's shut-down stops it.
class ReportingAdapterPackage : public common::PackageClass {
 public:
  bool uninitialize() override { return true; }
  const common::QMX_String& getVersion() override { return name_; }
  const common::QMX_String& getName() override { return name_; }
  int getRefCount() override { return 0; }
  bool shutdown() override {
    nox::NoxOutput.Err("LUME3/QZ: a connect given up as the adapter stops\n");
    return true;
  }
  void destroy() override { delete this; }
  unsigned getShutdownOrder() override { return 3; }
  void atexitDestroy() override { delete this; }
  bool shutdownThreads() override { return false; }

 private:
  common::QMX_String name_{"Reporting Adapter Package"};
};

std::string readStream(FILE* f) {
  std::string out;
  std::rewind(f);
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  return out;
}

TEST(BusNoticePackage, AReportMadeWhileTheAdaptersStopReachesTheLogAndNothingElse) {
  test::TempDir dir;
  const std::string log = dir.file("qmx.log");
  const std::string cfg =
      dir.write("pexed.cfg", "Logger\\AppLogger\\fileLoggerFilename = \"" + log +
                                 "\"\nLogger\\AppLogger\\defaultMessageFile = \"" + QMX_SOURCE_DIR +
                                 "/etc/messages/QMX6_Logger\"\n");
  ASSERT_TRUE(common::Context::initialize());
  ASSERT_EQ(common::Context::getInitializedCount(), 1) << "the context is someone else's too";
  config::StagingConfigDatabase* staging = config::StagingConfigDatabase::create();
  ASSERT_TRUE(staging->load(config::flatFile, cfg.c_str()));
  config::ConfigDatabase* db = config::ConfigDatabase::acquire("QMX");
  ASSERT_TRUE(db->merge(*staging, ""));
  staging->destroy();
  logger::ApplicationLogger* logger = logger::ApplicationLogger::acquire("QMX");
  ASSERT_NE(logger, nullptr);
  common::ContextInt::registerPackage("Reporting Adapter Package", new ReportingAdapterPackage);

  FILE* errors = std::tmpfile();
  ASSERT_NE(errors, nullptr);
  FILE* previous = nox::NoxOutput.SetErrFile(errors);
  front::BusNoticePackage* notices = front::BusNoticePackage::initialize();
  ASSERT_NE(notices, nullptr);
  nox::NoxOutput.Err("LUME3/QZ: said while the front runs\n");
  // The front's tear-down: its references go, then the context's.
  EXPECT_TRUE(notices->uninitialize());
  logger->release();
  db->release();
  common::Context::uninitialize();
  nox::NoxOutput.Err("said once the log is gone\n");
  nox::NoxOutput.SetErrFile(previous);

  const std::string text = test::TempDir::read(log);
  EXPECT_NE(
      text.find("BusClient: (Severity) Warning: Bus client: LUME3/QZ: said while the front runs"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("BusClient: (Severity) Warning: Bus client: LUME3/QZ: a connect given up as "
                      "the adapter stops"),
            std::string::npos)
      << text;
  EXPECT_EQ(readStream(errors), "said once the log is gone\n");
  std::fclose(errors);
}

}  // namespace
}  // namespace qmx
