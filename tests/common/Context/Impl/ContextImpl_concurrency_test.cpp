// The context under threads: a package created on one thread while another
// thread's uninitialize() is the last one (shutting packages down and reaping
// them). Both paths take the context mutex before the package's slot mutex;
// ThreadSanitizer reports any path that takes them the other way round as a
// lock-order inversion, even when the run itself does not deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/Context/Context.h"
#include "common/Context/ContextInt.h"
#include "foundation/Support/OS/Guard.h"
#include "support/Watchdog.h"

namespace qmx {
namespace common {
namespace {

using support::Guard;
using support::Mutex;

std::atomic<int> gCreated{0};
std::atomic<int> gDestroyed{0};

// A package in the reserved slot, following the slot protocol: creation under
// PackageSlotLock; shutdown, destroy and the user count under the slot mutex.
class SlotPackage : public PackageClass {
 public:
  static Mutex& slotMutex() { return ContextInt::_lynxmAdapterPackageClassMutex; }
  static PackageClass*& slot() { return ContextInt::_lynxmAdapterPackageClassPtr; }

  // The package's creation function: one more user of the (new) package.
  static SlotPackage* acquire() {
    ContextInt::PackageSlotLock lock(slotMutex());
    if (slot() == nullptr) {
      slot() = new SlotPackage;
      ++gCreated;
      ContextInt::registerPackage("slot", slot());
    }
    auto* p = static_cast<SlotPackage*>(slot());
    ++p->users_;
    return p;
  }

  bool uninitialize() override {
    Guard<Mutex> lock(slotMutex());
    return --users_ <= 0;
  }
  const QMX_String& getVersion() override { return version_; }
  const QMX_String& getName() override { return name_; }
  int getRefCount() override {
    Guard<Mutex> lock(slotMutex());
    return users_;
  }
  bool shutdown() override {
    Guard<Mutex> lock(slotMutex());
    return true;
  }
  void destroy() override {
    {
      Guard<Mutex> lock(slotMutex());
      slot() = nullptr;
    }
    ++gDestroyed;
    delete this;
  }
  unsigned getShutdownOrder() override { return 3; }
  void atexitDestroy() override {
    slot() = nullptr;
    ++gDestroyed;
    delete this;
  }
  bool shutdownThreads() override { return true; }

 private:
  QMX_String name_{"slot"};
  QMX_String version_{"6.4"};
  int users_ = 0;
};

TEST(ContextConcurrency, LastUninitializeRacesPackageCreation) {
  test::Watchdog dog(std::chrono::seconds(120), "context lock order");
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        Context::initialize();
        SlotPackage* p = SlotPackage::acquire();
        EXPECT_TRUE(Context::getPackageVersion("slot") == "6.4");
        p->uninitialize();
        Context::uninitialize();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, Context::getInitializedCount());
  EXPECT_EQ(0u, Context::getPackageNames().size());
  EXPECT_EQ(nullptr, ContextInt::_lynxmAdapterPackageClassPtr);
  EXPECT_GE(gCreated.load(), 1);
  EXPECT_EQ(gCreated.load(), gDestroyed.load());
}

TEST(ContextConcurrency, AnExceptionReleasesTheContextMutex) {
  test::Watchdog dog(std::chrono::seconds(30), "context mutex after exception");
  struct Throwing : PackageClass {
    bool uninitialize() override { return true; }
    const QMX_String& getVersion() override { return name; }
    const QMX_String& getName() override { return name; }
    int getRefCount() override { return 0; }
    bool shutdown() override {
      if (!thrown) {
        thrown = true;
        throw 1;
      }
      return true;
    }
    void destroy() override { delete this; }
    unsigned getShutdownOrder() override { return 1; }
    void atexitDestroy() override { delete this; }
    bool shutdownThreads() override { return true; }
    QMX_String name{"throwing"};
    bool thrown = false;
  };
  Context::initialize();
  ContextInt::registerPackage("throwing", new Throwing);
  EXPECT_THROW(Context::uninitialize(), int);
  long seen = -1;
  std::thread other([&] {
    Context::initialize();  // blocks for ever if the mutex were still held
    seen = Context::getInitializedCount();
    Context::uninitialize();  // reaps the package
  });
  other.join();
  EXPECT_EQ(1, seen);
  EXPECT_EQ(0u, Context::getPackageNames().size());
}

}  // namespace
}  // namespace common
}  // namespace qmx
