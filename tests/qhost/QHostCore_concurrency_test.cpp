// A host function called from a thread other than the host's main thread is
// reported: the front may touch q objects on q's main thread only.
#include <gtest/gtest.h>

#include <thread>

#include "qhost/QHost.h"

namespace {

using namespace qmx::qhost;

TEST(QHostThreads, HostCallOffTheMainThreadIsAFault) {
  reset();
  std::thread t([] { r0(ki(1)); });
  t.join();
  EXPECT_NE(faultReport().find("ki called off the host's main thread"), std::string::npos)
      << faultReport();
  reset();
  r0(ki(1));  // the thread of reset() is the main thread
  EXPECT_TRUE(clean()) << faultReport();
}

}  // namespace
