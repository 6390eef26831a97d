#include "adapters/pexed/PEXED_DataDictionary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "busmsg/tline/TlineDict.h"
#include "config/ConfigNode.h"
#include "connections/Adapter/AdapterClosure.h"
#include "connections/Connection.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataDictEvent.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "foundation/Plat/RegularFile.h"
#include "foundation/Support/Util/OSHelpers.h"
#include "logger/ComponentLogger.h"
#include "pex/PexEvents.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {

constexpr uint32_t kLogInfo = 0x400011C7;
constexpr uint32_t kLogWarning = 0x800011C6;
constexpr uint32_t kConfigWarning = 0x800011CD;

const char kRefusedType[] = "Failed to make data dictionary subscription";
const char kNoSubscriptions[] = "PEX Connection does not support subscriptions";
const char kNotReady[] = "PEX Connection is not ready";
const char kNoFiles[] =
    "Data Dictionary does not exist or Data Dictionary is empty or Server does not support to "
    "download Data Dictionary";
const char kOk[] = "Data Dictionary is OK";
const char kCorrupt[] = "Data Dictionary is invalid or corrupt";
const char kAppendixIncomplete[] =
    "Data Dictionary is incomplete, please check appendix_a on the server";
const char kEnumIncomplete[] =
    "Data Dictionary is incomplete, please check enumtype_def on the server";
const char kUnpackFailed[] = "Tickerline data dictionary unpack was not successful";
const char kUnpacked[] = "Tickerline data dictionary successfully unpacked";

// The configuration option of a field dictionary request: full or short
// form, and whether the connection already knows the server's version 11.
int32_t appendixOption(bool full, uint16_t dictionaryVersion) {
  const bool v11 = dictionaryVersion == 11;
  if (full) return v11 ? 3 : 5;
  return v11 ? 0 : 4;
}

// Size of a dictionary file, read only when it is a regular file (a FIFO
// or device would block the adapter thread); -1 when it cannot be had.
int64_t regularFileSize(const QMX_String& path) {
  const int fd = support::openRegularFile(path.c_str());
  if (fd < 0) return -1;
  struct stat st;
  const int rc = fstat(fd, &st);
  ::close(fd);
  return rc == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// `name` made absolute, or the name itself when that gives nothing.
QMX_String fullPathOr(const QMX_String& name, const char* fallback) {
  char out[support::QMX_PATH_BUFFER] = {0};
  support::QMX_getFullPath(name.c_str(), out, sizeof out);
  return out[0] != '\0' ? QMX_String(out) : QMX_String(fallback);
}

}  // namespace

PEXED_DictCache& PEXED_DictCache::process() {
  static PEXED_DictCache* cache = [] {
    auto* c = new PEXED_DictCache;
    c->dictionary = nox::NoxTlineGlobalDictionary();
    c->_masterFidFileName = "appendix_a";
    c->_enumTypeFileName = "enumtype.def";
    return c;
  }();
  return *cache;
}

PEXED_DataDictionary::PEXED_DataDictionary(PEXED_DictHooks& hooks, logger::ComponentLogger* logger,
                                           PEXED_DictCache& cache)
    : hooks_(hooks),
      logger_(logger),
      cache_(cache),
      parser_(logger),
      _dictMsgBuffer(kDictMsgBufferSize),
      _dictMsg(_dictMsgBuffer.data(), kDictMsgBufferSize, nox::NOXMSG_DYNAMIC) {}

PEXED_DataDictionary::~PEXED_DataDictionary() = default;

void PEXED_DataDictionary::log(uint32_t id, int severity, const char* text) const {
  if (logger_ != nullptr)
    logger_->log(id, static_cast<common::CommonErrorSeverityType>(severity), text);
}

void PEXED_DataDictionary::readConfiguration(const config::ConfigTree* tree) {
  QMX_String master("appendix_a");
  QMX_String enums("enumtype.def");
  bool download = true;
  bool full = true;
  bool fullFromFile = true;
  bool downloadFull = false;
  if (tree != nullptr) {
    master = tree->getChildAsString("masterFidFile", "appendix_a");
    enums = tree->getChildAsString("enumTypeFile", "enumtype.def");
    download = tree->getChildAsBool("downloadDataDict", true);
    full = tree->getChildAsBool("supportFullDataDict", true);
    fullFromFile = tree->getChildAsBool("supportFullDataDictFromFile", full);
    downloadFull = tree->getChildAsBool("downloadFullTickerLineDataDict", false);
  }
  cache_._masterFidFileName = fullPathOr(master, "appendix_a");
  cache_._enumTypeFileName = fullPathOr(enums, "enumtype.def");
  cache_._downloadDataDict = download;
  // A file the configuration names but that cannot serve is said now: it
  // is read only when a dictionary is asked for without a download, and
  // then only that request hears of it.
  if (tree != nullptr) {
    const std::pair<const char*, const QMX_String*> named[] = {
        {"masterFidFile", &cache_._masterFidFileName}, {"enumTypeFile", &cache_._enumTypeFileName}};
    for (const auto& file : named) {
      if (tree->getNode(file.first) == nullptr || regularFileSize(*file.second) >= 1) continue;
      const std::string text = std::string(file.first) + " = " + file.second->c_str() +
                               ": the file is missing, empty or cannot be read (not a regular "
                               "file); a dictionary read from files will fail";
      log(kConfigWarning, 2, text.c_str());
    }
  }
  _supportFullDataDict = full;
  _supportFullDataDictFromFile = fullFromFile;
  parser_._downloadFullDataDict = downloadFull;

  std::string line = "downloadDataDict = ";
  if (download) {
    line += std::string("true, downloadFullTickerLineDataDict = ") +
            (downloadFull ? "true." : "false.");
  } else {
    line += std::string("false, masterFidFile = ") + cache_._masterFidFileName.c_str() +
            ", enumTypeFile = " + cache_._enumTypeFileName.c_str() +
            ", supportFullDataDictFromFile = " + (fullFromFile ? "true." : "false.");
  }
  line += "\n";
  log(kLogInfo, 1, line.c_str());
}

bool PEXED_DataDictionary::processMarketDataDictSubOpenReq(Connection* connection,
                                                           const common::InterestSpec& spec,
                                                           AdapterClosure* closure) {
  if (connection == nullptr || closure == nullptr) return false;
  const char* refusal = nullptr;
  if (spec.getInterestSpecType() != MarketDataDictSubEnum ||
      static_cast<const MarketDataDictSub&>(spec).getDictInfo().getDictType() !=
          DataDictInfo::Tickerline) {
    refusal = kRefusedType;
  } else if (!hooks_.supportsSubscriptions(*connection)) {
    refusal = kNoSubscriptions;
  } else if (hooks_.mountVersion(*connection) == 3 && !hooks_.isUp(*connection)) {
    refusal = kNotReady;
  }

  // The session learns which closure serves the stream before anything
  // else arrives for it.
  ConnectionClient* client = const_cast<ConnectionClient*>(closure->getConnectionClient());
  if (!hooks_.isExiting() && client != nullptr) {
    auto* reply = new SubOpenConfReplyMsg;
    reply->setHandleInt(closure->getHandleInt());
    reply->setConnectionPtr(connection);
    reply->setClosure(closure);
    client->putResponse(reply);
  }

  if (refusal == nullptr) {
    if (cache_._isDataDictReceived) {
      deliverCached(closure);
      return true;
    }
    if (cache_._downloadDataDict && hooks_.mountVersion(*connection) == 3)
      return download(*connection, closure);
    refusal = readFiles();
    if (refusal == nullptr) {
      deliverCached(closure);
      return true;
    }
  }
  log(kLogWarning, 2, refusal);
  processDataDictionary(closure, nullptr, 0, refusal);
  return false;
}

bool PEXED_DataDictionary::download(Connection& connection, AdapterClosure* closure) {
  if (!parser_._reRequestDictionary)
    log(kLogInfo, 1, "H4HT Connection - Requesting Data Dictionary");
  const uint16_t version = hooks_.dictionaryVersion(connection);
  PEX_EVENT_INFO info{};
  info.ConfigReq.ConfigType = 1;
  info.ConfigReq.ConfigOption = appendixOption(parser_._downloadFullDataDict, version);
  hooks_.setRequestedDictionaryVersion(connection, version);
  const bool appendixSent = hooks_.sendPEXMessage(connection, PEX_ET_CONFIG_REQ, &info);
  info = PEX_EVENT_INFO{};
  info.ConfigReq.ConfigType = 2;
  info.ConfigReq.ConfigOption = 0;
  const bool enumsSent = hooks_.sendPEXMessage(connection, PEX_ET_CONFIG_REQ, &info);
  // The subscription waits for the answers, also when a request could not
  // go out: any later download answers every waiting subscription.
  if (std::find(_pendingDictClosures.begin(), _pendingDictClosures.end(), closure) ==
      _pendingDictClosures.end())
    _pendingDictClosures.push_back(closure);
  return appendixSent && enumsSent;
}

const char* PEXED_DataDictionary::readFiles() {
  if (regularFileSize(cache_._masterFidFileName) < 1 ||
      regularFileSize(cache_._enumTypeFileName) < 1)
    return kNoFiles;
  nox::NoxTlineDict* dict = cache_.dictionary;
  if (dict == nullptr) return kRefusedType;
  const nox::NoxMsg_error read = dict->ReadTlineDictionary(cache_._masterFidFileName.c_str(),
                                                           cache_._enumTypeFileName.c_str());
  // A dictionary the process already holds is the one to hand out.
  if (read != nox::NoxMsg_OK && read != nox::NoxMsg_DictLoaded) return kRefusedType;
  const nox::NoxMsg_error packed = _supportFullDataDictFromFile
                                       ? dict->PackTlineDictionary2(&_dictMsg)
                                       : dict->PackTlineDictionary(&_dictMsg);
  return packed == nox::NoxMsg_OK ? nullptr : kRefusedType;
}

// Packs the dictionary message into the process's cache; false when it
// cannot be packed (the cache stays empty).
bool PEXED_DataDictionary::packIntoCache() {
  const uint32_t size = _dictMsg.PackSize(nullptr);
  std::vector<unsigned char> packed(size);
  if (size == 0 || !_dictMsg.Pack(nullptr, reinterpret_cast<char*>(packed.data())).ok())
    return false;
  cache_._dataDictBuffer.swap(packed);
  cache_._isDataDictReceived = true;
  return true;
}

void PEXED_DataDictionary::deliverCached(AdapterClosure* closure) {
  hooks_.setDictionaryFiles(closure, cache_._masterFidFileName, cache_._enumTypeFileName);
  if (!cache_._isDataDictReceived) packIntoCache();
  const std::vector<unsigned char>& buf = cache_._dataDictBuffer;
  const int length = cache_._isDataDictReceived ? static_cast<int>(buf.size()) : 0;
  processDataDictionary(closure, length != 0 ? buf.data() : nullptr, length,
                        length != 0 ? kOk : kCorrupt);
}

std::vector<AdapterClosure*> PEXED_DataDictionary::takePending() {
  std::vector<AdapterClosure*> waiting;
  waiting.swap(_pendingDictClosures);
  return waiting;
}

// A subscription asked for again waits with two closures on one handle:
// it gets one answer, the other closure is only given back.
bool PEXED_DataDictionary::answeredBefore(const std::vector<AdapterClosure*>& batch, size_t index) {
  const common::HandleInt* handle = batch[index]->getHandleInt().get();
  if (handle == nullptr) return false;
  for (size_t i = 0; i < index; ++i)
    if (batch[i]->getHandleInt().get() == handle) return true;
  return false;
}

void PEXED_DataDictionary::failPending(const char* text) {
  const std::vector<AdapterClosure*> waiting = takePending();
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (answeredBefore(waiting, i)) {
      hooks_.releaseClosure(waiting[i]);
    } else {
      processDataDictionary(waiting[i], nullptr, 0, text);
    }
  }
}

void PEXED_DataDictionary::answerPending() {
  const std::vector<AdapterClosure*> waiting = takePending();
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (answeredBefore(waiting, i)) {
      hooks_.releaseClosure(waiting[i]);
    } else {
      deliverCached(waiting[i]);
    }
  }
  _appendixChannels.clear();
}

void PEXED_DataDictionary::PEXMarketDataDictionaryEventCallbackImpl(int channel, int eventType,
                                                                    PEX_EVENT_INFO* info) {
  if (hooks_.isExiting() || info == nullptr) return;
  struct InCallback {
    bool& flag;
    explicit InCallback(bool& f) : flag(f) { flag = true; }
    ~InCallback() { flag = false; }
  } mark(_inCallback);
  const PEX_CONFIG_REQ_INFO& req = info->ConfigReq;
  const bool appendix = req.ConfigType == 1;

  if (eventType == PEX_ET_CONFIG_NAK) {
    log(kLogWarning, 2,
        appendix ? "Data Dictionary CONFIG_NAK recieved for appendix_a request\n"
                 : "Data Dictionary CONFIG_NAK recieved for enumtype.def request\n");
    return;
  }
  if (eventType != PEX_ET_CONFIG_DATA) return;

  const int length = req.Data != nullptr && req.DataLength > 0 ? req.DataLength : 0;
  const unsigned char* data = static_cast<const unsigned char*>(req.Data);
  if (!parser_._reRequestDictionary) {
    char text[128];
    std::snprintf(text, sizeof text,
                  appendix ? "Data Dictionary CONFIG_ACK recieved for appendix_a request from "
                             "channel %d\n"
                           : "Data Dictionary CONFIG_ACK recieved for enumtype.def request from "
                             "channel %d\n",
                  channel);
    log(kLogInfo, 1, text);
  }
  if (!appendix) {
    enumAnswer(channel, data, length);
    return;
  }
  for (AppendixChannel& a : _appendixChannels) {
    if (a.channel == channel) {
      a.text.assign(data, data + length);
      return;
    }
  }
  _appendixChannels.push_back({channel, std::vector<unsigned char>(data, data + length), 0});
}

void PEXED_DataDictionary::enumAnswer(int channel, const unsigned char* data, int length) {
  AppendixChannel* entry = nullptr;
  for (AppendixChannel& a : _appendixChannels) {
    if (a.channel == channel) {
      entry = &a;
      break;
    }
  }
  if (entry == nullptr) return;

  // Both texts are handed over whole: a QMX_String drops one trailing NUL
  // of the length it is given, so one more byte is given.
  auto textOf = [](const unsigned char* bytes, size_t n) {
    QMX_String s;
    if (n == 0) return s;
    std::string b(reinterpret_cast<const char*>(bytes), n);
    b.push_back('\0');
    s.set(b.data(), static_cast<unsigned>(b.size()), true);
    return s;
  };
  parser_._appendixVersion = entry->version;
  const QMX_String appendixText = textOf(entry->text.data(), entry->text.size());
  const bool appendixOk = parser_.parseAppendixA(&appendixText, &_dictMsg) == 1;
  entry->version = parser_._receivedAppendixVersion;
  bool enumsOk = false;
  if (appendixOk) {
    const QMX_String enumText = textOf(data, static_cast<size_t>(length));
    enumsOk = parser_.parseEnumFile(&enumText, &_dictMsg) == 1;
  }

  if (appendixOk && enumsOk) {
    cache_._bHaveAppendixA = true;
    cache_._bHaveEnumType = true;
    if (!cache_._isDataDictReceived) {
      nox::NoxTlineDict* dict = cache_.dictionary;
      const nox::NoxMsg_error rc =
          dict == nullptr ? nox::NoxMsg_BadArgument
                          : (parser_._extendedDataDict ? dict->UnPackTlineDictionary2(&_dictMsg)
                                                       : dict->UnPackTlineDictionary(&_dictMsg));
      if (rc != nox::NoxMsg_OK) {
        log(kLogWarning, 3, kUnpackFailed);
        failPending(kUnpackFailed);
      } else {
        log(kLogInfo, 1, kUnpacked);
        if (!packIntoCache()) {
          log(kLogWarning, 3, kCorrupt);
          failPending(kCorrupt);
        }
      }
    }
  } else {
    if (parser_._reRequestDictionary) {
      sendDataDictinaryReRequest();
      return;
    }
    if (!appendixOk) {
      cache_._bHaveAppendixA = false;
      log(kLogInfo, 3, kAppendixIncomplete);
      failPending(kAppendixIncomplete);
    }
    cache_._bHaveEnumType = false;
    log(kLogInfo, 3, kEnumIncomplete);
    failPending(kEnumIncomplete);
  }
  if (cache_._isDataDictReceived) answerPending();
}

bool PEXED_DataDictionary::sendDataDictinaryReRequest() {
  if (hooks_.isExiting()) return true;
  // The adapter answers each new request by adding a closure to the list;
  // only the closures waiting now are asked for again.
  const std::vector<AdapterClosure*> waiting = _pendingDictClosures;
  for (AdapterClosure* c : waiting) {
    if (c == nullptr || c->getInterestSpecType() != MarketDataDictSubEnum) continue;
    Connection* connection = const_cast<Connection*>(c->getConnection());
    if (connection == nullptr || connection->getConnectionType() != Connection::PEXED) continue;
    hooks_.setDictionaryVersion(*connection, parser_._receivedAppendixVersion);
    support::SmartPtr<MarketDataSubOpenReqMsg> request(new MarketDataSubOpenReqMsg);
    request->setHandleInt(c->getHandleInt());
    request->setConnectionPtr(connection);
    request->setConnectionClientPtr(const_cast<ConnectionClient*>(c->getConnectionClient()));
    request->setOpaque(c);
    support::SmartPtr<common::Message> message(request.get());
    connection->put(message);
  }
  return true;
}

void PEXED_DataDictionary::forgetClosure(AdapterClosure* closure) {
  // A closure given back must not be answered later through the list.
  _pendingDictClosures.erase(
      std::remove(_pendingDictClosures.begin(), _pendingDictClosures.end(), closure),
      _pendingDictClosures.end());
}

void PEXED_DataDictionary::processMarketDataDictClosureDestroy(AdapterClosure* closure) {
  if (closure == nullptr) return;
  forgetClosure(closure);
  hooks_.releaseClosure(closure);
}

void PEXED_DataDictionary::processDataDictionary(AdapterClosure* closure, const unsigned char* data,
                                                 int length, const char* text) {
  if (closure == nullptr || hooks_.isExiting()) return;
  support::SmartPtr<common::HandleInt> handle = closure->getHandleInt();
  if (!handle.isNull() && handle->isActive()) {
    auto* event = new MarketDataDictEventImplMsg;
    event->setHandleInt(handle);
    DataDictInfo info;
    info.setDictType(closure->getMarketDataDictType());
    event->dictInfo() = info;
    const bool haveData = data != nullptr && length > 0;
    if (haveData) event->buffer().setFrom(data, length, length);
    event->status().setState(haveData ? MarketDataDictStatus::Arrived
                                      : MarketDataDictStatus::Failed);
    event->status().setStatusCode(haveData ? MarketDataDictStatus::None
                                           : MarketDataDictStatus::NotObtained);
    event->status().setStatusText(QMX_String(text != nullptr ? text : ""));
    event->setConnectionPtr(closure->getConnection());
    event->setLastEventFromEventStream(true);
    ConnectionClient* client = const_cast<ConnectionClient*>(closure->getConnectionClient());
    if (client != nullptr && !hooks_.isExiting()) {
      client->putResponse(event);
    } else {
      support::SmartPtr<common::Message> drop(event);  // nobody takes it: gone with this reference
    }
  }
  hooks_.releaseClosure(closure);
}

}  // namespace sessionLayer
}  // namespace qmx
