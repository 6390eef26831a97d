// GenericMsg: the data-model form of a wire message of the generic class (7),
// sent and received on an open stream: an attribute info, a header, a
// payload, two sequence numbers and an indication mask.
//
// Copy mode (constructor argument): setHeader() and setPayload() copy in
// copy mode and attach the caller's objects otherwise; setAttribInfo() assigns
// to the own attribute info in copy mode, else attaches the caller's. What
// decoding sets follows the same mode: a copying message owns copies of the
// name, attribute bytes and payload, a referring one points into the decoded
// bytes, which must then outlive it. The own attribute info is always in
// reference mode.
//
// The encoded buffer is a cache: getEncodedBuffer() encodes once and returns
// the same bytes until clear(); the setters do not empty it.
//
// The message model type starts at 0 and clear() keeps it.
//
// One thread at a time, readers included: getPayload() and getEncodedBuffer()
// fill caches.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "data/DataSlot.h"
#include "data/message/AttribInfo.h"
#include "data/message/Msg.h"
#include "data/message/MsgInt.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace message {

class EncodedMsg;

class GenericMsg : public common::Msg {
 public:
  enum HintMask : unsigned char {
    AttribInfoFlag = 0x01,
    SeqNumFlag = 0x02,
    SecondarySeqNumFlag = 0x04,
    HeaderFlag = 0x08,
    PayloadFlag = 0x10,
  };

  explicit GenericMsg(bool copyMode);
  // An empty message in the source's copy mode, then assignment (which may
  // raise the source's encoding failure).
  GenericMsg(const GenericMsg& other);
  ~GenericMsg() override;

  // Masks 0, attachments and current payload dropped, the attribute info
  // cleared, the header and encoded buffer emptied, the payload container's
  // bytes forgotten (it keeps its class), wire version 14.0. The message
  // model type and the sequence numbers stay (their bits say absent).
  void clear();
  common::Msg* clone() const override;
  // Takes everything of the source (parts by hint bit, copied into own
  // members) and last the source's encoded form, encoding the source first
  // when it has none: an encoding failure of the source raises here.
  GenericMsg& operator=(const GenericMsg& other);

  const common::Buffer& getHeader() const;
  void setHeader(const common::Buffer& header);
  // The current payload; when none is set, the container becomes it.
  const common::Data& getPayload() const;
  // Refuses a value whose type (a DataBuffer's data buffer type) is below 128
  // with "Data passed in method GenericMsg::setPayload() has invalid data
  // format." and no change. Takes the payload's wire version.
  void setPayload(const common::Data& payload);

  // Encodes once (see above); "The method GenericMsg::getEncodedBuffer() is
  // called from invalid/incomplete message" when the codec refuses the
  // message, with the encoded buffer left empty.
  const common::Buffer& getEncodedBuffer() const override;
  // Decodes wire bytes into the message (merging: parts the bytes do not
  // carry stay as they were, parts of an earlier decode taking own copies).
  // Empty bytes change nothing. The encoded buffer shows a copy of the bytes,
  // and what decoding sets refers into that copy (or copies, in copy mode).
  // Bytes that are no wire message, or a message of another class, raise
  // "Data passed in method GenericMsg::setEncodedBuffer() has invalid data
  // format." with only the encoded buffer changed: it holds the refused
  // bytes, and what an earlier decode set stays whole. The service name comes
  // back empty (the bytes carry only its id).
  void setEncodedBuffer(const common::Buffer& buffer) override;

  unsigned char getHintMask() const { return _hintMask; }
  // Bit 0x01 goes out as the wire generic flag 0x10; no other bit has a
  // meaning. Decoding leaves the mask as it was.
  unsigned char getIndicationMask() const { return _indicationMask; }
  void setIndicationMask(unsigned char mask) { _indicationMask = mask; }
  uint32_t getSeqNum() const { return _seqNum; }
  void setSeqNum(uint32_t seqNum);
  uint32_t getSecondarySeqNum() const { return _secondarySeqNum; }
  void setSecondarySeqNum(uint32_t seqNum);
  const AttribInfo& getAttribInfo() const;
  void setAttribInfo(const AttribInfo& info);

  bool getCopyMode() const { return _copyMode; }

 protected:
  friend class GenericMsgTranslator;

  unsigned char _hintMask;
  unsigned char _indicationMask;
  uint32_t _seqNum;
  uint32_t _secondarySeqNum;
  common::Buffer _header;
  const common::Buffer* _pAttachedHeader;
  mutable data::DataSlot _payload;
  mutable const common::Data* _pCurrentPayload;
  AttribInfo _attribInfo;
  const AttribInfo* _pAttachedAttribInfo;
  bool _copyMode;
  DecodedBytes _decoded;
};

// Converts between generic messages and decoded wire messages.
class GenericMsgTranslator {
 public:
  // Fills `msg` (a GenericMsg) from the decoded wire message `encoded` holds.
  // With `shareEncoded` the message's encoded buffer points at the whole
  // encoded wire message (not owned). Raises the payload morphing's
  // exception for a container type it refuses; parts decoded before stay.
  // A wrapper holding no message, or one of another class, leaves the message
  // unchanged and returns false.
  static bool decode(const EncodedMsg* encoded, common::Msg* msg, bool shareEncoded);
  // Fills the zeroed wire message `out` from `msg`. The result points into
  // the message's storage and is valid while the message is unchanged.
  static void internalEncode(const common::Msg* msg, XnlMsg& out);
};

}  // namespace message
}  // namespace qmx
