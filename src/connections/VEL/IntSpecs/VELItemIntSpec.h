// VELItemIntSpec (interest-spec type 120): registers for one item stream by
// a request message. Given to VELConsumer::registerClient, unregisterClient
// and reissueClient, and to VELProvider::registerClient for its own login.
//
// With copyMsg true setMsg() keeps a clone of the message (owned, deleted
// when replaced and with the spec), with copyMsg false the caller's object
// (borrowed: it must outlive every use of the spec). A copy, an assignment or
// a clone holds its own clone of the message and takes the source's copyMsg.
// setMsg() is const: it changes only the implementation object.
#pragma once

#include <memory>

#include "connections/VEL/IntSpecs/VELIntSpec.h"
#include "data/message/Msg.h"

namespace qmx {
namespace sessionLayer {

class VELItemIntSpecImpl;

class VELItemIntSpec : public VELIntSpec {
 public:
  explicit VELItemIntSpec(bool copyMsg);
  VELItemIntSpec(const VELItemIntSpec& other);
  VELItemIntSpec& operator=(const VELItemIntSpec& other);
  ~VELItemIntSpec() override;
  // A new VELItemIntSpec copied from this one; the caller deletes it.
  common::InterestSpec* clone() const override;

  // The held message (not a copy); null before setMsg() or after setMsg(null).
  common::Msg* getMsg() const;
  // Null lets go of the held message.
  void setMsg(common::Msg* msg) const;

 private:
  std::unique_ptr<VELItemIntSpecImpl> _pImpl;
};

// The command-error interest (type 123): a registration that receives the
// event source's command error events. It carries nothing else.
class VELCmdErrorIntSpec : public VELIntSpec {
 public:
  VELCmdErrorIntSpec() : VELIntSpec(VELCmdErrorIntSpecEnum) {}
  VELCmdErrorIntSpec(const VELCmdErrorIntSpec&) : VELIntSpec(VELCmdErrorIntSpecEnum) {}
  VELCmdErrorIntSpec& operator=(const VELCmdErrorIntSpec&) { return *this; }
  ~VELCmdErrorIntSpec() override;
  common::InterestSpec* clone() const override { return new VELCmdErrorIntSpec(*this); }
};

// The connection interest (type 124): a registration that receives the
// status events of the event source's connections. It carries nothing else.
class VELConnectionIntSpec : public VELIntSpec {
 public:
  VELConnectionIntSpec() : VELIntSpec(VELConnectionIntSpecEnum) {}
  VELConnectionIntSpec(const VELConnectionIntSpec&) : VELIntSpec(VELConnectionIntSpecEnum) {}
  VELConnectionIntSpec& operator=(const VELConnectionIntSpec&) { return *this; }
  ~VELConnectionIntSpec() override;
  common::InterestSpec* clone() const override { return new VELConnectionIntSpec(*this); }
};

}  // namespace sessionLayer
}  // namespace qmx
