// Request tokens and the table of live tokens that stands between the
// values the application holds and the tokens the connection deletes.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connections/MarketData/RequestTokens.h"
#include "support/TempDir.h"

namespace qmx {
namespace sessionLayer {
namespace {

TEST(RequestTokenTest, NewTokensAndTheirTypes) {
  ItemRequestToken item;
  CriteriaRequestToken criteria;
  ContributionRequestToken contribution;
  struct Row {
    int line;
    CommonInfoRequestToken* token;
    int32_t type;
  };
  const Row rows[] = {
      {__LINE__, &item, 0},
      {__LINE__, &criteria, 1},
      {__LINE__, &contribution, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.token->getRequestTokenType(), r.type);
    EXPECT_EQ(r.token->_clientSessionID, -1);
    const RequestToken* asBase = r.token;
    EXPECT_EQ(asBase->getHandle(), nullptr);
    EXPECT_NE(r.token->getApplicationToken(), nullptr);
    // The value handed out is never the token's address.
    EXPECT_NE(static_cast<const void*>(r.token->getApplicationToken()),
              static_cast<const void*>(r.token));
  }
  EXPECT_EQ(item._clientItemTag, 0);
  EXPECT_EQ(item._keepOtherRequests, 0);  // defined although nobody sets it
  EXPECT_TRUE(item._feedServiceName.empty());
  EXPECT_TRUE(item._isActive);
  EXPECT_EQ(criteria._requestTag, 0);
  EXPECT_EQ(criteria._criteriaID, -1);
  EXPECT_FALSE(criteria._ackSent);
  EXPECT_TRUE(criteria._feedServiceName.empty() && criteria._serviceName.empty() &&
              criteria._criteria.empty());
  EXPECT_EQ(contribution._insertTag, 0);
  EXPECT_TRUE(contribution._itemName.empty() && contribution._feedServiceName.empty());
  criteria.setServiceName("S");
  EXPECT_STREQ(criteria._serviceName.c_str(), "S");
}

TEST(RequestTokenTest, DeletingThroughTheRootFreesEverything) {
  const int32_t before = RequestTokenTable::liveCount();
  std::unique_ptr<common::Token> a(new CriteriaRequestToken);
  auto* c = static_cast<CriteriaRequestToken*>(a.get());
  c->_criteria = "a long enough criteria text to need its own storage";
  c->setServiceName("SERVICE");
  std::unique_ptr<RequestToken> b(new ItemRequestToken);
  static_cast<ItemRequestToken*>(b.get())->_feedServiceName = "FEED SERVICE NAME";
  EXPECT_EQ(RequestTokenTable::liveCount(), before + 2);
  a.reset();  // leaks would show under the sanitizer
  b.reset();
  EXPECT_EQ(RequestTokenTable::liveCount(), before);
}

TEST(RequestTokenTableTest, ValuesResolveOnlyWhileTheTokenLives) {
  auto* item = new ItemRequestToken;
  item->_clientSessionID = 17;
  RequestToken* value = item->getApplicationToken();
  EXPECT_EQ(RequestTokenTable::find(value), item);
  EXPECT_EQ(RequestTokenTable::find(value, CommonInfoRequestToken::ItemRequest), item);
  // The right token of the wrong kind is refused, as a contribution reply
  // carrying an item token must be.
  EXPECT_EQ(RequestTokenTable::find(value, CommonInfoRequestToken::ContributionRequest), nullptr);
  int32_t id = 0;
  EXPECT_TRUE(RequestTokenTable::getClientSessionID(value, &id));
  EXPECT_EQ(id, 17);

  delete item;
  // A late or second answer: nothing to resolve, nothing dereferenced.
  EXPECT_EQ(RequestTokenTable::find(value), nullptr);
  id = 5;
  EXPECT_FALSE(RequestTokenTable::getClientSessionID(value, &id));
  EXPECT_EQ(id, 5);

  // The freed slot and perhaps the freed memory are taken by new tokens;
  // the old value still names none of them.
  std::vector<std::unique_ptr<ContributionRequestToken>> next;
  for (int i = 0; i < 64; ++i) next.emplace_back(new ContributionRequestToken);
  EXPECT_EQ(RequestTokenTable::find(value), nullptr);
  for (const auto& t : next) {
    EXPECT_NE(t->getApplicationToken(), value);
    EXPECT_EQ(RequestTokenTable::find(t->getApplicationToken()), t.get());
  }
}

TEST(RequestTokenTableTest, ForgedValuesAreRefused) {
  ItemRequestToken live;
  const uintptr_t good = reinterpret_cast<uintptr_t>(live.getApplicationToken());
  const uintptr_t forged[] = {
      0,                                   // null
      1,                                   // a small number
      good ^ (uintptr_t(1) << 32),         // another generation
      good + 8,                            // the next slot
      good | 1,                            // not a slot boundary
      good & 0xFFFFFFFFu,                  // no generation
      reinterpret_cast<uintptr_t>(&live),  // the token's own address
      ~uintptr_t(0),                       // all ones
  };
  for (uintptr_t v : forged) {
    SCOPED_TRACE(v);
    const auto* value = reinterpret_cast<const RequestToken*>(v);
    EXPECT_EQ(RequestTokenTable::find(value), nullptr);
    int32_t id = 0;
    EXPECT_FALSE(RequestTokenTable::getClientSessionID(value, &id));
  }
  EXPECT_EQ(RequestTokenTable::find(live.getApplicationToken()), &live);
}

// The value handed to the application is a RequestToken it may use as one,
// while its request is open and after the token is gone (answering "gone":
// null). Run in a child, so that a crash fails this test alone.
TEST(RequestTokenDeathTest, ApplicationValueIsUsableAsARequestToken) {
  EXPECT_EXIT(
      {
        auto* item = new ItemRequestToken;
        auto* criteria = new CriteriaRequestToken;
        RequestToken* value = item->getApplicationToken();
        const common::Token* asRoot = criteria->getApplicationToken();
        bool ok = value->getHandle() == nullptr &&
                  dynamic_cast<const RequestToken*>(asRoot)->getHandle() == nullptr &&
                  RequestTokenTable::find(value) == item;
        delete item;
        delete criteria;
        ok = ok && value->getHandle() == nullptr && RequestTokenTable::find(value) == nullptr &&
             RequestTokenTable::find(static_cast<const RequestToken*>(asRoot)) == nullptr;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RequestTokenDeathTest, CriteriaTokenNeedsAServiceName) {
  test::TempDir dir;
  test::EnvGuard temp("TEMP", dir.path().c_str());
  CriteriaRequestToken t;
  EXPECT_DEATH(t.setServiceName(""),
               "QMX Internal failure(.|\n)*QMX_VERIFY\\( serviceName.length\\(\\) > 0 \\) failed");
  bool found = false;
  if (DIR* d = ::opendir(dir.path().c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "QMX_", 4) != 0) continue;
      std::string text = test::TempDir::read(dir.path() + "/" + e->d_name);
      found = text.find("QMX_VERIFY( serviceName.length() > 0 ) failed") != std::string::npos;
    }
    ::closedir(d);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
