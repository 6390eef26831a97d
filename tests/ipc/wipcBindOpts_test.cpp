// The option checks the bind and receive calls share: each names its caller
// in the text and refuses exactly the values below its floor.
#include <gtest/gtest.h>
#include <string.h>

#include "ipc/wipcInternal.h"

namespace {

using Check = bool (*)(int, const char*, wipcError*);

TEST(WipcBindOpts, SharedChecksRefuseBelowTheirFloorAndNameTheCaller) {
  struct Row {
    int line;
    Check check;
    int value;
    const char* caller;
    const char* text;  // null: accepted
  };
  // clang-format off
  const Row kRows[] = {
      {__LINE__, ipc::wipcOptsVersionOk, WIPC_OPTS_VERSION, "wipcSBind", nullptr},
      {__LINE__, ipc::wipcOptsVersionOk, 1, "wipcSrvrRcv", "wipcSrvrRcv() invalid options version provided 0x1, expected 0xcdc1. Must initialize opts with initWipcSbindOpts()."},
      {__LINE__, ipc::wipcOptsVersionOk, WIPC_OPTS_VERSION + 1, "wipcCBind", "wipcCBind() invalid options version provided 0xcdc2"},
      {__LINE__, ipc::wipcInputBufsOk, 2, "wipcSBind", nullptr},
      {__LINE__, ipc::wipcInputBufsOk, 1, "wipcCBind", "wipcCBind() invalid number of input buffers <1>, must be at least <2>."},
      {__LINE__, ipc::wipcInputBufsOk, -5, "wipcSBind", "wipcSBind() invalid number of input buffers <-5>"},
      {__LINE__, ipc::wipcGuarOutputBufsOk, 1, "wipcCBind", nullptr},
      {__LINE__, ipc::wipcGuarOutputBufsOk, 0, "wipcSBind", "wipcSBind() invalid number of guaranteed output buffers <0>, must be at least <1>."},
  };
  // clang-format on
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.line);
    wipcError err;
    memset(&err, 0, sizeof err);
    EXPECT_EQ(r.check(r.value, r.caller, &err), r.text == nullptr);
    if (r.text == nullptr) {
      EXPECT_EQ(err.code, WIPC_ERR_NONE);
      EXPECT_STREQ(err.text, "");
    } else {
      EXPECT_EQ(err.code, WIPC_ERR_ARGUMENT);
      EXPECT_NE(strstr(err.text, r.text), nullptr) << err.text;
      EXPECT_EQ(strncmp(err.text, "<" WIPC_SRC ":", strlen("<" WIPC_SRC ":")), 0) << err.text;
    }
    EXPECT_TRUE(r.check(r.value, r.caller, nullptr) == (r.text == nullptr));  // no record
  }
}

}  // namespace
