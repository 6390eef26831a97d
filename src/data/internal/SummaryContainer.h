// The shared design of Map, Series and Vector: a container header decoded
// lazily and once, the set definitions of the container decoded into one of
// two local databases, an indication mask, and summary data read back as a
// value object or set to be written into the container's own encoding.
//
// Derived (CRTP) supplies its differences as statics: kDataType, kName (the
// container name in the "while" texts), _className, kTotalCountHintFlag,
// kMaskToFlags (mask bits that setIndicationMask maps to header flags:
// 0x08 -> flag 0x04, 0x10 -> flag 0x10), kDecodeMethod and kFormatMethod
// (method texts of a failed decode start), kDefinitionsFirstText, and the
// codec calls decode(), encodeInit() and summaryComplete().
//
// Mode: copy mode (the constructor's flag) copies summary data into value
// objects of the container's own; reference mode keeps the caller's summary
// object and gives getSummaryData() objects that point into the container's
// encoded bytes.
#pragma once

#include <cstdint>

#include "data/Data.h"
#include "wire/Data/xnlContainers.h"

namespace qmx {
namespace data {
namespace internal {

// The block a top-level container reserves when it begins encoding itself.
constexpr uint32_t kContainerEncodeBlock = 327680;

template <class Derived, class Header>
class SummaryContainer : public common::Data {
 public:
  ~SummaryContainer() override;

  // Back to a new container: header, databases, masks and summary objects
  // gone; the mode and an own block (emptied) stay.
  void clear();

  unsigned char getIndicationMask() const;
  // Replaces the mask; bits 0x01 and 0x02 (and the container's own bits)
  // also set their header flags, which nothing but clear removes.
  void setIndicationMask(unsigned char mask);
  unsigned char getHintMask() const;
  unsigned getDataDefCount() const;
  unsigned getTotalCountHint() const;
  void setTotalCountHint(unsigned hint);

  // The summary data as a value object of the data format's type, made once
  // per encoding and valid until clear, new bytes or destruction.
  const common::Data& getSummaryData() const;
  // Sets the summary data that the container's encoding carries; see the
  // source for the steps and the texts raised.
  void setSummaryData(const common::Data& summary);

 protected:
  explicit SummaryContainer(bool copyMode);
  void dropDecodedState() override;
  void startDecode() const;
  unsigned headerCount() const;

  unsigned char _indicationMask;
  unsigned char _dataDefCount;
  Header _header;
  XnlLocalElementListSetDb _elementListSetDb;
  XnlLocalFieldListSetDb _fieldListSetDb;
  void* _setDb;
  common::Data* _summaryDataRef;
  common::Data* _summaryData;

 private:
  void resetContainer();
  void resetSetDbs();
  void destroySummary();
  void decodeSetDefinitions();
  void writePreEncodedSummary();
  void beginOwnEncoding();
};

}  // namespace internal
}  // namespace data
}  // namespace qmx
