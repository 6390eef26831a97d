// VELItemCmd (command type 2): a message that a VEL provider publishes on the
// stream of an item token from its generateItemToken() (non-interactive
// publishing). VELHandleItemCmd (command type 3): a generic message that a
// VEL consumer sends on the open item stream of a registration handle.
//
// Message rules: see VELCmd.h. The token and the handle are borrowed.
#pragma once

#include <memory>

#include "connections/Connection.h"
#include "connections/VEL/Cmds/VELCmd.h"
#include "data/message/Msg.h"
#include "events/Event/Handle.h"

namespace qmx {
namespace sessionLayer {

class VELItemCmdImpl;
class VELHandleItemCmdImpl;

class VELItemCmd : public VELCmd {
 public:
  explicit VELItemCmd(bool copyMsg);
  VELItemCmd(const VELItemCmd& other);
  VELItemCmd& operator=(const VELItemCmd& other);
  ~VELItemCmd() override;
  // A new VELItemCmd copied from this one; the caller deletes it.
  common::Cmd* clone() const override;

  void setItemToken(ItemToken* token);
  // Null before any setItemToken().
  ItemToken* getItemToken() const;
  void setMsg(common::Msg& msg) const;
  // The held message. Without one: InvalidUsageException (see hasMsg()).
  common::Msg& getMsg() const;
  bool hasMsg() const;

 private:
  std::unique_ptr<VELItemCmdImpl> _pImpl;
};

class VELHandleItemCmd : public VELCmd {
 public:
  explicit VELHandleItemCmd(bool copyMsg);
  VELHandleItemCmd(const VELHandleItemCmd& other);
  VELHandleItemCmd& operator=(const VELHandleItemCmd& other);
  ~VELHandleItemCmd() override;
  common::Cmd* clone() const override;

  void setHandle(common::Handle& handle);
  // Null before any setHandle().
  common::Handle* getHandle() const;
  void setMsg(common::Msg& msg) const;
  // Null before any setMsg().
  common::Msg* getMsg() const;

 private:
  std::unique_ptr<VELHandleItemCmdImpl> _pImpl;
};

}  // namespace sessionLayer
}  // namespace qmx
