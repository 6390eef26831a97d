// Const reads of one string from several threads at once, including the read
// that turns a borrowed unterminated text into an owned copy. Run under
// ThreadSanitizer: any unsynchronised write of the conversion shows as a race,
// and two racing conversions would leak or free a buffer in use (ASan).
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/MessageTexts.h"
#include "common/QMX_String.h"
#include "common/QMX_WString.h"
#include "support/Watchdog.h"

namespace qmx {
namespace common {
namespace {

constexpr int kThreads = 6;

template <class Body>
void runTogether(Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& th : threads) th.join();
}

TEST(QmxStringConcurrency, FirstCStrOfABorrowedTextFromManyThreads) {
  test::Watchdog dog(std::chrono::seconds(60), "c_str race");
  static const char text[] = "borrowed-text-without-terminator";
  for (int round = 0; round < 20; ++round) {
    const QMX_String s(text, 8, false);  // "borrowed", unterminated
    std::atomic<const char*> seen[kThreads];
    runTogether([&](int t) {
      // Other const readers race with the conversion.
      EXPECT_TRUE(s == "borrowed");
      EXPECT_EQ(3, s.find("rowed", 0));
      const char* p = s.c_str();
      EXPECT_STREQ("borrowed", p);
      EXPECT_FALSE(s < "borrowed");
      QMX_String copy(s);
      EXPECT_TRUE(copy == "borrowed");
      seen[t].store(p);
    });
    // Everyone got the one published buffer.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[0].load(), seen[t].load());
    EXPECT_TRUE(s.isOwned());
  }
}

TEST(QmxStringConcurrency, NoTextAndWideStringsToo) {
  test::Watchdog dog(std::chrono::seconds(60), "c_str race");
  for (int round = 0; round < 15; ++round) {
    const QMX_String none;
    QMX_WString wide;
    static const wchar_t wtext[] = L"wide!";
    wide.set(wtext, 4, false);
    const QMX_WString& cwide = wide;
    runTogether([&](int) {
      EXPECT_STREQ("", none.c_str());
      EXPECT_EQ(std::wstring(L"wide"), std::wstring(cwide.c_str()));
      EXPECT_TRUE(cwide == L"wide");
    });
  }
}

TEST(QmxStringConcurrency, SharedMessageTextsReadFromManyThreads) {
  test::Watchdog dog(std::chrono::seconds(60), "message texts");
  runTogether([](int) {
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(0, strcmp(CREATE_LOGGER_FAILED.c_str(), "Creating component logger failed"));
      QMX_String msg(CONFIG_DATABASE_NOT_AVAILABLE, ": x");
      EXPECT_EQ(34u, msg.length());
      EXPECT_TRUE(EXCP_ACTION_FIELD < EXCP_ACTION_MAPENTRY);
    }
  });
  EXPECT_FALSE(CREATE_LOGGER_FAILED.isOwned());
}

}  // namespace
}  // namespace common
}  // namespace qmx
