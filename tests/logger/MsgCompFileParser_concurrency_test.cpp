// Several threads read different message files at the same time; each must
// get exactly its own file's texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logger/MsgCompFileParser.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qmx {
namespace logger {
namespace {

TEST(MsgFileConcurrencyTest, ParallelParsesKeepTheirOwnState) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  constexpr int kMessages = 40;
  test::TempDir dir;
  std::vector<std::string> files;
  for (int t = 0; t < kThreads; ++t) {
    std::string text = "FacilityNames=(F" + std::to_string(t) + "=" + std::to_string(t + 1) + ")\n";
    // The id is left empty, so the parser numbers the messages itself; the lookups below rely on
    // that giving 1 to 40 in each file.
    for (int m = 0; m < kMessages; ++m) {
      text += "MessageId=\nSeverity=Error\nFacility=F" + std::to_string(t) +
              "\nLanguage=English\nthread " + std::to_string(t) + " message " + std::to_string(m) +
              "\n.\n";
    }
    files.push_back(dir.write("f" + std::to_string(t) + ".mc", text));
  }

  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; files is shared by reference
    // and needs no lock, being complete before the first thread starts and only read afterwards.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        MsgCompFileParser parser;
        parser.init(files[t].c_str(), "");
        if (!parser.parse() || parser.getMessageCount() != kMessages) ++wrong;
        for (int m = 0; m < kMessages; ++m) {
          // Severity Error sets the top two bits, the facility sits above bit 16 and the number
          // below: thread 2, message 5 gives 0xC0030006. Facilities differ per file, so state
          // leaking between parsers would show up as a wrong id or text.
          uint32_t id = 0xC0000000u | (static_cast<uint32_t>(t + 1) << 16) | (m + 1);
          std::string expected =
              "thread " + std::to_string(t) + " message " + std::to_string(m) + "\r\n";
          if (expected != parser.getMessageString(id)) ++wrong;
        }
      }
      ++done;
    });
  }
  EXPECT_TRUE(test::waitUntil([&] { return done.load() == kThreads; }, std::chrono::seconds(60)));
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each round's parser dies with its scope, so after the joins none of the 120 may still be
  // counted.
  EXPECT_EQ(MsgCompFileParser::getClassCounter(), 0);
}

}  // namespace
}  // namespace logger
}  // namespace qmx
