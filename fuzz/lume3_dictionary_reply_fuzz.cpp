// Fuzzes the dictionary replies of the LUME3 dictionary driver: the fuzzed
// bytes reach a service table as the reply to its dictionary request (byte 0
// picks the kind: plain or compressed, LUME, Tline or full Tline), and the
// table hands what it makes of them to the driver's callback, which answers
// the pending dictionary subscription exactly once. The process dictionaries
// are emptied first, so every reply is unpacked.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "adapters/lume3/LUME3_AdapterClosure.h"
#include "adapters/lume3/LUME3_MarketDataDictDrvr.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/sessions/NoxSession.h"
#include "busmsg/msg/NoxMsg.h"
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
using qmx::sessionLayer::LUME3_MarketDataDictDrvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static FILE* devnull = fopen("/dev/null", "w");
  NoxOutput.errFile = devnull;
  NoxOutput.outFile = devnull;
  static const intptr_t kinds[] = {1, 2, 4, 8, 16, 32};
  const uint8_t mode = data[0];
  const intptr_t kind = kinds[mode % 6];
  std::vector<char> buf(data + 1, data + size);
  buf.shrink_to_fit();

  NoxMsg::SetDataDictionary(static_cast<const NoxDataDict*>(nullptr));
  NoxMsg::SetTlineDictionary(nullptr, 0, 0);
  NullLogger log;
  Disposer disposer;
  LUME3_AdapterClosureMgr mgr(nullptr, log, &disposer);
  disposer.mgr = &mgr;
  mgr.readConfiguration();
  {
    LUME3_MarketDataDictDrvr driver(nullptr, log, mgr);
    NoxSession session;
    Recorder tpt;
    NoxServiceTable table(false, &session);
    LUME3_AdapterClosure* closure = mgr.allocateClosure();
    closure->closureType = LUME3_AdapterClosure::MarketDataDictSubClosure;
    closure->dictRequestOutstanding = true;
    table.SetProperty(NOX_PROPERTY_DICTIONARIES, kind, NOX_PROPERTY_DICT_CALLBACK,
                      reinterpret_cast<intptr_t>(&LUME3_MarketDataDictDrvr::NOX_LUME3_DictCallback),
                      NOX_PROPERTY_DICT_CALLBACK_DATA, reinterpret_cast<intptr_t>(closure), 0);
    table.ActivateSubscriber(&tpt, nullptr);
    if (tpt.cb)
      tpt.cb(const_cast<char*>("_RPC._DOV.REPLY"), buf.empty() ? nullptr : buf.data(), buf.size(),
             tpt.closure);
    // The one answer freed the closure.
    if (mgr.isActiveClosure(closure)) abort();
    mgr.cleanup();
  }
  return 0;
}
