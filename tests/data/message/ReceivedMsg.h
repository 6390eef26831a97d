// A received wire message as an item event holds it, for the tests of the
// internal messages that are filled in place from received bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

#include "data/message/LynxEncodedMsg.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace message {
namespace msgtest {

// The bytes, decoded and wrapped; every part of the message points into
// `bytes`.
struct Received {
  std::string bytes;
  XnlMsg msg{};
  LynxEncodedMsg wrapper{0};
  explicit Received(std::string b) : bytes(std::move(b)) {
    XnlBuffer in{static_cast<uint32_t>(bytes.size()), &bytes[0]};
    msg.msgBase.xnlMajorVer = 14;
    EXPECT_EQ(lynxDecodeMsg(&msg, &in), 0);
    wrapper.setLynxMsg(&msg, false);
  }
};

// The address of byte `offset` of `s`.
inline const unsigned char* at(const std::string& s, size_t offset) {
  return reinterpret_cast<const unsigned char*>(s.data()) + offset;
}

}  // namespace msgtest
}  // namespace message
}  // namespace qmx
