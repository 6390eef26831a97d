#include "connections/VEL/Connections/LYNXTokens.h"

namespace qmx {
namespace sessionLayer {

LYNXRequestToken::~LYNXRequestToken() {
  delete _pGroupId;
  _pGroupId = nullptr;
}

const common::Handle* LYNXRequestToken::getHandle() const {
  return _spHandleInt.isNull() ? nullptr : _spHandleInt->getApplicationHandle();
}

LYNXItemToken::~LYNXItemToken() {
  delete _pGroupId;
  _pGroupId = nullptr;
}

const common::Handle* LYNXItemToken::getHandle() const {
  return _spHandleInt.isNull() ? nullptr : _spHandleInt->getApplicationHandle();
}

bool updateTokenGroupId(common::Buffer*& stored, const XnlBuffer& groupId) {
  if (groupId.length == 0 || groupId.data == nullptr) return false;
  // A group id longer than a buffer can say is no group id of the wire.
  if (groupId.length > 0x7FFFFFFFu) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(groupId.data);
  const int length = static_cast<int>(groupId.length);
  if (stored != nullptr && stored->getSize() == length && stored->isEqual(bytes, length, 0))
    return false;
  common::Buffer* copy = new common::Buffer(bytes, length);
  delete stored;
  stored = copy;
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
