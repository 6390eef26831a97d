#include "logger/Impl/ComponentLoggerImpl.h"

#include <cstring>

#include "config/ConfigDatabase.h"
#include "config/ConfigFiles.h"
#include "config/ConfigNode.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"
#include "foundation/Support/Util/OSHelpers.h"
#include "logger/Impl/AppLoggerMonitorImpl.h"
#include "logger/Impl/ApplicationLoggerImpl.h"
#include "logger/Impl/MessageFormatterImpl.h"
#include "logger/LogAction.h"
#include "logger/QMX_StringInt.h"

namespace qmx {
namespace logger {

using support::ConditionVariable;
using support::Guard;
using support::NonReentrantMutex;

namespace {

constexpr unsigned kPathBuffer = 1000;

// Built-in message files by component name (compared exactly), in order.
const struct {
  const char* component;
  const char* baseName;
} kDefaultBaseNames[] = {
    {"Adapter", "QMX6_Adapter"},
    {"Connections", "QMX6_Connections"},
    {"LUME3_Adapter", "QMX6_LUME3_Adapter"},
    {"SessionCore", "QMX6_SessionLayer"},
    {"PEXED_Adapter", "QMX6_PEXED_Adapter"},
    {"SDOV_Adapter", "QMX6_SDOV_Adapter"},
    {"PEXED_MP_Adapter", "QMX6_PEXED_MP_Adapter"},
    {"LYNX_Adapter", "QMX6_LYNX_Adapter"},
    {"LYNX_Cons_Adapter", "QMX6_LYNX_Cons_Adapter"},
    {"LYNXM_Adapter", "QMX6_LYNXM_Adapter"},
    {"LYNX_Prov_Adapter", "QMX6_LYNX_Prov_Adapter"},
};
const char kFallbackBaseName[] = "QMX6_Logger";

// Id of the line reporting an unreadable message file, or an error in its
// content: error severity, facility 0, code 0. No message file defines it,
// so its text is the default "%1" and the line shows the reason alone.
constexpr uint32_t kMessageFileUnreadable = 0xC0000000u;
// The same for a warning about the file's content (a duplicate id).
constexpr uint32_t kMessageFileProblem = 0x80000000u;

// An insert with its line feeds made blanks, so it cannot begin a new line
// in the log; `scratch` holds the copy when one is needed.
const char* cleanInsert(const char* insert, std::string& scratch) {
  if (insert == nullptr || std::strpbrk(insert, "\n") == nullptr) return insert;
  scratch.assign(insert);
  for (char& c : scratch) {
    if (c == '\n') c = ' ';
  }
  return scratch.c_str();
}

// The message file `path` names (completed with ".mc" as init() completes
// it) as the database locates it; `path` itself when it is found where it
// stands or nowhere.
QMX_String locateMessageFile(const config::ConfigDatabase& database, const QMX_String& path) {
  QMX_String completed(path);
  if (completed.find(".mc", 0) < 0) completed.append(".mc");
  QMX_String located = config::locateConfiguredFile(database, completed);
  return located == completed ? path : located;
}

}  // namespace

ComponentLoggerImpl::ComponentLoggerImpl(const common::ComponentName& name,
                                         const config::ConfigTree* tree)
    : ActiveComponent(name, tree) {
  if (tree != nullptr) {
    _fileLoggerEnabled = tree->getChildAsBool(QMX_String("fileLoggerEnabled"), true);
    _defaultMessageFile = tree->getChildAsString(QMX_String("defaultMessageFile"), QMX_String(""));
  }
  _formatter = new MessageFormatterImpl;
  _monitorLogAction = new MonitorLogAction;
}

ComponentLoggerImpl::~ComponentLoggerImpl() {
  delete _monitorLogAction;
  delete _formatter;
}

const char* ComponentLoggerImpl::defaultBaseName(const QMX_String& componentName) {
  for (const auto& row : kDefaultBaseNames) {
    if (componentName == row.component) return row.baseName;
  }
  return kFallbackBaseName;
}

bool ComponentLoggerImpl::isDefaultBaseName(const QMX_String& path) {
  const char* text = path.c_str();
  const char* base = text;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  if (std::strcmp(base, kFallbackBaseName) == 0) return true;
  for (const auto& row : kDefaultBaseNames) {
    if (std::strcmp(base, row.baseName) == 0) return true;
  }
  return false;
}

QMX_String& ComponentLoggerImpl::getMessageFile(const QMX_String& componentName) {
  const bool configured = !_defaultMessageFile.empty();
  if (!configured) _defaultMessageFile = defaultBaseName(componentName);
  _messageFile = _defaultMessageFile;

  config::ConfigDatabase* database = config::ConfigDatabase::acquire(_appLogger->getName());
  if (database == nullptr) return _messageFile;
  // A relative file that is not under the current directory is looked for
  // beside the configuration files, so a program finds the message files
  // its configuration names wherever it runs. A name the configuration
  // gives is then read as every file name is (variables, blanks), as a
  // component's own entry below.
  _messageFile = locateMessageFile(*database, _defaultMessageFile);
  if (configured) {
    char full[kPathBuffer];
    full[0] = '\0';
    support::QMX_getFullPath(_messageFile.c_str(), full, kPathBuffer);
    if (full[0] != '\0') _messageFile = full;
  }
  const config::ConfigTree* node = common::Component::getInstanceConfigTree(
      common::ComponentName(ApplicationLoggerImpl::getComponentLoggersName()), *database,
      ApplicationLoggerImpl::getConfigRelPath());
  if (node != nullptr) {
    _headerFilePath = node->getChildAsString(QMX_String("headerFilePath"), QMX_String(""));
    if (!_headerFilePath.empty()) {
      // The header directory is created when missing; its full path replaces
      // the configured one when it can be worked out.
      char full[kPathBuffer];
      full[0] = '\0';
      support::QMX_getFullPath(_headerFilePath.c_str(), full, kPathBuffer);
      if (full[0] != '\0') {
        support::QMX_WriteDirectory(full);
        _headerFilePath = full;
      }
    }
    config::ConfigNodeIterator* pIt = node->createIterator();
    QMX_VERIFY(pIt);
    for (pIt->start(); !pIt->off(); pIt->forth()) {
      const config::ConfigNode* child = pIt->value();
      if (child == nullptr || child->getType() != config::treeNode) continue;
      if (child->getNodename().compareIgnoreCase(componentName) != 0) continue;
      const auto* entry = static_cast<const config::ConfigTree*>(child);
      QMX_String own = entry->getChildAsString(QMX_String("messageFile"), QMX_String(""));
      char full[kPathBuffer];
      full[0] = '\0';
      if (!own.empty()) {
        own = locateMessageFile(*database, own);
        support::QMX_getFullPath(own.c_str(), full, kPathBuffer);
      }
      if (full[0] != '\0') _messageFile = full;
      break;
    }
    pIt->destroy();
  }
  database->release();
  return _messageFile;
}

void ComponentLoggerImpl::init(const QMX_String& name, ApplicationLoggerImpl* appLogger) {
  _name = name;
  _appLogger = appLogger;
  getMessageFile(name);
  if (_messageFile.find(".mc", 0) < 0) _messageFile.append(".mc");
  _fileLogAction = _fileLoggerEnabled ? appLogger->getFileLogAction() : nullptr;
  _formatter->init(name, _messageFile, _headerFilePath);
  // What reading the message file found goes into the log, where the user
  // reads, never to the host's standard streams, and once: only the logger
  // whose init read the file tells it (a file that cannot be opened leaves
  // the lines of every logger that names it without their texts).
  if (!_formatter->readTheFile()) return;
  const MsgCompFileParser& parser = _formatter->getParser();
  if (!parser.getOpenError().empty()) {
    log(kMessageFileUnreadable, common::SeverityError, parser.getOpenError().c_str(), nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  for (const McProblem& problem : parser.getProblems()) {
    log(problem.error ? kMessageFileUnreadable : kMessageFileProblem,
        problem.error ? common::SeverityError : common::SeverityWarning, problem.text.c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

bool ComponentLoggerImpl::log(uint32_t messageId, common::CommonErrorSeverityType severity,
                              const char* insert1, const char* insert2, const char* insert3,
                              const char* insert4, const char* insert5, const char* insert6,
                              const char* insert7, const char* insert8, const char* insert9,
                              const char* insert10) {
  Guard<ConditionVariable> lock(_lock);
  const char* given[10] = {insert1, insert2, insert3, insert4, insert5,
                           insert6, insert7, insert8, insert9, insert10};
  // Slots keep their positions (a null in between is not squeezed out); the
  // count is the number of inserts given. The eleventh slot stays null.
  char* slots[11] = {nullptr};
  int count = 0;
  for (int i = 0; i < 10; ++i) {
    if (given[i] == nullptr) continue;
    slots[i] = const_cast<char*>(cleanInsert(given[i], _cleanInserts[i]));
    ++count;
  }

  common::QMX_StringInt& text = _line;  // its buffer is reused from call to call
  text.clear();
  _formatter->formatInto(text, messageId, severity, _name, slots, count);
  text.removeAll('\r');

  bool result = false;
  if (_appLogger != nullptr && _appLogger->monitorCount() > 0) {
    // The monitor list changes only under the monitor class mutex, and a
    // monitor is deleted only after leaving it; see ApplicationLoggerImpl.h.
    Guard<NonReentrantMutex> monitors(AppLoggerMonitorImpl::classMutex());
    for (AppLoggerMonitorImpl* monitor : _appLogger->monitorsLocked()) {
      _monitorLogAction->setAppLoggerMonitor(monitor);
      result = _monitorLogAction->processLogMessage(_name, messageId, severity, text);
    }
  }

  // The file gets at most one trailing line feed of the text.
  unsigned end = text.length();
  const char* data = text.data();
  if (end >= 2 && data[end - 1] == '\n' && data[end - 2] == '\n') {
    while (end >= 2 && data[end - 2] == '\n') --end;
    text.truncate(end);
  }
  if (_fileLoggerEnabled && _fileLogAction != nullptr) {
    result = _fileLogAction->processLogMessage(_name, messageId, severity, text);
  }
  return result;
}

void ComponentLoggerImpl::destroy() {
  bool owned = false;
  {
    Guard<ConditionVariable> lock(_lock);
    if (_appLogger == nullptr) return;
    owned = _appLogger->removeComponentLogger(this);
    _appLogger = nullptr;
  }
  // When the application logger's release unlinked this logger first, the
  // release deletes it.
  if (owned) delete this;
}

void ComponentLoggerImpl::destroyDetached() {
  {
    Guard<ConditionVariable> lock(_lock);
    _appLogger = nullptr;
  }
  delete this;
}

bool MonitorLogAction::processLogMessage(const QMX_String& componentName, uint32_t messageId,
                                         common::CommonErrorSeverityType severity,
                                         const QMX_String& text) {
  _monitor->generateLoggerEventLocked(componentName, messageId, static_cast<int16_t>(severity),
                                      text);
  return true;
}

}  // namespace logger
}  // namespace qmx
