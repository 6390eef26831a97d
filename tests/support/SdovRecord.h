// What a concentrator holds for one subject, asked for with a socket of the
// test's own: the expected bytes of an item served through the library.
#pragma once

#include <string>

#include "bus/sessions/NoxDovSock.h"
#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace test {

// The packed record the concentrator at 127.0.0.1:`port` holds for
// `subject`; "connect failed", "request failed" or "no record" otherwise.
inline std::string sdovRecordOf(int port, const char* subject) {
  nox::NoxDovSock sock(4567, 16, "239.255.45.67", 1, 0, "127.0.0.1");
  if (!sock.Connect(port, "127.0.0.1").ok()) return "connect failed";
  nox::NoxMsg request, reply;
  sock.AddSubject(&request, subject, nullptr, nullptr);
  if (!sock.Request(&request, &reply).ok()) return "request failed";
  nox::NoxDovReply walk;
  if (!walk.First(&reply).ok() || walk.data == nullptr) return "no record";
  return std::string(static_cast<const char*>(walk.data), walk.length);
}

}  // namespace test
}  // namespace qmx
