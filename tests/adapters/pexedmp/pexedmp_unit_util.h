// Small fixtures of the managed-publisher unit tests: a logger that keeps
// its lines, a callout server the test thread owns and drives by hand on the
// test clock, and the closure manager's client as the adapter's message
// handler is (a closure the manager ends is withdrawn from its service, then
// given back).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/pexedmp/PEXED_MP_AdapterClosure.h"
#include "adapters/pexedmp/PEXED_MP_Service.h"
#include "foundation/Support/Util/ThreadCalloutServer.h"
#include "logger/ComponentLogger.h"

namespace mptest {

class RecordingLogger : public qmx::logger::ComponentLogger {
 public:
  struct Line {
    uint32_t id;
    int severity;
    std::vector<std::string> inserts;
  };
  void destroy() override {}
  bool log(uint32_t id, qmx::common::CommonErrorSeverityType severity, const char* i1,
           const char* i2, const char* i3, const char* i4, const char* i5, const char* i6,
           const char* i7, const char* i8, const char* i9, const char* i10) override {
    Line l{id, static_cast<int>(severity), {}};
    for (const char* i : {i1, i2, i3, i4, i5, i6, i7, i8, i9, i10})
      if (i != nullptr) l.inserts.emplace_back(i);
    std::lock_guard<std::mutex> g(m_);
    lines.push_back(l);
    return true;
  }
  const qmx::common::QMX_String& getName() const override { return name_; }
  int count(uint32_t id) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const Line& l : lines) n += l.id == id;
    return n;
  }
  std::vector<Line> lines;

 private:
  std::mutex m_;
  qmx::common::QMX_String name_{"PEXED_MP_Adapter"};
};

// Owned by the test thread; callouts run when the test calls run().
class TestCallouts : public qmx::support::ThreadCalloutServer {
 public:
  bool isExitingMainLoop() const override { return exiting; }
  bool isThreadContext() const override { return true; }
  void lock() override { m_.lock(); }
  void unlock() override { m_.unlock(); }
  void run() { processThreadCallouts(); }
  bool exiting = false;

 private:
  std::recursive_mutex m_;
};

class ClosureClient : public qmx::sessionLayer::AdapterClosureMgrClient {
 public:
  void processClosureDestroy(qmx::sessionLayer::AdapterClosure* c) override {
    auto* closure = static_cast<qmx::sessionLayer::PEXED_MP_AdapterClosure*>(c);
    ++destroyed;
    if (closure->_owner != nullptr) closure->_owner->withdrawClosure(closure);
    mgr->disposeRecyclableObject(closure);
  }
  qmx::sessionLayer::AdapterClosureMgr* mgr = nullptr;
  int destroyed = 0;
};

}  // namespace mptest
