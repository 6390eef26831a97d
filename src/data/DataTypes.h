// Data type codes of the value classes. All but kDataBufferType are XNL data
// type numbers; a container's wire format number is its code minus 128.
#pragma once

namespace qmx {
namespace data {

enum : unsigned char {
  kArrayType = 15,
  kNoDataType = 128,
  kFieldListType = 132,
  kElementListType = 133,
  kFilterListType = 135,
  kVectorType = 136,
  kMapType = 137,
  kSeriesType = 138,
  kDataBufferType = 139,
};

}  // namespace data
}  // namespace qmx
