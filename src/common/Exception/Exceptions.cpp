// The throw helpers of both exception families.
#include <stdio.h>

#include "common/Exception/Impl/InvalidConfigurationExceptionImpl.h"
#include "common/Exception/Impl/InvalidUsageExceptionImpl.h"

namespace qmx {
namespace common {

namespace {

// Starts from a plain status, so setStatusText() keeps the text only up to its first NUL. The
// status stores a copy, which lets the caller's string die while the exception is in flight.
GeneralExceptionStatus makeStatus(GeneralExceptionStatus::State state,
                                  GeneralExceptionStatus::StatusCode statusCode,
                                  const QMX_String& statusText) {
  GeneralExceptionStatus status;
  status.setState(state);
  status.setStatusCode(statusCode);
  status.setStatusText(statusText);
  return status;
}

}  // namespace

// Forwards its arguments unchanged: callers need only the abstract class and not the concrete type
// that is thrown.
void InvalidUsageException::throwInvalidUsageException(
    CommonErrorType errorType, CommonErrorSeverityType severity,
    CommonErrorClassificationType classification, GeneralExceptionStatus::State state,
    GeneralExceptionStatus::StatusCode statusCode, const QMX_String& statusText) {
  InvalidUsageExceptionImpl::throwInvalidUsageExceptionImpl(errorType, severity, classification,
                                                            state, statusCode, statusText);
}

void InvalidUsageExceptionImpl::throwInvalidUsageExceptionImpl(
    CommonErrorType errorType, CommonErrorSeverityType severity,
    CommonErrorClassificationType classification, GeneralExceptionStatus::State state,
    GeneralExceptionStatus::StatusCode statusCode, const QMX_String& statusText) {
  GeneralExceptionStatus status = makeStatus(state, statusCode, statusText);
  // The constructor takes the status by non-const reference, so it has to be a named local; the
  // result of makeStatus() could not be passed directly.
  InvalidUsageExceptionImpl exception(errorType, severity, classification, status);
  // Thrown by its concrete type, so the copy made for the handler keeps the status. A catch by
  // reference to InvalidUsageException or Exception does not slice it.
  throw exception;
}

void throwUsageError(GeneralExceptionStatus::State state, const QMX_String& text) {
  InvalidUsageExceptionImpl::throwInvalidUsageExceptionImpl(
      Exception::InvalidUsageError, Exception::Error, Exception::IncorrectAPIUsage, state,
      GeneralExceptionStatus::StatusCodeGeneral, text);
}

void throwUsageErrorf(GeneralExceptionStatus::State state, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // At most 256 bytes are written, the NUL included, so a 300-character text keeps its first 255
  // characters.
  vsnprintf(text, sizeof text, format, args);
  // Has to come before the throw, since throwUsageError() does not return.
  va_end(args);
  throwUsageError(state, QMX_String(text));
}

void InvalidConfigurationException::throwInvalidConfigurationException(
    CommonErrorType errorType, CommonErrorSeverityType severity,
    CommonErrorClassificationType classification, GeneralExceptionStatus::State state,
    GeneralExceptionStatus::StatusCode statusCode, const QMX_String& statusText,
    const QMX_String& parameterName, const QMX_String& parameterValue) {
  InvalidConfigurationExceptionImpl::throwInvalidConfigurationExceptionImpl(
      errorType, severity, classification, state, statusCode, statusText, parameterName,
      parameterValue);
}

void InvalidConfigurationExceptionImpl::throwInvalidConfigurationExceptionImpl(
    CommonErrorType errorType, CommonErrorSeverityType severity,
    CommonErrorClassificationType classification, GeneralExceptionStatus::State state,
    GeneralExceptionStatus::StatusCode statusCode, const QMX_String& statusText,
    const QMX_String& parameterName, const QMX_String& parameterValue) {
  GeneralExceptionStatus status = makeStatus(state, statusCode, statusText);
  // Name and value go before the status here, although this function takes them last. Both are
  // QMX_String, so swapping the two would still compile.
  InvalidConfigurationExceptionImpl exception(errorType, severity, classification, parameterName,
                                              parameterValue, status);
  throw exception;
}

}  // namespace common
}  // namespace qmx
