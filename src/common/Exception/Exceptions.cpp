// The throw helpers of both exception families.
#include "common/Exception/Impl/InvalidConfigurationExceptionImpl.h"
#include "common/Exception/Impl/InvalidUsageExceptionImpl.h"

namespace qmx {
namespace common {

namespace {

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
  InvalidUsageExceptionImpl exception(errorType, severity, classification, status);
  throw exception;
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
  InvalidConfigurationExceptionImpl exception(errorType, severity, classification, parameterName,
                                              parameterValue, status);
  throw exception;
}

}  // namespace common
}  // namespace qmx
