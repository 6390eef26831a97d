// Member definitions of SummaryContainer; included by Map.cpp, Series.cpp and
// Vector.cpp, each of which instantiates its own class.
#pragma once

#include <cstring>
#include <memory>

#include "data/DataBuffer.h"
#include "data/DataInt.h"
#include "data/DataTypes.h"
#include "data/internal/SummaryContainer.h"
#include "data/internal/ValueErrors.h"
#include "data/internal/ValueFactory.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace data {
namespace internal {

template <class D, class H>
SummaryContainer<D, H>::SummaryContainer(bool copyMode)
    : Data(D::kDataType), _summaryDataRef(nullptr), _summaryData(nullptr) {
  resetBase();
  resetContainer();
  _copyMode = copyMode;
  _ownsEncData = copyMode;
}

template <class D, class H>
SummaryContainer<D, H>::~SummaryContainer() {
  destroySummary();
}

template <class D, class H>
void SummaryContainer<D, H>::resetContainer() {
  _indicationMask = 0;
  std::memset(&_header, 0, sizeof _header);
  resetSetDbs();
  _summaryDataRef = nullptr;
}

// Both databases empty, with no definition left to look up.
template <class D, class H>
void SummaryContainer<D, H>::resetSetDbs() {
  for (auto& d : _elementListSetDb.definitions) d = nullptr;
  _elementListSetDb.definitionCount = 0;
  _elementListSetDb.poolNext = nullptr;
  for (auto& d : _fieldListSetDb.definitions) d = nullptr;
  _fieldListSetDb.definitionCount = 0;
  _fieldListSetDb.poolNext = nullptr;
  _setDb = nullptr;
  _dataDefCount = 0;
}

template <class D, class H>
void SummaryContainer<D, H>::destroySummary() {
  if (_summaryData == nullptr) return;
  if (_summaryDataRef == _summaryData) _summaryDataRef = nullptr;
  delete _summaryData;
  _summaryData = nullptr;
}

template <class D, class H>
void SummaryContainer<D, H>::clear() {
  resetBase();
  destroySummary();
  resetContainer();
}

// New bytes: everything decoded from the old ones goes (the summary object
// may point into them, the databases' definitions do), as do the header's
// slices. Masks and numbers a setter stored stay, as a first decode of the
// new bytes overwrites what they carry.
template <class D, class H>
void SummaryContainer<D, H>::dropDecodedState() {
  destroySummary();
  resetSetDbs();
  _header.setDefinitions = XnlBuffer{0, nullptr};
  _header.summaryData = XnlBuffer{0, nullptr};
  _header.entriesData = XnlBuffer{0, nullptr};
}

template <class D, class H>
void SummaryContainer<D, H>::startDecode() const {
  if (_encState != 2 || _headerDecoded) return;
  auto* self = const_cast<SummaryContainer*>(this);
  int rc = D::decode(&self->_header, &self->_decIter, &_encData);
  if (rc < 0) throwValueError(lynxDataRetCodeString(rc), D::_className, D::kDecodeMethod);
  if (_header.count != 0) self->_indicationMask |= 0x04;
  if ((_header.flags & 0x02) != 0) self->_indicationMask |= 0x02;
  if (D::kPermissionFlag != 0 && (_header.flags & D::kPermissionFlag) != 0)
    self->_indicationMask |= 0x08;
  if (D::kPassThroughFlag != 0 && (_header.flags & D::kPassThroughFlag) != 0)
    self->_indicationMask |= 0x10;
  if ((_header.flags & 0x01) != 0) {
    self->_indicationMask |= 0x01;
    self->decodeSetDefinitions();
  }
  self->_headerDecoded = true;
}

// A bad block is refused whole: the database and the count go back to empty
// so nothing half-decoded is ever used.
template <class D, class H>
void SummaryContainer<D, H>::decodeSetDefinitions() {
  resetSetDbs();
  int rc = 0;
  switch (static_cast<unsigned char>(_header.dataFormat + 128)) {
    case kFieldListType:
      rc = lynxDecodeFieldListSetDefinitionCount(&_header.setDefinitions, &_dataDefCount);
      if (rc >= 0)
        rc = lynxDecodeFieldListSetDefinitionsDb(&_fieldListSetDb, &_header.setDefinitions);
      if (rc >= 0) _setDb = &_fieldListSetDb;
      break;
    case kElementListType:
      rc = lynxDecodeElementListSetDefinitionCount(&_header.setDefinitions, &_dataDefCount);
      if (rc >= 0)
        rc = lynxDecodeElementListSetDefinitionsDb(&_elementListSetDb, &_header.setDefinitions);
      if (rc >= 0) _setDb = &_elementListSetDb;
      break;
    default:
      throwValueError("Invalid data format", D::_className, D::kFormatMethod);
  }
  if (rc < 0) {
    resetSetDbs();
    throwValueError(lynxDataRetCodeString(rc), D::_className, D::kDecodeMethod);
  }
}

template <class D, class H>
unsigned SummaryContainer<D, H>::headerCount() const {
  startDecode();
  return _header.count;
}

template <class D, class H>
unsigned char SummaryContainer<D, H>::getIndicationMask() const {
  startDecode();
  return _indicationMask;
}

template <class D, class H>
void SummaryContainer<D, H>::setIndicationMask(unsigned char mask) {
  _indicationMask = mask;
  if ((mask & 0x01) != 0) _header.flags |= 0x01;
  if ((mask & 0x02) != 0) _header.flags |= 0x02;
  if (D::kPermissionFlag != 0 && (mask & 0x08) != 0) _header.flags |= D::kPermissionFlag;
  if (D::kPassThroughFlag != 0 && (mask & 0x10) != 0) _header.flags |= D::kPassThroughFlag;
}

template <class D, class H>
unsigned char SummaryContainer<D, H>::getHintMask() const {
  startDecode();
  unsigned char mask = (_header.flags & D::kTotalCountHintFlag) != 0 ? 0x01 : 0x00;
  if (D::kKeyFieldIdFlag != 0 && (_header.flags & D::kKeyFieldIdFlag) != 0) mask |= 0x02;
  return mask;
}

template <class D, class H>
unsigned SummaryContainer<D, H>::getDataDefCount() const {
  startDecode();
  return _dataDefCount;
}

template <class D, class H>
unsigned SummaryContainer<D, H>::getTotalCountHint() const {
  startDecode();
  return _header.countHint;
}

template <class D, class H>
void SummaryContainer<D, H>::setTotalCountHint(unsigned hint) {
  _header.countHint = hint;
  _header.flags |= D::kTotalCountHintFlag;
}

template <class D, class H>
const common::Data& SummaryContainer<D, H>::getSummaryData() const {
  startDecode();
  if (_summaryData != nullptr) return *_summaryData;
  auto* self = const_cast<SummaryContainer*>(this);
  unsigned char type = static_cast<unsigned char>(_header.dataFormat + 128);
  std::unique_ptr<common::Data> made(makeValue(type, _copyMode));
  if (!made) throwValueError("Unknown dataType of _summaryData", D::_className, "getSummaryData()");
  DataInt summary(*made);
  summary.setEncodedBytes(_header.summaryData.data, _header.summaryData.length, _copyMode);
  summary.setVersion(_majorVersion, _minorVersion);
  self->_summaryData = made.release();
  return *_summaryData;
}

template <class D, class H>
void SummaryContainer<D, H>::setSummaryData(const common::Data& given) {
  common::Data& summary = const_cast<common::Data&>(given);
  DataInt in(summary);
  bool preEncoded = in.encState() == 2;
  if (!preEncoded && (_indicationMask & 0x01) != 0 && _encIter.state != LYNX_ES_SUMMARY)
    throwValueError(D::kDefinitionsFirstText, D::_className, "setSummaryData()");

  // A primitive holder's summary type is the type of the value it holds.
  unsigned char classType = in.dataType();
  unsigned char summaryType = classType;
  if (classType == kDataBufferType) {
    if (const auto* holder = dynamic_cast<const DataBuffer*>(&given))
      summaryType = holder->getDataBufferType();
  }
  uint8_t format = static_cast<uint8_t>(summaryType + 128);
  if (_header.dataFormat == 0)
    _header.dataFormat = format;
  else if (_header.dataFormat != format)
    throwValueError("Summary Data Type does NOT match Set Definition Data Type", D::_className,
                    "setSummaryData()");

  if (!_copyMode) {
    if (in.majorVersion() != _majorVersion || in.minorVersion() != _minorVersion)
      throwValueError("Unable to pass in summary data of different version as reference",
                      D::_className, "setSummaryData()");
    _summaryDataRef = &summary;
  } else {
    if (!preEncoded)
      throwValueError("Pre-encoded data is required", D::_className, "setSummaryData()");
    destroySummary();
    _summaryData = makeValue(classType, true);
    if (_summaryData == nullptr)
      throwValueError("Unknown dataType of passed in summaryData", D::_className,
                      "setSummaryData()");
    // A holder copy keeps the type of the value it holds.
    if (classType == kDataBufferType)
      static_cast<DataBuffer*>(_summaryData)->setDataBufferType(summaryType);
    DataInt copy(*_summaryData);
    const XnlBuffer& bytes = in.encData();
    if (in.majorVersion() == _majorVersion && in.minorVersion() == _minorVersion) {
      copy.setEncodedBytes(bytes.data, bytes.length, true);
    } else {
      std::unique_ptr<char[]> room(new char[bytes.length + 100]);
      XnlBuffer out{bytes.length + 100, room.get()};
      XnlEncIterator iter;
      std::memset(&iter, 0, sizeof iter);
      iter.buffer = &out;
      iter.curPos = out.data;
      iter.endPos = out.data + out.length;
      iter.majorVersion = _majorVersion;
      iter.minorVersion = _minorVersion;
      int rc = lynxReEncodeDataFormat(&iter, &bytes, static_cast<uint8_t>(summaryType - 128),
                                      in.majorVersion(), in.minorVersion(), nullptr);
      if (rc < 0)
        throwValueError("Reencode summary data with different version failed.", D::_className,
                        "setSummaryData()");
      copy.setEncodedBytes(out.data, static_cast<uint32_t>(iter.curPos - out.data), true);
    }
    // Its bytes are in the container's version now.
    copy.setVersion(_majorVersion, _minorVersion);
    _summaryDataRef = _summaryData;
  }

  switch (_encIter.state) {
    case LYNX_ES_HEADER:
      if (preEncoded) {
        _header.summaryData = DataInt(*_summaryDataRef).encData();
        return;
      }
      if ((_header.flags & 0x01) != 0)
        throwEncodeInitError("Not ready to encode Summary Data", D::kName, D::_className);
      if (_pParent == nullptr) beginOwnEncoding();
      {
        // The linked summary writes itself; the encoder start waits for it.
        _header.summaryData = XnlBuffer{0, nullptr};
        int rc = D::encodeInit(&_encData, &_header, &_encIter, 0, 0);
        if (rc < 0) throwEncodeInitError(lynxDataRetCodeString(rc), D::kName, D::_className);
      }
      DataInt(summary).setParent(this);
      return;
    case LYNX_ES_SUMMARY:
      if (preEncoded) {
        _header.summaryData = DataInt(*_summaryDataRef).encData();
        writePreEncodedSummary();
      } else {
        DataInt(summary).setParent(this);
      }
      return;
    default:
      throwEncodeInitError("Not ready to encode Summary Data", D::kName, D::_className);
  }
}

// Copies the summary bytes to where the encoder waits for them and completes
// the summary. Bytes that do not fit the room ("Buffer too small"), or a
// summary too long for its 15-bit length field ("Too much data in buffer"),
// are refused in the "while" form and leave the encoder waiting as before.
template <class D, class H>
void SummaryContainer<D, H>::writePreEncodedSummary() {
  const XnlBuffer& bytes = _header.summaryData;
  char* start = _encIter.curPos;
  if (start == nullptr || bytes.length > static_cast<size_t>(_encIter.endPos - start))
    throwEncodeInitError(lynxDataRetCodeString(LYNX_RET_BUFFER_TOO_SMALL), D::kName, D::_className);
  XnlEncIterator before = _encIter;
  if (bytes.length != 0) std::memcpy(start, bytes.data, bytes.length);
  _encIter.curPos = start + bytes.length;
  int rc = D::summaryComplete(&_encIter, 1);
  if (rc < 0) {
    _encIter = before;  // still waiting for a summary that fits
    throwEncodeInitError(lynxDataRetCodeString(rc), D::kName, D::_className);
  }
}

// A top-level container encodes into a block of its own, reused once it is
// large enough.
template <class D, class H>
void SummaryContainer<D, H>::beginOwnEncoding() {
  // What was decoded from the bytes held so far (header slices, a summary
  // object pointing into them, set definitions) may point into the block
  // about to be replaced, and no longer describes the content.
  _header.setDefinitions = XnlBuffer{0, nullptr};
  _header.entriesData = XnlBuffer{0, nullptr};
  destroySummary();
  resetSetDbs();
  if (_encCapacity >= kContainerEncodeBlock && holdsOwnBlock()) {
    _encData.length = _encCapacity;
  } else {
    char* block = allocateOwnBlock(kContainerEncodeBlock);
    block[0] = 0;
    _encCapacity = kContainerEncodeBlock;
    _ownsEncData = true;
  }
  _encState = 1;
}

}  // namespace internal
}  // namespace data
}  // namespace qmx
