#include "common/Event/Impl/StandardPrincipalIdentityImpl.h"
#include "common/Event/Impl/TokenizedPrincipalIdentityImpl.h"
#include "common/Event/StandardPrincipalIdentity.h"
#include "common/Event/TokenizedPrincipalIdentity.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace common {

StandardPrincipalIdentity::StandardPrincipalIdentity() : _pImpl(new StandardPrincipalIdentityImpl) {
  QMX_VERIFY(_pImpl);
}

StandardPrincipalIdentity::StandardPrincipalIdentity(const StandardPrincipalIdentity& other)
    : PrincipalIdentity(other), _pImpl(new StandardPrincipalIdentityImpl(*other._pImpl)) {
  QMX_VERIFY(_pImpl);
}

StandardPrincipalIdentity& StandardPrincipalIdentity::operator=(
    const StandardPrincipalIdentity& other) {
  if (this == &other) return *this;
  StandardPrincipalIdentityImpl* fresh = new StandardPrincipalIdentityImpl(*other._pImpl);
  delete _pImpl;  // wipes the old password
  _pImpl = fresh;
  QMX_VERIFY(_pImpl);
  return *this;
}

StandardPrincipalIdentity::~StandardPrincipalIdentity() { delete _pImpl; }

PrincipalIdentity* StandardPrincipalIdentity::clone() const {
  return new StandardPrincipalIdentity(*this);
}

const QMX_String& StandardPrincipalIdentity::getName() const { return _pImpl->name; }
const QMX_String& StandardPrincipalIdentity::getAppName() const { return _pImpl->appName; }
const QMX_String& StandardPrincipalIdentity::getPosition() const { return _pImpl->position; }
const QMX_String& StandardPrincipalIdentity::getPassword() const { return _pImpl->password; }

void StandardPrincipalIdentity::setName(const QMX_String& name) { _pImpl->name = name.c_str(); }
void StandardPrincipalIdentity::setAppName(const QMX_String& appName) {
  _pImpl->appName = appName.c_str();
}
void StandardPrincipalIdentity::setPosition(const QMX_String& position) {
  _pImpl->position = position.c_str();
}
void StandardPrincipalIdentity::setPassword(const QMX_String& password) {
  _pImpl->setPassword(password);
}

TokenizedPrincipalIdentity::TokenizedPrincipalIdentity()
    : _pImpl(new TokenizedPrincipalIdentityImpl) {
  QMX_VERIFY(_pImpl);
}

TokenizedPrincipalIdentity::TokenizedPrincipalIdentity(const TokenizedPrincipalIdentity& other)
    : PrincipalIdentity(other), _pImpl(new TokenizedPrincipalIdentityImpl(*other._pImpl)) {
  QMX_VERIFY(_pImpl);
}

TokenizedPrincipalIdentity& TokenizedPrincipalIdentity::operator=(
    const TokenizedPrincipalIdentity& other) {
  if (this == &other) return *this;
  TokenizedPrincipalIdentityImpl* fresh = new TokenizedPrincipalIdentityImpl(*other._pImpl);
  delete _pImpl;
  _pImpl = fresh;
  QMX_VERIFY(_pImpl);
  return *this;
}

TokenizedPrincipalIdentity::~TokenizedPrincipalIdentity() { delete _pImpl; }

PrincipalIdentity* TokenizedPrincipalIdentity::clone() const {
  return new TokenizedPrincipalIdentity(*this);
}

const Buffer& TokenizedPrincipalIdentity::getBuffer() const { return _pImpl->token; }
void TokenizedPrincipalIdentity::setBuffer(const Buffer& token) { _pImpl->token = token; }

}  // namespace common
}  // namespace qmx
