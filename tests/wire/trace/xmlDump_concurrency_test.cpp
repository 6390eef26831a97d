// Threads tracing at the same time each keep their own indentation, so every
// thread's text is exactly what the same messages give on one thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "messages/payloadBuilders.h"
#include "support/Watchdog.h"
#include "wire/trace/xmlDump.h"

using namespace msgtest;

namespace {

std::string traceMany(const XnlMsg& m, int times) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  xmlDumpSetIndents(0);
  for (int i = 0; i < times; ++i) decodeMsgToXML(f, &m, nullptr);
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}

}  // namespace

TEST(XmlTraceConcurrency, ThreadsKeepTheirOwnIndentation) {
  qmx::test::Watchdog dog(std::chrono::seconds(20), "concurrent traces");
  Bytes payload = nested();
  XnlMsg m = base(LYNX_MC_UPDATE, 6, 1, LYNX_DF_FMT_ELEMENT_LIST);
  m.msgBase.dataBody = over(payload);
  const int kTimes = 50;
  const std::string want = traceMany(m, kTimes);

  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = traceMany(m, kTimes); });
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_TRUE(g == want);
}
