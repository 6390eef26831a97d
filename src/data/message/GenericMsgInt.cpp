#include "data/message/GenericMsgInt.h"

namespace qmx {
namespace message {

void GenericMsgInt::setHintMaskInt(unsigned mask) {
  _hintMask = static_cast<unsigned char>(_hintMask | (mask & 0xFFu));
}

void GenericMsgInt::setDataInt(XnlMsg* msg) {
  const XnlMsgBase& base = msg->msgBase;
  _pCurrentPayload =
      &fillFromWire(_payload, base.dataFormat, base.dataBody.data, base.dataBody.length,
                    base.xnlMajorVer, base.xnlMinorVer, _copyMode);
  setHintMaskInt(PayloadFlag);
}

void GenericMsgInt::setHeaderInt(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length < 0) length = 0;
  _header.setFrom(const_cast<unsigned char*>(bytes), length, length, false);
  setHintMaskInt(HeaderFlag);
}

}  // namespace message
}  // namespace qmx
