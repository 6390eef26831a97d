#pragma once

#include "entitlement/Authorization/AuthorizationRequest.h"

namespace qmx {
namespace vosk {

class CVoskRequestImpl final : public AuthorizationRequest {
 public:
  CVoskRequestImpl() = default;
  CVoskRequestImpl(const CVoskRequestImpl& other);
  ~CVoskRequestImpl() override;

  static AuthorizationRequest* createImpl() { return new CVoskRequestImpl(); }

  common::InterestSpec* clone() const override { return new CVoskRequestImpl(*this); }
  void destroy() { delete this; }
  void setUsageLogging(const PerformUsage u) override { usage = u; }
  PerformUsage getUsageLogging() const override { return usage; }
  void setPrincipalIdentity(const common::StandardPrincipalIdentity& identity) override;
  const common::StandardPrincipalIdentity& getPrincipalIdentity() const override {
    return principalIdentity;
  }

 private:
  PerformUsage usage = NoUsageLogging;
  common::StandardPrincipalIdentity principalIdentity;
};

}  // namespace vosk
}  // namespace qmx
