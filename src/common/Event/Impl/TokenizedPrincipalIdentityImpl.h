// The token of a tokenized identity.
#pragma once

#include "common/Event/Buffer.h"

namespace qmx {
namespace common {

class TokenizedPrincipalIdentityImpl {
 public:
  TokenizedPrincipalIdentityImpl() = default;
  TokenizedPrincipalIdentityImpl(const TokenizedPrincipalIdentityImpl& other) {
    token = other.token;
  }
  TokenizedPrincipalIdentityImpl& operator=(const TokenizedPrincipalIdentityImpl& other) {
    token = other.token;
    return *this;
  }
  ~TokenizedPrincipalIdentityImpl() = default;

  Buffer token;
};

}  // namespace common
}  // namespace qmx
