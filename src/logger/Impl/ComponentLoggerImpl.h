// The toolkit's component logger.
//
// Message file, chosen once in init(): the component's own "messageFile"
// under \<namespace>\Logger\ComponentLoggers\<component> (made absolute);
// else the application logger node's "defaultMessageFile" (as written); else
// a built-in base name by component (QMX6_SessionLayer for "SessionCore",
// ..., QMX6_Logger for any other), relative to the working directory. ".mc"
// is appended when the path holds no ".mc" at all.
//
// A log call formats the line under the logger's own lock, drops carriage
// returns, hands the line to every monitor of the application logger (with
// all its trailing line feeds) and then to the log file (a run of trailing
// line feeds cut to one).
#pragma once

#include <string>

#include "events/Component/Component.h"
#include "foundation/Support/OS/ConditionVariable.h"
#include "logger/ComponentLogger.h"
#include "logger/QMX_StringInt.h"

namespace qmx {
namespace config {
class ConfigTree;
}  // namespace config

namespace logger {

class ApplicationLoggerImpl;
class FileLogAction;
class MessageFormatterImpl;
class MonitorLogAction;

class ComponentLoggerImpl final : public ComponentLogger, public common::ActiveComponent {
 public:
  // `tree`: the application logger's configuration node (may be null).
  ComponentLoggerImpl(const common::ComponentName& name, const config::ConfigTree* tree);

  void destroy() override;
  bool log(uint32_t messageId, common::CommonErrorSeverityType severity, const char* insert1,
           const char* insert2, const char* insert3, const char* insert4, const char* insert5,
           const char* insert6, const char* insert7, const char* insert8, const char* insert9,
           const char* insert10) override;
  const QMX_String& getName() const override { return _name; }

  // Second construction step, by the application logger: chooses and loads
  // the message file.
  void init(const QMX_String& name, ApplicationLoggerImpl* appLogger);
  // A component logger never reports itself initialised.
  bool init() override { return isInitialized(); }
  bool isInitialized() const override { return _state == 2; }
  void shutdown(long) override {}
  bool waitForInitialized(long) override { return true; }

  // Chooses the message file for `componentName` (see the top of this file)
  // and returns it (without the ".mc" that init() may add).
  QMX_String& getMessageFile(const QMX_String& componentName);
  // True when the file name part of `path` is one of the built-in base names.
  static bool isDefaultBaseName(const QMX_String& path);
  // The built-in base name for a component.
  static const char* defaultBaseName(const QMX_String& componentName);

  const QMX_String& getMessageFilePath() const { return _messageFile; }
  const QMX_String& getHeaderFilePath() const { return _headerFilePath; }
  const MessageFormatterImpl& getFormatter() const { return *_formatter; }

  // The application logger's release: the logger is already unlinked from
  // its list; waits for a log call in progress, then deletes the object.
  void destroyDetached();

 private:
  ~ComponentLoggerImpl() override;

  bool _fileLoggerEnabled = true;
  FileLogAction* _fileLogAction = nullptr;
  MonitorLogAction* _monitorLogAction = nullptr;
  MessageFormatterImpl* _formatter = nullptr;
  QMX_String _messageFile;
  QMX_String _headerFilePath;
  QMX_String _defaultMessageFile;
  QMX_String _name;
  ApplicationLoggerImpl* _appLogger = nullptr;
  int32_t _state = 1;
  support::ConditionVariable _lock;
  // Scratch copies of inserts that held line ends (reused between calls).
  std::string _cleanInserts[10];
  common::QMX_StringInt _line;
};

}  // namespace logger
}  // namespace qmx
