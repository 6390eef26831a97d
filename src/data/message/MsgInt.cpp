#include "data/message/MsgInt.h"

#include <cstring>
#include <memory>
#include <typeinfo>

#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/FieldList.h"
#include "data/message/AttribInfo.h"

namespace qmx {
namespace message {

namespace {

const data::DataBuffer* asDataBuffer(const common::Data& value) {
  if (data::DataInt::dataTypeOf(value) != data::kDataBufferType) return nullptr;
  return dynamic_cast<const data::DataBuffer*>(&value);
}

// Morphs the slot to the source's class and carries a DataBuffer's type.
common::Data& morphLike(data::DataSlot& slot, const common::Data& source) {
  common::Data& target = data::FieldListInt::shallowMorph(slot, data::DataInt::dataTypeOf(source));
  if (const data::DataBuffer* from = asDataBuffer(source)) {
    if (auto* to = dynamic_cast<data::DataBuffer*>(&target))
      to->setDataBufferType(from->getDataBufferType());
  }
  return target;
}

}  // namespace

bool MsgInt::isLynxDataFormatAnQmxDataBuffer(unsigned char containerType) {
  return containerType == LYNX_DF_OPAQUE - 128 || containerType == LYNX_DF_XML - 128 ||
         containerType == LYNX_DF_ANSI_PAGE - 128;
}

unsigned char partTypeOf(const common::Data& value) {
  if (const data::DataBuffer* buffer = asDataBuffer(value)) return buffer->getDataBufferType();
  return data::DataInt::dataTypeOf(value);
}

unsigned char wireContainerTypeOf(const common::Data& value) {
  return static_cast<unsigned char>(partTypeOf(value) - 128);
}

common::Data& fillFromWire(data::DataSlot& slot, unsigned char containerType, const char* bytes,
                           uint32_t length, unsigned char major, unsigned char minor, bool copy) {
  common::Data* value;
  if (MsgInt::isLynxDataFormatAnQmxDataBuffer(containerType)) {
    common::Data& morphed = data::FieldListInt::shallowMorph(slot, data::kDataBufferType);
    static_cast<data::DataBuffer&>(morphed).setDataBufferType(
        static_cast<unsigned char>(containerType + 128));
    value = &morphed;
  } else {
    value =
        &data::FieldListInt::shallowMorph(slot, static_cast<unsigned char>(containerType + 128));
  }
  data::DataInt(*value).setEncodedBytes(bytes, length, copy);
  value->setAssociatedMetaInfo(major, minor);
  return *value;
}

common::Data& copyPartInto(data::DataSlot& slot, const common::Data& source) {
  if (&slot.get() == &source) return slot.get();
  common::Data& target = morphLike(slot, source);
  data::DataInt(target).copyEncMsgData(source);
  return target;
}

common::Data& setPartCopy(data::DataSlot& slot, const common::Data& source) {
  if (&slot.get() == &source) return slot.get();
  common::Data& target = morphLike(slot, source);
  const common::Buffer& bytes = source.getEncodedBuffer();
  data::DataInt in(target);
  in.setEncodedBytes(reinterpret_cast<const char*>(bytes.getData()),
                     static_cast<uint32_t>(bytes.getSize()), true);
  in.setVersion(data::DataInt::majorVersionOf(source), data::DataInt::minorVersionOf(source));
  return target;
}

bool encodeWireInto(XnlMsg& wire, unsigned char majorVersion, unsigned char minorVersion,
                    common::Buffer& out) {
  int size = lynxSizeOfMsg(&wire, LYNX_COPY_ALL);
  if (size <= 0) return false;
  std::unique_ptr<char[]> work(new char[static_cast<size_t>(size)]);
  XnlBuffer bytes{static_cast<uint32_t>(size), work.get()};
  XnlEncIterator iter{};
  iter.majorVersion = majorVersion;
  iter.minorVersion = minorVersion;
  if (encodeWholeMsg(&bytes, &iter, &wire) != 0) return false;
  out.setFrom(reinterpret_cast<unsigned char*>(work.get()),
              static_cast<int>(iter.curPos - work.get()));
  return true;
}

void setHeaderPart(bool copyMode, const common::Buffer& source, common::Buffer& own,
                   const common::Buffer*& attached) {
  if (copyMode) {
    if (&source != &own) {
      if (!own.ownsMemory()) emptyBuffer(own);
      own = source;
    }
    attached = nullptr;
  } else {
    attached = &source;
  }
}

int encodeWholeMsg(XnlBuffer* out, XnlEncIterator* iter, const XnlMsg* msg) {
  // The codec refuses a key without flags followed by a non-empty extended
  // header (it cannot write the header before the caller's key). Start it on
  // a copy whose header is empty, so it leaves both, and write them below.
  XnlMsg start = *msg;
  const XnlKey* ownKey = lynxExtractKey(&start);
  XnlBuffer* startHeader = lynxExtractExtendedHeader(&start);
  if (ownKey != nullptr && ownKey->flags == 0 && startHeader != nullptr)
    *startHeader = XnlBuffer{0, nullptr};
  int ret = lynxEncodeMsgInit(out, iter, &start, 0);
  if (ret < 0) return ret;
  if (iter->state == LYNX_MSG_ES_KEY_LEFT || iter->state == LYNX_MSG_ES_KEY_EXT_LEFT) {
    // Every class record keeps its key at the same place only by accident:
    // take it through the codec's accessor.
    const XnlKey* key = lynxExtractKey(const_cast<XnlMsg*>(msg));
    ret = key != nullptr ? lynxEncodeKey(iter, key) : LYNX_RET_INVALID_ARGUMENT;
  }
  if (ret >= 0 && iter->state == LYNX_MSG_ES_EXT_LEFT) {
    const XnlBuffer* header = lynxExtractExtendedHeader(const_cast<XnlMsg*>(msg));
    ret = header != nullptr ? lynxEncodeExtendedHeader(iter, header) : LYNX_RET_INVALID_ARGUMENT;
  }
  if (ret >= 0 && iter->state != LYNX_MSG_ES_HEADER_DONE) ret = LYNX_RET_INVALID_ARGUMENT;
  const XnlBuffer& body = msg->msgBase.dataBody;
  if (ret >= 0 && body.length > 0 && body.data == nullptr) ret = LYNX_RET_INVALID_ARGUMENT;
  if (ret >= 0 && body.length > 0 && msg->msgBase.dataFormat == 0)
    ret = LYNX_RET_UNEXPECTED_ENCODER_CALL;
  if (ret >= 0 && static_cast<size_t>(iter->endPos - iter->curPos) < body.length)
    ret = LYNX_RET_BUFFER_TOO_SMALL;
  if (ret < 0) {
    lynxEncodeMsgComplete(iter, 0);
    return ret;
  }
  if (body.length != 0) std::memcpy(iter->curPos, body.data, body.length);
  iter->curPos += body.length;
  return lynxEncodeMsgComplete(iter, 1);
}

void releasePart(data::DataSlot& slot) { data::DataInt(slot.get()).releaseEncData(); }

void emptyBuffer(common::Buffer& buffer) {
  if (buffer.ownsMemory() && buffer.getSize() == 0) return;  // already empty
  if (buffer.ownsMemory())
    buffer.setFrom(nullptr, 0);
  else
    buffer.setFrom(nullptr, 0, 0, true);
}

DecodedBytes::DecodedBytes(const common::Buffer& buffer) : _size(buffer.getSize()) {
  if (_size == 0) return;
  _bytes.reset(new unsigned char[static_cast<size_t>(_size)]);
  std::memcpy(_bytes.get(), buffer.getData(), static_cast<size_t>(_size));
}

bool DecodedBytes::holds(const void* p) const {
  const auto* at = static_cast<const unsigned char*>(p);
  return _bytes != nullptr && at >= _bytes.get() && at < _bytes.get() + _size;
}

void DecodedBytes::lendTo(common::Buffer& encoded) {
  emptyBuffer(encoded);
  encoded.setFrom(_bytes.get(), _size, _size, false);
}

void DecodedBytes::giveTo(common::Buffer& encoded) {
  emptyBuffer(encoded);
  encoded.setFrom(_bytes.release(), _size, _size, true);
  _size = 0;
}

void DecodedBytes::release() {
  _bytes.reset();
  _size = 0;
}

namespace {

void ownSlotIn(const DecodedBytes& earlier, data::DataSlot& slot) {
  data::DataInt in(slot.get());
  const XnlBuffer& bytes = in.encData();
  if (bytes.length != 0 && !in.ownsEncData() && earlier.holds(bytes.data))
    in.setEncodedBytes(bytes.data, bytes.length, true);
}

}  // namespace

void ownPartsIn(const DecodedBytes& earlier, AttribInfo& info, common::Buffer& header,
                data::DataSlot& payload) {
  const common::QMX_String& name = info.getName();
  if (!name.empty() && earlier.holds(name.data()))
    AttribInfoInt(info).setNameFromWire(name.data(), static_cast<uint32_t>(name.length()), true);
  AttribInfoInt in(info);
  ownSlotIn(earlier, in.container());
  if (header.getSize() != 0 && !header.ownsMemory() && earlier.holds(header.getData()))
    header.setFrom(header.getData(), header.getSize(), header.getSize());
  ownSlotIn(earlier, payload);
}

}  // namespace message
}  // namespace qmx
