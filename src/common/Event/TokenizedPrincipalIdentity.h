// A user carried as an opaque token of bytes obtained elsewhere. The identity
// always holds its own copy of the token bytes.
#pragma once

#include "common/Event/Buffer.h"
#include "common/Event/PrincipalIdentity.h"

namespace qmx {
namespace common {

class TokenizedPrincipalIdentityImpl;

class TokenizedPrincipalIdentity : public PrincipalIdentity {
 public:
  TokenizedPrincipalIdentity();
  TokenizedPrincipalIdentity(const TokenizedPrincipalIdentity& other);
  TokenizedPrincipalIdentity& operator=(const TokenizedPrincipalIdentity& other);
  ~TokenizedPrincipalIdentity() override;

  int32_t getIdentityType() const override { return TokenizedIdentity; }
  PrincipalIdentity* clone() const override;

  const Buffer& getBuffer() const;
  // Buffer assignment: nothing changes when the bytes are already equal,
  // otherwise the token takes its own copy (also of a borrowed buffer).
  void setBuffer(const Buffer& token);

 private:
  TokenizedPrincipalIdentityImpl* _pImpl;
};

}  // namespace common
}  // namespace qmx
