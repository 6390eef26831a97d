// The reference-counted base shared by the implementations of the field
// dictionaries (LUME data dictionary, Tline dictionary): the dictionary
// handles share one implementation and count their references in it.
#pragma once

#include <cstdint>

namespace qmx {
namespace nox {

class DictImpl {
 public:
  virtual ~DictImpl() = default;
  // Neither takes a lock; the handles guard them with their reference lock.
  static DictImpl* Reference(DictImpl* impl);
  static uint32_t Unreference(DictImpl* impl);

  uint32_t refCount = 0;
};

}  // namespace nox
}  // namespace qmx
