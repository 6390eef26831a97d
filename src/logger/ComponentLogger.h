// A component's logger: turns log(id, severity, inserts) into one line of
// text from the component's message file, hands it to every monitor of the
// application logger and appends it to the log file.
//
// Created by ApplicationLogger::createComponentLogger; given back with
// destroy(), never deleted. Any thread may log; calls on one component logger
// are serialised. Do not log on a logger while or after destroying it.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace logger {

using common::QMX_String;

class ComponentLogger {
 public:
  // Detaches the logger from its application logger and deletes it.
  virtual void destroy() = 0;
  // `messageId` is the complete 32-bit id of the message file (severity and
  // facility bits included); up to ten inserts, null where none is given.
  // A line feed inside an insert is written as a blank (and carriage returns
  // are dropped, as everywhere in the line), so an insert cannot start a new
  // line in the log. Returns the result of
  // the last action the line went to: the log file's (false when the line
  // did not reach the file), else the last monitor's; false when the line
  // went nowhere.
  virtual bool log(uint32_t messageId, common::CommonErrorSeverityType severity,
                   const char* insert1 = nullptr, const char* insert2 = nullptr,
                   const char* insert3 = nullptr, const char* insert4 = nullptr,
                   const char* insert5 = nullptr, const char* insert6 = nullptr,
                   const char* insert7 = nullptr, const char* insert8 = nullptr,
                   const char* insert9 = nullptr, const char* insert10 = nullptr) = 0;
  virtual const QMX_String& getName() const = 0;

 protected:
  virtual ~ComponentLogger() = default;
};

}  // namespace logger
}  // namespace qmx
