// ReqMsg: the data-model form of a request for an item stream (wire class 1):
// the item (attribute info), the quality of service range wanted, how the
// stream behaves (interaction type), requested indications, a priority, an
// opaque header and a payload.
//
// Copy mode (constructor argument): setters copy into the message's own
// members in copy mode and keep a reference to the caller's object otherwise
// (the caller's object must then outlive that use). What decoding sets
// follows the same mode: a copying message owns copies of the name,
// attribute bytes and payload, a referring one points into the decoded bytes.
// The own attribute info is always in reference mode.
//
// The encoded buffer is a cache: getEncodedBuffer() encodes once and returns
// the same bytes until clear(); the setters do not empty it.
//
// clear() keeps the message model type and the values of the own QoS request
// (its hint bit says absent).
//
// One thread at a time, readers included: getPayload() and getEncodedBuffer()
// fill caches.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "common/QMX_String.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"
#include "data/DataSlot.h"
#include "data/message/AttribInfo.h"
#include "data/message/Msg.h"
#include "data/message/MsgInt.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace message {

class EncodedMsg;

class ReqMsg : public common::Msg {
 public:
  enum HintMask : unsigned char {
    PriorityFlag = 0x01,
    RequestedQualityOfServiceFlag = 0x02,
    AttribInfoFlag = 0x04,
    HeaderFlag = 0x08,
    PayloadFlag = 0x10,
  };
  enum IndicationMask : unsigned char {
    AttribInfoInUpdatesFlag = 0x01,
    PassThroughFlag = 0x02,
    PrivateStreamFlag = 0x80,
  };
  // 0 marks a message decoded from a wire close.
  enum InteractionType : unsigned char {
    InitialImageFlag = 0x01,
    InterestAfterRefreshFlag = 0x02,
    PauseFlag = 0x04,
  };

  explicit ReqMsg(bool copyMode);
  // An empty message in the source's copy mode, then assignment (which may
  // raise the source's encoding failure).
  ReqMsg(const ReqMsg& other);
  ~ReqMsg() override;

  void clear();
  common::Msg* clone() const override;
  // Takes the scalar fields as they are (PriorityFlag then forced on), the
  // parts present in the source copied into own members, and last the
  // source's encoded form, encoding the source first when it has none: an
  // encoding failure of the source raises here, after everything else.
  ReqMsg& operator=(const ReqMsg& other);

  const common::Buffer& getHeader() const;
  void setHeader(const common::Buffer& header);
  // The current payload; when none is set, the container becomes it.
  const common::Data& getPayload() const;
  // Refuses a value whose type (a DataBuffer's data buffer type) is below 128
  // with "Data passed in method ReqMsg::setPayload() has invalid data
  // format." and no change. Takes the payload's wire version.
  void setPayload(const common::Data& payload);

  // Encodes once (see above); "The method ReqMsg::getEncodedBuffer() is
  // called from invalid/incomplete message" when the codec refuses the
  // message, with the encoded buffer left empty.
  const common::Buffer& getEncodedBuffer() const override;
  // Decodes a wire request or close into the message (merging: parts the
  // bytes do not carry stay as they were, parts of an earlier decode taking
  // own copies). Empty bytes change nothing, in either form. The encoded
  // buffer shows a copy of the bytes, and what decoding sets refers into that
  // copy (or copies, in copy mode). Bytes that are no wire message, or a
  // message of another class, raise "Data passed in method
  // ReqMsg::setEncodedBuffer() has invalid data format." with only the
  // encoded buffer changed: it holds the refused bytes, and what an earlier
  // decode set stays whole. The bytes carry no service name; the second form
  // sets it afterwards (copied, in either mode).
  void setEncodedBuffer(const common::Buffer& buffer) override;
  void setEncodedBuffer(const common::Buffer& buffer, const common::QMX_String& serviceName);

  unsigned char getHintMask() const { return _hintMask; }
  unsigned char getIndicationMask() const { return _indicationMask; }
  void setIndicationMask(unsigned char mask) { _indicationMask = mask; }
  unsigned char getInteractionType() const { return _interactionType; }
  void setInteractionType(unsigned char type) { _interactionType = type; }
  unsigned char getPriorityClass() const { return _priorityClass; }
  void setPriorityClass(unsigned char priorityClass);
  uint16_t getPriorityCount() const { return _priorityCount; }
  void setPriorityCount(uint16_t count);
  const AttribInfo& getAttribInfo() const;
  void setAttribInfo(const AttribInfo& info);
  const common::QualityOfServiceRequest& getRequestedQualityOfService() const;
  void setRequestedQualityOfService(const common::QualityOfServiceRequest& qos);

  bool getCopyMode() const { return _copyMode; }

 protected:
  friend class ReqMsgTranslator;

  unsigned char _hintMask;
  unsigned char _indicationMask;
  unsigned char _interactionType;
  unsigned char _priorityClass;
  uint16_t _priorityCount;
  common::Buffer _header;
  const common::Buffer* _pAttachedHeader;
  mutable data::DataSlot _payload;
  mutable const common::Data* _pCurrentPayload;
  AttribInfo _attribInfo;
  const AttribInfo* _pAttachedAttribInfo;
  common::QualityOfServiceRequest _qos;
  const common::QualityOfServiceRequest* _pAttachedQos;
  bool _copyMode;
  DecodedBytes _decoded;
};

// Converts between request messages and decoded wire request/close messages.
class ReqMsgTranslator {
 public:
  // Fills `msg` (a ReqMsg, normally cleared) from the decoded wire request or
  // close that `encoded` holds; sets what the wire message carries and leaves
  // the rest. A close gives interaction type 0 and at most a header. With
  // `shareEncoded` the encoded buffer of a decoded request points at the
  // whole encoded wire message (not owned). Raises the payload morphing's
  // exception for a container type it refuses; parts decoded before stay.
  // A wrapper holding no message, or one of another class, leaves the
  // message unchanged and returns false.
  static bool decode(const EncodedMsg* encoded, common::Msg* msg, bool shareEncoded);
  // Fills the zeroed wire message `out` from `msg` as a request. The result
  // points into the message's storage and is valid while it is unchanged.
  // The key never carries a service id: callers send the service name
  // beside the wire message.
  static void internalEncode(const common::Msg* msg, XnlMsg& out);
};

// The wire request flag of a private stream (the wire enum lists only 8 bits).
constexpr uint16_t kRequestPrivateStreamFlag = 0x0100;

// QoS request -> wire: writes `best`, and `worst` when the request is a range
// (best and worst timeliness or rate differ); true when it wrote `worst`.
// Only sets fields: pass cleared structures.
bool QMXQOSR_To_LynxQos(const common::QualityOfServiceRequest& request, XnlQos& best,
                        XnlQos& worst);
// Wire -> QoS request: the stream property and the best values.
void LynxQos_To_QMXQOSRbest(const XnlQos& qos, common::QualityOfServiceRequest& request);
// Wire -> QoS request: the worst values (the stream property is left).
void LynxQos_To_QMXQOSRworst(const XnlQos& qos, common::QualityOfServiceRequest& request);

}  // namespace message
}  // namespace qmx
