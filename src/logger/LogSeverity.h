// Severity of one log call, as components pass it to ComponentLogger::log and
// as the log line names it: 0 "Success", 1 "Information", 2 "Warning",
// 3 "Error". Any other value is accepted and prints an empty word.
//
// Not to be confused with Exception::CommonErrorSeverityType, the severity of
// an exception, whose values run the other way round.
#pragma once

#include <cstdint>

namespace qmx {
namespace common {

enum CommonErrorSeverityType : int32_t {
  SeveritySuccess = 0,
  SeverityInformation = 1,
  SeverityWarning = 2,
  SeverityError = 3,
};

}  // namespace common
}  // namespace qmx
