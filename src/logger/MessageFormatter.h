// Builds one log line from a message id, a severity, a component name and the
// insert strings:
//   "[" + 24-character local time + "]: (ComponentName) " + component
//   + ": (Severity) " + severity word + ": " + message text
// The message text is the template of the id from the component's message
// file with its placeholders replaced by the inserts.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace logger {

using common::QMX_String;

class MessageFormatter {
 public:
  virtual ~MessageFormatter() = default;
  // Loads the message file for the component.
  virtual void init(const QMX_String& componentName, const QMX_String& messageFile,
                    const QMX_String& headerFilePath) = 0;
  // `inserts` holds at least count + 1 entries (null where none was given).
  virtual QMX_String formatLogMessage(uint32_t messageId, common::CommonErrorSeverityType severity,
                                      const QMX_String& componentName, char** inserts,
                                      int count) = 0;
};

// The word a log line shows for a severity; empty outside 0 to 3.
const char* severityWord(int32_t severity);

}  // namespace logger
}  // namespace qmx
