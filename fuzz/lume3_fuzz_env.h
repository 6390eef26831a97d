// What the LUME3 driver fuzz targets share: a logger that drops every line,
// a closure manager client that disposes of ended closures, and a transport
// that keeps the reply callback of the last request so the target can hand
// it the fuzzed bytes.
#pragma once

#include "adapters/lume3/LUME3_AdapterClosure.h"
#include "bus/sessions/NoxTransport.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace fuzz {

struct NullLogger : logger::ComponentLogger {
  void destroy() override {}
  bool log(uint32_t, common::CommonErrorSeverityType, const char*, const char*, const char*,
           const char*, const char*, const char*, const char*, const char*, const char*,
           const char*) override {
    return false;
  }
  const common::QMX_String& getName() const override { return name; }
  common::QMX_String name;
};

struct Disposer : sessionLayer::LUME3_AdapterClosureMgrClient {
  sessionLayer::LUME3_AdapterClosureMgr* mgr = nullptr;
  void processClosureDestroy(sessionLayer::LUME3_AdapterClosure* c) override {
    mgr->disposeClosure(c);
  }
};

// Accepts every listen and keeps the reply callback of the last request.
class Recorder : public nox::NoxTransport {
 public:
  Recorder() : NoxTransport(false) {}
  int StartListenSubject(void** h, const char*, nox::NoxTptCallback, void*) override {
    *h = this;
    return 0;
  }
  int StopListenSubject(void*) override { return 0; }
  int SendData(const char*, nox::NoxMsg*) override { return 0; }
  int SendRequest(void** h, const char*, nox::NoxMsg*, nox::NoxTptCallback c, void* cl,
                  int) override {
    cb = c;
    closure = cl;
    *h = this;
    return 0;
  }
  void RegisterAlerts(nox::NoxTptCallback, void*) override {}
  const char* Info() override { return "fuzz"; }
  nox::NoxTptCallback cb = nullptr;
  void* closure = nullptr;
};

}  // namespace fuzz
}  // namespace qmx
