// Fuzzes the response message's decoding of a peer's bytes: setEncodedBuffer
// in copy and reference mode, and the translator over a decoded wire message
// in a wrapper; every part read back, then encoded again and assigned. The
// received bytes are released before reading back, so the sanitizer sees any
// part left pointing into them. Inputs are exact copies, so it also sees any
// read past them.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "common/Exception/InvalidUsageException.h"
#include "data/FieldList.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/RespMsg.h"

using qmx::common::Buffer;
using qmx::message::RespMsg;

namespace {

void touch(const Buffer& b) {
  volatile unsigned char sink = 0;
  for (int i = 0; i < b.getSize(); ++i) sink ^= b.getData()[i];
  (void)sink;
}

void readBack(const RespMsg& m) {
  touch(m.getHeader());
  touch(m.getEncodedBuffer());
  const auto& a = m.getAttribInfo();
  volatile size_t n = strlen(a.getName().c_str());
  (void)n;
  touch(a.getAttrib().getEncodedBuffer());
  touch(m.getPayload().getEncodedBuffer());
  touch(m.getManifest().getItemGroup());
  touch(m.getManifest().getPermissionData());
  volatile size_t t = strlen(m.getRespStatus().getStatusText().c_str()) +
                      strlen(a.getServiceName().c_str());
  (void)t;
  (void)m.getQualityOfService().getRate();
  if (const auto* list = dynamic_cast<const qmx::data::FieldList*>(&m.getPayload())) {
    try {
      (void)list->getStandardDataCount();
    } catch (const qmx::common::InvalidUsageException&) {
    }
  }
}

void again(const RespMsg& m, bool copy) {
  try {
    readBack(m);
    std::unique_ptr<qmx::common::Msg> clone(m.clone());
    RespMsg back(copy);
    back.setEncodedBuffer(clone->getEncodedBuffer());
  } catch (const qmx::common::InvalidUsageException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool copy : {true, false}) {
    RespMsg m(copy);
    {
      std::unique_ptr<unsigned char[]> received(new unsigned char[size ? size : 1]);
      if (size) memcpy(received.get(), data, size);
      Buffer in(received.get(), static_cast<int>(size), static_cast<int>(size), false);
      try {
        m.setEncodedBuffer(in, "SVC");
      } catch (const qmx::common::InvalidUsageException&) {
      }
    }
    again(m, copy);

    // The translator over a wrapped wire message; a copying message must not
    // keep pointers into the wire bytes.
    RespMsg t(copy);
    {
      std::unique_ptr<char[]> received(new char[size ? size : 1]);
      if (size) memcpy(received.get(), data, size);
      XnlMsg x;
      memset(&x, 0, sizeof x);
      x.msgBase.xnlMajorVer = 14;
      XnlBuffer in{static_cast<uint32_t>(size), received.get()};
      if (lynxDecodeMsg(&x, &in) != 0) continue;
      qmx::message::LynxEncodedMsg wrapper(0);
      wrapper.setLynxMsg(&x, false);
      try {
        qmx::message::RespMsgTranslator::decode(&wrapper, &t, false);
      } catch (const qmx::common::InvalidUsageException&) {
      }
      if (!copy) {
        again(t, copy);  // the wire bytes are still alive here
        continue;
      }
    }
    again(t, copy);
  }
  return 0;
}
