// Fuzzes the contribution-reply road of the LUME3 contribution driver: a
// service table with one pending contribution whose closure is the driver's
// receives the fuzzed bytes as the concentrator's reply, and the driver's
// callback reads what the table hands it (status, text, record data). Byte 0
// bit 0 lets the table validate first; bit 1 also hands the driver an update
// of another type, which it must drop. The closure ends at most once.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "adapters/lume3/LUME3_AdapterClosure.h"
#include "adapters/lume3/LUME3_MarketDataContDrvr.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/runtime/NoxPrint.h"
#include "logger/ComponentLogger.h"
#include "lume3_fuzz_env.h"

using namespace qmx;
using namespace qmx::nox;
using qmx::fuzz::Disposer;
using qmx::fuzz::NullLogger;
using qmx::fuzz::Recorder;
using qmx::sessionLayer::LUME3_AdapterClosure;
using qmx::sessionLayer::LUME3_AdapterClosureMgr;

namespace {

struct OtherUpdate : NoxLume3SubUpdate {
  int MsgType() override { return NOX_MSG_UPDATE; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static FILE* devnull = fopen("/dev/null", "w");
  NoxOutput.errFile = devnull;
  NoxOutput.outFile = devnull;
  const uint8_t mode = data[0];
  std::vector<char> buf(data + 1, data + size);
  buf.shrink_to_fit();

  NullLogger log;
  Disposer disposer;
  LUME3_AdapterClosureMgr mgr(nullptr, log, &disposer);
  disposer.mgr = &mgr;
  mgr.readConfiguration();
  {
    sessionLayer::LUME3_MarketDataContDrvr driver(nullptr, log, mgr);
    NoxSession session;
    Recorder con;
    NoxServiceTable table(false, &session);
    if (mode & 1) table.EnableFailSafe(2);
    table.SetProperty(NOX_PROPERTY_CONTRIB_CALLBACK,
                      reinterpret_cast<intptr_t>(
                          &sessionLayer::LUME3_MarketDataContDrvr::NOX_LUME3_ContribCallback),
                      0);
    table.ActivateContribution(&con);
    LUME3_AdapterClosure* closure = mgr.allocateClosure();
    closure->closureType = LUME3_AdapterClosure::MarketDataItemContClosure;
    char v[] = "1";
    table.Contribute("SVC.REC.A", v, 1, closure);
    session.MainLoopCycle();  // sends the batch: the reply listen exists
    if (mode & 2) {
      OtherUpdate other;
      sessionLayer::LUME3_MarketDataContDrvr::NOX_LUME3_ContribCallback(&other, closure);
      if (!mgr.isActiveClosure(closure)) abort();  // dropped: still waiting
    }
    if (con.cb)
      con.cb(const_cast<char*>("_INBOX._LUME.CONTRIB.SVC.SVC"), buf.empty() ? nullptr : buf.data(),
             buf.size(), con.closure);
    if (mgr.activeCount() > 1) abort();
    mgr.cleanup();
  }
  return 0;
}
