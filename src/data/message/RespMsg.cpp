#include "data/message/RespMsg.h"

#include <cstring>
#include <memory>

#include "common/Exception/InvalidUsageException.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/MsgInt.h"
#include "data/message/RespMsgInt.h"

namespace qmx {
namespace message {

namespace {

using common::QualityOfService;

const char kBadPayload[] = "Data passed in method RespMsg::setPayload() has invalid data format.";
const char kSetDefPayload[] =
    "Payload FieldList or ElementList should not be encoded to contain a DataDef. Only Series, "
    "Map or Vector should contain actual defintions. Reported";
const char kBadEncode[] =
    "The method RespMsg::getEncodedBuffer() is called from invalid/incomplete message";
const char kBadBytes[] =
    "Data passed in method RespMsg::setEncodedBuffer() has invalid data format.";
const char kStatusInUpdate[] = "Illegal to send RespStatus in Update message";

constexpr uint16_t kInfoCap = 65535;

// Indication bits and the wire flags that carry them, per class (0: not
// carried by that class). One table for both directions.
struct IndicationRow {
  unsigned char bit;
  uint16_t refresh, status, update;
};
constexpr IndicationRow kIndications[] = {
    {0x01, 0x200, 0, 0x040}, {0x02, 0, 0, 0x080},
    {0x04, 0x100, 0x040, 0}, {RespMsg::RefreshCompleteFlag, 0x040, 0, 0},
    {0x10, 0, 0, 0x100},     {RespMsg::PrivateStreamFlag, 0x400, 0x080, 0},
};

uint16_t flagFor(const IndicationRow& row, unsigned char mClass) {
  switch (mClass) {
    case LYNX_MC_REFRESH:
      return row.refresh;
    case LYNX_MC_STATUS:
      return row.status;
    case LYNX_MC_UPDATE:
      return row.update;
    default:
      return 0;
  }
}

uint16_t indicationsToFlags(unsigned char mask, unsigned char mClass) {
  uint16_t flags = 0;
  for (const IndicationRow& row : kIndications)
    if (mask & row.bit) flags = static_cast<uint16_t>(flags | flagFor(row, mClass));
  return flags;
}

unsigned char flagsToIndications(uint16_t flags, unsigned char mClass) {
  unsigned char mask = 0;
  for (const IndicationRow& row : kIndications) {
    const uint16_t f = flagFor(row, mClass);
    if (f != 0 && (flags & f)) mask = static_cast<unsigned char>(mask | row.bit);
  }
  return mask;
}

char* bytesOf(const common::Buffer& b) {
  return reinterpret_cast<char*>(const_cast<unsigned char*>(b.getData()));
}

void wireOf(const common::Buffer& b, XnlBuffer& out) {
  out.length = static_cast<uint32_t>(b.getSize());
  out.data = out.length != 0 ? bytesOf(b) : nullptr;
}

// A field or element list whose header refers to a set definition. Bytes the
// header decoder refuses count as none: the payload is then only carried.
bool refersToSetDefinition(const common::Data& payload) {
  try {
    if (data::DataInt::dataTypeOf(payload) == data::kFieldListType) {
      const auto& list = static_cast<const data::FieldList&>(payload);
      list.getContentMask();
      return data::FieldListInt(list).header().setDef != nullptr;
    }
    if (data::DataInt::dataTypeOf(payload) == data::kElementListType) {
      const auto& list = static_cast<const data::ElementList&>(payload);
      list.getContentMask();
      return data::ElementListInt(list).header().setDef != nullptr;
    }
  } catch (const common::InvalidUsageException&) {
  }
  return false;
}

// Points a buffer at outside bytes without owning them (an owned block is
// released first).
void pointAt(common::Buffer& buffer, const char* bytes, uint32_t length) {
  // Released before anything is taken, whatever the bytes are.
  if (buffer.ownsMemory() && buffer.getData() != nullptr) buffer.setFrom(nullptr, 0, 0, true);
  if (bytes == nullptr || length == 0) {
    buffer.setFrom(nullptr, 0, 0, true);
    return;
  }
  buffer.setFrom(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes)),
                 static_cast<int>(length), static_cast<int>(length), false);
}

}  // namespace

void QMXQOS_To_LynxQos(const QualityOfService& qos, XnlQos& out) {
  const int32_t t = qos.getTimeliness();
  if (t < 0) {
    out.timeliness = 0;
  } else if (t == QualityOfService::realTime) {
    out.timeliness = 1;
  } else if (t < QualityOfService::unspecifiedDelayedTimeliness) {
    out.timeliness = 3;
    out.timeInfo = t > kInfoCap ? kInfoCap : static_cast<uint16_t>(t);
  } else {
    out.timeliness = 2;
  }
  const int32_t r = qos.getRate();
  if (r < 0) {
    out.rate = 0;
  } else if (r == QualityOfService::tickByTick) {
    out.rate = 1;
  } else if (r < QualityOfService::justInTimeFilteredRate) {
    out.rate = 3;
    out.rateInfo = r > kInfoCap ? kInfoCap : static_cast<uint16_t>(r);
  } else if (r == QualityOfService::justInTimeFilteredRate) {
    out.rate = 2;
  } else {
    out.rate = 3;
    out.rateInfo = kInfoCap;
  }
  out.dynamic = 0;
}

void LynxQos_To_QMXQOS(const XnlQos& in, QualityOfService& qos) {
  switch (in.timeliness) {
    case 1:
      qos.setTimeliness(QualityOfService::realTime);
      break;
    case 2:
      qos.setTimeliness(QualityOfService::unspecifiedDelayedTimeliness);
      break;
    case 3:
      qos.setTimeliness(in.timeInfo == kInfoCap ? QualityOfService::unspecifiedTimeliness
                                                : in.timeInfo);
      break;
    default:
      qos.setTimeliness(QualityOfService::unspecifiedTimeliness);
  }
  switch (in.rate) {
    case 1:
      qos.setRate(QualityOfService::tickByTick);
      break;
    case 2:
      qos.setRate(QualityOfService::justInTimeFilteredRate);
      break;
    case 3:
      qos.setRate(in.rateInfo == kInfoCap ? QualityOfService::unspecifiedRate : in.rateInfo);
      break;
    default:
      qos.setRate(QualityOfService::unspecifiedRate);
  }
}

// ---------------------------------------------------------------------------

RespMsg::RespMsg(bool copyMode)
    : Msg(RespMsgType),
      _hintMask(0),
      _indicationMask(0),
      _respTypeNum(0),
      _pAttachedHeader(nullptr),
      _payload(copyMode),
      _pCurrentPayload(nullptr),
      _manifest(copyMode),
      _pAttachedManifest(nullptr),
      _attribInfo(copyMode),
      _pAttachedAttribInfo(nullptr),
      _pAttachedQos(nullptr),
      _pAttachedRespStatus(nullptr),
      _respType(RefreshEnum),
      _copyMode(copyMode) {}

RespMsg::RespMsg(const RespMsg& other) : RespMsg(other._copyMode) { *this = other; }

RespMsg::~RespMsg() { clear(); }

void RespMsg::clear() {
  _hintMask = 0;
  _indicationMask = 0;
  _respTypeNum = 0;
  _pAttachedHeader = nullptr;
  emptyBuffer(_header);
  releasePart(_payload);
  _pCurrentPayload = nullptr;
  _manifest.clear();
  _pAttachedManifest = nullptr;
  _attribInfo.clear();
  _pAttachedAttribInfo = nullptr;
  _pAttachedQos = nullptr;
  _pAttachedRespStatus = nullptr;
  _respType = RefreshEnum;
  emptyBuffer(_encodedBuffer);
  _decoded.release();
  setVersion(common::Data::kMajorVersion, common::Data::kMinorVersion);
}

common::Msg* RespMsg::clone() const { return new RespMsg(*this); }

RespMsg& RespMsg::operator=(const RespMsg& other) {
  if (&other == this) return *this;
  _msgType = other._msgType;
  _msgModelType = other._msgModelType;
  setVersion(other._majorVersion, other._minorVersion);
  _copyMode = other._copyMode;
  _hintMask = other._hintMask | RespTypeNumFlag;
  _indicationMask = other._indicationMask;
  _respTypeNum = other._respTypeNum;
  _respType = other._respType;
  if (_hintMask & RespStatusFlag) {
    _respStatus = other.getRespStatus();
    _pAttachedRespStatus = nullptr;
  }
  if (_hintMask & QualityOfServiceFlag) {
    _qos = other.getQualityOfService();
    _pAttachedQos = nullptr;
  }
  if (_hintMask & AttribInfoFlag) {
    _attribInfo = other.getAttribInfo();
    _pAttachedAttribInfo = nullptr;
  }
  if (_hintMask & ManifestFlag) {
    _manifest = other.getManifest();
    _pAttachedManifest = nullptr;
  }
  if (_hintMask & HeaderFlag) {
    const common::Buffer& header = other.getHeader();
    if (!_header.ownsMemory()) emptyBuffer(_header);
    _header = header;
    _pAttachedHeader = nullptr;
  }
  if (_hintMask & PayloadFlag) {
    const common::Data& payload = other.getPayload();
    _pCurrentPayload = &copyPartInto(_payload, payload);
  }
  // Last: the source's encoded form, encoding the source when it has none.
  // On failure the encoded buffer is left empty.
  emptyBuffer(_encodedBuffer);
  const common::Buffer& encoded = other.getEncodedBuffer();
  _encodedBuffer = encoded;
  return *this;
}

const common::Buffer& RespMsg::getHeader() const {
  return _pAttachedHeader != nullptr ? *_pAttachedHeader : _header;
}

void RespMsg::setHeader(const common::Buffer& header) {
  setHeaderPart(_copyMode, header, _header, _pAttachedHeader);
  _hintMask |= HeaderFlag;
}

const common::Data& RespMsg::getPayload() const {
  if (_pCurrentPayload == nullptr) _pCurrentPayload = &_payload.get();
  return *_pCurrentPayload;
}

void RespMsg::setPayload(const common::Data& payload) {
  if (refersToSetDefinition(payload))
    common::throwUsageErrorf(common::GeneralExceptionStatus::StateInvalidCall,
                             "%s in class [%s] in method [%s]", kSetDefPayload, "RespMsg",
                             "setPayload()");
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

const common::Buffer& RespMsg::getEncodedBuffer() const {
  if (_encodedBuffer.getSize() != 0) return _encodedBuffer;
  XnlMsg wire;
  std::memset(&wire, 0, sizeof wire);
  RespMsgTranslator::internalEncode(this, wire);
  if (!encodeWireInto(wire, _majorVersion, _minorVersion, _encodedBuffer))
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, kBadEncode);
  return _encodedBuffer;
}

void RespMsg::setEncodedBuffer(const common::Buffer& buffer) {
  if (buffer.getSize() == 0) return;
  // A private copy: what decoding sets in reference mode refers into it, and
  // it goes with the message (clear, the next decode, the destructor). No
  // temporary message is involved.
  DecodedBytes copy(buffer);
  XnlMsg wire;
  std::memset(&wire, 0, sizeof wire);
  wire.msgBase.xnlMajorVer = _majorVersion;
  wire.msgBase.xnlMinorVer = _minorVersion;
  XnlBuffer bytes{static_cast<uint32_t>(copy.size()), copy.data()};
  if (lynxDecodeMsg(&wire, &bytes) != 0 ||
      (wire.msgBase.mClass != LYNX_MC_REFRESH && wire.msgBase.mClass != LYNX_MC_STATUS &&
       wire.msgBase.mClass != LYNX_MC_UPDATE)) {
    // The refused bytes go into the encoded buffer only: the parts of an
    // earlier decode still refer into its copy, which stays.
    copy.giveTo(_encodedBuffer);
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, kBadBytes);
  }
  // The message shows what the bytes carry and nothing of an earlier decode:
  // parts of that one may refer into the copy released here.
  clear();
  _decoded = std::move(copy);
  _decoded.lendTo(_encodedBuffer);
  // The wrapper lives on the stack and only borrows the decoded record.
  LynxEncodedMsg wrapper(0);
  wrapper.setLynxMsg(&wire, false);
  RespMsgTranslator::decode(&wrapper, this, false);
}

void RespMsg::setEncodedBuffer(const common::Buffer& buffer,
                               const common::QMX_String& serviceName) {
  if (buffer.getSize() == 0) return;
  setEncodedBuffer(buffer);
  // Always an own copy: the name is short, and callers pass temporaries.
  AttribInfoInt(_attribInfo).setServiceNameFromWire(serviceName, true);
}

const AttribInfo& RespMsg::getAttribInfo() const {
  return _pAttachedAttribInfo != nullptr ? *_pAttachedAttribInfo : _attribInfo;
}

void RespMsg::setAttribInfo(const AttribInfo& info) {
  if (_copyMode) {
    if (&info != &_attribInfo) _attribInfo = info;
    _pAttachedAttribInfo = nullptr;
  } else {
    _pAttachedAttribInfo = &info;
  }
  _hintMask |= AttribInfoFlag;
}

const Manifest& RespMsg::getManifest() const {
  return _pAttachedManifest != nullptr ? *_pAttachedManifest : _manifest;
}

void RespMsg::setManifest(const Manifest& manifest) {
  if (_copyMode) {
    if (&manifest != &_manifest) _manifest = manifest;
    _pAttachedManifest = nullptr;
  } else {
    _pAttachedManifest = &manifest;
  }
  _hintMask |= ManifestFlag;
}

const common::QualityOfService& RespMsg::getQualityOfService() const {
  return _pAttachedQos != nullptr ? *_pAttachedQos : _qos;
}

void RespMsg::setQualityOfService(const common::QualityOfService& qos) {
  if (_copyMode) {
    if (&qos != &_qos) _qos = qos;
    _pAttachedQos = nullptr;
  } else {
    _pAttachedQos = &qos;
  }
  _hintMask |= QualityOfServiceFlag;
}

const common::RespStatus& RespMsg::getRespStatus() const {
  return _pAttachedRespStatus != nullptr ? *_pAttachedRespStatus : _respStatus;
}

void RespMsg::setRespStatus(const common::RespStatus& status) {
  if (_copyMode) {
    if (&status != &_respStatus) _respStatus = status;
    _pAttachedRespStatus = nullptr;
  } else {
    _pAttachedRespStatus = &status;
  }
  _hintMask |= RespStatusFlag;
}

// ---------------------------------------------------------------------------

bool RespMsgTranslator::setLYNXCommonAttribute(XnlKey& key, const AttribInfo& a) {
  const unsigned char bits = a.getHintMask();
  const uint16_t before = key.flags;
  if (bits & AttribInfo::ServiceNameFlag) {
    key.serviceId = 0;
    key.flags |= LYNX_KEY_HAS_SERVICE_ID;
  }
  if (bits & AttribInfo::NameTypeFlag) {
    key.nameType = a.getNameType();
    key.flags |= LYNX_KEY_HAS_NAME_TYPE;
  }
  if ((bits & AttribInfo::NameFlag) && a.getName().length() != 0) {
    key.name.length = static_cast<uint32_t>(a.getName().length());
    key.name.data = const_cast<char*>(a.getName().c_str());
    key.flags |= LYNX_KEY_HAS_NAME;
  }
  if (bits & AttribInfo::FilterFlag) {
    key.filter = a.getFilter();
    key.flags |= LYNX_KEY_HAS_FILTER;
  }
  if (bits & AttribInfo::IdentifierFlag) {
    key.identifier = a.getIdentifier();
    key.flags |= LYNX_KEY_HAS_IDENTIFIER;
  }
  if (bits & AttribInfo::AttribFlag) {
    const common::Data& attrib = a.getAttrib();
    key.opaqueDataFormat = wireContainerTypeOf(attrib);
    wireOf(attrib.getEncodedBuffer(), key.opaque);
    key.flags |= LYNX_KEY_HAS_OPAQUE;
  }
  return key.flags != before;
}

namespace {

// A wire key -> attribute info (service name from the wrapper).
void takeWireKey(const LynxEncodedMsg* wrapper, const XnlKey& key, unsigned char major,
                 unsigned char minor, AttribInfo& info, bool copy) {
  AttribInfoInt a(info);
  // The service name is always an own copy: a wrapper (and its name) often
  // lives shorter than the message.
  if (key.flags & LYNX_KEY_HAS_SERVICE_ID) {
    if (wrapper != nullptr)
      a.setServiceNameFromWire(wrapper->serviceName(), true);
    else
      a.setServiceNameFromWire(common::QMX_String(), true);
  }
  if (key.flags & LYNX_KEY_HAS_NAME_TYPE) info.setNameType(key.nameType);
  if (key.flags & LYNX_KEY_HAS_NAME) a.setNameFromWire(key.name.data, key.name.length, copy);
  if (key.flags & LYNX_KEY_HAS_IDENTIFIER) info.setIdentifier(key.identifier);
  if (key.flags & LYNX_KEY_HAS_FILTER) info.setFilter(key.filter);
  if (key.flags & LYNX_KEY_HAS_OPAQUE)
    a.setAttribFromWire(key.opaqueDataFormat, key.opaque.data, key.opaque.length, major, minor,
                        copy);
}

}  // namespace

bool RespMsgTranslator::setCommonAttribute(const LynxEncodedMsg* wrapper, XnlMsg* wire,
                                           AttribInfo& info, bool copy) {
  const XnlKey* key = lynxExtractKey(wire);
  if (key == nullptr) return false;
  takeWireKey(wrapper, *key, wire->msgBase.xnlMajorVer, wire->msgBase.xnlMinorVer, info, copy);
  return true;
}

bool RespMsgTranslator::decode(const EncodedMsg* encoded, common::Msg* msg, bool shareEncoded) {
  const LynxEncodedMsg* wrapper = asLynxEncodedMsg(encoded);
  MsgInt* in = nullptr;
  RespMsgInt* exact = nullptr;
  RespMsg* m = asMessage<RespMsg, RespMsgInt>(msg, in, &exact);
  if (wrapper == nullptr || m == nullptr) return false;
  XnlMsg* held = const_cast<XnlMsg*>(wrapper->getLynxMsg());
  if (held == nullptr) return false;
  const unsigned char mClass = held->msgBase.mClass;
  if (mClass != LYNX_MC_REFRESH && mClass != LYNX_MC_STATUS && mClass != LYNX_MC_UPDATE)
    return false;
  const bool copy = m->_copyMode;
  const unsigned char major = held->msgBase.xnlMajorVer;
  const unsigned char minor = held->msgBase.xnlMinorVer;
  unsigned char& hint = m->_hintMask;

  // The message's hint bits: through the internal face when the message has
  // one, so a pooled message sees them the way it expects; called directly
  // (no virtual call) when it is exactly a RespMsgInt, the pooled case.
  auto addHint = [&](unsigned char bits) {
    if (exact != nullptr)
      exact->RespMsgInt::setHintMaskInt(bits);
    else if (in != nullptr)
      in->setHintMaskInt(bits);
    else
      hint = static_cast<unsigned char>(hint | bits);
  };

  m->_msgModelType = held->msgBase.mType;
  m->setVersion(major, minor);
  const uint16_t flags = held->refreshMsg.refreshFlags;  // same place in every class
  m->_indicationMask |= flagsToIndications(flags, mClass);

  // Every decode replaces the status text, so a reused message never shows
  // an earlier message's text: a decoded state sets it (first, before
  // anything that can fail), and a message without one empties it here.
  const bool carriesState =
      mClass == LYNX_MC_REFRESH || (mClass == LYNX_MC_STATUS && (flags & LYNX_STATUS_HAS_STATE));
  if (!carriesState) m->_respStatus.assignStatusText(nullptr, 0);

  // Decoding writes the own parts; anything the caller attached is let go.
  Manifest& man = m->_manifest;
  m->_pAttachedManifest = nullptr;

  auto takeState = [&](const XnlState& s) {
    common::RespStatus& st = m->_respStatus;
    m->_pAttachedRespStatus = nullptr;
    st.setStreamState(s.streamState);
    st.setDataState(s.dataState);
    st.setStatusCode(s.code);
    // Always replaced: a reused message must not keep an earlier text.
    st.assignStatusText(s.text.data, s.text.length);
    addHint(RespMsg::RespStatusFlag);
  };
  // The class's own key, which its key flag says is present (what
  // setCommonAttribute would find through the codec's lookup).
  auto takeKey = [&](const XnlKey& key) {
    m->_pAttachedAttribInfo = nullptr;
    takeWireKey(wrapper, key, major, minor, m->_attribInfo, copy);
    addHint(RespMsg::AttribInfoFlag);
  };
  // A copying message owns copies; a referring one points at the bytes.
  auto takeBytes = [&](common::Buffer& target, const XnlBuffer& from) {
    if (copy) {
      if (!target.ownsMemory()) emptyBuffer(target);
      if (from.data == nullptr || from.length == 0) {
        emptyBuffer(target);
        return;
      }
      target.setFrom(reinterpret_cast<const unsigned char*>(from.data),
                     static_cast<int>(from.length));
    } else {
      pointAt(target, from.data, from.length);
    }
  };
  auto takeGroup = [&](const XnlBuffer& group) {
    if (group.length == 0) return;
    const XnlBuffer& own = wrapper->getItemGroup();
    takeBytes(man._itemGroup, own.length != 0 ? own : group);
    man._pAttachedItemGroup = nullptr;
    man._hintMask |= Manifest::ItemGroupFlag;
  };
  auto takePerm = [&](const XnlBuffer& perm) {
    takeBytes(man._permissionData, perm);
    man._pAttachedPermissionData = nullptr;
    man._hintMask |= Manifest::PermissionDataFlag;
  };
  auto takeHeader = [&](const XnlBuffer& header) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(header.data);
    const int length = static_cast<int>(header.length);
    if (exact != nullptr) {
      exact->RespMsgInt::setHeaderInt(bytes, length);
      return;
    }
    if (in != nullptr) {
      in->setHeaderInt(bytes, length);
      return;
    }
    m->_pAttachedHeader = nullptr;
    (void)bytes;
    (void)length;
    takeBytes(m->_header, header);
    hint |= RespMsg::HeaderFlag;
  };
  auto takePayload = [&]() {
    if (exact != nullptr) {
      exact->RespMsgInt::setDataInt(held);
      return;
    }
    if (in != nullptr) {
      in->setDataInt(held);
      return;
    }
    const XnlMsgBase& base = held->msgBase;
    m->_pCurrentPayload = &fillFromWire(m->_payload, base.dataFormat, base.dataBody.data,
                                        base.dataBody.length, major, minor, copy);
    hint |= RespMsg::PayloadFlag;
  };

  if (mClass == LYNX_MC_STATUS) {
    const XnlStatusMsg& x = held->statusMsg;
    m->_respType = RespMsg::StatusEnum;
    if (flags & LYNX_STATUS_HAS_STATE) takeState(x.state);
    if (flags & LYNX_STATUS_HAS_KEY) takeKey(x.statusKey);
    if (flags & LYNX_STATUS_HAS_GROUP_ID) takeGroup(x.groupId);
    if (flags & LYNX_STATUS_HAS_PERM_EXP) takePerm(x.permExp);
    addHint(RespMsg::ManifestFlag);
    if (flags & LYNX_STATUS_HAS_EXTENDED_HEADER) takeHeader(x.extendedHeader);
  } else if (mClass == LYNX_MC_REFRESH) {
    const XnlRefreshMsg& x = held->refreshMsg;
    m->_respType = RespMsg::RefreshEnum;
    m->_respTypeNum = (flags & LYNX_REFRESH_SOLICITED) ? RespMsg::Solicited : RespMsg::Unsolicited;
    addHint(RespMsg::RespTypeNumFlag);
    takeState(x.state);
    if (flags & LYNX_REFRESH_HAS_KEY) takeKey(x.refreshKey);
    if (flags & LYNX_REFRESH_HAS_SEQUENCE_NO) man.setSeqNum(x.sequenceNo);
    takeGroup(x.groupId);
    if (flags & LYNX_REFRESH_HAS_PERM_EXP) takePerm(x.permExp);
    if (man.getHintMask() != 0) addHint(RespMsg::ManifestFlag);
    if (flags & LYNX_REFRESH_HAS_QOS) {
      LynxQos_To_QMXQOS(x.qos, m->_qos);
      m->_pAttachedQos = nullptr;
      addHint(RespMsg::QualityOfServiceFlag);
    }
    if (flags & LYNX_REFRESH_HAS_EXTENDED_HEADER) takeHeader(x.extendedHeader);
    takePayload();
  } else {
    const XnlUpdateMsg& x = held->updateMsg;
    m->_respType = RespMsg::UpdateEnum;
    m->_respTypeNum = x.updateType;
    addHint(RespMsg::RespTypeNumFlag);
    if (flags & LYNX_UPDATE_HAS_KEY) takeKey(x.updateKey);
    if (flags & LYNX_UPDATE_HAS_SEQUENCE_NO) man.setSeqNum(x.sequenceNo);
    if (flags & LYNX_UPDATE_HAS_CONFLATION) man.setConflation(x.conflationCount, x.conflationTime);
    if (flags & LYNX_UPDATE_HAS_PERM_EXP) takePerm(x.permExp);
    if (man.getHintMask() != 0) addHint(RespMsg::ManifestFlag);
    if (flags & LYNX_UPDATE_HAS_EXTENDED_HEADER) takeHeader(x.extendedHeader);
    takePayload();
  }

  if (shareEncoded) {
    common::Buffer& target = exact != nullptr ? exact->RespMsgInt::getEncodedBufferInt()
                             : in != nullptr  ? in->getEncodedBufferInt()
                                              : m->_encodedBuffer;
    pointAt(target, held->msgBase.msgBuffer.data, held->msgBase.msgBuffer.length);
  }
  return true;
}

void RespMsgTranslator::internalEncode(const common::Msg* msg, XnlMsg& out) {
  const auto* m = dynamic_cast<const RespMsg*>(msg);
  if (m == nullptr) return;
  unsigned char mClass;
  switch (m->_respType) {
    case RespMsg::RefreshEnum:
      mClass = LYNX_MC_REFRESH;
      break;
    case RespMsg::StatusEnum:
      mClass = LYNX_MC_STATUS;
      break;
    case RespMsg::UpdateEnum:
      mClass = LYNX_MC_UPDATE;
      break;
    default:
      return;
  }
  const unsigned char hint = m->_hintMask;
  if (mClass == LYNX_MC_UPDATE && (hint & RespMsg::RespStatusFlag))
    common::throwUsageError(common::GeneralExceptionStatus::StateInvalidCall, kStatusInUpdate);

  out.msgBase.xnlMajorVer = m->_majorVersion;
  out.msgBase.xnlMinorVer = m->_minorVersion;
  out.msgBase.mClass = mClass;
  out.msgBase.mType = m->_msgModelType;

  // Every class record keeps its flags word right after the common head.
  uint16_t flags = indicationsToFlags(m->_indicationMask, mClass);
  if (mClass == LYNX_MC_REFRESH && m->_respTypeNum == RespMsg::Solicited)
    flags |= LYNX_REFRESH_SOLICITED;
  if (mClass == LYNX_MC_UPDATE) out.updateMsg.updateType = m->_respTypeNum;

  XnlKey& key = mClass == LYNX_MC_REFRESH  ? out.refreshMsg.refreshKey
                : mClass == LYNX_MC_STATUS ? out.statusMsg.statusKey
                                           : out.updateMsg.updateKey;
  if ((hint & RespMsg::AttribInfoFlag) && setLYNXCommonAttribute(key, m->getAttribInfo()))
    flags |= LYNX_REFRESH_HAS_KEY;  // 0x008 in every class

  if ((hint & RespMsg::RespStatusFlag) && mClass != LYNX_MC_UPDATE) {
    const common::RespStatus& st = m->getRespStatus();
    XnlState& s = mClass == LYNX_MC_REFRESH ? out.refreshMsg.state : out.statusMsg.state;
    s.streamState = static_cast<uint8_t>(st.getStreamState());
    s.dataState = static_cast<uint8_t>(st.getDataState());
    s.code = st.getStatusCode();
    const common::QMX_String& text = st.getStatusText();
    s.text.length = static_cast<uint32_t>(text.length());
    s.text.data = s.text.length != 0 ? const_cast<char*>(text.c_str()) : nullptr;
    if (mClass == LYNX_MC_STATUS) flags |= LYNX_STATUS_HAS_STATE;
  }

  if (hint & RespMsg::ManifestFlag) {
    const Manifest& man = m->getManifest();
    const unsigned char mh = man.getHintMask();
    if (mClass == LYNX_MC_REFRESH) {
      if (mh & Manifest::SeqNumFlag) {
        out.refreshMsg.sequenceNo = man.getSeqNum();
        flags |= LYNX_REFRESH_HAS_SEQUENCE_NO;
      }
      if (mh & Manifest::ItemGroupFlag) wireOf(man.getItemGroup(), out.refreshMsg.groupId);
      if (mh & Manifest::PermissionDataFlag) {
        wireOf(man.getPermissionData(), out.refreshMsg.permExp);
        flags |= LYNX_REFRESH_HAS_PERM_EXP;
      }
    } else if (mClass == LYNX_MC_STATUS) {
      if (mh & Manifest::ItemGroupFlag) {
        wireOf(man.getItemGroup(), out.statusMsg.groupId);
        flags |= LYNX_STATUS_HAS_GROUP_ID;
      }
      if (mh & Manifest::PermissionDataFlag) {
        wireOf(man.getPermissionData(), out.statusMsg.permExp);
        flags |= LYNX_STATUS_HAS_PERM_EXP;
      }
    } else {
      if (mh & Manifest::SeqNumFlag) {
        out.updateMsg.sequenceNo = man.getSeqNum();
        flags |= LYNX_UPDATE_HAS_SEQUENCE_NO;
      }
      if (mh & Manifest::ConflationFlag) {
        out.updateMsg.conflationCount = man.getConflationCount();
        out.updateMsg.conflationTime = static_cast<uint16_t>(man.getConflationTime() & 0xFFFFu);
        flags |= LYNX_UPDATE_HAS_CONFLATION;
      }
      if (mh & Manifest::PermissionDataFlag) {
        wireOf(man.getPermissionData(), out.updateMsg.permExp);
        flags |= LYNX_UPDATE_HAS_PERM_EXP;
      }
    }
  }

  if ((hint & RespMsg::QualityOfServiceFlag) && mClass == LYNX_MC_REFRESH) {
    QMXQOS_To_LynxQos(m->getQualityOfService(), out.refreshMsg.qos);
    flags |= LYNX_REFRESH_HAS_QOS;
  }

  if (hint & RespMsg::HeaderFlag) {
    XnlBuffer& header = mClass == LYNX_MC_REFRESH  ? out.refreshMsg.extendedHeader
                        : mClass == LYNX_MC_STATUS ? out.statusMsg.extendedHeader
                                                   : out.updateMsg.extendedHeader;
    wireOf(m->getHeader(), header);
    flags |= LYNX_REFRESH_HAS_EXTENDED_HEADER;  // 0x001 in every class
  }

  out.msgBase.dataFormat = 0;
  if ((hint & RespMsg::PayloadFlag) && mClass != LYNX_MC_STATUS) {
    const common::Data& payload = m->getPayload();
    wireOf(payload.getEncodedBuffer(), out.msgBase.dataBody);
    out.msgBase.dataFormat = out.msgBase.dataBody.length != 0 ? wireContainerTypeOf(payload) : 0;
  }

  if (mClass == LYNX_MC_REFRESH)
    out.refreshMsg.refreshFlags = flags;
  else if (mClass == LYNX_MC_STATUS)
    out.statusMsg.statusFlags = flags;
  else
    out.updateMsg.updateFlags = flags;
}

}  // namespace message
}  // namespace qmx
