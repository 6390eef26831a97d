// Fuzzes the wire message wrapper over a peer's message: the bytes are
// decoded as the wire adapters do, then wrapped attached, copied into the
// wrapper's block (and again into the same block), cloned, detached and
// validated after the received bytes are gone. Inputs are exact copies, so
// the sanitizer sees any read past them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "data/message/LynxEncodedMsg.h"

using qmx::message::EncodedMsg;
using qmx::message::LynxEncodedMsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char>* received = new std::vector<char>(data, data + size);
  XnlBuffer in{static_cast<uint32_t>(size), size ? received->data() : nullptr};
  XnlMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.msgBase.xnlMajorVer = 14;
  if (lynxDecodeMsg(&msg, &in) != 0) {
    delete received;
    return 0;
  }
  LynxEncodedMsg* attached = LynxEncodedMsg::create(&msg, false);
  if (attached->getMsgType() == 0) abort();  // a decoded message always has a class
  attached->isValidLynxMsg();

  LynxEncodedMsg owned(64);  // a small block that must grow
  owned.setLynxMsg(&msg, true);
  owned.setLynxMsg(&msg, true);  // reused block
  EncodedMsg* clone = attached->clone();
  attached->destroy();
  delete received;  // from here on only the copies may be read

  const XnlMsg* copy = owned.getLynxMsg();
  if (copy != nullptr) {
    volatile char sink = 0;
    for (uint32_t i = 0; i < copy->msgBase.dataBody.length; ++i)
      sink ^= copy->msgBase.dataBody.data[i];
    (void)sink;
    XnlMsg* detached = owned.detachLynxMsg();
    lynxReleaseCopiedMsg(detached);
  }
  try {
    owned.validateLynxEncodedMsg();
  } catch (const qmx::common::InvalidUsageException&) {
  }
  clone->getMsgType();
  clone->getMsgModelType();
  clone->destroy();
  return 0;
}
