/*
 * Serves dictionary requests from a process-wide file cache or through the connection's service
 * table. An open request turns the asked type into a selector, then either hands over the cached
 * bytes at once or registers the static callback with the closure as its data. Answers and
 * refusals alike go through processDataDictionary, which posts the event and disposes the closure,
 * so a caller must not use the closure afterwards. While a bus request is outstanding, the down,
 * up and stale hooks park it, ask again or end it, and keep the manager's recovery count in step
 * with pendingRecovery.
 */
#include "adapters/lume3/LUME3_MarketDataDictDrvr.h"

#include <cstdint>

#include "adapters/lume3/LUME3_DriverSupport.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/names/NoxNames.h"
#include "config/ConfigNode.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "events/Event/Handle.h"
#include "foundation/Support/Util/OSHelpers.h"
#include "foundation/Support/Util/Time.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

namespace {

constexpr uint32_t kDictFailed = 0x80000FAEu;
constexpr uint32_t kDownloadForced = 0x40001078u;
constexpr uint32_t kDictSettings = 0x40001079u;

const char* const kOk = "Data Dictionary is OK";
const char* const kTimeout = "Data Dictionary Timeout expired";
const char* const kCorrupt = "Data Dictionary is invalid or corrupt";
const char* const kNotReady = "Connection is not ready";
const char* const kNoFiles = "Data Dictionary does not exist or Data Dictionary is empty";
const char* const kUnreadable = "Unable to read Dictionary from file.";
const char* const kUnpackable = "Unable to pack Dictionary.";

int64_t nowMs() {
  support::Time t;
  t.setCurrentTime(0);
  return t.seconds * 1000 + t.milliseconds;
}
int64_t msOf(const support::Time& t) { return t.seconds * 1000 + t.milliseconds; }
// A zero time stands for "no deadline set yet" throughout this driver.
bool isZero(const support::Time& t) { return t.seconds == 0 && t.milliseconds == 0; }
// Inverse of msOf: 12345 ms becomes 12 seconds and 345 milliseconds, and msOf gives 12345 again.
support::Time timeOf(int64_t ms) {
  support::Time t;
  t.seconds = ms / 1000;
  t.milliseconds = static_cast<int32_t>(ms % 1000);
  return t;
}

// Null when the closure has no handle or its interest is not a dictionary subscription; callers
// have to handle both.
const MarketDataDictSub* dictSpecOf(const LUME3_AdapterClosure* closure) {
  if (closure->handle.isNull()) return nullptr;
  return dynamic_cast<const MarketDataDictSub*>(&closure->handle->getInterestSpec());
}

// The file name with environment references expanded; the default when the
// expansion comes back empty.
common::QMX_String fullPath(const common::QMX_String& name, const char* fallback) {
  // The buffer starts zeroed, so an expansion that writes nothing reads as empty and the fallback
  // is taken.
  char out[support::QMX_PATH_BUFFER] = {};
  support::QMX_getFullPath(name.c_str(), out, sizeof out);
  return common::QMX_String(out[0] != '\0' ? out : fallback);
}

}  // namespace

LUME3_MarketDataDictDrvr* LUME3_MarketDataDictDrvr::_pInstance = nullptr;
bool LUME3_MarketDataDictDrvr::_downloadDataDict = true;
bool LUME3_MarketDataDictDrvr::_supportFullDataDict = true;
bool LUME3_MarketDataDictDrvr::_downloadFullDataDict = true;
common::QMX_String LUME3_MarketDataDictDrvr::_masterFidFileName("appendix_a");
common::QMX_String LUME3_MarketDataDictDrvr::_enumTypeFileName("enumtype.def");
bool LUME3_MarketDataDictDrvr::_isDataDictReceived = false;
std::vector<unsigned char> LUME3_MarketDataDictDrvr::_dataDictBuffer;

void LUME3_MarketDataDictDrvr::resetClassState() {
  _downloadDataDict = true;
  _supportFullDataDict = true;
  _downloadFullDataDict = true;
  _masterFidFileName = "appendix_a";
  _enumTypeFileName = "enumtype.def";
  _isDataDictReceived = false;
  _dataDictBuffer.clear();
}

LUME3_MarketDataDictDrvr::LUME3_MarketDataDictDrvr(const config::ConfigTree* tree,
                                                   logger::ComponentLogger& logger,
                                                   LUME3_AdapterClosureMgr& closureMgr)
    : LUME3_AdapterDrvr(tree, logger, closureMgr) {
  // The bus callback is static and finds the driver through this pointer; the driver constructed
  // last receives the answers.
  _pInstance = this;
}

LUME3_MarketDataDictDrvr::~LUME3_MarketDataDictDrvr() {
  // Cleared only while it still points here, so destroying an older driver does not cut a newer
  // one off from its callbacks.
  if (_pInstance == this) _pInstance = nullptr;
}

// Fills the class-wide settings, so a second driver's configuration replaces the first one's.
// Without a tree only the full-download flag is set back to true; the other settings keep the
// values they had.
bool LUME3_MarketDataDictDrvr::readConfiguration() {
  _downloadFullDataDict = true;
  if (const config::ConfigTree* t = tree()) {
    _downloadFullDataDict =
        t->getChildAsBool(common::QMX_String("downloadFullTickerLineDataDict"), true);
    _masterFidFileName = fullPath(
        t->getChildAsString(common::QMX_String("masterFidFile"), common::QMX_String("appendix_a")),
        "appendix_a");
    _enumTypeFileName = fullPath(
        t->getChildAsString(common::QMX_String("enumTypeFile"), common::QMX_String("enumtype.def")),
        "enumtype.def");
    _downloadDataDict = t->getChildAsBool(common::QMX_String("downloadDataDict"), true);
    // The key is read only with downloading off. With downloading on, _supportFullDataDict keeps
    // its earlier value, which is not used then because no file is packed.
    if (!_downloadDataDict)
      _supportFullDataDict =
          t->getChildAsBool(common::QMX_String("supportFullDataDictFromFile"), true);
  }
  common::QMX_String text;
  if (_downloadDataDict) {
    text.append("downloadDataDict = true, downloadFullTickerLineDataDict = ")
        .append(_downloadFullDataDict ? "true." : "false.");
  } else {
    text.append("downloadDataDict = false, masterFidFile = ")
        .append(_masterFidFileName)
        .append(", enumTypeFile = ")
        .append(_enumTypeFileName)
        .append(", supportFullDataDictFromFile = ")
        .append(_supportFullDataDict ? "true." : "false.");
  }
  text.append("\n\n");
  logger().log(kDictSettings, common::SeverityInformation, text.c_str());
  return true;
}

bool LUME3_MarketDataDictDrvr::processMarketDataDictSubOpenReq(Connection* connectionPtr,
                                                               const common::InterestSpec& spec,
                                                               LUME3_AdapterClosure* closure,
                                                               bool& sendingCachedCopy) {
  sendingCachedCopy = false;
  closure->connection = connectionPtr;
  const auto* dictSpec = dynamic_cast<const MarketDataDictSub*>(&spec);
  const DataDictInfo::DictType type =
      dictSpec != nullptr ? dictSpec->getDictInfo().getDictType() : DataDictInfo::Unknown;
  // Selector 0 means that the type was not recognised. A Tickerline request gives 4 for the full
  // dictionary and 2 for the plain one, a Lume request gives 1, and the same number is later
  // passed to the table as its dictionaries property.
  intptr_t selector = 0;
  if (type == DataDictInfo::Tickerline) {
    closure->dictSubject = _downloadFullDataDict ? "_DOV.REPLY.TLINE.DATA.FULLDICTIONARY"
                                                 : "_DOV.REPLY.TLINE.DATA.DICTIONARY";
    selector = _downloadFullDataDict ? 4 : 2;
  } else if (type == DataDictInfo::Lume) {
    closure->dictSubject = "_DOV.REPLY.LUME.DATA.DICTIONARY";
    selector = 1;
  }

  LUME3_ConnectionInt* connection = lume3ConnectionOf(connectionPtr);
  const char* failure = nullptr;
  if (selector == 0) {
    failure = "Unknown dictionary type requested";  // the session sends only 1 and 2
  } else if (connection == nullptr || !connection->isUp()) {
    failure = kNotReady;
  } else {
    if (selector == 1 && !_downloadDataDict) {
      // The LUME dictionary has no file form: downloading is on from now on.
      logger().log(kDownloadForced, common::SeverityWarning, "");
      _downloadDataDict = true;
    }
    if (!_downloadDataDict) {
      // The files are read on the first request only. A failed read leaves _isDataDictReceived
      // false, so the next request tries the files again.
      if (!_isDataDictReceived) failure = readFileDictionary();
      if (failure == nullptr) {
        sendingCachedCopy = true;
        // The open confirmation goes out with the data here, as no bus answer will follow. The
        // closure is disposed inside this call, which is why the method returns without touching
        // it again.
        processDataDictionary(closure, _dataDictBuffer.data(),
                              static_cast<int>(_dataDictBuffer.size()), kOk, true);
        return true;
      }
    } else if (!connection->supportsSubscriptions() ||
               connection->getNoxServiceTable() == nullptr) {
      // Only the subscriber transport asks for dictionaries: without it the
      // request would never be answered.
      failure = "Connection does not support subscriptions";
    } else {
      const int64_t now = nowMs();
      // The deadline is set once and survives a repeated request, so asking again after a
      // reconnect does not extend the total wait.
      if (isZero(closure->deadline))
        closure->deadline = timeOf(now + connection->getMarketDataDictSubTimeout());
      int64_t remaining = msOf(closure->deadline) - now;
      // The table gets the time that is left, but at least one second. With a 30000 ms timeout and
      // 12000 ms gone it gets 18000; with 29500 ms gone the remaining 500 is raised to 1000, and a
      // deadline already passed also gives 1000.
      if (remaining < 1000) remaining = 1000;
      nox::NoxServiceTable* table = connection->getNoxServiceTable();
      // The property list is variadic and ends at the 0. Each value is cast to intptr_t so that
      // all arguments have the width the callee reads. The callback and its closure must be in
      // place before the dictionaries are requested.
      table->SetProperty(nox::NOX_PROPERTY_DICTIONARIES, selector, nox::NOX_PROPERTY_DICT_TIMEOUT,
                         static_cast<intptr_t>(remaining), nox::NOX_PROPERTY_DICT_CALLBACK,
                         reinterpret_cast<intptr_t>(&NOX_LUME3_DictCallback),
                         nox::NOX_PROPERTY_DICT_CALLBACK_DATA, reinterpret_cast<intptr_t>(closure),
                         0);
      // Set before the request goes out, because the answer disposes the closure and nothing may
      // be written to it after that. The flag is also what lets processClosureConnectionDown park
      // the request.
      closure->dictRequestOutstanding = true;
      table->RequestDictionaries();
      return true;
    }
  }
  logger().log(kDictFailed, common::SeverityWarning, failure);
  // A refusal is delivered as a failed dictionary event and the closure is disposed with it, so
  // false tells the caller that nothing is left to clean up.
  processDataDictionary(closure, nullptr, 0, failure, false);
  return false;
}

const char* LUME3_MarketDataDictDrvr::readFileDictionary() {
  // A size below 1 covers an empty file as well as a size that could not be had; both files are
  // needed.
  if (support::QMX_GetFileSize(_masterFidFileName.c_str()) < 1 ||
      support::QMX_GetFileSize(_enumTypeFileName.c_str()) < 1)
    return kNoFiles;
  const nox::NoxMsg_error read =
      nox::NoxMsg::ReadTlineDictionary(_masterFidFileName.c_str(), _enumTypeFileName.c_str());
  // A dictionary the process holds already is the one to hand out.
  if (read != nox::NoxMsg_OK && read != nox::NoxMsg_DictLoaded) return kUnreadable;
  // The message is a member and may still hold the fields of an earlier attempt, so it is emptied
  // before packing.
  dictMsg_.ReUse();
  const nox::NoxMsg_error packed = _supportFullDataDict
                                       ? nox::NoxMsg::PackTlineDictionary2(&dictMsg_)
                                       : nox::NoxMsg::PackTlineDictionary(&dictMsg_);
  if (packed != nox::NoxMsg_OK) return kUnpackable;
  const uint32_t size = dictMsg_.PackSize(nullptr);
  std::vector<unsigned char> bytes(size);
  if (size == 0 || !dictMsg_.Pack(nullptr, reinterpret_cast<char*>(bytes.data())).ok())
    return kUnpackable;
  // The cache is replaced only after the packing succeeded; a failure on the way leaves the buffer
  // and its flag as they were.
  _dataDictBuffer.swap(bytes);
  _isDataDictReceived = true;
  return nullptr;
}

// An update with bytes is the dictionary itself. One without bytes is told as a timeout when its
// status is NO_REPLY and as corrupt otherwise. The closure pointer is passed on unread, since it
// may belong to a request that has ended; processDataDictionary checks it first.
int LUME3_MarketDataDictDrvr::NOX_LUME3_DictCallback(nox::NoxLume3SubUpdate* update, unsigned long,
                                                     void* closure) {
  if (_pInstance == nullptr || update == nullptr) return 0;
  const unsigned long size = update->DataSize();
  const char* text = size != 0                                         ? kOk
                     : update->MsgStatus() == nox::NOX_STATUS_NO_REPLY ? kTimeout
                                                                       : kCorrupt;
  _pInstance->processDataDictionary(static_cast<LUME3_AdapterClosure*>(closure),
                                    static_cast<const unsigned char*>(update->UpdateData()),
                                    static_cast<int>(size), text, false);
  return 0;
}

void LUME3_MarketDataDictDrvr::processDataDictionary(LUME3_AdapterClosure* closure,
                                                     const unsigned char* data, int size,
                                                     const char* text, bool sendConfirmation) {
  // This check has to come before any field of the closure is read: a late bus answer can carry a
  // closure that was disposed in the meantime.
  if (isExiting() || !closureMgr().isActiveClosure(closure)) return;
  // The local smart pointer holds the handle for the length of the method, independently of the
  // closure.
  support::SmartPtr<common::HandleInt> handle = closure->handle;
  ConnectionClient* client = closure->client;
  // With an inactive handle or no client no event is built, yet the closure is still disposed
  // below.
  if (!handle.isNull() && handle->isActive() && client != nullptr) {
    const MarketDataDictSub* spec = dictSpecOf(closure);
    const bool haveData = data != nullptr && size > 0;
    auto* event = new MarketDataDictEventImplMsg;
    event->setHandleInt(handle);
    DataDictInfo info;
    info.setDictType(spec != nullptr ? spec->getDictInfo().getDictType() : DataDictInfo::Unknown);
    event->dictInfo() = info;
    if (haveData) event->buffer().setFrom(data, size, size);
    event->status().setState(haveData ? MarketDataDictStatus::Arrived
                                      : MarketDataDictStatus::Failed);
    event->status().setStatusCode(haveData ? MarketDataDictStatus::None
                                           : MarketDataDictStatus::NotObtained);
    event->status().setStatusText(common::QMX_String(text != nullptr ? text : ""));
    event->setConnectionPtr(closure->connection);
    event->setLastEventFromEventStream(true);
    // The confirmation is put before the dictionary, so the client sees its subscription open
    // before the stream's last event arrives.
    if (sendConfirmation) {
      auto* reply = new SubOpenConfReplyMsg;
      reply->setHandleInt(handle);
      reply->setConnectionPtr(closure->connection);
      reply->setClosure(closure);
      client->putResponse(reply);
    }
    client->putResponse(event);
  }
  processMarketDataDictClosureDestroy(closure);
}

// With the flag cleared, a later connection loss no longer parks this request for recovery.
void LUME3_MarketDataDictDrvr::unsubscribeMarketDataDict(LUME3_AdapterClosure* closure) {
  closure->dictRequestOutstanding = false;
}

// Returns at once for a closure that is no longer active, so a second call for the same request
// changes nothing and the recovery count is given back once.
void LUME3_MarketDataDictDrvr::processMarketDataDictClosureDestroy(LUME3_AdapterClosure* closure) {
  if (!closureMgr().isActiveClosure(closure)) return;
  closure->dictRequestOutstanding = false;
  // A request parked for its connection no longer counts as waiting.
  if (closure->pendingRecovery) {
    closure->pendingRecovery = false;
    closureMgr().addRecovery(-1);
  }
  closureMgr().disposeClosure(closure);
}

bool LUME3_MarketDataDictDrvr::processClosureConnectionDown(LUME3_AdapterClosure* closure) {
  if (closure->closureType != LUME3_AdapterClosure::MarketDataDictSubClosure) return false;
  // Only a request still waiting for its answer is parked, and only once; a repeated down report
  // must not raise the recovery count again.
  if (!closure->dictRequestOutstanding || closure->pendingRecovery) return false;
  LUME3_ConnectionInt* connection = lume3ConnectionOf(closure->connection);
  closure->pendingRecovery = true;
  // An existing deadline is kept. Otherwise three retry intervals are allowed on top of the normal
  // timeout: with 5000 ms and 30000 ms that makes 45000 ms from now.
  if (isZero(closure->deadline) && connection != nullptr)
    closure->deadline =
        timeOf(nowMs() + 3 * static_cast<int64_t>(connection->getConnectRetryInterval()) +
               connection->getMarketDataDictSubTimeout());
  closureMgr().addRecovery(1);
  return true;
}

bool LUME3_MarketDataDictDrvr::processClosureConnectionUp(LUME3_AdapterClosure* closure) {
  if (closure->closureType != LUME3_AdapterClosure::MarketDataDictSubClosure) return false;
  if (!closure->pendingRecovery) return true;
  // The flag and the count are given back together before asking again, because the repeated
  // request may dispose the closure.
  closure->pendingRecovery = false;
  closureMgr().addRecovery(-1);
  closure->dictRequestOutstanding = false;
  const MarketDataDictSub* spec = dictSpecOf(closure);
  bool cached = false;
  if (spec != nullptr) {
    // Asked again; a failure is answered (and the closure freed) in there.
    processMarketDataDictSubOpenReq(closure->connection, *spec, closure, cached);
  } else {
    processDataDictionary(closure, nullptr, 0, kCorrupt, false);
  }
  return true;
}

// Covers parked requests only. One that is out on the bus is ended by the timeout property given
// to the table.
bool LUME3_MarketDataDictDrvr::processClosureConnectionStale(LUME3_AdapterClosure* closure) {
  if (closure->closureType != LUME3_AdapterClosure::MarketDataDictSubClosure) return false;
  // A request parked for its connection ends at its deadline.
  if (closure->pendingRecovery && !isZero(closure->deadline) && msOf(closure->deadline) <= nowMs())
    processDataDictionary(closure, nullptr, 0, kTimeout, false);
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
