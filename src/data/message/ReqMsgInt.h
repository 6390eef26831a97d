// ReqMsgInt: a request message as the provider side holds it: filled in place by ReqMsgTranslator::decode
// through MsgInt, always in reference mode (payload, header and encoded form
// point into the decoded wire message, which its holder keeps alive until the
// message is cleared), and kept on a pool's free lists through its link. The
// application sees only the ReqMsg; clone() gives a plain ReqMsg.
#pragma once

#include "data/message/ReqMsg.h"
#include "data/message/MsgInt.h"
#include "data/message/MsgIntPool.h"
#include "foundation/Util/Struct/KVTLink.h"

namespace qmx {
namespace message {

class ReqMsgInt : public ReqMsg, public MsgInt, public KVTSLink0 {
 public:
  ReqMsgInt() : ReqMsg(false) {}

  // ORs the low eight bits into the hint mask.
  void setHintMaskInt(unsigned mask) override;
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

class ReqMsgIntPool : public MsgIntPool<ReqMsgInt> {};

}  // namespace message
}  // namespace qmx
