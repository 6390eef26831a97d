// A user named by text fields: name, application name, position, password.
//
// The password is a secret. It is handed out only through getPassword() (for
// the caller to pass to a peer), is never put in any text, log line or stream
// output by this class, and its bytes are wiped from memory when the identity
// is destroyed or the password is overwritten. Copies made by the caller from
// getPassword() are the caller's to protect.
#pragma once

#include "common/Event/PrincipalIdentity.h"
#include "common/QMX_String.h"

namespace qmx {
namespace common {

class StandardPrincipalIdentityImpl;

class StandardPrincipalIdentity : public PrincipalIdentity {
 public:
  StandardPrincipalIdentity();
  StandardPrincipalIdentity(const StandardPrincipalIdentity& other);
  StandardPrincipalIdentity& operator=(const StandardPrincipalIdentity& other);
  ~StandardPrincipalIdentity() override;

  int32_t getIdentityType() const override { return StandardIdentity; }
  PrincipalIdentity* clone() const override;

  const QMX_String& getName() const;
  const QMX_String& getAppName() const;
  const QMX_String& getPosition() const;
  const QMX_String& getPassword() const;

  // Each stores a copy of the text up to its first NUL.
  void setName(const QMX_String& name);
  void setAppName(const QMX_String& appName);
  void setPosition(const QMX_String& position);
  void setPassword(const QMX_String& password);

 private:
  StandardPrincipalIdentityImpl* _pImpl;
};

}  // namespace common
}  // namespace qmx
