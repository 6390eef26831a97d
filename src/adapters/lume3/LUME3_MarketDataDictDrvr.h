// The dictionary road of the LUME3 subscription driver: answers a
// market-data subscriber's dictionary subscription (type 1 Tline, type 2
// LUME) on a "LUME3" connection with exactly one dictionary event, after
// which the request's closure (type 2) is freed. The dictionary comes
//   - from the two files "masterFidFile" and "enumTypeFile" (Tline only,
//     while "downloadDataDict" is false), read and packed once per process
//     and then served from memory;
//   - or from the bus: the connection's service table requests it
//     (NoxServiceTable::RequestDictionaries) and the answer reaches
//     NOX_LUME3_DictCallback, or times out as a NO_REPLY update.
// A LUME dictionary request turns downloading on for the rest of the
// process. A request whose connection drops is asked again when it comes
// back, or ends "Data Dictionary Timeout expired" at its deadline.
//
// The adapter keys read here ("Adapters\LUME3_Adapter"):
// "downloadFullTickerLineDataDict" (true), "downloadDataDict" (true),
// "masterFidFile" ("appendix_a"), "enumTypeFile" ("enumtype.def") and,
// while downloading is off, "supportFullDataDictFromFile" (true).
//
// Adapter thread only; the class-wide state is shared by every connection.
#pragma once

#include <cstdint>
#include <vector>

#include "adapters/lume3/LUME3_AdapterClosure.h"
#include "busmsg/msg/NoxMsg.h"
#include "common/Event/Buffer.h"
#include "common/QMX_String.h"

namespace qmx {
namespace common {
class InterestSpec;
}
namespace nox {
class NoxLume3SubUpdate;
}

namespace sessionLayer {

class Connection;

class LUME3_MarketDataDictDrvr : public LUME3_AdapterDrvr {
 public:
  LUME3_MarketDataDictDrvr(const config::ConfigTree* tree, logger::ComponentLogger& logger,
                           LUME3_AdapterClosureMgr& closureMgr);
  ~LUME3_MarketDataDictDrvr() override;

  bool readConfiguration() override;
  bool init() override { return readConfiguration(); }

  // True when the request was answered at once or sent to the bus; with
  // `sendingCachedCopy` the open confirmation and the dictionary went out
  // already. False: refused, and the refusal was delivered.
  bool processMarketDataDictSubOpenReq(Connection* connection, const common::InterestSpec& spec,
                                       LUME3_AdapterClosure* closure, bool& sendingCachedCopy);
  static int NOX_LUME3_DictCallback(nox::NoxLume3SubUpdate* update, unsigned long kind,
                                    void* closure);
  // One dictionary event (preceded by the open confirmation with
  // `sendConfirmation`), then the closure is freed. Nothing when exiting or
  // when the closure is no longer active.
  void processDataDictionary(LUME3_AdapterClosure* closure, const unsigned char* data, int size,
                             const char* text, bool sendConfirmation);
  // The request made on the bus is not withdrawn; its answer finds nothing.
  void unsubscribeMarketDataDict(LUME3_AdapterClosure* closure);
  void processMarketDataDictClosureDestroy(LUME3_AdapterClosure* closure);

  bool processClosureConnectionDown(LUME3_AdapterClosure* closure) override;
  bool processClosureConnectionUp(LUME3_AdapterClosure* closure) override;
  bool processClosureConnectionStale(LUME3_AdapterClosure* closure) override;

  static LUME3_MarketDataDictDrvr* _pInstance;

  // Class-wide settings and the packed file dictionary (tests reset them).
  static bool _downloadDataDict;
  static bool _supportFullDataDict;
  static bool _downloadFullDataDict;
  static common::QMX_String _masterFidFileName;
  static common::QMX_String _enumTypeFileName;
  static bool _isDataDictReceived;
  static std::vector<unsigned char> _dataDictBuffer;
  static void resetClassState();

 private:
  // The refusal text, or null once the files are packed into the cache.
  const char* readFileDictionary();

  // Working message the file dictionary is packed into; reused.
  nox::NoxMsg dictMsg_;
};

}  // namespace sessionLayer
}  // namespace qmx
