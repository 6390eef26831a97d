// The concrete invalid-usage exception: holds its status by value.
#pragma once

#include "common/Exception/InvalidUsageException.h"

namespace qmx {
namespace common {

// Makes the abstract class concrete by answering getStatus(); error type, severity and
// classification stay in Exception.
class InvalidUsageExceptionImpl : public InvalidUsageException {
 public:
  // The status is copied into status_, so setting another state on the argument later does not
  // show here. A temporary cannot bind to the parameter.
  InvalidUsageExceptionImpl(CommonErrorType errorType, CommonErrorSeverityType severity,
                            CommonErrorClassificationType classification,
                            GeneralExceptionStatus& status)
      : InvalidUsageException(errorType, severity, classification), status_(status) {}
  InvalidUsageExceptionImpl(const InvalidUsageExceptionImpl&) = default;
  ~InvalidUsageExceptionImpl() override = default;

  // Each call makes a new status object, so setting its state or code leaves the exception as it
  // was.
  GeneralExceptionStatus getStatus() const override { return status_; }

  [[noreturn]] static void throwInvalidUsageExceptionImpl(
      CommonErrorType errorType, CommonErrorSeverityType severity,
      CommonErrorClassificationType classification, GeneralExceptionStatus::State state,
      GeneralExceptionStatus::StatusCode statusCode, const QMX_String& statusText);

 private:
  GeneralExceptionStatus status_;
};

}  // namespace common
}  // namespace qmx
