// Base of the open message model's commands: what an application hands to
// submit() of a VEL consumer or provider. The event source tells the
// concrete class by getCmdType() alone (VELTypes.h) and casts to it.
//
// Every concrete command holds only its type and an owned implementation
// object. The message rules, shared by all commands that carry one: a
// command made with copyMsg true keeps a clone of what setMsg() is given
// (owned), with copyMsg false the caller's object itself (borrowed, never
// deleted). A copy, an assignment or a clone always holds its own clone of
// the message and takes the source's copyMsg. Tokens and handles are
// borrowed, never deleted. A command is used by one thread at a time.
#pragma once

#include "connections/VEL/VELTypes.h"
#include "events/Event/Cmd.h"

namespace qmx {
namespace sessionLayer {

class VELCmd : public common::Cmd {
 public:
  ~VELCmd() override;

 protected:
  explicit VELCmd(SessionLayerCmdType type) : Cmd(type) {}
};

}  // namespace sessionLayer
}  // namespace qmx
