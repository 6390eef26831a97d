// Session configuration: the keys of Sessions\<name>, the quality-of-service
// override, the entitlement switches, the service groups and the check of
// the connection list.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Context/Context.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "common/QualityOfService/QualityOfService.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigLeafNodes.h"
#include "config/ConfigNode.h"
#include "config/ConfigWarnings.h"
#include "foundation/Support/OS/DescriptorShortage.h"
#include "foundation/Support/Util/OSHelpers.h"
#include "session/Session/Impl/ServiceRouter.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;
using common::QMX_Vector;
using common::QualityOfService;
using common::QualityOfServiceRequest;

namespace {

[[noreturn]] void refuse(const QMX_String& text, const QMX_String& parameter,
                         const QMX_String& value) {
  common::InvalidConfigurationException::throwInvalidConfigurationException(
      common::Exception::InvalidConfigurationError, common::Exception::Error,
      common::Exception::ConfigurationError, common::GeneralExceptionStatus::StateInvalidCall,
      common::GeneralExceptionStatus::StatusCodeGeneral, text, parameter, value);
}

const auto kUnspecifiedStream = static_cast<QualityOfServiceRequest::StreamPropertyEnum>(-1);

struct Word {
  const char* word;
  long value;
};

const Word kTimelinessWords[] = {{"realTime", QualityOfServiceRequest::realTime},
                                 {"delayed", QualityOfServiceRequest::delayed}};
const Word kRateWords[] = {
    {"tickByTick", QualityOfServiceRequest::tickByTick},
    {"fastestFilteredRate", QualityOfServiceRequest::fastestFilteredRate},
    {"justInTimeFilteredRate", QualityOfServiceRequest::justInTimeFilteredRate},
    {"slowestRate", QualityOfServiceRequest::slowestRate}};

bool equalsIgnoreCase(const QMX_String& a, const char* b) {
  return a.length() == std::strlen(b) && a.compareIgnoreCase(b) == 0;
}

// The connection types a session can start. The market-data connections
// take their type only as written here; the wire connections take theirs
// in any case.
bool isKnownConnectionType(const QMX_String& type) {
  for (const char* exact : {"LUME3", "QZ", "SDOV", "PEXED", "PEXED_MP"})
    if (type == exact) return true;
  for (const char* anyCase : {"LYNX", "LYNXM", "LYNX_PROV", "LYNX_CPROV"})
    if (equalsIgnoreCase(type, anyCase)) return true;
  return false;
}

// Edits (a character added, dropped or changed) between two names, ignoring
// case; stops counting past `most`.
size_t editsBetween(const std::string& a, const std::string& b, size_t most) {
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    size_t least = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min(
          {above + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
      least = std::min(least, row[j]);
    }
    if (least > most) return most + 1;
  }
  return row[b.size()];
}

// Why a connection's connectionType names no type, for the start's error:
// `key` (the key as a file writes it) not set, set empty, or set to a value
// of another type. A key of a name within two letters of it beside it (a
// misspelling) is named too.
std::string missingTypeWords(const config::ConfigTree& connection, const std::string& key) {
  static const char kName[] = "connectionType";
  const config::ConfigNode* node = connection.getNode(QMX_String(kName));
  if (node == nullptr) {
    std::string text = key + " is not set";
    std::unique_ptr<config::ConfigNodeIterator, void (*)(config::ConfigNodeIterator*)> it(
        connection.createIterator(), [](config::ConfigNodeIterator* i) { i->destroy(); });
    for (it->start(); !it->off(); it->forth()) {
      const std::string name = it->value()->getNodename().c_str();
      if (editsBetween(name, kName, 2) <= 2) {
        text += "; the connection has the key " + name;
        break;
      }
    }
    return text;
  }
  switch (node->getType()) {
    case config::stringNode:
      return key + " is empty";
    case config::longNode:
      return key + " is a long (" +
             std::to_string(static_cast<const config::ConfigLong*>(node)->getValue()) +
             ") where a string is read";
    case config::boolNode:
      return key + " is a bool (" +
             (static_cast<const config::ConfigBool*>(node)->getValue() ? "true" : "false") +
             ") where a string is read";
    default:
      return key + " is a " + node->getTypeAsString().c_str() + " where a string is read";
  }
}

}  // namespace

const config::KeyTable<SessionConfig>& sessionKeys() {
  using config::KeyNegative;
  using config::KeySpec;
  static const config::KeyRow<SessionConfig> kRows[] = {
      {KeySpec::numberKey("responseQueueBias", 50).atLeast(1), &SessionConfig::responseQueueBias},
      {KeySpec::numberKey("RequestQueueBias", 1).atLeast(1), &SessionConfig::requestQueueBias},
      {KeySpec::numberKey("connectionTimeout", 10000), &SessionConfig::connectionTimeout},
      {KeySpec::flagKey("RenameRecall", true), &SessionConfig::renameRecall},
      {KeySpec::numberKey("waitTimeout", 45000).atLeast(3000).negativeGets(KeyNegative::Default),
       &SessionConfig::waitTimeout},
      // -1: items of a lost connection or member are kept without a limit.
      {KeySpec::numberKey("recoveryTimeout", 45000).atLeast(1000).keepsMinusOne(),
       &SessionConfig::recoveryTimeout},
      {KeySpec::numberKey("recoveryQueueUpperLimit", -1).atLeast(1).keepsMinusOne(),
       &SessionConfig::recoveryQueueUpperLimit},
      {KeySpec::numberKey("cHashTableSize", 50000), &SessionConfig::hashTableSize},
      {KeySpec::numberKey("responseQueueMaxBatchSize", 1000).atLeast(1),
       &SessionConfig::responseQueueMaxBatchSize},
      {KeySpec::numberKey("responseQueueBatchInterval", 10).atLeast(10),
       &SessionConfig::responseQueueBatchInterval},
      // A timer interval must be positive; 0 or less would spin the loop.
      {KeySpec::numberKey("mainLoopTimerInerval", 100).atLeast(1).outsideGetsDefault(),
       &SessionConfig::mainLoopTimerInterval},
      {KeySpec::numberKey("ManagedPublisherTimeout", 1000),
       &SessionConfig::managedPublisherTimeout},
  };
  static const config::KeyTable<SessionConfig> kTable = config::keyTable(kRows);
  return kTable;
}

void SessionImpl::log(int severity, const char* text) const {
  if (package_ != nullptr) package_->logText(severity, text);
}

SessionImpl::SessionImpl(const common::ComponentName& name, const config::ConfigTree* tree,
                         SessionLayerPackageClass* package,
                         const common::PrincipalIdentity* principal)
    : SessionInt(name, tree),
      threadName_(name.getFullName().c_str()),
      package_(package),
      principal_(principal != nullptr ? principal->clone() : nullptr),
      thread_(*this, threadName_.c_str()) {
  responseQueue_.reset(new ResponseQueue(&responseQueueLock_));
  readConfiguration();
  link_ = new SessionClientLink(*this);
}

void SessionImpl::readConfiguration() {
  const config::ConfigTree* tree = getConfigTree();
  const QMX_String& instance = getComponentName().getName();

  config::KeyReader<SessionConfig> keys(sessionKeys(), tree, config_);
  keys.readThrough("connectionTimeout");
  std::unique_ptr<const QMX_Vector<QMX_String>> listed(
      tree->getChildAsStringList("connectionList", "", ","));
  if (!listed) {
    refuse("The configuration failed - connectionList was not found in the configuration database",
           "Session:", instance);
  }
  // An entry of blanks only ("A , ") is dropped like an empty one ("A,,"):
  // it names no connection.
  auto* names = new QMX_Vector<QMX_String>;
  for (unsigned i = 0; i < listed->size(); ++i) {
    const char* entry = (*listed)[i].c_str();
    if (entry[std::strspn(entry, " \t")] != '\0') names->push_back((*listed)[i]);
  }
  connectionNames_.reset(names);
  readQoSOverride(tree->getChildAsTree("QoS_RequestOverride", nullptr));

  keys.readThrough("mainLoopTimerInerval");

  if (tree->getNode("sessionThread") != nullptr) {
    refuse(
        "sessionThread configuration parameter is deprecated.\n\tPlease use VELPerfMode instead "
        "and remove sessionThread configuration parameter.",
        getComponentName().getFullName() + "::sessionThread", "");
  }

  QMX_String mode = tree->getChildAsString("VELPerfMode", "Throughput");
  if (equalsIgnoreCase(mode, "LATENCY")) {
    performanceMode_ = Latency;
  } else if (equalsIgnoreCase(mode, "THROUGHPUT")) {
    performanceMode_ = Throughput;
  } else {
    refuse(
        "The VELPerfMode configuration parameter is invalid. Please make sure to use a valid "
        "value.",
        getComponentName().getFullName() + "::VELPerfMode", mode);
  }
  QMX_String multi = tree->getChildAsString("VELAllowMultiVersion", "AllowMultiVer");
  multiVersionMode_ = equalsIgnoreCase(multi, "NotAllowMultiVer") ? 2 : 1;
  keys.readThrough();

  readEntitlementSwitches();

  QMX_String traceDir = tree->getChildAsString("tracingDirectory", "");
  int32_t traceSize = tree->getChildAsLong("tracingFileMaxSize", 100000000);
  int32_t traceLevel = tree->getChildAsLong("tracingLevel", 0);
  // The folder's name is read as every log name is (variables, blanks,
  // relative to q's folder). One that gives no path (a variable unset) is
  // still a folder asked for: it is tried as written, and the notice says it
  // could not be used.
  std::string traceFolder;
  if (!traceDir.empty()) {
    char full[support::QMX_PATH_BUFFER] = {};
    support::QMX_getFullPath(traceDir.c_str(), full, sizeof full);
    traceFolder = full[0] != '\0' ? full : traceDir.c_str();
    while (traceFolder.size() > 1 && traceFolder.back() == '/') traceFolder.pop_back();
  }
  const bool tracing = tracer_.init(traceFolder.c_str(), instance.c_str(), traceSize, traceLevel);
  reportTraceFolders(tracing, traceDir);
  if (tracer_.level() > 0) {
    tracer_.TraceMsg(1, __FILE__, __LINE__, "Tracing Enabled: Configured Level - %d",
                     static_cast<int>(tracer_.level()));
  }

  // "WinPipePort" only matters to other platforms' pipes; it is read for
  // compatibility and handed on.
  config::ConfigDatabase* qmxDb = config::ConfigDatabase::acquire("QMX");
  if (qmxDb != nullptr) {
    if (const config::ConfigTree* root = qmxDb->getConfigTree()) {
      config_.pipePort = root->getChildAsLong("Default\\Control\\WinPipePort", 9001);
    }
    qmxDb->release();
  }
  reqPipe_.reset(new support::Pipe);
  respPipe_.reset(new support::Pipe);
  respTimerPipe_.reset(new support::Pipe);
  if (!reqPipe_->create(config_.pipePort) || !respPipe_->create(config_.pipePort) ||
      !respTimerPipe_->create(config_.pipePort)) {
    // Out of descriptors is the usual cause: it is named, as nothing else
    // would say it.
    const int error = errno;
    std::string text = "Cannot create the communication pipe";
    if (support::isDescriptorShortage(error))
      text += std::string(": ") + support::descriptorShortageText(error);
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, text.c_str());
  }
  requestPipe_ = reqPipe_.get();
  responsePipe_ = respPipe_.get();
  notifier_.reset(new Notifier(*this));
  mainLoopTimer_.reset(new MainLoopTimer(*this, notifier_.get()));
  mainLoopTimer_->setIntervalMs(config_.mainLoopTimerInterval);
  responseTimer_.reset(new ResponseProcessingTimer(*this, notifier_.get()));
  responseTimer_->setIntervalMs(config_.responseQueueBatchInterval);
  mainLoopTimer_->activate();
  responseTimer_->activate();
}

// A trace asked for that goes elsewhere or nowhere is said once, in the
// words the application log uses for its own fallback.
void SessionImpl::reportTraceFolders(bool tracing, const QMX_String& configured) {
  const std::vector<std::string>& tried = tracer_.triedFolders();
  if (tried.empty()) return;  // tracing not asked for
  const std::string session = getComponentName().getName().c_str();
  std::string text;
  if (!tracing) {
    std::string folders;
    for (size_t i = 0; i < tried.size(); ++i) folders += (i == 0 ? "\"" : "\" and \"") + tried[i];
    text = std::string(tried.size() > 1 ? "Trace folders " : "Trace folder ") + folders +
           "\" cannot be used: tracing of session " + session + " is off";
  } else if (tried.size() > 1) {
    text = std::string("Trace folder \"") + configured.c_str() +
           "\" cannot be used: the trace of session " + session + " is written to " +
           tracer_.path() + " instead";
  } else {
    return;
  }
  log(2, text.c_str());
}

void SessionImpl::readQoSOverride(const config::ConfigTree* sub) {
  QualityOfServiceRequest work;
  work.setBestTimeliness(QualityOfService::unspecifiedTimeliness);
  work.setWorstTimeliness(QualityOfService::unspecifiedTimeliness);
  work.setBestRate(QualityOfService::unspecifiedRate);
  work.setWorstRate(QualityOfService::unspecifiedRate);
  work.setStreamProperty(kUnspecifiedStream);
  qosOverride_ = work;
  if (sub == nullptr) return;

  auto read = [&](const char* key, long dflt, const Word* words, size_t count, const char* badWord,
                  const char* badValue) -> long {
    // A word or a number.
    config::ConfigTypeChoice wordOrNumber({config::stringNode, config::longNode});
    QMX_String text = sub->getChildAsString(key, "");
    if (!text.empty()) {
      for (size_t i = 0; i < count; ++i) {
        if (equalsIgnoreCase(text, words[i].word)) return words[i].value;
      }
      log(3, badWord);
      return dflt;
    }
    int32_t n = sub->getChildAsLong(key, static_cast<int32_t>(dflt));
    if (n < 0) {
      log(3, badValue);
      return dflt;
    }
    return n;
  };
  const char* kBadTimeWord = "Invalid timeliness string for QoS Request Override";
  const char* kBadTimeValue = "Invalid timeliness value for QoS Request Override";
  const char* kBadRateWord = "Invalid rate string for QoS Request Override";
  const char* kBadRateValue = "Invalid rate value for QoS Request Override";
  work.setBestTimeliness(read("bestTimeliness", work.getBestTimeliness(), kTimelinessWords, 2,
                              kBadTimeWord, kBadTimeValue));
  work.setWorstTimeliness(read("worstTimeliness", work.getWorstTimeliness(), kTimelinessWords, 2,
                               kBadTimeWord, kBadTimeValue));
  work.setBestRate(
      read("bestRate", work.getBestRate(), kRateWords, 4, kBadRateWord, kBadRateValue));
  work.setWorstRate(
      read("worstRate", work.getWorstRate(), kRateWords, 4, kBadRateWord, kBadRateValue));
  QMX_String stream = sub->getChildAsString("streamProperty", "");
  if (stream.empty()) {
    work.setStreamProperty(kUnspecifiedStream);
  } else if (equalsIgnoreCase(stream, "StaticStream")) {
    work.setStreamProperty(QualityOfServiceRequest::StaticStream);
  } else if (equalsIgnoreCase(stream, "DynamicStream")) {
    work.setStreamProperty(QualityOfServiceRequest::DynamicStream);
  } else {
    log(3, "Invalid stream property string for QoS Request Override");
    work.setStreamProperty(kUnspecifiedStream);
  }
  if (work.getBestTimeliness() > work.getWorstTimeliness() ||
      work.getBestRate() > work.getWorstRate()) {
    log(3, "QoS Request Override values reverting to defaults");
    return;
  }
  qosOverride_ = work;
}

const config::KeyTable<EntitlementConfig>& entitlementKeys() {
  using config::KeyNegative;
  using config::KeySpec;
  using E = EntitlementConfig;
  static const config::KeyRow<E> kRows[] = {
      {KeySpec::flagKey("vosk_CbeEnabled", true), &E::cbe},
      {KeySpec::flagKey("vosk_SbeEnabled", true), &E::sbe},
      {KeySpec::flagKey("vosk_NewsCbeEnabled", false), &E::newsCbe},
      // Off whenever the news checks are (after the read).
      {KeySpec::flagKey("vosk_NewsCbeLogEnabled", true), &E::newsCbeLog},
      {KeySpec::flagKey("vosk_LogAllDenied", false), &E::logAllDenied},
      {KeySpec::flagKey("usageLoggingOnlyOnPublishDenial", true),
       &E::usageLoggingOnlyOnPublishDenial},
      {KeySpec::flagKey("vosk_SbeSubEnabled", true).follows("vosk_SbeEnabled"), &E::sbeSub},
      {KeySpec::flagKey("vosk_SbePubEnabled", true).follows("vosk_SbeEnabled"), &E::sbePub},
      // Empty: "./"; another folder is made when usage is logged (after the
      // read).
      {KeySpec::textKey("voskUsagePath", "./"), &E::usagePath},
      // 0: 512 (after the read).
      {KeySpec::numberKey("voskUsageSize", 512).atMost(2097150).negativeGets(KeyNegative::Ceiling),
       &E::usageSize},
  };
  static const config::KeyTable<E> kTable = config::keyTable(kRows);
  return kTable;
}

void SessionImpl::readEntitlementSwitches() {
  config::ConfigDatabase* db = config::ConfigDatabase::acquire("QMX");
  if (db == nullptr) return;
  const config::ConfigTree* ent = common::Component::getInstanceConfigTree(
      common::ComponentName("Entitlements"), *db, "Control");
  if (ent != nullptr) {
    EntitlementConfig& read = entitlementConfig_;
    config::KeyReader<EntitlementConfig> keys(entitlementKeys(), ent, read);
    keys.readThrough();
    EntitlementSwitches& sw = switches_;
    sw.cbe = read.cbe;
    sw.sbe = read.sbe;
    sw.newsCbe = read.newsCbe;
    sw.newsCbeLog = read.newsCbe && read.newsCbeLog;
    sw.logAllDenied = read.logAllDenied;
    sw.usageLoggingOnlyOnPublishDenial = read.usageLoggingOnlyOnPublishDenial;
    sw.sbeSub = read.sbeSub;
    sw.sbePub = read.sbePub;
    bool usageLogging = sw.sbeSub || sw.sbePub || sw.cbe || sw.newsCbe;
    QMX_String path = read.usagePath;
    if (path.empty()) path = "./";
    if (usageLogging && !equalsIgnoreCase(path, "./")) {
      char full[1000] = {0};
      support::QMX_GetFullFromPath(path.c_str(), full, sizeof full);
      std::string file = std::string(full[0] != 0 ? full : path.c_str()) + "/vosk.usage";
      char made[1000] = {0};
      support::QMX_CreateDirectory(file.c_str(), made, sizeof made, false);
      if (made[0] != 0) {
        char* cut = std::strstr(made, "/vosk.usage");
        if (cut != nullptr) *cut = 0;
        path = made;
      } else {
        char cwd[512] = {0};
        path = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "./";
      }
    }
    sw.usagePath = path;
    sw.usageSize = static_cast<unsigned>(read.usageSize == 0 ? 512 : read.usageSize);
  }
  db->release();
}

void SessionImpl::readServiceGroups() {
  serviceGroups_.reset(new QMX_Vector<QMX_String>);
  std::unique_ptr<const QMX_Vector<QMX_String>> listed(
      getConfigTree()->getChildAsStringList("ServiceGroupList", "", ","));
  if (listed) {
    *serviceGroups_ = *listed;
    return;
  }
  if (package_ == nullptr || package_->getConfigDatabase() == nullptr) return;
  const config::ConfigTree* root = package_->getConfigDatabase()->getConfigTree();
  if (root == nullptr) return;
  QMX_String path("\\");
  path.append(common::Context::getDefaultNamespace());
  path.append("\\ServiceGroups");
  const config::ConfigTree* groups = root->getChildAsTree(path, nullptr);
  if (groups == nullptr) return;
  config::ConfigNodeIterator* it = groups->createIterator();
  for (it->start(); !it->off(); it->forth()) serviceGroups_->push_back(it->value()->getNodename());
  it->destroy();
}

bool SessionImpl::isValidConnectionList(const common::PrincipalIdentity* principal,
                                        std::string& reason) {
  const QMX_Vector<QMX_String>& list = *connectionNames_;
  const config::ConfigTree* root = package_ != nullptr && package_->getConfigDatabase() != nullptr
                                       ? package_->getConfigDatabase()->getConfigTree()
                                       : nullptr;
  unsigned pexed = 0;
  unsigned pexedMp = 0;
  for (unsigned i = 0; i < list.size(); ++i) {
    const QMX_String& entry = list[i];
    for (unsigned j = 0; j < i; ++j) {
      if (list[j] == entry) {
        std::string text = std::string("'") + entry.c_str() + "' is duplicated.";
        log(3, text.c_str());
        reason = "Invalid Configuration - " + text;
        return false;
      }
    }
    QMX_String nameSpace("Default");
    QMX_String connection(entry);
    int colons = entry.find("::", 0);
    if (colons > 0) {
      nameSpace.set(entry.data(), static_cast<unsigned>(colons), true);
      connection = entry.c_str() + colons + 2;
    }
    QMX_String path("\\");
    path.append(nameSpace);
    path.append("\\Connections");
    const config::ConfigTree* connections =
        root != nullptr ? root->getChildAsTree(path, nullptr) : nullptr;
    if (connections == nullptr) {
      log(3, "Unable to find the 'Connections' tree");
      reason = "Invalid Configuration - Unable to find the 'Connections' tree";
      return false;
    }
    const config::ConfigTree* conn = connections->getChildAsTree(connection, nullptr);
    if (conn == nullptr) {
      std::string text =
          std::string("Unable to retrieve configuration information for connection '") +
          entry.c_str() + "'";
      log(3, text.c_str());
      reason = "Invalid Configuration - " + text;
      return false;
    }
    QMX_String type = conn->getChildAsString("connectionType", "");
    if (type.empty()) {
      // The system's own text, then the key and what stands there.
      const std::string key =
          (nameSpace == "Default" ? std::string() : nameSpace.c_str() + std::string("\\")) +
          "Connections\\" + connection.c_str() + "\\connectionType";
      std::string text = std::string("The connection list is empty for Connection '") +
                         entry.c_str() + "': " + missingTypeWords(*conn, key);
      log(3, text.c_str());
      reason = "Invalid Conguration - " + text;
      return false;
    }
    if (!isKnownConnectionType(type)) {
      // Unknown here, the connection would never be made and its items
      // would wait for nothing: the start fails instead, saying why, with
      // the types this process has an adapter for.
      const std::string served = Connection::registeredSessionTypes();
      std::string text = std::string("Connection '") + entry.c_str() +
                         "' has the unknown connection type '" + type.c_str() + "' (" +
                         (served.empty() ? std::string("no connection type is served here")
                                         : "the types are " + served + ", written in capitals") +
                         ")";
      log(3, text.c_str());
      reason = "Invalid Configuration - " + text;
      return false;
    }
    if (equalsIgnoreCase(type, "PEXED")) ++pexed;
    if (equalsIgnoreCase(type, "PEXED_MP")) ++pexedMp;
  }
  if (principal != nullptr &&
      principal->getIdentityType() == common::PrincipalIdentity::TokenizedIdentity && pexed > 0 &&
      pexed < list.size()) {
    reason =
        "The configuration is not valid - \nThere can only be ZEW connections for a session\nIf "
        "there is a Principal Identity, it must be Tokenized for an ZEW connection\nIf there is a "
        "PEXED connection and Principal Identity is Tokenized, all connection must be "
        "PEXED\nThere can only be one PEXED_MP connection for a session";
    return false;
  }
  if (pexedMp > 1) {
    const char* text =
        "Invalid Configuration - There can only be one PEXED_MP connection for a session.";
    log(3, text);
    reason = text;
    return false;
  }
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
