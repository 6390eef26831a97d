#include "data/NoData.h"

#include "data/DataTypes.h"

namespace qmx {
namespace data {

NoData::NoData(bool copyMode) : Data(kNoDataType) {
  _copyMode = copyMode;
  _ownsEncData = copyMode;
}

NoData::NoData(const NoData&) : Data(kNoDataType) {}

NoData& NoData::operator=(const NoData& other) {
  if (this != &other) _dataType = kNoDataType;
  return *this;
}

NoData::~NoData() = default;

void NoData::clear() {
  releaseOwnBlock();
  _ownsEncData = false;
  _encData.data = nullptr;
  _encData.length = 0;
  resetBase();
  _dataType = kNoDataType;
}

NoData* NoData::clone() const { return new NoData(*this); }

}  // namespace data
}  // namespace qmx
