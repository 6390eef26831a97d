#include "data/message/GenericMsg.h"

#include <cstring>
#include <memory>

#include "common/Exception/InvalidUsageException.h"
#include "data/DataInt.h"
#include "data/message/GenericMsgInt.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/MsgInt.h"

namespace qmx {
namespace message {

namespace {

const char kBadPayload[] =
    "Data passed in method GenericMsg::setPayload() has invalid data format.";
const char kBadEncode[] =
    "The method GenericMsg::getEncodedBuffer() is called from invalid/incomplete message";
const char kBadBytes[] =
    "Data passed in method GenericMsg::setEncodedBuffer() has invalid data format.";

// The wire generic flag that carries indication bit 0x01.
constexpr uint16_t kIndicationWireFlag = 0x10;

}  // namespace

GenericMsg::GenericMsg(bool copyMode)
    : Msg(GenericMsgType),
      _hintMask(0),
      _indicationMask(0),
      _seqNum(0),
      _secondarySeqNum(0),
      _pAttachedHeader(nullptr),
      _payload(copyMode),
      _pCurrentPayload(nullptr),
      _attribInfo(false),
      _pAttachedAttribInfo(nullptr),
      _copyMode(copyMode) {}

GenericMsg::GenericMsg(const GenericMsg& other) : GenericMsg(other._copyMode) { *this = other; }

GenericMsg::~GenericMsg() { clear(); }

void GenericMsg::clear() {
  _hintMask = 0;
  _attribInfo.clear();
  _pAttachedAttribInfo = nullptr;
  _pCurrentPayload = nullptr;
  _indicationMask = 0;
  _pAttachedHeader = nullptr;
  emptyBuffer(_header);
  releasePart(_payload);
  emptyBuffer(_encodedBuffer);
  _decoded.release();
  setVersion(common::Data::kMajorVersion, common::Data::kMinorVersion);
}

common::Msg* GenericMsg::clone() const { return new GenericMsg(*this); }

GenericMsg& GenericMsg::operator=(const GenericMsg& other) {
  if (&other == this) return *this;
  _msgType = other._msgType;
  _msgModelType = other._msgModelType;
  _encodedBuffer = other._encodedBuffer;
  setVersion(other._majorVersion, other._minorVersion);
  _copyMode = other._copyMode;
  _hintMask = other._hintMask;
  _indicationMask = other._indicationMask;
  _seqNum = other._seqNum;
  _secondarySeqNum = other._secondarySeqNum;
  if (other._hintMask & AttribInfoFlag) {
    _attribInfo = other.getAttribInfo();
    _pAttachedAttribInfo = nullptr;
  }
  if (other._hintMask & HeaderFlag) {
    const common::Buffer& header = other.getHeader();
    if (!_header.ownsMemory()) emptyBuffer(_header);  // a decoded header borrows
    _header = header;
    _pAttachedHeader = nullptr;
  }
  if (other._hintMask & PayloadFlag) {
    const common::Data& payload = other.getPayload();
    _pCurrentPayload = &copyPartInto(_payload, payload);
  }
  // Last: the source's encoded form, encoding the source when it has none.
  const common::Buffer& encoded = other.getEncodedBuffer();
  if (!_encodedBuffer.ownsMemory()) emptyBuffer(_encodedBuffer);
  _encodedBuffer = encoded;
  return *this;
}

const common::Buffer& GenericMsg::getHeader() const {
  return _pAttachedHeader != nullptr ? *_pAttachedHeader : _header;
}

void GenericMsg::setHeader(const common::Buffer& header) {
  setHeaderPart(_copyMode, header, _header, _pAttachedHeader);
  _hintMask |= HeaderFlag;
}

const common::Data& GenericMsg::getPayload() const {
  if (_pCurrentPayload == nullptr) _pCurrentPayload = &_payload.get();
  return *_pCurrentPayload;
}

void GenericMsg::setPayload(const common::Data& payload) {
  if (partTypeOf(payload) < 128)
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, kBadPayload);
  if (_copyMode)
    _pCurrentPayload = &setPartCopy(_payload, payload);
  else
    _pCurrentPayload = &payload;
  setVersion(data::DataInt::majorVersionOf(*_pCurrentPayload),
             data::DataInt::minorVersionOf(*_pCurrentPayload));
  _hintMask |= PayloadFlag;
}

const common::Buffer& GenericMsg::getEncodedBuffer() const {
  if (_encodedBuffer.getSize() != 0) return _encodedBuffer;
  XnlMsg wire;
  std::memset(&wire, 0, sizeof wire);
  GenericMsgTranslator::internalEncode(this, wire);
  if (!encodeWireInto(wire, _majorVersion, _minorVersion, _encodedBuffer))
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, kBadEncode);
  return _encodedBuffer;
}

void GenericMsg::setEncodedBuffer(const common::Buffer& buffer) {
  if (buffer.getSize() == 0) return;
  // A private copy: what decoding sets may refer into it.
  DecodedBytes copy(buffer);
  XnlMsg wire;
  std::memset(&wire, 0, sizeof wire);
  wire.msgBase.xnlMajorVer = _majorVersion;
  wire.msgBase.xnlMinorVer = _minorVersion;
  XnlBuffer bytes{static_cast<uint32_t>(copy.size()), copy.data()};
  // Bytes of another class would be read as generic fields: refused.
  if (lynxDecodeMsg(&wire, &bytes) != 0 || wire.msgBase.mClass != LYNX_MC_GENERIC) {
    // The refused bytes go into the encoded buffer only: the parts of an
    // earlier decode still refer into its copy, which stays.
    copy.giveTo(_encodedBuffer);
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, kBadBytes);
  }
  DecodedBytes earlier = std::move(_decoded);
  _decoded = std::move(copy);
  _decoded.lendTo(_encodedBuffer);
  LynxEncodedMsg wrapper(0);
  wrapper.setLynxMsg(&wire, false);
  try {
    GenericMsgTranslator::decode(&wrapper, this, false);
  } catch (...) {
    ownPartsIn(earlier, _attribInfo, _header, _payload);
    throw;
  }
  // Parts these bytes did not replace keep the earlier decode's values.
  ownPartsIn(earlier, _attribInfo, _header, _payload);
}

void GenericMsg::setSeqNum(uint32_t seqNum) {
  _seqNum = seqNum;
  _hintMask |= SeqNumFlag;
}

void GenericMsg::setSecondarySeqNum(uint32_t seqNum) {
  _secondarySeqNum = seqNum;
  _hintMask |= SecondarySeqNumFlag;
}

const AttribInfo& GenericMsg::getAttribInfo() const {
  return _pAttachedAttribInfo != nullptr ? *_pAttachedAttribInfo : _attribInfo;
}

void GenericMsg::setAttribInfo(const AttribInfo& info) {
  if (_copyMode) {
    _attribInfo = info;
    _pAttachedAttribInfo = nullptr;
  } else {
    _pAttachedAttribInfo = &info;
  }
  _hintMask |= AttribInfoFlag;
}

// ---------------------------------------------------------------------------

bool GenericMsgTranslator::decode(const EncodedMsg* encoded, common::Msg* msg, bool shareEncoded) {
  const LynxEncodedMsg* wrapper = asLynxEncodedMsg(encoded);
  MsgInt* in = nullptr;
  GenericMsg* m = asMessage<GenericMsg, GenericMsgInt>(msg, in);
  if (wrapper == nullptr || m == nullptr) return false;
  const XnlMsg* held = wrapper->getLynxMsg();
  if (held == nullptr || held->msgBase.mClass != LYNX_MC_GENERIC) return false;
  const XnlGenericMsg& x = held->genericMsg;
  const bool copy = m->_copyMode;
  const unsigned char major = x.msgBase.xnlMajorVer;
  const unsigned char minor = x.msgBase.xnlMinorVer;

  m->_msgModelType = x.msgBase.mType;
  m->setVersion(major, minor);

  if (x.genericFlags & LYNX_GENERIC_HAS_KEY) {
    const XnlKey& key = x.genericKey;
    // A message that attached another's attribute info decodes into its own
    // (decoding never writes into what the caller attached).
    AttribInfoInt a(m->_attribInfo);
    if (key.flags & LYNX_KEY_HAS_SERVICE_ID) a.setServiceNameFromWire(wrapper->serviceName(), copy);
    if (key.flags & LYNX_KEY_HAS_NAME) a.setNameFromWire(key.name.data, key.name.length, copy);
    if (key.flags & LYNX_KEY_HAS_NAME_TYPE) m->_attribInfo.setNameType(key.nameType);
    if (key.flags & LYNX_KEY_HAS_IDENTIFIER) m->_attribInfo.setIdentifier(key.identifier);
    if (key.flags & LYNX_KEY_HAS_FILTER) m->_attribInfo.setFilter(key.filter);
    if (key.flags & LYNX_KEY_HAS_OPAQUE)
      a.setAttribFromWire(key.opaqueDataFormat, key.opaque.data, key.opaque.length, major, minor,
                          copy);
    m->_pAttachedAttribInfo = nullptr;
    if (in != nullptr)
      in->setHintMaskInt(m->_hintMask | GenericMsg::AttribInfoFlag);
    else
      m->_hintMask |= GenericMsg::AttribInfoFlag;
  }
  if (x.genericFlags & LYNX_GENERIC_HAS_SEQUENCE_NO) {
    m->_seqNum = x.sequenceNo;
    m->_hintMask |= GenericMsg::SeqNumFlag;
  }
  if (x.genericFlags & LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO) {
    m->_secondarySeqNum = x.secondarySequenceNo;
    m->_hintMask |= GenericMsg::SecondarySeqNumFlag;
  }
  if (x.genericFlags & LYNX_GENERIC_HAS_EXTENDED_HEADER) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(x.extendedHeader.data);
    int length = static_cast<int>(x.extendedHeader.length);
    if (in != nullptr) {
      in->setHeaderInt(bytes, length);
    } else {
      m->_pAttachedHeader = nullptr;
      if (copy) {
        if (!m->_header.ownsMemory()) emptyBuffer(m->_header);
        m->_header.setFrom(bytes, length);
      } else {
        m->_header.setFrom(const_cast<unsigned char*>(bytes), length, length, false);
      }
      m->_hintMask |= GenericMsg::HeaderFlag;
    }
  }
  if (shareEncoded) {
    common::Buffer& target = in != nullptr ? in->getEncodedBufferInt() : m->_encodedBuffer;
    int length = static_cast<int>(x.msgBase.msgBuffer.length);
    target.setFrom(reinterpret_cast<unsigned char*>(x.msgBase.msgBuffer.data), length, length,
                   false);
  }
  if (x.msgBase.dataFormat != 0) {
    if (in != nullptr) {
      in->setDataInt(const_cast<XnlMsg*>(held));
    } else {
      m->_pCurrentPayload =
          &fillFromWire(m->_payload, x.msgBase.dataFormat, x.msgBase.dataBody.data,
                        x.msgBase.dataBody.length, major, minor, copy);
      m->_hintMask |= GenericMsg::PayloadFlag;
    }
  }
  return true;
}

void GenericMsgTranslator::internalEncode(const common::Msg* msg, XnlMsg& out) {
  const auto* m = dynamic_cast<const GenericMsg*>(msg);
  if (m == nullptr) return;
  XnlGenericMsg& x = out.genericMsg;
  x.msgBase.mClass = LYNX_MC_GENERIC;
  x.msgBase.mType = m->_msgModelType;
  x.msgBase.xnlMajorVer = m->_majorVersion;
  x.msgBase.xnlMinorVer = m->_minorVersion;
  x.msgBase.streamId = 0;
  if (m->_indicationMask & 0x01) x.genericFlags |= kIndicationWireFlag;
  if (m->_hintMask & GenericMsg::AttribInfoFlag) {
    const AttribInfo& a = m->getAttribInfo();
    XnlKey& key = x.genericKey;
    const unsigned char bits = a.getHintMask();
    if (bits & AttribInfo::ServiceNameFlag) {
      key.flags |= LYNX_KEY_HAS_SERVICE_ID;
      key.serviceId = 0;
    }
    if (bits & AttribInfo::NameFlag) {
      key.name.length = a.getName().length();
      key.name.data = const_cast<char*>(a.getName().c_str());
      key.flags |= LYNX_KEY_HAS_NAME;
    }
    if (bits & AttribInfo::NameTypeFlag) {
      key.nameType = a.getNameType();
      key.flags |= LYNX_KEY_HAS_NAME_TYPE;
    }
    if (bits & AttribInfo::IdentifierFlag) {
      key.identifier = a.getIdentifier();
      key.flags |= LYNX_KEY_HAS_IDENTIFIER;
    }
    if (bits & AttribInfo::FilterFlag) {
      key.filter = a.getFilter();
      key.flags |= LYNX_KEY_HAS_FILTER;
    }
    if (bits & AttribInfo::AttribFlag) {
      const common::Data& attrib = a.getAttrib();
      const common::Buffer& bytes = attrib.getEncodedBuffer();
      key.opaqueDataFormat = wireContainerTypeOf(attrib);
      key.opaque.length = static_cast<uint32_t>(bytes.getSize());
      key.opaque.data = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.getData()));
      key.flags |= LYNX_KEY_HAS_OPAQUE;
    }
    x.genericFlags |= LYNX_GENERIC_HAS_KEY;
  }
  if (m->_hintMask & GenericMsg::SeqNumFlag) {
    x.sequenceNo = m->_seqNum;
    x.genericFlags |= LYNX_GENERIC_HAS_SEQUENCE_NO;
  }
  if (m->_hintMask & GenericMsg::SecondarySeqNumFlag) {
    x.secondarySequenceNo = m->_secondarySeqNum;
    x.genericFlags |= LYNX_GENERIC_HAS_SECONDARY_SEQUENCE_NO;
  }
  if (m->_hintMask & GenericMsg::HeaderFlag) {
    const common::Buffer& header = m->getHeader();
    x.extendedHeader.length = static_cast<uint32_t>(header.getSize()) & 0x7FFFFFFFu;
    x.extendedHeader.data = reinterpret_cast<char*>(const_cast<unsigned char*>(header.getData()));
    x.genericFlags |= LYNX_GENERIC_HAS_EXTENDED_HEADER;
  }
  if (m->_hintMask & GenericMsg::PayloadFlag) {
    const common::Data& payload = m->getPayload();
    const common::Buffer& bytes = payload.getEncodedBuffer();
    x.msgBase.dataFormat = wireContainerTypeOf(payload);
    x.msgBase.dataBody.length = static_cast<uint32_t>(bytes.getSize());
    x.msgBase.dataBody.data = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.getData()));
  } else {
    x.msgBase.dataFormat = 0;
  }
}

}  // namespace message
}  // namespace qmx
