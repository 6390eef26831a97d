// The provider's interest specs (VELProvider::registerClient):
//   VELClientSessionIntSpec (121) accepts the client session of a handle
//     from an active-client-session event; the handle is borrowed.
//   VELClientSessionListenerIntSpec (122) asks for the client sessions that
//     arrive on the named listener connections.
//   VELListenerConnectionIntSpec (125) asks for the state of the named
//     listener connections.
// A listener name is a comma-separated list of connection names; empty means
// all. Each spec holds its own copy of its name. Copies, assignments and
// clones keep the handle pointer or copy the name.
#pragma once

#include <memory>

#include "common/QMX_String.h"
#include "connections/VEL/IntSpecs/VELIntSpec.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {

class VELClientSessionIntSpecImpl;

class VELClientSessionIntSpec : public VELIntSpec {
 public:
  VELClientSessionIntSpec();
  VELClientSessionIntSpec(const VELClientSessionIntSpec& interestSpec);
  VELClientSessionIntSpec& operator=(const VELClientSessionIntSpec& interestSpec);
  ~VELClientSessionIntSpec() override;
  common::InterestSpec* clone() const override;

  // Null until set; the spec never reads through it.
  const common::Handle* getClientSessionHandle() const;
  void setClientSessionHandle(const common::Handle* handle);

 private:
  std::unique_ptr<VELClientSessionIntSpecImpl> _pImpl;
};

// The name of a listener spec (the implementation object of both kinds).
class VELListenerNameImpl {
 public:
  VELListenerNameImpl() = default;
  VELListenerNameImpl(const VELListenerNameImpl& other) : _listenerName(other._listenerName) {}
  VELListenerNameImpl& operator=(const VELListenerNameImpl&) = delete;

  common::QMX_String _listenerName;
};
using VELClientSessionListenerIntSpecImpl = VELListenerNameImpl;
using VELListenerConnectionIntSpecImpl = VELListenerNameImpl;

// The two listener specs differ only in their type.
template <int32_t kType>
class VELListenerNameIntSpec : public VELIntSpec {
 public:
  // The spec's own name; valid, and showing later setListenerName() calls,
  // until the spec is assigned to or destroyed.
  const common::QMX_String& getListenerName() const { return _pImpl->_listenerName; }
  // Copies the text; the spec's own name changes nothing.
  void setListenerName(const common::QMX_String& name) {
    if (&name != &_pImpl->_listenerName) _pImpl->_listenerName = name;
  }

 protected:
  VELListenerNameIntSpec();
  VELListenerNameIntSpec(const VELListenerNameIntSpec& interestSpec);
  VELListenerNameIntSpec& operator=(const VELListenerNameIntSpec& interestSpec);
  ~VELListenerNameIntSpec() override;

 private:
  std::unique_ptr<VELListenerNameImpl> _pImpl;
};

class VELClientSessionListenerIntSpec
    : public VELListenerNameIntSpec<VELClientSessionListenerIntSpecEnum> {
 public:
  VELClientSessionListenerIntSpec() = default;
  VELClientSessionListenerIntSpec(const VELClientSessionListenerIntSpec&) = default;
  VELClientSessionListenerIntSpec& operator=(const VELClientSessionListenerIntSpec&) = default;
  ~VELClientSessionListenerIntSpec() override;
  common::InterestSpec* clone() const override;
};

class VELListenerConnectionIntSpec
    : public VELListenerNameIntSpec<VELListenerConnectionIntSpecEnum> {
 public:
  VELListenerConnectionIntSpec() = default;
  VELListenerConnectionIntSpec(const VELListenerConnectionIntSpec&) = default;
  VELListenerConnectionIntSpec& operator=(const VELListenerConnectionIntSpec&) = default;
  ~VELListenerConnectionIntSpec() override;
  common::InterestSpec* clone() const override;
};

}  // namespace sessionLayer
}  // namespace qmx
