// Token: a polymorphic root that deletes derived tokens whole and supports
// telling them apart by dynamic type.
#include "common/Event/Token.h"

#include <gtest/gtest.h>

#include <memory>

namespace qmx {
namespace common {
namespace {

struct RequestTokenish : Token {
  explicit RequestTokenish(int* destroyed) : destroyed_(destroyed) {}
  ~RequestTokenish() override { ++*destroyed_; }
  int* destroyed_;
};
struct DerivedRequestTokenish : RequestTokenish {
  using RequestTokenish::RequestTokenish;
  std::unique_ptr<int> payload = std::make_unique<int>(5);  // leaks under ASan if not destroyed
};
struct ItemTokenish : Token {};

TEST(TokenTest, DeleteThroughBaseAndDynamicType) {
  int destroyed = 0;
  Token* t = new DerivedRequestTokenish(&destroyed);
  EXPECT_NE(nullptr, dynamic_cast<RequestTokenish*>(t));
  EXPECT_NE(nullptr, dynamic_cast<DerivedRequestTokenish*>(t));
  EXPECT_EQ(nullptr, dynamic_cast<ItemTokenish*>(t));
  delete t;
  EXPECT_EQ(1, destroyed);

  std::unique_ptr<Token> item(new ItemTokenish);
  EXPECT_EQ(nullptr, dynamic_cast<RequestTokenish*>(item.get()));
}

}  // namespace
}  // namespace common
}  // namespace qmx
