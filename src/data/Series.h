// Series: a container of rows with its header (indication and hint masks,
// entry count, total count hint), its set definitions decoded into local
// databases and its summary data (internal/SummaryContainer.h has the shared
// rules).
//
// Decode failures raise "<codec text> in class [Series] in method
// [startDecodeSeries()]"; set definitions of a format other than field or
// element list raise "Invalid data format in class [Series] in method
// [startDecodeSeries]".
#pragma once

#include "common/QMX_String.h"
#include "data/DataTypes.h"
#include "data/internal/SummaryContainer.h"

namespace qmx {
namespace data {

class Series : public internal::SummaryContainer<Series, XnlSeries> {
 public:
  static const common::QMX_String _className;  // "Series"

  explicit Series(bool copyMode);
  ~Series() override;

  unsigned getCount() const { return headerCount(); }

 private:
  friend class internal::SummaryContainer<Series, XnlSeries>;
  friend class SeriesInt;
  static constexpr unsigned char kDataType = kSeriesType;
  static constexpr const char* kName = "Series";
  static constexpr uint8_t kTotalCountHintFlag = LYNX_SRF_HAS_TOTAL_COUNT_HINT;
  static constexpr uint8_t kKeyFieldIdFlag = 0;
  static constexpr uint8_t kPermissionFlag = 0;
  static constexpr uint8_t kPassThroughFlag = 0;
  static constexpr const char* kDecodeMethod = "startDecodeSeries()";
  static constexpr const char* kFormatMethod = "startDecodeSeries";
  static constexpr const char* kDefinitionsFirstText =
      "DataDefinitions MUST be encoded before setting SummaryData";
  static int decode(XnlSeries* h, XnlDecIterator* it, const XnlBuffer* b) {
    return lynxDecodeSeries(h, it, b);
  }
  static int encodeInit(XnlBuffer* b, XnlSeries* h, XnlEncIterator* it, uint16_t s, uint16_t d) {
    return lynxEncodeSeriesInit(b, h, it, s, d);
  }
  static int summaryComplete(XnlEncIterator* it, uint8_t ok) {
    return lynxEncodeSeriesSummaryComplete(it, ok);
  }
};

class SeriesInt {
 public:
  explicit SeriesInt(const Series& series) : _series(series) {}
  void startDecodeSeries() const { _series.getIndicationMask(); }
  const XnlSeries& header() const { return _series._header; }
  // The database the last decode filled: a field-list or element-list one.
  const void* setDb() const { return _series._setDb; }

 private:
  const Series& _series;
};

}  // namespace data
}  // namespace qmx
