// The entitlement daemon for tests: the voskd program's own server, run in
// process on 127.0.0.1 with a free port and every received frame kept, so
// tests read what it got and script it further (send any frame or raw bytes
// on a session, drop a link, delay or split its writes, hold answers).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "entitlement/VoskImage.h"
#include "voskd/VoskdServer.h"

namespace vosktest {

using DaemonUser = qmx::voskd::VoskdUser;
using DaemonConfig = qmx::voskd::VoskdConfig;

class VoskDaemon : public qmx::voskd::VoskdServer {
 public:
  // On a free port, or on `port` (a daemon that comes up where clients
  // already look for it).
  explicit VoskDaemon(DaemonConfig cfg = {}, int port = 0) : VoskdServer(keeping(std::move(cfg))) {
    std::string error;
    EXPECT_EQ(start("127.0.0.1", port, &error), 0) << error;
  }
  static std::vector<Bytes> dictionaryFrames(const Bytes& image, int fragments) {
    return qmx::voskd::voskdDictionaryFrames(image, fragments);
  }

 private:
  static DaemonConfig keeping(DaemonConfig cfg) {
    cfg.keepReceived = true;
    return cfg;
  }
};

}  // namespace vosktest
