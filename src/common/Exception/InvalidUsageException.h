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

#include <stdarg.h>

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

// The toolkit's usual wrong call, thrown as InvalidUsageException: error type
// InvalidUsageError, severity Error, classification IncorrectAPIUsage and
// status code General, with `state`: StateInvalidCall for a bad argument,
// StateNotAllowedNow for a call the object's present content refuses.
[[noreturn]] void throwUsageError(GeneralExceptionStatus::State state, const QMX_String& text);

// The same with a printf-style text, cut to 255 characters.
[[noreturn]] void throwUsageErrorf(GeneralExceptionStatus::State state, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace common
}  // namespace qmx
