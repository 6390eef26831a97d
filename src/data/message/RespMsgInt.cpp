#include "data/message/RespMsgInt.h"

namespace qmx {
namespace message {

void RespMsgInt::setDataInt(XnlMsg* msg) {
  const XnlMsgBase& base = msg->msgBase;
  _pCurrentPayload =
      &fillFromWire(_payload, base.dataFormat, base.dataBody.data, base.dataBody.length,
                    base.xnlMajorVer, base.xnlMinorVer, _copyMode);
  setHintMaskInt(PayloadFlag);
}

void RespMsgInt::setHeaderInt(const unsigned char* bytes, int length) {
  _pAttachedHeader = nullptr;
  // An owned block is released first (not kept): the header refers to the
  // wire bytes from now on.
  if (_header.ownsMemory() && _header.getData() != nullptr) _header.setFrom(nullptr, 0, 0, true);
  if (bytes == nullptr || length <= 0)
    _header.setFrom(nullptr, 0, 0, true);
  else
    _header.setFrom(const_cast<unsigned char*>(bytes), length, length, false);
  setHintMaskInt(HeaderFlag);
}

}  // namespace message
}  // namespace qmx
