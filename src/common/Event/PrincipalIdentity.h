// On whose behalf an application works. Callers hold identities through this
// base, tell the kinds apart with getIdentityType() (or a dynamic cast) and
// take their own copies with clone().
#pragma once

#include <cstdint>

namespace qmx {
namespace common {

class PrincipalIdentity {
 public:
  enum : int32_t { StandardIdentity = 1, TokenizedIdentity = 2 };

  virtual ~PrincipalIdentity() = default;
  // 1 for a standard identity, 2 for a tokenized one.
  virtual int32_t getIdentityType() const = 0;
  // A new copy that the caller owns and deletes.
  virtual PrincipalIdentity* clone() const = 0;

 protected:
  PrincipalIdentity() = default;
  PrincipalIdentity(const PrincipalIdentity&) = default;
  PrincipalIdentity& operator=(const PrincipalIdentity&) = default;
};

}  // namespace common
}  // namespace qmx
