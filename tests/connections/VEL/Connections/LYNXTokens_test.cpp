#include "connections/VEL/Connections/LYNXTokens.h"

#include <gtest/gtest.h>

#include <memory>

#include "vel_test_util.h"

namespace qmx {
namespace sessionLayer {
namespace {

TEST(LYNXTokensTest, TokensHoldTheirHandleCountedAndFreeTheirGroup) {
  test::RecordingApp app;
  test::HandleWorld world;
  support::SmartPtr<common::HandleSetInt> handle = world.handle(app);
  const int32_t refs = handle->referenceCount();
  {
    LYNXRequestToken request;
    LYNXItemToken item(-5);
    EXPECT_EQ(request._streamId, 0);
    EXPECT_FALSE(request.getIsClosed());
    EXPECT_EQ(request.getHandle(), nullptr);
    EXPECT_EQ(item._streamId, -5);
    request._spHandleInt = handle;
    item._spHandleInt = handle;
    EXPECT_EQ(handle->referenceCount(), refs + 2);
    // The application sees the registration's value, never the object.
    EXPECT_EQ(request.getHandle(), handle->getApplicationHandle());
    XnlBuffer group = {2, const_cast<char*>("G1")};
    updateTokenGroupId(request._pGroupId, group);
    updateTokenGroupId(item._pGroupId, group);
  }  // ASan: the group buffers go with the tokens
  EXPECT_EQ(handle->referenceCount(), refs);
}

TEST(LYNXTokensTest, GroupIdUpdateKeepsEqualReplacesDifferentIgnoresEmpty) {
  LYNXItemToken token;
  XnlBuffer g1 = {2, const_cast<char*>("G1")};
  XnlBuffer g1again = {2, const_cast<char*>("G1x")};  // same two bytes
  XnlBuffer g2 = {3, const_cast<char*>("G22")};
  XnlBuffer empty = {0, nullptr};
  EXPECT_FALSE(updateTokenGroupId(token._pGroupId, empty));
  EXPECT_EQ(token._pGroupId, nullptr);
  EXPECT_TRUE(updateTokenGroupId(token._pGroupId, g1));
  common::Buffer* first = token._pGroupId;
  EXPECT_FALSE(updateTokenGroupId(token._pGroupId, g1again));
  EXPECT_EQ(token._pGroupId, first);
  EXPECT_TRUE(updateTokenGroupId(token._pGroupId, g2));
  EXPECT_EQ(token._pGroupId->getSize(), 3);
  EXPECT_FALSE(updateTokenGroupId(token._pGroupId, empty));
  EXPECT_EQ(token._pGroupId->getSize(), 3);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
