#include "data/Map.h"

#include "data/internal/SummaryContainerImpl.h"

namespace qmx {
namespace data {

template class internal::SummaryContainer<Map, XnlMap>;

const common::QMX_String Map::_className("Map");

Map::Map(bool copyMode) : SummaryContainer(copyMode) {}

Map::~Map() = default;

unsigned char Map::getKeyDataType() const {
  startDecode();
  return _header.keyDataType;
}

void Map::setKeyDataType(unsigned char type) { _header.keyDataType = type; }

short Map::getKeyFieldID() const {
  startDecode();
  return _header.keyFieldId;
}

void Map::setKeyFieldID(short id) {
  _header.keyFieldId = id;
  _header.flags |= LYNX_MPF_HAS_KEY_FIELD_ID;
}

}  // namespace data
}  // namespace qmx
