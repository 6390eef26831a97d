// The concrete invalid-configuration exception: parameter name, value and
// status, each held by value.
#pragma once

#include "common/Exception/InvalidConfigurationException.h"

namespace qmx {
namespace common {

// Supplies the getters that the abstract class leaves pure virtual. The throw helper builds one
// from a finished status and throws it by this type, so a handler that catches either base by
// reference still gets the full object.
class InvalidConfigurationExceptionImpl : public InvalidConfigurationException {
 public:
  // The status is only copied, but the non-const reference refuses a temporary: pass a named
  // object.
  InvalidConfigurationExceptionImpl(CommonErrorType errorType, CommonErrorSeverityType severity,
                                    CommonErrorClassificationType classification,
                                    const QMX_String& parameterName,
                                    const QMX_String& parameterValue,
                                    GeneralExceptionStatus& status)
      : InvalidConfigurationException(errorType, severity, classification),
        parameterName_(parameterName),
        parameterValue_(parameterValue),
        status_(status) {}
  // Throwing the helper's local exception uses this constructor; with it and the destructor
  // declared, no move constructor is generated.
  InvalidConfigurationExceptionImpl(const InvalidConfigurationExceptionImpl&) = default;
  ~InvalidConfigurationExceptionImpl() override = default;

  // Returned by value, so a handler does not hold a reference into the exception object.
  const QMX_String getParameterName() const override { return parameterName_; }
  const QMX_String getParameterValue() const override { return parameterValue_; }
  GeneralExceptionStatus getStatus() const override { return status_; }

  [[noreturn]] static void throwInvalidConfigurationExceptionImpl(
      CommonErrorType errorType, CommonErrorSeverityType severity,
      CommonErrorClassificationType classification, GeneralExceptionStatus::State state,
      GeneralExceptionStatus::StatusCode statusCode, const QMX_String& statusText,
      const QMX_String& parameterName, const QMX_String& parameterValue);

 private:
  QMX_String parameterName_;
  QMX_String parameterValue_;
  GeneralExceptionStatus status_;
};

}  // namespace common
}  // namespace qmx
