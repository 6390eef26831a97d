// The output sink a host process installs (a library's own log): while it is
// installed and no line log is attached, every message goes to it, whole,
// and nothing to the streams; removed, the streams take them again.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "busmsg/runtime/NoxLog.h"
#include "busmsg/runtime/NoxPrint.h"
#include "busrt_test_util.h"
#include "support/TempDir.h"

namespace {

using qmx::test::TempDir;

struct Taken {
  std::vector<std::pair<bool, std::string>> lines;
};

void take(bool isErr, const char* text, void* arg) {
  static_cast<Taken*>(arg)->lines.emplace_back(isErr, text);
}

TEST(NoxPrintHostSink, TakesEveryMessageWholeInsteadOfTheStreams) {
  busrt_test::SinkCapture streams;
  Taken taken;
  NoxOutput.SetSink(&take, &taken);
  EXPECT_TRUE(NoxOutput.HasSink(&take, &taken));
  EXPECT_FALSE(NoxOutput.HasSink(&take, nullptr));
  const std::string longText(3000, 'x');  // longer than the sink's first buffer
  NoxOutput.Err("Concentrator %s:%d: no reply within %d ms\n", "h", 7, 30);
  NoxOutput.Out("note %s\n", longText.c_str());

  // An attached line log still comes first.
  TempDir tmp;
  NoxLog log;
  const std::string path = tmp.file("attached.log");
  log.SetLogFname(path.c_str());
  log.SetId("bus");
  NoxOutput.log = &log;
  NoxOutput.Err("to the log\n");
  NoxOutput.log = nullptr;

  NoxOutput.SetSink(nullptr, nullptr);
  EXPECT_FALSE(NoxOutput.HasSink(&take, &taken));
  NoxOutput.Err("after\n");

  ASSERT_EQ(taken.lines.size(), 2u);
  EXPECT_TRUE(taken.lines[0].first);
  EXPECT_EQ(taken.lines[0].second, "Concentrator h:7: no reply within 30 ms\n");
  EXPECT_FALSE(taken.lines[1].first);
  EXPECT_EQ(taken.lines[1].second, "note " + longText + "\n");
  EXPECT_EQ(TempDir::read(path), "bus: ERROR: to the log\n");
  EXPECT_EQ(streams.out(), "");
  EXPECT_EQ(streams.err(), "after\n");
}

}  // namespace
