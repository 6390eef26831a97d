#include "data/DataInt.h"

namespace qmx {
namespace data {

void DataInt::copyEncMsgData(const common::Data& source) {
  common::Data& d = _data;
  if (&source == &d) return;
  d._copyMode = source._copyMode;
  d._dataType = source._dataType;
  d._pParent = source._pParent;
  d._encState = source._encState;
  d.setVersion(source._majorVersion, source._minorVersion);
  d._headerDecoded = false;
  d._encCapacity = 0;
  d.dropDecodedState();
  if (source._encData.data == nullptr) return;
  d.copyIntoOwnBlock(source._encData.data, source._encData.length);
  d._encCapacity = source._encData.length;
  d._ownsEncData = true;
}

void DataInt::setDecRawBuffer(char* bytes, unsigned length) {
  common::Data& d = _data;
  if (bytes == nullptr) length = 0;
  if (d._copyMode) {
    d.copyIntoOwnBlock(bytes, length);
    d._ownsEncData = true;
  } else {
    d.designateBorrowed(bytes, length);
    d._ownsEncData = false;
  }
  d._encState = 2;
  d._encCapacity = 0;
  d._headerDecoded = false;
  d.dropDecodedState();
}

void DataInt::setEncodedBytes(const char* bytes, uint32_t length, bool copy) {
  common::Data& d = _data;
  if (bytes == nullptr) length = 0;
  if (copy) {
    d.copyIntoOwnBlock(bytes, length);
    d._ownsEncData = true;
  } else {
    d.designateBorrowed(bytes, length);
    d._ownsEncData = false;
  }
  d._encState = 2;
  d._encCapacity = 0;
  d._headerDecoded = false;
  d.dropDecodedState();
}

void DataInt::releaseEncData() {
  common::Data& d = _data;
  d.releaseOwnBlock();
  d._encData.data = nullptr;
  d._encData.length = 0;
  d._encCapacity = 0;
  d._ownsEncData = false;
  d._headerDecoded = false;
  d.dropDecodedState();
}

}  // namespace data
}  // namespace qmx
