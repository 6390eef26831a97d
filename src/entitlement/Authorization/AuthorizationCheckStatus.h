// The answer of a subscription or publication check: a state (is the login
// known and active), a status code (allowed or denied), the status text that
// says why, and a quality of service the checks leave unspecified.
#pragma once

#include <cstdint>

#include "common/Event/Status.h"

namespace qmx {
namespace vosk {

class AuthorizationCheckStatus : public common::Status {
 public:
  enum State : int32_t {
    LoginActive = 1,    // the login is known and active (also while pending)
    LoginInactive = 2,  // unknown or closed (the default)
  };
  enum StatusCode : int32_t {
    CheckAllowed = 2,  // text begins "Access Allowed:"
    CheckDenied = 3,   // text begins "Access Denied" (the default)
  };

  class CVoskCheckStatusImpl;

  AuthorizationCheckStatus();
  AuthorizationCheckStatus(const AuthorizationCheckStatus& other);
  AuthorizationCheckStatus& operator=(const AuthorizationCheckStatus& other);
  ~AuthorizationCheckStatus() override;

  State getState() const;
  void setState(State state);
  StatusCode getStatusCode() const;
  void setStatusCode(StatusCode code);
  long getTimeliness() const;
  void setTimeliness(long timeliness);
  long getRate() const;
  void setRate(long rate);

 private:
  CVoskCheckStatusImpl* _pImpl;
};

class AuthorizationCheckStatus::CVoskCheckStatusImpl {
 public:
  CVoskCheckStatusImpl();
  CVoskCheckStatusImpl(const CVoskCheckStatusImpl&) = default;
  CVoskCheckStatusImpl& operator=(const CVoskCheckStatusImpl&) = default;

  State getState() const { return state; }
  void setState(State s) { state = s; }
  StatusCode getStatusCode() const { return statusCode; }
  void setStatusCode(StatusCode c) { statusCode = c; }
  long getTimeliness() const { return timeliness; }
  void setTimeliness(long t) { timeliness = t; }
  long getRate() const { return rate; }
  void setRate(long r) { rate = r; }

 private:
  State state;
  StatusCode statusCode;
  long timeliness;
  long rate;
};

}  // namespace vosk
}  // namespace qmx
