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

// A retired token is freed when its owner lets go, or by the last unpin of
// the events that still name it, whichever comes last.
TEST(LYNXTokensTest, ReleasedTokensGoWithTheirLastPin) {
  test::RecordingApp app;
  test::HandleWorld world;
  support::SmartPtr<common::HandleSetInt> handle = world.handle(app);
  const int32_t refs = handle->referenceCount();
  const size_t live = LYNXRequestToken::liveCount();
  for (int pins = 0; pins < 3; ++pins) {
    auto* token = new LYNXRequestToken;
    token->_spHandleInt = handle;
    for (int i = 0; i < pins; ++i) LYNXRequestToken::pin(token);
    LYNXRequestToken::retire(token);
    // Retirement lets the handle go and leaves a closed, readable token.
    EXPECT_EQ(handle->referenceCount(), refs);
    EXPECT_EQ(token->getHandle(), nullptr);
    EXPECT_TRUE(token->getIsClosed());
    LYNXRequestToken::release(token);
    for (int i = 0; i < pins; ++i) {
      EXPECT_EQ(LYNXRequestToken::liveCount(), live + 1) << pins << " pins, " << i << " undone";
      EXPECT_EQ(token->getHandle(), nullptr);  // ASan: still a live object
      LYNXRequestToken::unpin(token);
    }
    EXPECT_EQ(LYNXRequestToken::liveCount(), live) << pins << " pins";
  }
  // Other request tokens are neither counted nor touched.
  RequestToken other;
  LYNXRequestToken::pin(&other);
  LYNXRequestToken::unpin(&other);
}

// The quarantine keeps a token for its passes and lets it go at the last;
// an idle quarantine keeps nothing, and its end lets go of what it kept.
TEST(LYNXTokensTest, QuarantineReleasesTokensAfterTheirPasses) {
  const size_t live = LYNXRequestToken::liveCount();
  {
    LYNXRequestTokenQuarantine q(3);
    q.pass();  // idle
    auto* first = new LYNXRequestToken;
    q.add(first);
    q.pass();
    auto* second = new LYNXRequestToken;
    q.add(second);
    EXPECT_EQ(q.size(), 2u);
    q.pass();
    EXPECT_EQ(q.size(), 2u);
    q.pass();  // the third pass since `first` was added
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(LYNXRequestToken::liveCount(), live + 1);
    q.pass();
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(LYNXRequestToken::liveCount(), live);
    q.add(new LYNXRequestToken);
    q.add(new LYNXRequestToken);
  }
  EXPECT_EQ(LYNXRequestToken::liveCount(), live);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
