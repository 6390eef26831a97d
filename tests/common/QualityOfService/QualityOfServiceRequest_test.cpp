// Quality of service: the ordering (timeliness dominates, lower is better),
// request defaults and equality, and the info records' strict weak order.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "common/QMX_Vector.h"
#include "common/QualityOfService/QualityOfService.h"
#include "common/QualityOfService/QualityOfServiceInfo.h"
#include "common/QualityOfService/QualityOfServiceRequest.h"

namespace qmx {
namespace common {
namespace {

QualityOfService qos(int32_t timeliness, int32_t rate) {
  QualityOfService q;
  q.setTimeliness(timeliness);
  q.setRate(rate);
  return q;
}

// Reads through a reference, as std::max and EXPECT_EQ do: the constant must
// have a definition to bind to, not only a value.
int32_t readRef(const int32_t& v) { return v; }

TEST(QualityOfServiceTest, NamedConstantsBindToReferences) {
  struct Row {
    // A reference member, so each row binds to the constant itself. A plain int32_t member would
    // take just the value and could compile without any definition existing.
    const int32_t& constant;
    int32_t value;
  };
  const Row rows[] = {
      {QualityOfService::realTime, 0},
      {QualityOfService::unspecifiedDelayedTimeliness, 2147483645},
      {QualityOfService::unspecifiedTimeliness, 2147483646},
      {QualityOfService::tickByTick, 0},
      {QualityOfService::justInTimeFilteredRate, 2147483645},
      {QualityOfService::unspecifiedRate, 2147483646},
      {QualityOfServiceRequest::realTime, 0},
      {QualityOfServiceRequest::delayed, 2147483647},
      {QualityOfServiceRequest::tickByTick, 0},
      {QualityOfServiceRequest::fastestFilteredRate, 1},
      {QualityOfServiceRequest::justInTimeFilteredRate, 2147483645},
      {QualityOfServiceRequest::slowestRate, 2147483647},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.value, readRef(r.constant));
  }
  EXPECT_EQ(QualityOfService::unspecifiedRate,
            std::max(QualityOfService::tickByTick, QualityOfService::unspecifiedRate));
  EXPECT_EQ(QualityOfServiceRequest::slowestRate,
            std::max(QualityOfServiceRequest::fastestFilteredRate, QualityOfServiceRequest::slowestRate));
  // Taking the address also needs a definition, and both uses must name one object.
  EXPECT_EQ(&QualityOfService::realTime, &QualityOfService::realTime);
}

TEST(QualityOfServiceTest, OrderingTable) {
  struct Row {
    int line;
    QualityOfService a, b;
    bool eq, lt, le, gt, ge;
  };
  // These markers sit just below INT_MAX and are compared as plain numbers. Since lower is better,
  // unspecified timeliness (2147483646) ranks below unspecified delayed (2147483645), which in
  // turn ranks below 2147483644.
  const int32_t uT = QualityOfService::unspecifiedTimeliness;
  const int32_t udT = QualityOfService::unspecifiedDelayedTimeliness;
  const int32_t uR = QualityOfService::unspecifiedRate;
  const int32_t jitR = QualityOfService::justInTimeFilteredRate;
  const Row rows[] = {
      {__LINE__, qos(0, 0), qos(0, 0), true, false, true, false, true},    // equal
      {__LINE__, qos(0, 5), qos(0, 1), false, true, true, false, false},   // rate breaks the tie
      {__LINE__, qos(0, uR), qos(1, 0), false, false, false, true, true},  // timeliness dominates
      {__LINE__, qos(uT, 0), qos(udT, 0), false, true, true, false, false},
      {__LINE__, qos(udT, 0), qos(2147483644, 0), false, true, true, false, false},
      {__LINE__, qos(0, uR), qos(0, jitR), false, true, true, false, false},
      {__LINE__, qos(0, jitR), qos(0, 2147483644), false, true, true, false, false},
      {__LINE__, qos(-1, 0), qos(0, 0), false, false, false, true, true},  // negative ranks above 0
      {__LINE__, qos(0, -1), qos(0, 0), false, false, false, true, true},
  };
  // Each row checks all six operators, so one that disagrees with the others shows up, for
  // instance a <= that is false for equal values.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.eq, r.a == r.b);
    EXPECT_EQ(!r.eq, r.a != r.b);
    EXPECT_EQ(r.lt, r.a < r.b);
    EXPECT_EQ(r.le, r.a <= r.b);
    EXPECT_EQ(r.gt, r.a > r.b);
    EXPECT_EQ(r.ge, r.a >= r.b);
  }
  QualityOfService self = qos(3, 4);
  EXPECT_TRUE(self == self);
  EXPECT_FALSE(self < self);
  EXPECT_TRUE(self >= self);

  // A default-constructed value is real time and tick by tick, (0, 0). Nothing in the list below
  // outranks it; negative values are left out because the table ranks (-1, 0) above (0, 0).
  QualityOfService best;
  EXPECT_TRUE(best == qos(QualityOfService::realTime, QualityOfService::tickByTick));
  for (const QualityOfService& other : {qos(0, 1), qos(1, 0), qos(INT_MAX, INT_MAX)}) {
    EXPECT_FALSE(other > best);
  }
}

TEST(QualityOfServiceTest, RequestDefaultsAndEquality) {
  // By default a request spans the whole non-negative range, from 0 as best to 2147483647 as
  // worst, for both rate and timeliness.
  QualityOfServiceRequest r;
  EXPECT_EQ(QualityOfServiceRequest::StaticStream, r.getStreamProperty());
  EXPECT_EQ(0, r.getBestRate());
  EXPECT_EQ(2147483647, r.getWorstRate());
  EXPECT_EQ(0, r.getBestTimeliness());
  EXPECT_EQ(2147483647, r.getWorstTimeliness());

  QualityOfServiceRequest copy(r);
  EXPECT_TRUE(copy == r);
  // The copy differs from r in this one property, so the inequality below can come from nothing
  // else.
  copy.setStreamProperty(QualityOfServiceRequest::DynamicStream);
  EXPECT_FALSE(copy == r);  // the stream property counts
  EXPECT_EQ(QualityOfServiceRequest::StaticStream, r.getStreamProperty());  // independent

  QualityOfServiceRequest other;
  // These four numbers all differ from the defaults 0, 2147483647, 0 and 2147483647, so an
  // assignment that missed one would leave r unequal to other.
  other.setBestRate(1);
  other.setWorstRate(2);
  other.setBestTimeliness(3);
  other.setWorstTimeliness(4);
  other.setStreamProperty(static_cast<QualityOfServiceRequest::StreamPropertyEnum>(9));
  r = other;
  EXPECT_TRUE(r == other);
  EXPECT_EQ(9, r.getStreamProperty());  // stored unchecked
  QualityOfServiceRequest& alias = r;
  // Self-assignment, written through a reference so that compilers don't warn about it; the fields
  // must keep their values.
  r = alias;
  EXPECT_EQ(4, r.getWorstTimeliness());
}

// The info records compare their fields: equality means equal fields, and
// `<` is a strict weak order (irreflexive, asymmetric, transitive), so sorted
// containers and std::sort work.
TEST(QualityOfServiceTest, InfoComparesItsFields) {
  // b and c each differ from a in one field, b in timeliness and c in count, so each comparison
  // below tests a single field.
  QualityOfServiceInfo a(qos(0, 0), 1);
  QualityOfServiceInfo b(qos(5, 0), 1);
  QualityOfServiceInfo c(qos(0, 0), 2);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == QualityOfServiceInfo(qos(0, 0), 1));
  EXPECT_FALSE(a < a);
  // Timeliness 5 is worse than 0, so b sorts ahead of a although their counts are equal.
  EXPECT_TRUE(b < a);  // worse QoS first
  EXPECT_FALSE(a < b);
  EXPECT_TRUE(a < c);  // equal QoS: by count
  EXPECT_FALSE(c < a);
  QualityOfServiceInfo d;
  EXPECT_EQ(0, d.getCount());
  EXPECT_TRUE(d.getQualityOfService() == QualityOfService());

  std::vector<QualityOfServiceInfo> all;
  // Builds 4 x 2 x 2 = 16 records, all different, so the loops below can try every pair and every
  // triple.
  for (int32_t t : {0, 1, 7, INT_MAX}) {
    for (int32_t r : {0, 3}) {
      for (int32_t n : {0, 1}) all.emplace_back(qos(t, r), n);
    }
  }
  for (const auto& x : all) {
    EXPECT_FALSE(x < x);
    for (const auto& y : all) {
      EXPECT_FALSE(x < y && y < x);
      // Sorted containers treat two records as duplicates when neither is less than the other. If
      // that could happen to unequal records, a set would drop one of them.
      EXPECT_EQ(x == y, !(x < y) && !(y < x));  // incomparable means equal
      for (const auto& z : all) {
        // Transitivity: a sort relies on x < z following from x < y and y < z.
        if (x < y && y < z) {
          EXPECT_TRUE(x < z);
        }
      }
    }
  }
}

TEST(QualityOfServiceTest, SortAndSearchInfoVectors) {
  std::vector<QualityOfServiceInfo> v;
  // The fixed seed repeats the same numbers on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // At most 5 x 3 x 4 = 60 different records can arise, so 200 draws are bound to hold many
    // duplicates. The order in which the arguments draw their numbers is up to the compiler, so
    // the checks below rely on no particular record.
    v.emplace_back(qos(static_cast<int32_t>(rng() % 5), static_cast<int32_t>(rng() % 3)),
                   static_cast<int32_t>(rng() % 4));
  }
  std::sort(v.begin(), v.end());
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  // Starts at 1 because each record is compared with the one before it.
  for (size_t i = 1; i < v.size(); ++i) {
    // An ascending sort puts the worst quality first, so timeliness falls or stays level along the
    // vector, here from at most 4 down to 0.
    EXPECT_GE(v[i - 1].getQualityOfService().getTimeliness(),
              v[i].getQualityOfService().getTimeliness());
  }

  QMX_Vector<QualityOfServiceInfo> qv(0);
  qv.push_back(QualityOfServiceInfo(qos(1, 1), 1));
  qv.push_back(QualityOfServiceInfo(qos(2, 2), 2));
  // The search goes by value: a temporary with equal fields finds the stored record at index 1.
  EXPECT_EQ(1, qv.getPositionOf(QualityOfServiceInfo(qos(2, 2), 2)));
  // The same quality with count 3 instead of 2 is no match, and -1 reports that.
  EXPECT_EQ(-1, qv.getPositionOf(QualityOfServiceInfo(qos(2, 2), 3)));
  // Removal also matches by value and takes out one record, leaving the first in place.
  EXPECT_TRUE(qv.removeValue(QualityOfServiceInfo(qos(2, 2), 2)));
  EXPECT_EQ(1u, qv.size());
}

}  // namespace
}  // namespace common
}  // namespace qmx
