#include "data/message/LynxEncodedMsg.h"

#include <cstring>
#include <new>

#include "common/Exception/InvalidUsageException.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace message {

namespace {

const int kItemGroupBlock = 8;

// Blocks come from operator new, which aligns them for XnlMsg as the codec
// requires of a copy's destination.
unsigned char* allocBlock(int size) { return static_cast<unsigned char*>(::operator new(size)); }
void freeBlock(void* block) { ::operator delete(block); }

}  // namespace

LynxEncodedMsg::LynxEncodedMsg(int size) {
  if (size > 0) {
    _copyBuffer = allocBlock(size);
    _copyBufferSize = size;
  }
  _itemGroup.data = reinterpret_cast<char*>(allocBlock(kItemGroupBlock));
  _itemGroupCapacity = kItemGroupBlock;
}

LynxEncodedMsg::~LynxEncodedMsg() {
  freeBlock(_copyBuffer);
  _copyBuffer = nullptr;
  _copyBufferSize = 0;
  _pLynxMsg = nullptr;
  freeBlock(_itemGroup.data);
  _itemGroup = {0, nullptr};
}

LynxEncodedMsg* LynxEncodedMsg::create(int size) { return new LynxEncodedMsg(size); }

LynxEncodedMsg* LynxEncodedMsg::create(const XnlMsg* msg, bool copy) {
  LynxEncodedMsg* wrapper = new LynxEncodedMsg(0);
  try {
    wrapper->setLynxMsg(msg, copy);
  } catch (...) {
    delete wrapper;
    throw;
  }
  return wrapper;
}

void LynxEncodedMsg::setLynxMsg(const XnlMsg* msg, bool copy) {
  if (!copy) {
    _pLynxMsg = msg;
    _isOwner = false;
    return;
  }
  // Copying the wrapper's own copy onto itself would read the block while it
  // is overwritten; it already holds exactly that message.
  if (_isOwner && msg == _pLynxMsg && msg != nullptr) return;
  copyIn(msg);
}

// Lays a deep copy of `msg` into the block. The copy is compact: the parts a
// decoded message points into its whole bytes point into the copy of those
// bytes, so each byte is copied once. A new block still gets the size of a
// full copy, which every message copy fits. A message that cannot be copied
// leaves the wrapper without one rather than pointing at stale bytes.
void LynxEncodedMsg::copyIn(const XnlMsg* msg) {
  _pLynxMsg = nullptr;
  _isOwner = false;
  if (msg == nullptr) return;
  if (_copyBuffer != nullptr) {
    // The usual case: the copy fits the block it had before. A copy that
    // does not fit, or would read bytes of the block, leaves the block as it
    // was and is made below.
    XnlBuffer out = {static_cast<uint32_t>(_copyBufferSize), reinterpret_cast<char*>(_copyBuffer)};
    _pLynxMsg = lynxCopyMsgCompact(msg, kCopyMask, &out);
    if (_pLynxMsg != nullptr) {
      _isOwner = true;
      return;
    }
  }
  int size = lynxSizeOfMsg(msg, kCopyMask);
  if (size <= 0) return;
  if (_copyBuffer == nullptr || size > _copyBufferSize || readsFromBlock(msg)) {
    // A message that lies inside the old block (a copy of it, or a record
    // made from it) must survive until the new copy is made.
    unsigned char* block = allocBlock(size);
    unsigned char* old = _copyBuffer;
    _copyBuffer = block;
    _copyBufferSize = size;
    XnlBuffer out = {static_cast<uint32_t>(_copyBufferSize), reinterpret_cast<char*>(_copyBuffer)};
    _pLynxMsg = lynxCopyMsgCompact(msg, kCopyMask, &out);
    freeBlock(old);
  } else {
    XnlBuffer out = {static_cast<uint32_t>(_copyBufferSize), reinterpret_cast<char*>(_copyBuffer)};
    _pLynxMsg = lynxCopyMsgCompact(msg, kCopyMask, &out);
  }
  _isOwner = _pLynxMsg != nullptr;
}

// Whether copying `msg` would read bytes of the block it is copied into: its
// record, its whole-message bytes, its payload, key name or attributes, or
// its extended header.
bool LynxEncodedMsg::readsFromBlock(const XnlMsg* msg) const {
  if (_copyBuffer == nullptr) return false;
  const char* start = reinterpret_cast<const char*>(_copyBuffer);
  const char* end = start + _copyBufferSize;
  auto inside = [&](const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    return c != nullptr && c < end && c + n > start;
  };
  auto* m = const_cast<XnlMsg*>(msg);
  if (inside(msg, sizeof *msg) ||
      inside(msg->msgBase.msgBuffer.data, msg->msgBase.msgBuffer.length) ||
      inside(msg->msgBase.dataBody.data, msg->msgBase.dataBody.length))
    return true;
  if (const XnlKey* key = lynxExtractKey(m)) {
    if (inside(key->name.data, key->name.length) || inside(key->opaque.data, key->opaque.length))
      return true;
  }
  if (const XnlBuffer* ext = lynxExtractExtendedHeader(m)) {
    if (inside(ext->data, ext->length)) return true;
  }
  return false;
}

unsigned char LynxEncodedMsg::getMsgType() const {
  if (_pLynxMsg == nullptr) return 0;
  switch (_pLynxMsg->msgBase.mClass) {
    case LYNX_MC_REQUEST:
      return 2;
    case LYNX_MC_GENERIC:
      return 3;
    default:
      return 1;
  }
}

unsigned char LynxEncodedMsg::getMsgModelType() const {
  return _pLynxMsg == nullptr ? 0 : _pLynxMsg->msgBase.mType;
}

EncodedMsg* LynxEncodedMsg::clone() const {
  LynxEncodedMsg* copy = new LynxEncodedMsg(0);
  try {
    copy->copyIn(_pLynxMsg);
    copy->_serviceName = _serviceName;
  } catch (...) {
    delete copy;
    throw;
  }
  return copy;
}

void LynxEncodedMsg::destroy() { delete this; }

XnlMsg* LynxEncodedMsg::detachLynxMsg() {
  if (_pLynxMsg == nullptr) return nullptr;
  QMX_VERIFY_MSG(_isOwner, "Cannot detach messages not owned! ");
  return lynxCopyMsg(_pLynxMsg, kCopyMask, 0, nullptr);
}

bool LynxEncodedMsg::isValidLynxMsg() const {
  return _pLynxMsg != nullptr && lynxValidateMsg(_pLynxMsg) != 0;
}

void LynxEncodedMsg::validateLynxEncodedMsg() const {
  if (!isValidLynxMsg()) {
    common::throwUsageError(common::GeneralExceptionStatus::StateNotAllowedNow,
                            common::QMX_String("Invalid LynxMsg"));
  }
}

void LynxEncodedMsg::setItemGroup(const char* data, uint32_t length) {
  if (length > static_cast<uint32_t>(_itemGroupCapacity)) {
    char* block = reinterpret_cast<char*>(allocBlock(static_cast<int>(length)));
    freeBlock(_itemGroup.data);
    _itemGroup.data = block;
    _itemGroupCapacity = static_cast<int>(length);
  }
  if (length > 0) std::memmove(_itemGroup.data, data, length);
  _itemGroup.length = length;
}

}  // namespace message
}  // namespace qmx
