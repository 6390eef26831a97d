// The intrusive queue tool over elements whose link sits at offset 0 or inside.
#include <gtest/gtest.h>
#include <stddef.h>

#include <vector>

#include "foundation/Utils/QTool.h"

namespace {

struct AtZero {
  kvt_qtool_link link;
  int id;
};

struct Inside {
  char pad[24];
  int id;
  kvt_qtool_link link;
};

template <typename T>
class QToolTest : public ::testing::Test {
 protected:
  QToolTest() {
    kvt_qtool_init(&q_, offsetof(T, link));
    kvt_qtool_init(&other_, offsetof(T, link));
    for (int i = 0; i < 6; ++i) e_[i].id = i;
  }
  int32_t off() const { return q_.offset; }
  // Ids front to back, also checking that the prev pointers mirror the nexts.
  std::vector<int> ids(const kvt_qtool_head& q) const {
    std::vector<int> out;
    const kvt_qtool_link* prev = &q.link;
    for (const kvt_qtool_link* l = q.link.next; l != &q.link; l = l->next) {
      EXPECT_EQ(prev, l->prev);
      prev = l;
      out.push_back(reinterpret_cast<const T*>(reinterpret_cast<const char*>(l) - off())->id);
    }
    EXPECT_EQ(prev, q.link.prev);
    return out;
  }
  static bool empty(const kvt_qtool_head& q) {
    return q.link.next == &q.link && q.link.prev == &q.link;
  }
  kvt_qtool_head q_;
  kvt_qtool_head other_;
  T e_[6];
};

using Layouts = ::testing::Types<AtZero, Inside>;
TYPED_TEST_SUITE(QToolTest, Layouts);

TYPED_TEST(QToolTest, InsertOrderCountAndTakeReturnElementAddresses) {
  auto& q = this->q_;
  auto* e = this->e_;
  int32_t off = this->off();
  EXPECT_EQ(0, kvt_int_qtool_count(&q, off));
  EXPECT_EQ(nullptr, kvt_int_qtool_takeqh(&q, off));
  EXPECT_EQ(nullptr, kvt_int_qtool_takeqt(&q, off));
  EXPECT_TRUE(this->empty(q));

  kvt_int_qtool_insqt(&q, off, &e[1]);
  kvt_int_qtool_insqh(&q, off, &e[0]);
  kvt_int_qtool_insqe(&q, off, &e[0], &e[2]);   // after 0
  kvt_int_qtool_insqeb(&q, off, &e[1], &e[3]);  // before 1
  kvt_int_qtool_insqe(&q, off, &e[1], &e[4]);   // after the last
  EXPECT_EQ((std::vector<int>{0, 2, 3, 1, 4}), this->ids(q));
  EXPECT_EQ(5, kvt_int_qtool_count(&q, off));

  EXPECT_EQ(&e[0], kvt_int_qtool_takeqh(&q, off));
  EXPECT_EQ(&e[4], kvt_int_qtool_takeqt(&q, off));
  EXPECT_EQ(&e[2], kvt_int_qtool_remqh(&q, off));
  EXPECT_EQ(&e[1], kvt_int_qtool_remqt(&q, off));
  EXPECT_EQ(nullptr, e[1].link.next);
  EXPECT_EQ(nullptr, e[1].link.prev);
  EXPECT_EQ((std::vector<int>{3}), this->ids(q));

  kvt_int_qtool_remqe(&q, off, &e[3]);
  EXPECT_TRUE(this->empty(q));
  EXPECT_EQ(nullptr, e[3].link.next);
  EXPECT_EQ(nullptr, e[3].link.prev);
}

TYPED_TEST(QToolTest, RemoveFromTheMiddle) {
  auto& q = this->q_;
  int32_t off = this->off();
  for (int i = 0; i < 3; ++i) kvt_int_qtool_insqt(&q, off, &this->e_[i]);
  kvt_int_qtool_remqe(&q, off, &this->e_[1]);
  EXPECT_EQ((std::vector<int>{0, 2}), this->ids(q));
}

TYPED_TEST(QToolTest, AppendAndPrependMoveWholeQueues) {
  auto& q = this->q_;
  auto& o = this->other_;
  int32_t off = this->off();
  // Empty onto empty, empty onto non-empty: nothing happens.
  kvt_int_qtool_append(&q, &o);
  kvt_int_qtool_prepend(&q, &o);
  EXPECT_TRUE(this->empty(q));
  kvt_int_qtool_insqt(&o, off, &this->e_[0]);
  kvt_int_qtool_insqt(&o, off, &this->e_[1]);
  kvt_int_qtool_append(&q, &o);  // onto an empty receiver
  EXPECT_EQ((std::vector<int>{0, 1}), this->ids(q));
  EXPECT_TRUE(this->empty(o));
  kvt_int_qtool_append(&q, &o);
  EXPECT_EQ((std::vector<int>{0, 1}), this->ids(q));

  kvt_int_qtool_insqt(&o, off, &this->e_[2]);
  kvt_int_qtool_insqt(&o, off, &this->e_[3]);
  kvt_int_qtool_append(&q, &o);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), this->ids(q));

  kvt_int_qtool_insqt(&o, off, &this->e_[4]);
  kvt_int_qtool_insqt(&o, off, &this->e_[5]);
  kvt_int_qtool_prepend(&q, &o);
  EXPECT_EQ((std::vector<int>{4, 5, 0, 1, 2, 3}), this->ids(q));
  EXPECT_TRUE(this->empty(o));
  EXPECT_EQ(6, kvt_int_qtool_count(&q, off));
}

TEST(QToolInit, IntInitKeepsTheOffset) {
  kvt_qtool_head q;
  kvt_qtool_init(&q, 40);
  EXPECT_EQ(40, q.offset);
  q.link.next = nullptr;
  kvt_int_qtool_init(&q);
  EXPECT_EQ(&q.link, q.link.next);
  EXPECT_EQ(&q.link, q.link.prev);
  EXPECT_EQ(40, q.offset);
}

}  // namespace
