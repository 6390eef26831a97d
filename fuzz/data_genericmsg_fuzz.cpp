// Fuzzes the generic message's decoding of a peer's bytes: setEncodedBuffer
// in copy and reference mode, every part read back (the payload's header
// decoded), then encoded again and assigned; the received bytes are released
// first, so the sanitizer sees any part left pointing into them. Then the
// translator over the decoded wire message, as the item events run it, into
// an internal message that shares the bytes. Inputs are exact copies, so the
// sanitizer also sees any read past them.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "data/FieldList.h"
#include "data/message/GenericMsg.h"
#include "data/message/GenericMsgInt.h"
#include "data/message/LynxEncodedMsg.h"

using qmx::common::Buffer;
using qmx::message::GenericMsg;

namespace {

void touch(const Buffer& b) {
  volatile unsigned char sink = 0;
  for (int i = 0; i < b.getSize(); ++i) sink ^= b.getData()[i];
  (void)sink;
}

void readBack(const GenericMsg& m) {
  touch(m.getHeader());
  touch(m.getEncodedBuffer());
  const auto& a = m.getAttribInfo();
  volatile size_t n = strlen(a.getName().c_str());
  (void)n;
  touch(a.getAttrib().getEncodedBuffer());
  touch(m.getPayload().getEncodedBuffer());
  if (const auto* list = dynamic_cast<const qmx::data::FieldList*>(&m.getPayload())) {
    try {
      (void)list->getStandardDataCount();
    } catch (const qmx::common::InvalidUsageException&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool copy : {true, false}) {
    GenericMsg m(copy);
    bool decoded = false;
    {
      std::unique_ptr<unsigned char[]> received(new unsigned char[size ? size : 1]);
      if (size) memcpy(received.get(), data, size);
      Buffer in(received.get(), static_cast<int>(size), static_cast<int>(size), false);
      try {
        m.setEncodedBuffer(in);
        decoded = true;
      } catch (const qmx::common::InvalidUsageException&) {
      }
    }
    // The message keeps its own copy of the bytes; the received ones are gone.
    try {
      readBack(m);
      if (decoded) {
        std::unique_ptr<qmx::common::Msg> clone(m.clone());
        GenericMsg again(copy);
        again.setEncodedBuffer(clone->getEncodedBuffer());
      }
    } catch (const qmx::common::InvalidUsageException&) {
    }
  }
  {
    std::vector<char> received(data, data + size);
    XnlBuffer in{static_cast<uint32_t>(size), size ? received.data() : nullptr};
    XnlMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.msgBase.xnlMajorVer = 14;
    if (lynxDecodeMsg(&msg, &in) == 0) {
      qmx::message::LynxEncodedMsg wrapper(0);
      wrapper.setLynxMsg(&msg, false);
      qmx::message::GenericMsgInt m;
      try {
        if (qmx::message::GenericMsgTranslator::decode(&wrapper, &m, true)) readBack(m);
      } catch (const qmx::common::InvalidUsageException&) {
      }
      m.clear();
    }
  }
  return 0;
}
