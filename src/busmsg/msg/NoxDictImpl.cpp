#include "busmsg/msg/NoxDictImpl.h"

DictImpl* DictImpl::Reference(DictImpl* impl) {
  ++impl->refCount;
  return impl;
}

uint32_t DictImpl::Unreference(DictImpl* impl) { return --impl->refCount; }
