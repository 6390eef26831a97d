/*
 * Keeps a plain count of references; acting on zero is left to callers.
 */
#include "busmsg/msg/NoxDictImpl.h"

namespace qmx {
namespace nox {

DictImpl* DictImpl::Reference(DictImpl* impl) {
  ++impl->refCount;
  return impl;
}

uint32_t DictImpl::Unreference(DictImpl* impl) { return --impl->refCount; }

}  // namespace nox
}  // namespace qmx
