// The interest spec of an entitlement login: who logs in (the principal
// identity: user name, position, application name) and which usage records
// the entitlement library writes for the login.
#pragma once

#include "common/Event/StandardPrincipalIdentity.h"
#include "events/Event/InterestSpec.h"

namespace qmx {
namespace vosk {

enum { AUTHORIZATION_REQUEST_TYPE = 301 };

class AuthorizationRequest : public common::InterestSpec {
 public:
  // Which usage records are written: for a login the choice its request
  // holds, for a check the value passed to the check.
  enum PerformUsage : int32_t {
    NoUsageLogging = 0,
    LogAllUsage = 1,      // granted and denied
    LogDeniedUsage = 2,   // denied only
    LogGrantedUsage = 3,  // granted only
  };

  // A new request with usage 0 and an empty identity; the caller owns it and
  // deletes it through the virtual destructor.
  static AuthorizationRequest* create();

  AuthorizationRequest() : common::InterestSpec(AUTHORIZATION_REQUEST_TYPE) {}
  AuthorizationRequest(const AuthorizationRequest&)
      : common::InterestSpec(AUTHORIZATION_REQUEST_TYPE) {}
  common::InterestSpec* clone() const override = 0;
  ~AuthorizationRequest() override;

  virtual void setUsageLogging(const PerformUsage usage) = 0;
  virtual PerformUsage getUsageLogging() const = 0;
  // Copies name, application name and position into the held identity.
  virtual void setPrincipalIdentity(const common::StandardPrincipalIdentity& identity) = 0;
  virtual const common::StandardPrincipalIdentity& getPrincipalIdentity() const = 0;
};

}  // namespace vosk
}  // namespace qmx
