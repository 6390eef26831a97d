// The exception AuthorizationSystem::acquire throws when a system cannot be
// acquired (an unknown name, or the library thread cannot be started).
// Catch AuthorizationException& and read getStatus()->getStatusText().
#pragma once

#include <cstdint>

#include "common/Event/Status.h"
#include "common/Exception/Exception.h"

namespace qmx {
namespace vosk {

class AuthorizationExceptionStatus : public common::Status {
 public:
  enum State : int32_t { NoState = 0 };
  enum StatusCode : int32_t { NoStatusCode = 0 };

  AuthorizationExceptionStatus() = default;
  AuthorizationExceptionStatus(const AuthorizationExceptionStatus&) = default;
  AuthorizationExceptionStatus& operator=(const AuthorizationExceptionStatus&) = default;
  ~AuthorizationExceptionStatus() override;

  State getState() const { return state_; }
  StatusCode getStatusCode() const { return statusCode_; }
  void setState(const State& state) { state_ = state; }
  void setStatusCode(const StatusCode& code) { statusCode_ = code; }

 private:
  State state_ = NoState;
  StatusCode statusCode_ = NoStatusCode;
};

class AuthorizationException : public common::Exception {
 public:
  AuthorizationException(CommonErrorType type, CommonErrorSeverityType severity,
                         CommonErrorClassificationType classification,
                         const AuthorizationExceptionStatus& status)
      : common::Exception(type, severity, classification), status(status) {}
  AuthorizationException(const AuthorizationException&) = default;
  ~AuthorizationException() override;

  virtual const AuthorizationExceptionStatus* getStatus() const = 0;

  // Throws a CVoskException built from the arguments; never returns.
  [[noreturn]] static void throwAuthorizationException(
      CommonErrorType type, CommonErrorSeverityType severity,
      CommonErrorClassificationType classification, const AuthorizationExceptionStatus& status);

 protected:
  AuthorizationExceptionStatus status;
};

class CVoskException : public AuthorizationException {
 public:
  using AuthorizationException::AuthorizationException;
  CVoskException(const CVoskException&) = default;
  ~CVoskException() override;

  const AuthorizationExceptionStatus* getStatus() const override { return &status; }

  [[noreturn]] static void throwAuthorizationException(
      CommonErrorType type, CommonErrorSeverityType severity,
      CommonErrorClassificationType classification, const AuthorizationExceptionStatus& status);
};

}  // namespace vosk
}  // namespace qmx
