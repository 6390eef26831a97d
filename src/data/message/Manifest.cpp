#include "data/message/Manifest.h"

#include "data/message/MsgInt.h"

namespace qmx {
namespace message {

namespace {

// Buffer assignment keeps equal bytes as they are, even borrowed ones (a
// decoded group pointing into wire bytes): forget those first, so that the
// assignment leaves a copy of our own.
void ownCopyOnly(common::Buffer& own) {
  if (!own.ownsMemory()) emptyBuffer(own);
}

}  // namespace

Manifest::Manifest(bool copyMode)
    : _hintMask(0),
      _seqNum(0),
      _conflationCount(0),
      _conflationTime(0),
      _pAttachedItemGroup(nullptr),
      _pAttachedPermissionData(nullptr),
      _copyMode(copyMode) {}

Manifest::Manifest(const Manifest& other) : Manifest(other._copyMode) { *this = other; }

Manifest::~Manifest() { clear(); }

void Manifest::clear() {
  _hintMask = 0;
  _seqNum = 0;
  _conflationCount = 0;
  _conflationTime = 0;
  _pAttachedItemGroup = nullptr;
  _pAttachedPermissionData = nullptr;
  emptyBuffer(_itemGroup);
  emptyBuffer(_permissionData);
}

Manifest* Manifest::clone() const { return new Manifest(*this); }

Manifest& Manifest::operator=(const Manifest& other) {
  if (&other == this) return *this;
  _copyMode = other._copyMode;
  _hintMask = other._hintMask;
  _seqNum = other._seqNum;
  _conflationCount = other._conflationCount;
  _conflationTime = other._conflationTime;
  if (other._hintMask & PermissionDataFlag) {
    ownCopyOnly(_permissionData);
    _permissionData = other.getPermissionData();
    _pAttachedPermissionData = nullptr;
  }
  if (other._hintMask & ItemGroupFlag) {
    ownCopyOnly(_itemGroup);
    _itemGroup = other.getItemGroup();
    _pAttachedItemGroup = nullptr;
  }
  return *this;
}

void Manifest::setSeqNum(uint32_t seqNum) {
  _seqNum = seqNum;
  _hintMask |= SeqNumFlag;
}

void Manifest::setConflation(uint16_t count, uint32_t time) {
  _conflationCount = count;
  _conflationTime = time;
  _hintMask |= ConflationFlag;
}

const common::Buffer& Manifest::getItemGroup() const {
  return _pAttachedItemGroup != nullptr ? *_pAttachedItemGroup : _itemGroup;
}

void Manifest::setItemGroup(const common::Buffer& itemGroup) {
  if (_copyMode) {
    if (&itemGroup != &_itemGroup) {
      ownCopyOnly(_itemGroup);
      _itemGroup = itemGroup;
    }
    _pAttachedItemGroup = nullptr;
  } else {
    _pAttachedItemGroup = &itemGroup;
  }
  _hintMask |= ItemGroupFlag;
}

const common::Buffer& Manifest::getPermissionData() const {
  return _pAttachedPermissionData != nullptr ? *_pAttachedPermissionData : _permissionData;
}

void Manifest::setPermissionData(const common::Buffer& permissionData) {
  if (_copyMode) {
    if (&permissionData != &_permissionData) {
      ownCopyOnly(_permissionData);
      _permissionData = permissionData;
    }
    _pAttachedPermissionData = nullptr;
  } else {
    _pAttachedPermissionData = &permissionData;
  }
  _hintMask |= PermissionDataFlag;
}

}  // namespace message
}  // namespace qmx
