// NoData: the empty payload, data type 128. Every message and attribute info
// starts with one in its payload slot (DataSlot), where the payload morphing
// constructs whatever value class the content needs in its place.
#pragma once

#include "data/Data.h"

namespace qmx {
namespace data {

class NoData : public common::Data {
 public:
  // Copy mode and ownership both follow `copyMode`.
  explicit NoData(bool copyMode);
  // Takes nothing of the source: an empty payload, both flags false.
  NoData(const NoData&);
  // Keeps this payload as it is (data type 128); nothing of the source.
  NoData& operator=(const NoData& other);
  ~NoData() override;

  // Frees an own block, drops borrowed bytes without freeing them, no longer
  // owns, and resets the base; data type 128.
  void clear();

  // A new empty payload, whatever this one holds. The caller deletes it.
  virtual NoData* clone() const;
};

}  // namespace data
}  // namespace qmx
