#include "data/Data.h"

#include <cstring>

#include "events/Event/Handle.h"

namespace qmx {
namespace common {

Data::Data(unsigned char dataType)
    : _headerDecoded(false),
      _ownsEncData(false),
      _copyMode(false),
      _dataType(dataType),
      _encData{0, nullptr},
      _encCapacity(0),
      _pParent(nullptr),
      _decIter(),
      _encIter(),
      _encState(0),
      _majorVersion(kMajorVersion),
      _minorVersion(kMinorVersion),
      _encBuffer(nullptr, 0, 0, false),
      _heapBlock(nullptr),
      _heapBlockSize(0) {
  resetBase();
}

Data::~Data() { releaseOwnBlock(); }

const Buffer& Data::getEncodedBuffer() const {
  uint32_t length = _encData.length;
  if (length != 0 && _encIter.buffer != nullptr && _encIter.curPos != nullptr &&
      _encIter.buffer->data != nullptr)
    length = static_cast<uint32_t>(_encIter.curPos - _encIter.buffer->data);
  int size = static_cast<int>(length);
  _encBuffer.setFrom(reinterpret_cast<unsigned char*>(_encData.data), size, size, false);
  return _encBuffer;
}

void Data::setEncodedBuffer(const Buffer& buffer) {
  uint32_t size = static_cast<uint32_t>(buffer.getSize());
  if (_ownsEncData)
    copyIntoOwnBlock(buffer.getData(), size);
  else
    designateBorrowed(buffer.getData(), size);
  _encState = 2;
  _encCapacity = 0;
  _headerDecoded = false;
  dropDecodedState();
}

void Data::setAssociatedMetaInfo(const HandleInt& handle) {
  unsigned char major = handle.getMajorVersion();
  if (major != 0)
    setVersion(major, handle.getMinorVersion());
  else
    setVersion(_majorVersion, _minorVersion);
}

void Data::setAssociatedMetaInfo(unsigned char major, unsigned char minor) {
  setVersion(major, minor);
}

bool Data::isBlank() const { return _encData.length == 0; }

void Data::setVersion(unsigned char major, unsigned char minor) {
  _majorVersion = major;
  _minorVersion = minor;
  _decIter.majorVersion = major;
  _decIter.minorVersion = minor;
  _encIter.majorVersion = major;
  _encIter.minorVersion = minor;
}

void Data::resetBase() {
  _headerDecoded = false;
  _pParent = nullptr;
  _encState = 0;
  if (holdsOwnBlock()) {
    _encData.length = 0;
    _heapBlock[0] = 0;
  }
  // The start of the current entry is left as it was; everything else of the
  // encode cursor starts over. The decode cursor is set up again by the next
  // header decode.
  // Field by field: a whole-struct reset compiles to a string store whose
  // start-up costs more than the fields, and every container clear (each
  // received message's payload) runs this.
  static_assert(sizeof(XnlEncIterator) == 88, "reset every field of XnlEncIterator below");
  _encIter.buffer = nullptr;
  _encIter.curPos = nullptr;
  _encIter.endPos = nullptr;
  _encIter.countPos = nullptr;
  _encIter.entryCount = 0;
  _encIter.state = 0;
  _encIter.containerType = 0;
  _encIter.containerMark = XnlLengthMark{nullptr, 0};
  _encIter.entryMark = XnlLengthMark{nullptr, 0};
  _encIter.container = nullptr;
  setVersion(kMajorVersion, kMinorVersion);  // both cursors' versions too
}

void Data::copyIntoOwnBlock(const void* bytes, uint32_t length) {
  char* block = nullptr;
  if (length != 0) {
    block = new char[length];
    std::memcpy(block, bytes, length);
  }
  // Freed only after the copy: `bytes` may lie in the old block.
  delete[] _heapBlock;
  _heapBlock = block;
  _heapBlockSize = length;
  _encData.data = block;
  _encData.length = length;
}

char* Data::allocateOwnBlock(uint32_t size) {
  char* block = size != 0 ? new char[size] : nullptr;
  delete[] _heapBlock;
  _heapBlock = block;
  _heapBlockSize = size;
  _encData.data = block;
  _encData.length = size;
  return block;
}

void Data::designateBorrowed(const void* bytes, uint32_t length) {
  const char* p = static_cast<const char*>(bytes);
  // Bytes inside the own block (the value's own view handed back to it) keep
  // the block alive until the next replacement.
  bool inside = _heapBlock != nullptr && p >= _heapBlock && p < _heapBlock + _heapBlockSize;
  if (!inside) releaseOwnBlock();
  _encData.data = const_cast<char*>(p);
  _encData.length = length;
}

void Data::releaseOwnBlock() {
  if (_heapBlock == nullptr) return;
  if (_encData.data == _heapBlock) {
    _encData.data = nullptr;
    _encData.length = 0;
  }
  delete[] _heapBlock;
  _heapBlock = nullptr;
  _heapBlockSize = 0;
}

}  // namespace common
}  // namespace qmx
