/*
 * Implements the interest specs as thin typed shells, each forwarding its calls to a heap object
 * it owns. The constructors pass a fixed type to the base and then build that object, so the
 * accessors can use it without a null check. Copy construction and assignment check the source's
 * type before duplicating its state, and clone() goes through the copy constructor. The message
 * spec and the client-session spec have hand-written classes for this, while the listener specs
 * share one template instantiated here for two type values.
 */
#include "connections/VEL/Cmds/Impl/VELCmdCopy.h"
#include "connections/VEL/Cmds/Impl/VELMsgHolder.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "connections/VEL/IntSpecs/VELProviderIntSpecs.h"

namespace qmx {
namespace sessionLayer {

// These three classes hold no state of their own. Each destructor is the class's first virtual
// function not defined inline, so under the Itanium C++ ABI the vtable is emitted with this file.
VELIntSpec::~VELIntSpec() = default;
VELCmdErrorIntSpec::~VELCmdErrorIntSpec() = default;
VELConnectionIntSpec::~VELConnectionIntSpec() = default;

// --- VELItemIntSpec

class VELItemIntSpecImpl {
 public:
  explicit VELItemIntSpecImpl(bool copyMsg) : _msg(copyMsg) {}
  VELItemIntSpecImpl(const VELItemIntSpecImpl&) = default;
  VELItemIntSpecImpl& operator=(const VELItemIntSpecImpl&) = default;
  virtual ~VELItemIntSpecImpl() = default;

  // The defaulted copy operations above leave all copying rules to this holder, so a member added
  // here is copied memberwise unless they change.
  VELMsgHolder _msg;
};

VELItemIntSpec::VELItemIntSpec(bool copyMsg)
    : VELIntSpec(VELItemIntSpecEnum), _pImpl(new VELItemIntSpecImpl(copyMsg)) {
  QMX_VERIFY(_pImpl != nullptr);
}

VELItemIntSpec::VELItemIntSpec(const VELItemIntSpec& other) : VELIntSpec(VELItemIntSpecEnum) {
  QMX_VERIFY(other.getInterestSpecType() == VELItemIntSpecEnum);
  _pImpl.reset(new VELItemIntSpecImpl(*other._pImpl));
  QMX_VERIFY(_pImpl != nullptr);
}

VELItemIntSpec& VELItemIntSpec::operator=(const VELItemIntSpec& other) {
  // Without this check, self-assignment would swap a borrowed message for a clone, and a pointer
  // obtained earlier from getMsg() would no longer be the held one.
  if (this == &other) return *this;
  QMX_VERIFY(other.getInterestSpecType() == VELItemIntSpecEnum);
  replaceImplWithCopy(_pImpl, *other._pImpl);
  return *this;
}

// Defaulted here because unique_ptr needs the complete implementation type to delete it, and the
// header only forward-declares it.
VELItemIntSpec::~VELItemIntSpec() = default;
common::InterestSpec* VELItemIntSpec::clone() const { return new VELItemIntSpec(*this); }
common::Msg* VELItemIntSpec::getMsg() const { return _pImpl->_msg.get(); }
// Constness stops at the unique_ptr and does not reach the object behind it, so a holder of a
// const reference can still change the message others see through the same spec.
void VELItemIntSpec::setMsg(common::Msg* msg) const { _pImpl->_msg.set(msg); }

// --- VELClientSessionIntSpec

class VELClientSessionIntSpecImpl {
 public:
  VELClientSessionIntSpecImpl() = default;
  VELClientSessionIntSpecImpl(const VELClientSessionIntSpecImpl&) = default;
  VELClientSessionIntSpecImpl& operator=(const VELClientSessionIntSpecImpl&) = default;
  ~VELClientSessionIntSpecImpl() = default;

  const common::Handle* getClientSessionHandle() const { return _pClientSessionHandle; }
  void setClientSessionHandle(const common::Handle* handle) { _pClientSessionHandle = handle; }

 private:
  // Borrowed: copying duplicates the pointer, so a spec and its clones name the same handle and
  // none of them extends its life.
  const common::Handle* _pClientSessionHandle = nullptr;
};

VELClientSessionIntSpec::VELClientSessionIntSpec()
    : VELIntSpec(VELClientSessionIntSpecEnum), _pImpl(new VELClientSessionIntSpecImpl) {
  QMX_VERIFY(_pImpl != nullptr);
}

VELClientSessionIntSpec::VELClientSessionIntSpec(const VELClientSessionIntSpec& interestSpec)
    : VELIntSpec(VELClientSessionIntSpecEnum) {
  QMX_VERIFY(interestSpec.getInterestSpecType() == VELClientSessionIntSpecEnum);
  _pImpl.reset(new VELClientSessionIntSpecImpl(*interestSpec._pImpl));
  QMX_VERIFY(_pImpl != nullptr);
}

VELClientSessionIntSpec& VELClientSessionIntSpec::operator=(
    const VELClientSessionIntSpec& interestSpec) {
  if (this == &interestSpec) return *this;
  QMX_VERIFY(interestSpec.getInterestSpecType() == VELClientSessionIntSpecEnum);
  replaceImplWithCopy(_pImpl, *interestSpec._pImpl);
  return *this;
}

VELClientSessionIntSpec::~VELClientSessionIntSpec() = default;
common::InterestSpec* VELClientSessionIntSpec::clone() const {
  return new VELClientSessionIntSpec(*this);
}
const common::Handle* VELClientSessionIntSpec::getClientSessionHandle() const {
  return _pImpl->getClientSessionHandle();
}
void VELClientSessionIntSpec::setClientSessionHandle(const common::Handle* handle) {
  _pImpl->setClientSessionHandle(handle);
}

// --- the listener specs

template <int32_t kType>
VELListenerNameIntSpec<kType>::VELListenerNameIntSpec()
    : VELIntSpec(static_cast<SessionLayerInterestSpecType>(kType)),
      _pImpl(new VELListenerNameImpl) {
  QMX_VERIFY(_pImpl != nullptr);
}

template <int32_t kType>
VELListenerNameIntSpec<kType>::VELListenerNameIntSpec(const VELListenerNameIntSpec& interestSpec)
    : VELIntSpec(static_cast<SessionLayerInterestSpecType>(kType)) {
  QMX_VERIFY(interestSpec.getInterestSpecType() == kType);
  _pImpl.reset(new VELListenerNameImpl(*interestSpec._pImpl));
  QMX_VERIFY(_pImpl != nullptr);
}

template <int32_t kType>
VELListenerNameIntSpec<kType>& VELListenerNameIntSpec<kType>::operator=(
    const VELListenerNameIntSpec& interestSpec) {
  // Returning at once keeps a reference from getListenerName() valid.
  if (this == &interestSpec) return *this;
  QMX_VERIFY(interestSpec.getInterestSpecType() == kType);
  // VELListenerNameImpl deletes its assignment operator, so the new name arrives in a freshly
  // copied object, not in the old one.
  replaceImplWithCopy(_pImpl, *interestSpec._pImpl);
  return *this;
}

template <int32_t kType>
VELListenerNameIntSpec<kType>::~VELListenerNameIntSpec() = default;

// The template's constructors, assignment and destructor are defined only in this file, so other
// files link against these two instantiations. A further listener type needs its own line here.
template class VELListenerNameIntSpec<VELClientSessionListenerIntSpecEnum>;
template class VELListenerNameIntSpec<VELListenerConnectionIntSpecEnum>;

VELClientSessionListenerIntSpec::~VELClientSessionListenerIntSpec() = default;
common::InterestSpec* VELClientSessionListenerIntSpec::clone() const {
  return new VELClientSessionListenerIntSpec(*this);
}
VELListenerConnectionIntSpec::~VELListenerConnectionIntSpec() = default;
common::InterestSpec* VELListenerConnectionIntSpec::clone() const {
  return new VELListenerConnectionIntSpec(*this);
}

}  // namespace sessionLayer
}  // namespace qmx
