// A wrong call by the application. Subsystems throw it with
// throwInvalidUsageException(); handlers catch it as InvalidUsageException or
// Exception and read the status (state, status code, text).
//
// The values the toolkit passes (error type, severity, classification, state,
// status code):
//   1, 1, 4, 1, 1  most wrong calls (null or invalid arguments, ...)
//   1, 1, 4, 2, 1  a call the object's current content does not allow
//   1, 1, 4, 1, 3  a handle already unregistered, a reissue after login closed
//   1, 1, 2, 1, 1  a provider's failed accept of a client session
#pragma once

#include "common/Event/Status.h"
#include "common/Exception/Exception.h"
#include "common/QMX_String.h"

namespace qmx {
namespace common {

class InvalidUsageException : public Exception {
 public:
  InvalidUsageException(CommonErrorType errorType, CommonErrorSeverityType severity,
                        CommonErrorClassificationType classification)
      : Exception(errorType, severity, classification) {}
  InvalidUsageException(const InvalidUsageException&) = default;
  ~InvalidUsageException() override = default;

  virtual GeneralExceptionStatus getStatus() const = 0;

  // Builds the status (state, status code, text) and throws an
  // InvalidUsageExceptionImpl. Never returns.
  [[noreturn]] static void throwInvalidUsageException(CommonErrorType errorType,
                                                      CommonErrorSeverityType severity,
                                                      CommonErrorClassificationType classification,
                                                      GeneralExceptionStatus::State state,
                                                      GeneralExceptionStatus::StatusCode statusCode,
                                                      const QMX_String& statusText);
};

}  // namespace common
}  // namespace qmx
