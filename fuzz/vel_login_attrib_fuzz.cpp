// Fuzzes the consumer's handling of a server's login attributes: the bytes
// are the key's attribute element list of a login response, decoded into
// login attributes, compared with a fixed reference both ways, and rewritten
// for the client (which must decode again when the input did). Inputs are
// exact copies, so the sanitizer sees any read past them.
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <vector>

#include "session/VEL/Impl/LoginMsgAttribInfo.h"
#include "wire/Data/xnl.h"

using qmx::sessionLayer::LoginMsgAttribInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t singleOpen = data[0] & 1;
  const uint32_t allowSuspect = (data[0] >> 1) & 1;
  std::vector<char> bytes(data + 1, data + size);
  XnlKey key{};
  key.flags = LYNX_KEY_HAS_NAME | LYNX_KEY_HAS_OPAQUE;
  key.name = XnlBuffer{4, const_cast<char*>("user")};
  key.opaqueDataFormat = LYNX_DF_FMT_ELEMENT_LIST;
  key.opaque = XnlBuffer{static_cast<uint32_t>(bytes.size()), bytes.data()};
  LoginMsgAttribInfo candidate(&key, 14, 0);
  LoginMsgAttribInfo reference(nullptr, 14, 0);
  (void)reference.matchName(candidate);
  (void)reference.matchAttributes(candidate);
  (void)candidate.matchAttributes(reference);
  std::vector<char> out;
  bool ok =
      qmx::sessionLayer::rewriteLoginAttributes(key.opaque, 14, 0, singleOpen, allowSuspect, out);
  if (ok) {
    XnlKey again = key;
    again.opaque = XnlBuffer{static_cast<uint32_t>(out.size()), out.data()};
    LoginMsgAttribInfo rewritten(&again, 14, 0);
    if (candidate.isDecoded() && !rewritten.isDecoded()) abort();
  }
  return 0;
}
