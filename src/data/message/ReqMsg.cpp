/*
 * Turns requests for an item stream into wire messages and back. The setters gather parts in
 * members, either as own copies or as pointers to the caller's objects, and hint bits record which
 * parts are present. On the way out, getEncodedBuffer has internalEncode point a zeroed wire
 * record at those parts and caches the encoded bytes. On the way in, setEncodedBuffer copies the
 * bytes, has the codec parse them and lets ReqMsgTranslator::decode merge the record into the
 * message. Parts may borrow from _decoded, so its bytes go only after the parts have let go of
 * them or taken copies.
 */
#include "data/message/ReqMsg.h"

#include <cstring>
#include <memory>

#include "common/Exception/InvalidUsageException.h"
#include "data/DataInt.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/MsgInt.h"
#include "data/message/ReqMsgInt.h"

namespace qmx {
namespace message {

namespace {

using common::QualityOfServiceRequest;

const char kBadPayload[] = "Data passed in method ReqMsg::setPayload() has invalid data format.";
const char kBadEncode[] =
    "The method ReqMsg::getEncodedBuffer() is called from invalid/incomplete message";
const char kBadBytes[] =
    "Data passed in method ReqMsg::setEncodedBuffer() has invalid data format.";

// Doubles as a marker on the way back: an info of 65535 is read as delayed or slowestRate, not as
// a number. A capped value therefore does not survive a round trip.
constexpr uint16_t kInfoCap = 65535;

// Timeliness: negative -> unspecified; realTime -> 1; below delayed -> 3 with
// the value (capped) as time info; delayed -> 2.
void timelinessToWire(int32_t t, XnlQos& out) {
  if (t < 0) {
    out.timeliness = 0;
  } else if (t == QualityOfServiceRequest::realTime) {
    out.timeliness = 1;
  } else if (t < QualityOfServiceRequest::delayed) {
    out.timeliness = 3;
    // A timeliness of 500 goes out as timeliness 3 with timeInfo 500. A value of 70000, if still
    // below delayed, goes out as 65535 and comes back as delayed.
    out.timeInfo = t > kInfoCap ? kInfoCap : static_cast<uint16_t>(t);
  } else {
    out.timeliness = 2;
  }
}

// Rate: negative -> unspecified; tickByTick -> 1; below just-in-time -> 3
// with the value (capped) as rate info; just-in-time -> 2; slower -> 3/65535.
void rateToWire(int32_t r, XnlQos& out) {
  if (r < 0) {
    out.rate = 0;
  } else if (r == QualityOfServiceRequest::tickByTick) {
    out.rate = 1;
  } else if (r < QualityOfServiceRequest::justInTimeFilteredRate) {
    out.rate = 3;
    out.rateInfo = r > kInfoCap ? kInfoCap : static_cast<uint16_t>(r);
  } else if (r == QualityOfServiceRequest::justInTimeFilteredRate) {
    out.rate = 2;
  } else {
    // The wire has no code of its own for rates slower than just-in-time, so code 3 with the
    // marker 65535 stands for them. rateFromWire turns that pair into slowestRate.
    out.rate = 3;
    out.rateInfo = kInfoCap;
  }
}

// Wire timeliness -> value; `worst` picks the column for "unspecified".
int32_t timelinessFromWire(const XnlQos& q, bool worst) {
  // An unspecified or unknown code widens the range as far as it goes: the best end becomes
  // realTime and the worst end delayed.
  switch (q.timeliness) {
    case 1:
      return QualityOfServiceRequest::realTime;
    case 2:
      return QualityOfServiceRequest::delayed;
    case 3:
      return q.timeInfo == kInfoCap ? QualityOfServiceRequest::delayed : q.timeInfo;
    default:
      return worst ? QualityOfServiceRequest::delayed : QualityOfServiceRequest::realTime;
  }
}

// Mirrors timelinessFromWire: unknown codes give tickByTick for the best end and slowestRate for
// the worst, and code 3 yields the rate info itself unless it holds the marker.
int32_t rateFromWire(const XnlQos& q, bool worst) {
  switch (q.rate) {
    case 1:
      return QualityOfServiceRequest::tickByTick;
    case 2:
      return QualityOfServiceRequest::justInTimeFilteredRate;
    case 3:
      return q.rateInfo == kInfoCap ? QualityOfServiceRequest::slowestRate : q.rateInfo;
    default:
      return worst ? QualityOfServiceRequest::slowestRate : QualityOfServiceRequest::tickByTick;
  }
}

}  // namespace

bool QMXQOSR_To_LynxQos(const QualityOfServiceRequest& request, XnlQos& best, XnlQos& worst) {
  const int32_t bestT = request.getBestTimeliness();
  const int32_t bestR = request.getBestRate();
  const int32_t worstT = request.getWorstTimeliness();
  const int32_t worstR = request.getWorstRate();
  const bool dynamic = request.getStreamProperty() == QualityOfServiceRequest::DynamicStream;
  // One differing value is enough to make a range, and then both timeliness and rate are written
  // to worst. With equal ends worst is not touched, and the false result tells the caller to leave
  // out the worst QoS flag.
  const bool range = bestT != worstT || bestR != worstR;
  if (range) {
    if (dynamic) worst.dynamic = 1;
    timelinessToWire(worstT, worst);
    rateToWire(worstR, worst);
  }
  if (dynamic) best.dynamic = 1;
  timelinessToWire(bestT, best);
  rateToWire(bestR, best);
  return range;
}

void LynxQos_To_QMXQOSRbest(const XnlQos& qos, QualityOfServiceRequest& request) {
  request.setStreamProperty(qos.dynamic ? QualityOfServiceRequest::DynamicStream
                                        : QualityOfServiceRequest::StaticStream);
  request.setBestTimeliness(timelinessFromWire(qos, false));
  request.setBestRate(rateFromWire(qos, false));
}

void LynxQos_To_QMXQOSRworst(const XnlQos& qos, QualityOfServiceRequest& request) {
  request.setWorstTimeliness(timelinessFromWire(qos, true));
  request.setWorstRate(rateFromWire(qos, true));
}

// ---------------------------------------------------------------------------

ReqMsg::ReqMsg(bool copyMode)
    : Msg(ReqMsgType),
      _hintMask(0),
      _indicationMask(0),
      _interactionType(InitialImageFlag | InterestAfterRefreshFlag),
      _priorityClass(1),
      _priorityCount(1),
      _pAttachedHeader(nullptr),
      _payload(copyMode),
      _pCurrentPayload(nullptr),
      _attribInfo(false),
      _pAttachedAttribInfo(nullptr),
      _pAttachedQos(nullptr),
      _copyMode(copyMode) {}

// The delegated constructor has finished before the assignment starts, so if the source's encoding
// fails there, the destructor still runs and releases what was copied so far.
ReqMsg::ReqMsg(const ReqMsg& other) : ReqMsg(other._copyMode) { *this = other; }

ReqMsg::~ReqMsg() { clear(); }

// The order matters at the end: name, header, payload and encoded buffer may all borrow from
// _decoded, so they let go of its bytes before release() frees them. The copy mode is kept.
void ReqMsg::clear() {
  _hintMask = 0;
  _indicationMask = 0;
  _interactionType = InitialImageFlag | InterestAfterRefreshFlag;
  _priorityClass = 1;
  _priorityCount = 1;
  _pAttachedHeader = nullptr;
  _pCurrentPayload = nullptr;
  _pAttachedAttribInfo = nullptr;
  _pAttachedQos = nullptr;
  _attribInfo.clear();
  emptyBuffer(_header);
  releasePart(_payload);
  emptyBuffer(_encodedBuffer);
  _decoded.release();
  setVersion(common::Data::kMajorVersion, common::Data::kMinorVersion);
}

// The caller owns the new message. Because copying asks the source for its encoded form, cloning
// an incomplete message can raise.
common::Msg* ReqMsg::clone() const { return new ReqMsg(*this); }

ReqMsg& ReqMsg::operator=(const ReqMsg& other) {
  // Needed for more than speed: further down the encoded buffer is emptied before the source's is
  // read, which would lose the bytes if both were the same message.
  if (&other == this) return *this;
  _msgType = other._msgType;
  _msgModelType = other._msgModelType;
  setVersion(other._majorVersion, other._minorVersion);
  _copyMode = other._copyMode;
  _interactionType = other._interactionType;
  // PriorityFlag is forced on, so internalEncode writes priority class and count for the copy even
  // when the source had not set them. A source mask of 0x04 becomes 0x05.
  _hintMask = other._hintMask | PriorityFlag;
  _indicationMask = other._indicationMask;
  _priorityClass = other._priorityClass;
  _priorityCount = other._priorityCount;
  if (other._hintMask & RequestedQualityOfServiceFlag) {
    // The source's getter resolves an attached object, so the value lands in the own member
    // whatever the copy mode. Clearing the pointer then makes the getter here return that member.
    _qos = other.getRequestedQualityOfService();
    _pAttachedQos = nullptr;
  }
  if (other._hintMask & AttribInfoFlag) {
    _attribInfo = other.getAttribInfo();
    _pAttachedAttribInfo = nullptr;
  }
  if (other._hintMask & HeaderFlag) {
    const common::Buffer& header = other.getHeader();
    // A header that borrows memory forgets it first, so the assignment starts from an owned or an
    // empty buffer.
    if (!_header.ownsMemory()) emptyBuffer(_header);
    _header = header;
    _pAttachedHeader = nullptr;
  }
  if (other._hintMask & PayloadFlag) {
    const common::Data& payload = other.getPayload();
    _pCurrentPayload = &copyPartInto(_payload, payload);
  }
  // Last: the source's encoded form, encoding the source when it has none.
  // On failure the encoded buffer is left empty.
  emptyBuffer(_encodedBuffer);
  // _decoded is left in place, because parts the source does not carry may still refer into it.
  const common::Buffer& encoded = other.getEncodedBuffer();
  _encodedBuffer = encoded;
  return *this;
}

const common::Buffer& ReqMsg::getHeader() const {
  return _pAttachedHeader != nullptr ? *_pAttachedHeader : _header;
}

void ReqMsg::setHeader(const common::Buffer& header) {
  setHeaderPart(_copyMode, header, _header, _pAttachedHeader);
  // The bit is set even for an empty header, which internalEncode then marks as present with
  // length 0.
  _hintMask |= HeaderFlag;
}

const common::Data& ReqMsg::getPayload() const {
  // Only the pointer is filled in, not PayloadFlag, so reading the payload of a message without
  // one does not make it encode one.
  if (_pCurrentPayload == nullptr) _pCurrentPayload = &_payload.get();
  return *_pCurrentPayload;
}

void ReqMsg::setPayload(const common::Data& payload) {
  // Checked before anything changes. The wire container type is the part type minus 128 in 8 bits:
  // 130 gives 2, while a primitive of type 4 would wrap round to 132.
  if (partTypeOf(payload) < 128)
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, kBadPayload);
  if (_copyMode)
    _pCurrentPayload = &setPartCopy(_payload, payload);
  else
    _pCurrentPayload = &payload;
  // Read from the payload now in force, so this has to follow the choice above. The message is
  // encoded at this version, which keeps its header and payload bytes consistent.
  setVersion(data::DataInt::majorVersionOf(*_pCurrentPayload),
             data::DataInt::minorVersionOf(*_pCurrentPayload));
  _hintMask |= PayloadFlag;
}

const common::Buffer& ReqMsg::getEncodedBuffer() const {
  // Size 0 is the mark for "not encoded yet". Any other size is returned as it stands.
  if (_encodedBuffer.getSize() != 0) return _encodedBuffer;
  XnlMsg wire;
  // internalEncode ORs flags in and skips absent parts, so the record must start out as zeros.
  std::memset(&wire, 0, sizeof wire);
  // The record only points at the message's parts or at the caller's attached objects, which must
  // therefore still be alive here. The encoded bytes land in _encodedBuffer, so the record itself
  // may live on the stack.
  ReqMsgTranslator::internalEncode(this, wire);
  if (!encodeWireInto(wire, _majorVersion, _minorVersion, _encodedBuffer))
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, kBadEncode);
  return _encodedBuffer;
}

void ReqMsg::setEncodedBuffer(const common::Buffer& buffer) {
  if (buffer.getSize() == 0) return;
  // A private copy: what decoding sets may refer into it.
  DecodedBytes copy(buffer);
  XnlMsg wire;
  std::memset(&wire, 0, sizeof wire);
  // decode() copies the record's version back to the message and stamps it on attribute and
  // payload, so the record starts with the message's current version and not with the zeros of the
  // memset.
  wire.msgBase.xnlMajorVer = _majorVersion;
  wire.msgBase.xnlMinorVer = _minorVersion;
  XnlBuffer bytes{static_cast<uint32_t>(copy.size()), copy.data()};
  // The class is read only once the codec has accepted the bytes.
  if (lynxDecodeMsg(&wire, &bytes) != 0 ||
      (wire.msgBase.mClass != LYNX_MC_REQUEST && wire.msgBase.mClass != LYNX_MC_CLOSE)) {
    // The refused bytes go into the encoded buffer only: the parts of an
    // earlier decode still refer into its copy, which stays.
    copy.giveTo(_encodedBuffer);
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow, kBadBytes);
  }
  // The earlier bytes are kept alive in a local until ownPartsIn has run, as parts that the new
  // message does not carry may still point into them.
  DecodedBytes earlier = std::move(_decoded);
  // The wire record already points into this block. Moving hands over the same heap block, so
  // those pointers stay valid.
  _decoded = std::move(copy);
  _decoded.lendTo(_encodedBuffer);
  // The wrapper lives on the stack and only borrows the decoded record: the
  // message keeps nothing of it, so nothing leaks or dangles afterwards.
  LynxEncodedMsg wrapper(0);
  wrapper.setLynxMsg(&wire, false);
  // decode() raises when the morphing refuses the payload's container type. By then key, QoS and
  // header may already be merged, and `earlier` is freed as the exception leaves, so the parts
  // must take their copies on this path too.
  try {
    ReqMsgTranslator::decode(&wrapper, this, false);
  } catch (...) {
    ownPartsIn(earlier, _attribInfo, _header, _payload);
    throw;
  }
  // Parts these bytes did not replace keep the earlier decode's values.
  ownPartsIn(earlier, _attribInfo, _header, _payload);
}

void ReqMsg::setEncodedBuffer(const common::Buffer& buffer, const common::QMX_String& serviceName) {
  // Tested here as well as in the other form, so that empty bytes leave the service name alone
  // too.
  if (buffer.getSize() == 0) return;
  // Decoding comes first: a key flagged with a service id sets the service name from the wrapper,
  // which would overwrite a name set before. If decoding raises, the name is not set.
  setEncodedBuffer(buffer);
  // Always an own copy: the name is short, and callers pass temporaries.
  AttribInfoInt(_attribInfo).setServiceNameFromWire(serviceName, true);
}

void ReqMsg::setPriorityClass(unsigned char priorityClass) {
  _priorityClass = priorityClass;
  // Class and count share this one bit, so setting either sends both, the other with its current
  // value (1 after clear()).
  _hintMask |= PriorityFlag;
}

void ReqMsg::setPriorityCount(uint16_t count) {
  _priorityCount = count;
  _hintMask |= PriorityFlag;
}

const AttribInfo& ReqMsg::getAttribInfo() const {
  return _pAttachedAttribInfo != nullptr ? *_pAttachedAttribInfo : _attribInfo;
}

void ReqMsg::setAttribInfo(const AttribInfo& info) {
  if (_copyMode) {
    // The argument may be the message's own info, as getAttribInfo() returns it, and is then
    // already in place.
    if (&info != &_attribInfo) _attribInfo = info;
    _pAttachedAttribInfo = nullptr;
  } else {
    _pAttachedAttribInfo = &info;
  }
  _hintMask |= AttribInfoFlag;
}

const common::QualityOfServiceRequest& ReqMsg::getRequestedQualityOfService() const {
  return _pAttachedQos != nullptr ? *_pAttachedQos : _qos;
}

void ReqMsg::setRequestedQualityOfService(const common::QualityOfServiceRequest& qos) {
  if (_copyMode) {
    // As in setAttribInfo, the argument may be the own member handed out by the getter.
    if (&qos != &_qos) _qos = qos;
    _pAttachedQos = nullptr;
  } else {
    _pAttachedQos = &qos;
  }
  _hintMask |= RequestedQualityOfServiceFlag;
}

// ---------------------------------------------------------------------------

namespace {

void setHeaderFromWire(MsgInt* in, const XnlBuffer& header, bool copy, common::Buffer& own,
                       const common::Buffer*& attached, unsigned char& hint) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data);
  int length = static_cast<int>(header.length);
  // With an internal face the hook gets the bytes and the remaining parameters go unused, so
  // recording the header and its hint bit is left to setHeaderInt.
  if (in != nullptr) {
    in->setHeaderInt(bytes, length);
    return;
  }
  attached = nullptr;
  if (copy) {
    if (!own.ownsMemory()) emptyBuffer(own);
    own.setFrom(bytes, length);
  } else {
    // The buffer borrows the wire bytes, with false for ownership, so they must outlive this
    // header or be replaced by a copy, as ownPartsIn does.
    own.setFrom(const_cast<unsigned char*>(bytes), length, length, false);
  }
  hint |= ReqMsg::HeaderFlag;
}

}  // namespace

// Merges a decoded record into the message. All refusals that return false come before the first
// change. After that, parts are set in the order key, QoS, header, payload, and the payload is the
// one whose container type can be refused with an exception.
bool ReqMsgTranslator::decode(const EncodedMsg* encoded, common::Msg* msg, bool shareEncoded) {
  const LynxEncodedMsg* wrapper = asLynxEncodedMsg(encoded);
  MsgInt* in = nullptr;
  ReqMsg* m = asMessage<ReqMsg, ReqMsgInt>(msg, in);
  if (wrapper == nullptr || m == nullptr) return false;
  const XnlMsg* held = wrapper->getLynxMsg();
  if (held == nullptr) return false;
  const unsigned char mClass = held->msgBase.mClass;
  if (mClass != LYNX_MC_REQUEST && mClass != LYNX_MC_CLOSE) return false;
  const bool copy = m->_copyMode;
  const unsigned char major = held->msgBase.xnlMajorVer;
  const unsigned char minor = held->msgBase.xnlMinorVer;

  m->_msgModelType = held->msgBase.mType;
  m->setVersion(major, minor);

  // A close ends here: it has no key, QoS or payload to read, so those parts of the message stay
  // as they were, and shareEncoded has no effect.
  if (mClass == LYNX_MC_CLOSE) {
    const XnlCloseMsg& c = held->closeMsg;
    m->_interactionType = 0;
    if (c.closeFlags & LYNX_CLOSE_HAS_EXTENDED_HEADER)
      setHeaderFromWire(in, c.extendedHeader, copy, m->_header, m->_pAttachedHeader, m->_hintMask);
    return true;
  }

  const XnlRequestMsg& x = held->requestMsg;
  const uint16_t flags = x.requestFlags;
  const bool streaming = (flags & LYNX_REQUEST_STREAMING) != 0;
  const bool noRefresh = (flags & LYNX_REQUEST_NO_REFRESH) != 0;
  // The two wire flags give four cases: refresh with streaming is 0x03, refresh alone 0x01,
  // streaming without refresh 0x02, and neither is a pause, 0x04.
  if (!noRefresh)
    m->_interactionType = streaming ? (ReqMsg::InitialImageFlag | ReqMsg::InterestAfterRefreshFlag)
                                    : ReqMsg::InitialImageFlag;
  else
    m->_interactionType = streaming ? ReqMsg::InterestAfterRefreshFlag : ReqMsg::PauseFlag;

  // The bits are added to the mask, so an indication set before decoding stays on when the wire
  // flag is absent.
  if (flags & LYNX_REQUEST_UPDATE_KEY) m->_indicationMask |= ReqMsg::AttribInfoInUpdatesFlag;
  if (flags & LYNX_REQUEST_UPDATE_CONFLATION) m->_indicationMask |= ReqMsg::PassThroughFlag;
  if (flags & kRequestPrivateStreamFlag) m->_indicationMask |= ReqMsg::PrivateStreamFlag;

  if (flags & LYNX_REQUEST_HAS_PRIORITY) {
    m->_priorityClass = x.priorityClass;
    m->_priorityCount = x.priorityCount;
    m->_hintMask |= ReqMsg::PriorityFlag;
  }

  // A request always carries a key. Decoding fills the message's own
  // attribute info, never one the caller attached (that is the caller's
  // const object).
  const XnlKey& key = x.requestKey;
  AttribInfoInt a(m->_attribInfo);
  // The numeric id in the key is not used. Its flag only triggers taking the service name that
  // travels beside the message in the wrapper.
  if (key.flags & LYNX_KEY_HAS_SERVICE_ID) a.setServiceNameFromWire(wrapper->serviceName(), copy);
  if (key.flags & LYNX_KEY_HAS_NAME) a.setNameFromWire(key.name.data, key.name.length, copy);
  if (key.flags & LYNX_KEY_HAS_NAME_TYPE) m->_attribInfo.setNameType(key.nameType);
  if (key.flags & LYNX_KEY_HAS_IDENTIFIER) m->_attribInfo.setIdentifier(key.identifier);
  if (key.flags & LYNX_KEY_HAS_FILTER) m->_attribInfo.setFilter(key.filter);
  if (key.flags & LYNX_KEY_HAS_OPAQUE)
    a.setAttribFromWire(key.opaqueDataFormat, key.opaque.data, key.opaque.length, major, minor,
                        copy);
  // Detached so that getAttribInfo() returns the info just filled instead of the caller's object.
  m->_pAttachedAttribInfo = nullptr;
  if (in != nullptr)
    in->setHintMaskInt(m->_hintMask | ReqMsg::AttribInfoFlag);
  else
    m->_hintMask |= ReqMsg::AttribInfoFlag;

  if (flags & LYNX_REQUEST_HAS_QOS) {
    // Starting from a fresh request keeps an earlier decode's worst values out when the wire sends
    // only the best QoS.
    common::QualityOfServiceRequest qos;
    LynxQos_To_QMXQOSRbest(x.qos, qos);
    if (flags & LYNX_REQUEST_HAS_WORST_QOS) LynxQos_To_QMXQOSRworst(x.worstQos, qos);
    m->_qos = qos;
    m->_pAttachedQos = nullptr;
    m->_hintMask |= ReqMsg::RequestedQualityOfServiceFlag;
  }

  if (flags & LYNX_REQUEST_HAS_EXTENDED_HEADER)
    setHeaderFromWire(in, x.extendedHeader, copy, m->_header, m->_pAttachedHeader, m->_hintMask);

  // Format 0 means no payload. Otherwise 2 becomes a DataBuffer of type 130 and 4 a value of data
  // type 132, while 12 and above are refused.
  if (x.msgBase.dataFormat != 0) {
    data::DataSlot& slot = in != nullptr ? in->getDataContainer() : m->_payload;
    // If filling raises, neither the current payload pointer nor PayloadFlag has been changed.
    m->_pCurrentPayload = &fillFromWire(slot, x.msgBase.dataFormat, x.msgBase.dataBody.data,
                                        x.msgBase.dataBody.length, major, minor, copy);
    m->_hintMask |= ReqMsg::PayloadFlag;
  }

  // setEncodedBuffer passes false, since its encoded buffer already borrows the message's own
  // copy. With true, the memory behind the wire message must outlive its use through this buffer.
  if (shareEncoded) {
    common::Buffer& target = in != nullptr ? in->getEncodedBufferInt() : m->_encodedBuffer;
    int length = static_cast<int>(x.msgBase.msgBuffer.length);
    target.setFrom(reinterpret_cast<unsigned char*>(x.msgBase.msgBuffer.data), length, length,
                   false);
  }
  return true;
}

// Describes the message in the record without encoding it. A message that is no ReqMsg leaves the
// record as it was.
void ReqMsgTranslator::internalEncode(const common::Msg* msg, XnlMsg& out) {
  const auto* m = dynamic_cast<const ReqMsg*>(msg);
  if (m == nullptr) return;
  XnlRequestMsg& x = out.requestMsg;
  x.msgBase.mClass = LYNX_MC_REQUEST;
  x.msgBase.mType = m->_msgModelType;
  x.msgBase.xnlMajorVer = m->_majorVersion;
  x.msgBase.xnlMinorVer = m->_minorVersion;
  x.msgBase.streamId = 0;

  // Pause wins over streaming.
  const unsigned char it = m->_interactionType;
  // Type 0x03 gives streaming only, and 0x07 gives no-refresh without streaming because of the
  // pause bit. Type 0, left by a decoded close, gives the same flags as a pause.
  if (!(it & ReqMsg::InitialImageFlag)) x.requestFlags |= LYNX_REQUEST_NO_REFRESH;
  if (it & ReqMsg::InterestAfterRefreshFlag) x.requestFlags |= LYNX_REQUEST_STREAMING;
  if (it & ReqMsg::PauseFlag) {
    x.requestFlags &= static_cast<uint16_t>(~LYNX_REQUEST_STREAMING);
    x.requestFlags |= LYNX_REQUEST_NO_REFRESH;
  }

  const unsigned char ind = m->_indicationMask;
  if (ind & ReqMsg::AttribInfoInUpdatesFlag) x.requestFlags |= LYNX_REQUEST_UPDATE_KEY;
  if (ind & ReqMsg::PassThroughFlag) x.requestFlags |= LYNX_REQUEST_UPDATE_CONFLATION;
  if (ind & ReqMsg::PrivateStreamFlag) x.requestFlags |= kRequestPrivateStreamFlag;

  if (m->_hintMask & ReqMsg::PriorityFlag) {
    x.requestFlags |= LYNX_REQUEST_HAS_PRIORITY;
    x.priorityClass = m->_priorityClass;
    x.priorityCount = m->_priorityCount;
  }

  // Without this bit the key keeps flags 0 and is still encoded, by encodeWholeMsg.
  if (m->_hintMask & ReqMsg::AttribInfoFlag) {
    const AttribInfo& a = m->getAttribInfo();
    XnlKey& key = x.requestKey;
    const unsigned char bits = a.getHintMask();
    // The service name is not encoded: callers carry it beside the message.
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
      // Held by reference because the key points into this buffer after the block ends. A local
      // copy would leave it dangling.
      const common::Buffer& bytes = attrib.getEncodedBuffer();
      key.opaqueDataFormat = wireContainerTypeOf(attrib);
      key.opaque.length = static_cast<uint32_t>(bytes.getSize());
      key.opaque.data = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.getData()));
      key.flags |= LYNX_KEY_HAS_OPAQUE;
    }
  }

  if (m->_hintMask & ReqMsg::RequestedQualityOfServiceFlag) {
    x.requestFlags |= LYNX_REQUEST_HAS_QOS;
    // The conversion only sets fields, so it relies on the zeroed record. The worst flag follows
    // its result, so a worst QoS is announced only when one was written.
    if (QMXQOSR_To_LynxQos(m->getRequestedQualityOfService(), x.qos, x.worstQos))
      x.requestFlags |= LYNX_REQUEST_HAS_WORST_QOS;
  }

  if (m->_hintMask & ReqMsg::HeaderFlag) {
    const common::Buffer& header = m->getHeader();
    // The mask clears the top bit, and any size below 2^31 passes unchanged.
    x.extendedHeader.length = static_cast<uint32_t>(header.getSize()) & 0x7FFFFFFFu;
    x.extendedHeader.data = reinterpret_cast<char*>(const_cast<unsigned char*>(header.getData()));
    x.requestFlags |= LYNX_REQUEST_HAS_EXTENDED_HEADER;
  }

  if (m->_hintMask & ReqMsg::PayloadFlag) {
    const common::Data& payload = m->getPayload();
    const common::Buffer& bytes = payload.getEncodedBuffer();
    x.msgBase.dataFormat = wireContainerTypeOf(payload);
    x.msgBase.dataBody.length = static_cast<uint32_t>(bytes.getSize());
    x.msgBase.dataBody.data = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes.getData()));
  } else {
    // This is the value decode() takes as "no payload".
    x.msgBase.dataFormat = 0;
  }
}

}  // namespace message
}  // namespace qmx
