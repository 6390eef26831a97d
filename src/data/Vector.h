// Vector: a container of entries by position with its header (indication and hint masks,
// entry count, total count hint, permission indication), its set definitions decoded into local
// databases and its summary data (internal/SummaryContainer.h has the shared
// rules).
//
// Decode failures raise "<codec text> in class [Vector] in method
// [startDecodeVector]"; set definitions of a format other than field or
// element list raise "Invalid data format in class [Vector] in method
// [startDecodeVector]". Header flag 0x10 is carried and mirrored in mask bit
// 0x10 without meaning anything here.
#pragma once

#include "common/QMX_String.h"
#include "data/DataTypes.h"
#include "data/internal/SummaryContainer.h"

namespace qmx {
namespace data {

class Vector : public internal::SummaryContainer<Vector, XnlVector> {
 public:
  static const common::QMX_String _className;  // "Vector"

  explicit Vector(bool copyMode);
  ~Vector() override;

  unsigned short getCount() const { return static_cast<unsigned short>(headerCount()); }

 private:
  friend class internal::SummaryContainer<Vector, XnlVector>;
  friend class VectorInt;
  static constexpr unsigned char kDataType = kVectorType;
  static constexpr const char* kName = "Vector";
  static constexpr uint8_t kTotalCountHintFlag = LYNX_VTF_HAS_TOTAL_COUNT_HINT;
  static constexpr uint8_t kKeyFieldIdFlag = 0;
  static constexpr uint8_t kPermissionFlag = LYNX_VTF_HAS_PER_ENTRY_PERM_DATA;
  static constexpr uint8_t kPassThroughFlag = 0x10;  // carried, not acted on
  static constexpr const char* kDecodeMethod = "startDecodeVector";
  static constexpr const char* kFormatMethod = "startDecodeVector";
  static constexpr const char* kDefinitionsFirstText =
      "Encode DataDefinitions before setting SummaryData";
  static int decode(XnlVector* h, XnlDecIterator* it, const XnlBuffer* b) {
    return lynxDecodeVector(h, it, b);
  }
  static int encodeInit(XnlBuffer* b, XnlVector* h, XnlEncIterator* it, uint16_t s, uint16_t d) {
    return lynxEncodeVectorInit(b, h, it, s, d);
  }
  static int summaryComplete(XnlEncIterator* it, uint8_t ok) {
    return lynxEncodeVectorSummaryComplete(it, ok);
  }
};

class VectorInt {
 public:
  explicit VectorInt(const Vector& vector) : _vector(vector) {}
  void startDecodeVector() const { _vector.getIndicationMask(); }
  const XnlVector& header() const { return _vector._header; }
  // The database the last decode filled: a field-list or element-list one.
  const void* setDb() const { return _vector._setDb; }

 private:
  const Vector& _vector;
};

}  // namespace data
}  // namespace qmx
