// RespMsg: the data-model form of one refresh, status or update of an item
// stream: response type and number, indications, the item (attribute info),
// the response manifest, a quality of service, a response status, an opaque
// header and a payload.
//
// Copy mode (constructor argument): setters copy into the message's own
// members in copy mode and keep a reference to the caller's object otherwise
// (the caller's object must then outlive that use). Decoding writes the
// message's own members (never an object the caller attached) and follows the
// same mode for the payload and attribute bytes.
//
// The encoded buffer is a cache: getEncodedBuffer() encodes once and returns
// the same bytes until clear(); the setters do not empty it.
//
// clear() keeps the message model type and the values held in the own QoS
// and response status (their hint bits say absent).
//
// One thread at a time, readers included: getPayload() and getEncodedBuffer()
// fill caches.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QualityOfService/QualityOfService.h"
#include "data/DataSlot.h"
#include "data/RespStatus.h"
#include "data/message/AttribInfo.h"
#include "data/message/Manifest.h"
#include "data/message/Msg.h"
#include "data/message/MsgInt.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace message {

class EncodedMsg;
class LynxEncodedMsg;

class RespMsg : public common::Msg {
 public:
  enum HintMask : unsigned char {
    RespTypeNumFlag = 0x01,
    RespStatusFlag = 0x02,
    QualityOfServiceFlag = 0x04,
    AttribInfoFlag = 0x08,
    ManifestFlag = 0x10,
    HeaderFlag = 0x20,
    PayloadFlag = 0x40,
  };
  // Bits 0x01, 0x02, 0x04 and 0x10 have no name: they only travel to and
  // from wire flags (see RespMsgTranslator).
  enum IndicationMask : unsigned char {
    RefreshCompleteFlag = 0x08,
    PrivateStreamFlag = 0x80,
  };
  enum RespType : int32_t {
    RefreshEnum = 1,
    StatusEnum = 2,
    UpdateEnum = 3,
  };
  // Response type numbers of a refresh.
  enum : unsigned char { Solicited = 0, Unsolicited = 1 };

  explicit RespMsg(bool copyMode);
  // An empty message in the source's copy mode, then assignment (which may
  // raise the source's encoding failure).
  RespMsg(const RespMsg& other);
  ~RespMsg() override;

  void clear();
  common::Msg* clone() const override;
  // Takes the scalar fields (RespTypeNumFlag then forced on), the parts
  // present in the source copied into own members, the source's copy mode,
  // and last the source's encoded form, encoding the source first when it
  // has none: an encoding failure of the source raises here, after
  // everything else.
  RespMsg& operator=(const RespMsg& other);

  const common::Buffer& getHeader() const;
  void setHeader(const common::Buffer& header);
  // The current payload; when none is set, the container becomes it.
  const common::Data& getPayload() const;
  // Refuses, with no change, a field or element list whose header refers to
  // a set definition, and a value whose type (a DataBuffer's data buffer
  // type) is below 128. Takes the payload's wire version.
  void setPayload(const common::Data& payload);

  // Encodes once (see above); "The method RespMsg::getEncodedBuffer() is
  // called from invalid/incomplete message" when the codec refuses the
  // message, with the encoded buffer left empty. An update carrying a
  // response status raises "Illegal to send RespStatus in Update message".
  const common::Buffer& getEncodedBuffer() const override;
  // Decodes a wire refresh, status or update into the message, cleared first
  // once the bytes are accepted: it shows what they carry and nothing of an
  // earlier decode. Empty bytes change nothing. The encoded buffer shows a
  // copy of the bytes and what decoding sets refers into that copy (or
  // copies, in copy mode). Bytes that are no wire
  // message, or a message of another class, raise "Data passed in method
  // RespMsg::setEncodedBuffer() has invalid data format." with only the
  // encoded buffer changed: it holds the refused bytes, and what an earlier
  // decode set stays whole. The second form also names the service of the
  // attribute info (an own copy).
  void setEncodedBuffer(const common::Buffer& buffer) override;
  void setEncodedBuffer(const common::Buffer& buffer, const common::QMX_String& serviceName);

  int32_t getRespType() const { return _respType; }
  void setRespType(int32_t type) { _respType = type; }
  unsigned char getRespTypeNum() const { return _respTypeNum; }
  void setRespTypeNum(unsigned char num) {
    _respTypeNum = num;
    _hintMask |= RespTypeNumFlag;
  }
  unsigned char getHintMask() const { return _hintMask; }
  unsigned char getIndicationMask() const { return _indicationMask; }
  void setIndicationMask(unsigned char mask) { _indicationMask = mask; }

  const AttribInfo& getAttribInfo() const;
  void setAttribInfo(const AttribInfo& info);
  const Manifest& getManifest() const;
  void setManifest(const Manifest& manifest);
  const common::QualityOfService& getQualityOfService() const;
  void setQualityOfService(const common::QualityOfService& qos);
  const common::RespStatus& getRespStatus() const;
  void setRespStatus(const common::RespStatus& status);

  bool getCopyMode() const { return _copyMode; }

 protected:
  friend class RespMsgTranslator;

  unsigned char _hintMask;
  unsigned char _indicationMask;
  unsigned char _respTypeNum;
  common::Buffer _header;
  const common::Buffer* _pAttachedHeader;
  mutable data::DataSlot _payload;
  mutable const common::Data* _pCurrentPayload;
  Manifest _manifest;
  const Manifest* _pAttachedManifest;
  AttribInfo _attribInfo;
  const AttribInfo* _pAttachedAttribInfo;
  common::QualityOfService _qos;
  const common::QualityOfService* _pAttachedQos;
  common::RespStatus _respStatus;
  const common::RespStatus* _pAttachedRespStatus;
  int32_t _respType;
  bool _copyMode;
  DecodedBytes _decoded;
};

// Converts between response messages and decoded wire refresh, status and
// update messages.
class RespMsgTranslator {
 public:
  // Fills `msg` (a RespMsg, normally cleared) from the decoded wire refresh,
  // status or update that `encoded` holds; sets what the wire message
  // carries and leaves the rest, except the status text: a decoded state
  // always replaces it (empty when the wire state has none), so a reused
  // message never shows an earlier message's text. With `shareEncoded` the
  // encoded buffer points at the whole encoded wire message (not owned).
  // Raises the payload morphing's exception for a container type it
  // refuses; parts decoded before stay. A wrapper holding no message, or one
  // of another class, leaves the message unchanged and returns false.
  static bool decode(const EncodedMsg* encoded, common::Msg* msg, bool shareEncoded);
  // Fills the zeroed wire message `out` from `msg` (a RespMsg). The result
  // points into the message's storage and is valid while it is unchanged.
  // Writes no stream id; a key naming a service gets service id 0, which the
  // caller replaces. Raises "Illegal to send RespStatus in Update message"
  // (InvalidUsageException) for an update carrying a response status, before
  // writing anything.
  static void internalEncode(const common::Msg* msg, XnlMsg& out);
  // Attribute info -> key; true when any key member was written.
  static bool setLYNXCommonAttribute(XnlKey& key, const AttribInfo& info);
  // Key of `wire` -> attribute info (service name from the wrapper); false
  // when the wire message has no key.
  static bool setCommonAttribute(const LynxEncodedMsg* wrapper, XnlMsg* wire, AttribInfo& info,
                                 bool copy);
};

// QoS -> wire (the dynamic bit is left clear).
void QMXQOS_To_LynxQos(const common::QualityOfService& qos, XnlQos& out);
// Wire -> QoS (the dynamic bit is not read).
void LynxQos_To_QMXQOS(const XnlQos& in, common::QualityOfService& qos);

}  // namespace message
}  // namespace qmx
