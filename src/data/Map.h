// Map: a container of entries under a primitive key, with its header
// (indication and hint masks, entry count, total count hint, key data type
// and key field id), its set definitions decoded into local databases and
// its summary data (internal/SummaryContainer.h has the shared rules).
//
// Decode failures raise "<codec text> in class [Map] in method
// [startDecodeMap()]" (also for a bad set-definition block) and "Invalid data
// format ..." for set definitions of a format other than field or element
// list.
#pragma once

#include "common/QMX_String.h"
#include "data/DataTypes.h"
#include "data/internal/SummaryContainer.h"

namespace qmx {
namespace data {

class Map : public internal::SummaryContainer<Map, XnlMap> {
 public:
  static const common::QMX_String _className;  // "Map"

  explicit Map(bool copyMode);
  ~Map() override;

  unsigned getCount() const { return headerCount(); }
  unsigned char getKeyDataType() const;
  // Sets no header flag.
  void setKeyDataType(unsigned char type);
  short getKeyFieldID() const;
  // Sets header flag 0x10 (hint mask bit 0x02).
  void setKeyFieldID(short id);

 private:
  friend class internal::SummaryContainer<Map, XnlMap>;
  friend class MapInt;
  static constexpr unsigned char kDataType = kMapType;
  static constexpr const char* kName = "Map";
  static constexpr uint8_t kTotalCountHintFlag = LYNX_MPF_HAS_TOTAL_COUNT_HINT;
  static constexpr uint8_t kKeyFieldIdFlag = LYNX_MPF_HAS_KEY_FIELD_ID;
  static constexpr uint8_t kPermissionFlag = LYNX_MPF_HAS_PER_ENTRY_PERM_DATA;
  static constexpr uint8_t kPassThroughFlag = 0;
  static constexpr const char* kDecodeMethod = "startDecodeMap()";
  static constexpr const char* kFormatMethod = "startDecodeMap()";
  static constexpr const char* kDefinitionsFirstText =
      "DataDefinitions MUST be encoded before setting SummaryData";
  static int decode(XnlMap* h, XnlDecIterator* it, const XnlBuffer* b) {
    return lynxDecodeMap(h, it, b);
  }
  static int encodeInit(XnlBuffer* b, XnlMap* h, XnlEncIterator* it, uint16_t s, uint16_t d) {
    return lynxEncodeMapInit(b, h, it, s, d);
  }
  static int summaryComplete(XnlEncIterator* it, uint8_t ok) {
    return lynxEncodeMapSummaryComplete(it, ok);
  }
};

// Internal face: reaches the decode start.
class MapInt {
 public:
  explicit MapInt(const Map& map) : _map(map) {}
  void startDecodeMap() const { _map.getIndicationMask(); }
  const XnlMap& header() const { return _map._header; }
  // The database the last decode filled: a field-list or element-list one.
  const void* setDb() const { return _map._setDb; }

 private:
  const Map& _map;
};

}  // namespace data
}  // namespace qmx
