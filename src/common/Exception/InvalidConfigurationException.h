// A missing or invalid configuration value, with the parameter's name and
// value. The toolkit throws it with error type 2, severity 1, classification
// 5, state 1 and status code 1.
#pragma once

#include "common/Event/Status.h"
#include "common/Exception/Exception.h"
#include "common/QMX_String.h"

namespace qmx {
namespace common {

class InvalidConfigurationException : public Exception {
 public:
  InvalidConfigurationException(CommonErrorType errorType, CommonErrorSeverityType severity,
                                CommonErrorClassificationType classification)
      : Exception(errorType, severity, classification) {}
  InvalidConfigurationException(const InvalidConfigurationException&) = default;
  ~InvalidConfigurationException() override = default;

  virtual const QMX_String getParameterName() const = 0;
  virtual const QMX_String getParameterValue() const = 0;
  virtual GeneralExceptionStatus getStatus() const = 0;

  // Builds the status and throws an InvalidConfigurationExceptionImpl.
  [[noreturn]] static void throwInvalidConfigurationException(
      CommonErrorType errorType, CommonErrorSeverityType severity,
      CommonErrorClassificationType classification, GeneralExceptionStatus::State state,
      GeneralExceptionStatus::StatusCode statusCode, const QMX_String& statusText,
      const QMX_String& parameterName, const QMX_String& parameterValue);
};

}  // namespace common
}  // namespace qmx
