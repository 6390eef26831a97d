// The dictionary half of the source/sink subscription driver: it answers
// Tickerline dictionary subscriptions with one packed dictionary message
// holding the field and the enumeration dictionary, taken
//   - from the process-wide cache once a dictionary was delivered,
//   - by downloading both from the server (configuration requests of types 1
//     and 2 on a connection mounted in version 3), parsed by PEXED_DictParser
//     and loaded as the process's Tickerline dictionary,
//   - or from the two files named by "masterFidFile" and "enumTypeFile".
//
// Every subscription is answered with one dictionary event: status 1/1 with
// the packed dictionary, or 2/2 with no data and the reason. Subscriptions
// that wait for a download are kept until the answers come; a subscription
// the session closes meanwhile leaves the waiting list with its closure. A
// subscription asked for again (a version-11 field dictionary while the
// full one was wanted) waits with a second closure on the same handle and
// still gets one answer.
//
// The subscription driver owns one of these and forwards its dictionary
// requests and the library's configuration events to it; what is needed of
// the driver and the connection comes through PEXED_DictHooks. Adapter
// thread only; no locks.
#pragma once

#include <cstdint>
#include <vector>

#include "adapters/pexed/PEXED_DictParser.h"
#include "busmsg/msg/NoxMsg.h"
#include "common/QMX_String.h"

struct PEX_EVENT_INFO;

namespace qmx {
namespace nox {
class NoxTlineDict;
}
namespace config {
class ConfigTree;
}
namespace logger {
class ComponentLogger;
}
namespace common {
class InterestSpec;
}

namespace sessionLayer {

class AdapterClosure;
class Connection;

// What the dictionary half needs of the subscription driver, its closures
// and the source/sink connections.
class PEXED_DictHooks {
 public:
  virtual ~PEXED_DictHooks() = default;
  // The driver is shutting down: nothing more is sent or delivered.
  virtual bool isExiting() const = 0;
  // The connection's mount version (3: the older form, the one that can
  // download dictionaries), whether its status is up, and whether it
  // serves subscriptions.
  virtual int mountVersion(const Connection& connection) = 0;
  virtual bool isUp(const Connection& connection) = 0;
  virtual bool supportsSubscriptions(const Connection& connection) = 0;
  // The connection's dictionary version (0 until a re-request set it) and
  // the version in force when it last asked.
  virtual uint16_t dictionaryVersion(const Connection& connection) = 0;
  virtual void setDictionaryVersion(const Connection& connection, uint16_t version) = 0;
  virtual void setRequestedDictionaryVersion(const Connection& connection, uint16_t version) = 0;
  // Posts the event on the connection's sink channel; false when it failed.
  virtual bool sendPEXMessage(const Connection& connection, int eventType,
                              PEX_EVENT_INFO* info) = 0;
  // Records the two dictionary file names in the closure before delivery.
  virtual void setDictionaryFiles(AdapterClosure* closure, const common::QMX_String& fieldFile,
                                  const common::QMX_String& enumFile) = 0;
  // Gives the closure back to the closure manager.
  virtual void releaseClosure(AdapterClosure* closure) = 0;
};

// State shared by every driver of the process: the Tickerline dictionary
// loads once per process, so its packed copy and the file settings are kept
// beside it.
struct PEXED_DictCache {
  // The dictionary downloads and files are loaded into (the process's own
  // Tickerline dictionary unless a test gives another).
  nox::NoxTlineDict* dictionary = nullptr;
  common::QMX_String _masterFidFileName;
  common::QMX_String _enumTypeFileName;
  bool _downloadDataDict = true;
  bool _bHaveAppendixA = false;
  bool _bHaveEnumType = false;
  bool _isDataDictReceived = false;
  std::vector<unsigned char> _dataDictBuffer;  // the packed dictionary message

  // The process's cache, over the process's Tickerline dictionary.
  static PEXED_DictCache& process();
};

class PEXED_DataDictionary {
 public:
  // Room of the buffer dictionary messages are built in (more is taken
  // from the heap when needed).
  static constexpr uint32_t kDictMsgBufferSize = 350000;

  PEXED_DataDictionary(PEXED_DictHooks& hooks, logger::ComponentLogger* logger,
                       PEXED_DictCache& cache = PEXED_DictCache::process());
  ~PEXED_DataDictionary();
  PEXED_DataDictionary(const PEXED_DataDictionary&) = delete;
  PEXED_DataDictionary& operator=(const PEXED_DataDictionary&) = delete;

  // Reads "masterFidFile" ("appendix_a"), "enumTypeFile" ("enumtype.def"),
  // "downloadDataDict" (true), "supportFullDataDict" (true),
  // "supportFullDataDictFromFile" (as supportFullDataDict) and
  // "downloadFullTickerLineDataDict" (false) from the adapter's tree (null:
  // the defaults). File names are made absolute. Logs the settings line.
  void readConfiguration(const config::ConfigTree* tree);

  // Serves one dictionary subscription; true when the dictionary was
  // delivered or requested from the server.
  bool processMarketDataDictSubOpenReq(Connection* connection, const common::InterestSpec& spec,
                                       AdapterClosure* closure);
  // The session dropped the subscription: it stops waiting and its closure
  // goes back to the manager.
  void processMarketDataDictClosureDestroy(AdapterClosure* closure);
  // The closure is being given back by someone else (its connection went):
  // it stops waiting, nothing is released here.
  void forgetClosure(AdapterClosure* closure);
  // Configuration answers of the library on `channel`: PEX_ET_CONFIG_DATA
  // (51) and PEX_ET_CONFIG_NAK (52).
  void PEXMarketDataDictionaryEventCallbackImpl(int channel, int eventType, PEX_EVENT_INFO* info);
  // Puts a new open request for every waiting subscription to its
  // connection, with the dictionary version last received; always true.
  bool sendDataDictinaryReRequest();
  // Delivers one dictionary event (no data: a failure with `text`) and
  // releases the closure.
  void processDataDictionary(AdapterClosure* closure, const unsigned char* data, int length,
                             const char* text);

  PEXED_DictCache& cache() { return cache_; }
  PEXED_DictParser& parser() { return parser_; }
  size_t pendingCount() const { return _pendingDictClosures.size(); }
  size_t appendixChannelCount() const { return _appendixChannels.size(); }
  bool _supportFullDataDict = true;
  bool _supportFullDataDictFromFile = true;

 private:
  // One per channel that delivered a field dictionary.
  struct AppendixChannel {
    int channel;
    std::vector<unsigned char> text;
    uint16_t version;
  };

  bool download(Connection& connection, AdapterClosure* closure);
  const char* readFiles();
  bool packIntoCache();
  void deliverCached(AdapterClosure* closure);
  std::vector<AdapterClosure*> takePending();
  static bool answeredBefore(const std::vector<AdapterClosure*>& batch, size_t index);
  void failPending(const char* text);
  void answerPending();
  void enumAnswer(int channel, const unsigned char* data, int length);
  void log(uint32_t id, int severity, const char* text) const;

  PEXED_DictHooks& hooks_;
  logger::ComponentLogger* logger_;
  PEXED_DictCache& cache_;
  PEXED_DictParser parser_;
  std::vector<char> _dictMsgBuffer;
  nox::NoxMsg _dictMsg;
  std::vector<AdapterClosure*> _pendingDictClosures;
  std::vector<AppendixChannel> _appendixChannels;
  bool _inCallback = false;
};

}  // namespace sessionLayer
}  // namespace qmx
