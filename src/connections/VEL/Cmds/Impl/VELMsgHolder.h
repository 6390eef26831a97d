// The one message of a command or an interest spec, held either as the
// caller's object (borrowed) or as a clone of it (owned), as the copyMsg flag
// given at construction chooses.
//
// Every change makes the new message before it lets go of the old one, so a
// clone that throws leaves the holder as it was, and a source that borrows
// the very message this holder owns is cloned before that message is
// deleted.
#pragma once

#include "data/message/Msg.h"

namespace qmx {
namespace sessionLayer {

class VELMsgHolder {
 public:
  explicit VELMsgHolder(bool copyMsg) : _copyMsg(copyMsg) {}
  // Deep whatever the source holds: the copy owns a clone of the source's
  // message (or holds none) and takes the source's copyMsg.
  VELMsgHolder(const VELMsgHolder& other);
  VELMsgHolder& operator=(const VELMsgHolder& other);
  ~VELMsgHolder();

  common::Msg* get() const { return _pMsg; }
  // Null: lets go of the held message (deleting an owned one). Otherwise a
  // clone (copyMsg) or the message itself. The message already held changes
  // nothing.
  void set(common::Msg* msg);

  bool copyMsg() const { return _copyMsg; }
  bool ownsMsg() const { return _ownsMsg; }

 private:
  void replace(common::Msg* msg, bool owned);

  common::Msg* _pMsg = nullptr;
  bool _copyMsg;
  bool _ownsMsg = false;
};

}  // namespace sessionLayer
}  // namespace qmx
