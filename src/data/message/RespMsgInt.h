// RespMsgInt: a response message as the item events hold it: filled in place by
// RespMsgTranslator::decode through MsgInt, always in reference mode (payload, header and encoded
// form point into the decoded wire message, which its holder keeps alive until the message is
// cleared), and kept on a pool's free lists through its link. The application sees only the
// RespMsg; clone() gives a plain RespMsg.
#pragma once

#include "data/message/MsgInt.h"
#include "data/message/MsgIntPool.h"
#include "data/message/RespMsg.h"
#include "foundation/Util/Struct/KVTLink.h"

namespace qmx {
namespace message {

class RespMsgInt : public RespMsg, public MsgInt, public KVTSLink0 {
 public:
  RespMsgInt() : RespMsg(false) {}

  // ORs the low eight bits into the hint mask.
  void setHintMaskInt(unsigned mask) override {
    _hintMask = static_cast<unsigned char>(_hintMask | (mask & 0xFFu));
  }
  // The payload container turned into the class of the wire payload over its
  // bytes (not copied), stamped with the wire version; PayloadFlag. A
  // container type the morphing refuses raises its exception.
  void setDataInt(XnlMsg* msg) override;
  // The own header refers to the bytes (not owned); HeaderFlag.
  void setHeaderInt(const unsigned char* bytes, int length) override;
  data::DataSlot& getDataContainer() override { return _payload; }
  // The encoded buffer itself, writable; encodes nothing.
  common::Buffer& getEncodedBufferInt() override { return _encodedBuffer; }
};

class RespMsgIntPool : public MsgIntPool<RespMsgInt> {};

}  // namespace message
}  // namespace qmx
