// Managed and unmanaged publications and the client-session interest spec:
// defaults, independent copies, self-assignment, clones through the base,
// vector assignment, and the parallel lists of the information publication.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "connections/MarketData/MarketDataManagedPublisherInterestSpecs.h"
#include "connections/MarketData/MarketDataPublications.h"

namespace qmx {
namespace sessionLayer {
namespace {

using common::Buffer;
using common::Handle;
using common::QMX_String;
using common::QMX_Vector;

// Distinct pointer values standing for tokens and handles; never
// dereferenced by what they are stored in.
RequestToken* tokenValue(int seed) {
  // Seed 3 gives 0x1018. Token values start at 0x1000 and handle values at 0x9000, so for the
  // small seeds used here a token never equals a handle, and a mix-up of the two shows in a dump.
  return reinterpret_cast<RequestToken*>(static_cast<uintptr_t>(0x1000 + 8 * seed));
}
const Handle* handleValue(int seed) {
  return reinterpret_cast<const Handle*>(static_cast<uintptr_t>(0x9000 + 8 * seed));
}
Buffer bytes(int seed) {
  // The zero in the middle catches a copy that stops at a NUL: seed 3 must come back as three
  // bytes, 3, 0, 3.
  const unsigned char b[] = {static_cast<unsigned char>(seed), 0, static_cast<unsigned char>(seed)};
  return Buffer(b, 3);
}
// Walks the buffer by its size, so embedded zeros are printed too. Seed 3 dumps as "[3,0,3,]" and
// an empty buffer as "[]", which is what the kDefault strings hold.
std::string dump(const Buffer& b) {
  std::string s = "[";
  for (int i = 0; i < b.getSize(); ++i) s += std::to_string(b.getData()[i]) + ",";
  return s + "]";
}
// The state and the code come first and the text last, so an empty text leaves a trailing slash,
// as in "1/1/".
template <class S>
std::string dumpStatus(const S& s) {
  return std::to_string(s.getState()) + "/" + std::to_string(s.getStatusCode()) + "/" +
         s.getStatusText().c_str();
}
// For element types that can be streamed. The two overloads below are plain functions, and
// overload resolution prefers them to this template for strings and for quality-of-service
// entries.
template <class T>
std::string dumpVector(const QMX_Vector<T>& v) {
  std::ostringstream o;
  o << "{";
  for (unsigned i = 0; i < v.size(); ++i) o << v[i] << ";";
  return o.str() + "}";
}
std::string dumpVector(const QMX_Vector<QMX_String>& v) {
  std::string s = "{";
  for (unsigned i = 0; i < v.size(); ++i) s += std::string(v[i].c_str()) + ";";
  return s + "}";
}
// Each entry is written as rate/timeliness/count followed by a semicolon, so a lost or reordered
// entry changes the text.
std::string dumpVector(const QMX_Vector<common::QualityOfServiceInfo>& v) {
  std::string s = "{";
  for (unsigned i = 0; i < v.size(); ++i) {
    s += std::to_string(v[i].getQualityOfService().getRate()) + "/" +
         std::to_string(v[i].getQualityOfService().getTimeliness()) + "/" +
         std::to_string(v[i].getCount()) + ";";
  }
  return s + "}";
}
// Prints the address only and never reads through it, which is what allows the made-up pointers
// above. The kDefault strings expect a null pointer to print as "0", as libstdc++ prints it.
std::string ptr(const void* p) {
  std::ostringstream o;
  o << p;
  return o.str();
}
// The code is one more than the state, so swapping the two would show: seed 3 dumps as
// "3/4/text3". The casts let a seed stand in whether or not the enum names that value.
template <class S>
S status(int seed) {
  S s;
  s.setState(static_cast<typename S::State>(seed));
  s.setStatusCode(static_cast<typename S::StatusCode>(seed + 1));
  s.setStatusText(QMX_String(("text" + std::to_string(seed)).c_str()));
  return s;
}

// One entry per class: its number, a way to fill every field from a seed,
// a dump of every field, and the dump of a default object.
struct ManagedItem {
  using P = MarketDataManagedItemPub;
  static constexpr int kType = 2;
  // Each field gets its own value derived from n, so a copy that drops or swaps fields changes the
  // dump. A field added to the class has to be added here, in dump and in kDefault, or the typed
  // test below won't notice it.
  static void fill(P& p, int n) {
    p.setMarketDataMsgType(static_cast<P::MarketDataMsgType>(n));
    p.setBuffer(bytes(n));
    p.setStatus(status<MarketDataItemStatus>(n));
    p.setRequestToken(tokenValue(n));
    p.setServiceName(QMX_String(("svc" + std::to_string(n)).c_str()));
    p.setItemName(QMX_String(("item" + std::to_string(n)).c_str()));
    p.setNewItemName(QMX_String(("new" + std::to_string(n)).c_str()));
    common::QualityOfService q;
    q.setRate(n);
    q.setTimeliness(n + 1);
    p.setQualityOfService(q);
    // The sign and the factor keep the two numbers apart: for n = 3 the format is -3 and the group
    // is -6.
    p.setDataFormat(-n);
    p.setItemGroupID(-2 * n);
  }
  static std::string dump(const P& p) {
    // The qualification is required: inside this struct the name dump finds the static member
    // first, which takes a publication and not a buffer.
    return std::to_string(p.getMarketDataMsgType()) + " " + sessionLayer::dump(p.getBuffer()) +
           " " + dumpStatus(p.getStatus()) + " " + ptr(p.getRequestToken()) + " " +
           p.getServiceName().c_str() + " " + p.getItemName().c_str() + " " +
           p.getNewItemName().c_str() + " " + std::to_string(p.getQualityOfService().getRate()) +
           "/" + std::to_string(p.getQualityOfService().getTimeliness()) + " " +
           std::to_string(p.getDataFormat()) + " " + std::to_string(p.getItemGroupID());
  }
  // The four spaces between the token's 0 and the quality's 0/0 are the separators around three
  // empty names. The strings are compared exactly, so the spacing counts.
  static constexpr const char* kDefault = "1 [] 1/1/ 0    0/0 0 0";
};

struct GroupStatus {
  using P = MarketDataManagedItemGroupStatusPub;
  static constexpr int kType = 3;
  static void fill(P& p, int n) {
    p.setClientSessionHandle(handleValue(n));
    p.setStatus(status<MarketDataItemGroupStatus>(n));
    p.setServiceName(QMX_String(("svc" + std::to_string(n)).c_str()));
    // The two group numbers differ only in sign, so storing one in place of the other shows.
    p.setNewItemGroupID(-n);
    p.setItemGroupID(n);
  }
  static std::string dump(const P& p) {
    return ptr(p.getClientSessionHandle()) + " " + dumpStatus(p.getStatus()) + " " +
           p.getServiceName().c_str() + " " + std::to_string(p.getNewItemGroupID()) + " " +
           std::to_string(p.getItemGroupID());
  }
  // Here the default state is 5, unlike the 1 of the item status. The double space is the empty
  // service name between its separators.
  static constexpr const char* kDefault = "0 5/1/  0 0";
};

struct ContReply {
  using P = MarketDataManagedItemContReplyPub;
  static constexpr int kType = 11;
  static void fill(P& p, int n) {
    p.setRequestToken(tokenValue(n));
    p.setBuffer(bytes(n));
    // The state stays at Accepted for every seed and no text is set, so two seeds differ here by
    // the status code, besides the token and the buffer.
    MarketDataItemContReplyStatus s;
    s.setState(MarketDataItemContReplyStatus::Accepted);
    s.setStatusCode(n);
    p.setStatus(s);
  }
  static std::string dump(const P& p) {
    return ptr(p.getRequestToken()) + " " + sessionLayer::dump(p.getBuffer()) + " " +
           dumpStatus(p.getStatus());
  }
  static constexpr const char* kDefault = "0 [] 2/1/";
};

struct SvcLoad {
  using P = MarketDataManagedSvcLoadPub;
  static constexpr int kType = 10;
  static void fill(P& p, int n) {
    p.setClientSessionHandle(handleValue(n));
    p.setServiceName(QMX_String(("svc" + std::to_string(n)).c_str()));
    p.setLoadFactor(-n);
    p.setStatus(status<MarketDataSvcLoadStatus>(n));
  }
  static std::string dump(const P& p) {
    return ptr(p.getClientSessionHandle()) + " " + p.getServiceName().c_str() + " " +
           std::to_string(p.getLoadFactor()) + " " + dumpStatus(p.getStatus());
  }
  static constexpr const char* kDefault = "0  0 1/1/";
};

struct Svc {
  using P = MarketDataManagedSvcPub;
  static constexpr int kType = 5;
  static void fill(P& p, int n) {
    p.setClientSessionHandle(handleValue(n));
    p.setServiceName(QMX_String(("svc" + std::to_string(n)).c_str()));
    p.setStatus(status<MarketDataSvcStatus>(n));
    // Builds n entries from the loop index and n. For n = 3 they dump as "{0/3/3;1/3/4;2/3/5;}",
    // so the length, the order and each member of an entry are covered.
    QMX_Vector<common::QualityOfServiceInfo> v;
    for (int i = 0; i < n; ++i) {
      common::QualityOfService q;
      q.setRate(i);
      q.setTimeliness(n);
      v.push_back(common::QualityOfServiceInfo(q, i + n));
    }
    p.setQualityOfServiceInfo(v);
  }
  // The capacity is part of the text, so two objects with equal entries but arrays of different
  // size don't compare equal. This makes the typed test check how copies allocate as well as what
  // they hold.
  static std::string dump(const P& p) {
    return ptr(p.getClientSessionHandle()) + " " + p.getServiceName().c_str() + " " +
           dumpStatus(p.getStatus()) + " " + dumpVector(p.getQualityOfServiceInfo()) + " " +
           std::to_string(p.getQualityOfServiceInfo().capacity());
  }
  static constexpr const char* kDefault = "0  2/1/ {} 0";
};

struct ItemsReply {
  using P = MarketDataManagedItemsReplyPub;
  static constexpr int kType = 7;
  static void fill(P& p, int n) {
    p.setRequestToken(tokenValue(n));
    p.setCriteria(QMX_String(("crit" + std::to_string(n)).c_str()));
    p.setStatus(status<MarketDataItemsReplyStatus>(n));
  }
  static std::string dump(const P& p) {
    return ptr(p.getRequestToken()) + " " + p.getCriteria().c_str() + " " +
           dumpStatus(p.getStatus());
  }
  static constexpr const char* kDefault = "0  3/1/";
};

struct ItemsNames {
  using P = MarketDataManagedItemsNamesPub;
  static constexpr int kType = 8;
  static void fill(P& p, int n) {
    p.setRequestToken(tokenValue(n));
    // The list's length follows the seed as well, so going from one seed to another resizes the
    // stored vector. The capacity in the dump below then reflects how the setter allocated.
    QMX_Vector<QMX_String> v;
    for (int i = 0; i < n; ++i) v.push_back(QMX_String(("n" + std::to_string(i)).c_str()));
    p.setItemsNames(v);
    p.setStatus(status<MarketDataItemsNamesStatus>(n));
  }
  static std::string dump(const P& p) {
    return ptr(p.getRequestToken()) + " " + dumpVector(p.getItemsNames()) + " " +
           std::to_string(p.getItemsNames().capacity()) + " " + dumpStatus(p.getStatus());
  }
  static constexpr const char* kDefault = "0 {} 0 1/1/";
};

struct ItemsInfo {
  using P = MarketDataManagedItemsInfoPub;
  static constexpr int kType = 9;
  static void fill(P& p, int n) {
    p.setRequestToken(tokenValue(n));
    // Values are the negated codes, so a swap of the two lists shows from the second entry on: n =
    // 3 gives "{0;1;2;}" and "{0;-1;-2;}". All three lists have the same length here; unequal
    // lengths are tested separately below.
    QMX_Vector<int32_t> codes, values;
    QMX_Vector<QMX_String> text;
    for (int i = 0; i < n; ++i) {
      codes.push_back(i);
      values.push_back(-i);
      text.push_back(QMX_String(("t" + std::to_string(i)).c_str()));
    }
    p.setCodes(codes);
    p.setValues(values);
    p.setText(text);
    p.setStatus(status<MarketDataItemsInfoStatus>(n));
  }
  static std::string dump(const P& p) {
    return ptr(p.getRequestToken()) + " " + dumpVector(p.getCodes()) + " " +
           dumpVector(p.getValues()) + " " + dumpVector(p.getText()) + " " +
           std::to_string(p.getCodes().capacity()) + " " + dumpStatus(p.getStatus());
  }
  static constexpr const char* kDefault = "0 {} {} {} 0 1/1/";
};

struct ClientSession {
  using P = MarketDataManagedClientSessionPub;
  static constexpr int kType = 12;
  // The state is Up for every seed; the code, the text and the handle are what change with n.
  static void fill(P& p, int n) {
    ClientSessionStatus s;
    s.setState(ClientSessionStatus::Up);
    s.setStatusCode(static_cast<ClientSessionStatus::StatusCode>(n));
    s.setStatusText(QMX_String(("refused" + std::to_string(n)).c_str()));
    p.setStatus(s);
    p.setClientSessionHandle(handleValue(n));
  }
  static std::string dump(const P& p) {
    return dumpStatus(p.getStatus()) + " " + ptr(p.getClientSessionHandle());
  }
  static constexpr const char* kDefault = "2/1/ 0";
};

struct UnmanagedItem {
  using P = MarketDataUnmanagedItemPub;
  static constexpr int kType = 1;
  static void fill(P& p, int n) {
    // The offset of 10 keeps the message type apart from the status state, which is n itself: for
    // n = 3 they are 13 and 3.
    p.setMarketDataMsgType(static_cast<P::MarketDataMsgType>(n + 10));
    p.setBuffer(bytes(n));
    p.setStatus(status<MarketDataItemStatus>(n));
    p.setSubject(QMX_String(("SVC.REC.I" + std::to_string(n)).c_str()));
  }
  static std::string dump(const P& p) {
    return std::to_string(p.getMarketDataMsgType()) + " " + sessionLayer::dump(p.getBuffer()) +
           " " + dumpStatus(p.getStatus()) + " " + p.getSubject().c_str();
  }
  static constexpr const char* kDefault = "1 [] 1/1/ ";
};

template <class T>
class PublicationTest : public ::testing::Test {};
using PublicationKinds =
    ::testing::Types<ManagedItem, GroupStatus, ContReply, SvcLoad, Svc, ItemsReply, ItemsNames,
                     ItemsInfo, ClientSession, UnmanagedItem>;
// The test below is instantiated once for each entry of PublicationKinds. To cover a new
// publication, write a struct with P, kType, fill, dump and kDefault and add it to that list; the
// struct alone runs nothing.
TYPED_TEST_SUITE(PublicationTest, PublicationKinds);

// Compares whole objects through their dumps. One source is filled, then copied in three ways: by
// constructor, by assignment and by clone. Each result has to equal the source at first and stay
// unchanged when the source is refilled.
TYPED_TEST(PublicationTest, DefaultsCopiesAssignmentAndClones) {
  using P = typename TypeParam::P;
  P p;
  EXPECT_EQ(p.getPublicationType(), TypeParam::kType);
  EXPECT_EQ(TypeParam::dump(p), TypeParam::kDefault);

  TypeParam::fill(p, 3);
  const std::string filled = TypeParam::dump(p);
  // Guards the comparisons that follow: if fill changed nothing, an empty copy would equal its
  // source and the test would prove nothing. It is an ASSERT because going on would be pointless.
  ASSERT_NE(filled, TypeParam::kDefault);
  P copied(p);
  P assigned;
  // The target already holds seed 5, so the assignment must overwrite old values. For the classes
  // with vectors it goes from five entries to three, and as the dump includes the capacity, the
  // result must take over the source's 3. This differs from the vector setters, which keep the
  // larger array.
  TypeParam::fill(assigned, 5);
  assigned = p;
  // Called through the base reference, so the virtual clone is what runs. The caller owns the
  // result, and the unique_ptr deletes it through the base class.
  std::unique_ptr<Publication> cloned(static_cast<const Publication&>(p).clone());
  // A clone that returned some other class would give null here and stop the test before typed is
  // dereferenced.
  auto* typed = dynamic_cast<P*>(cloned.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(cloned->getPublicationType(), TypeParam::kType);
  EXPECT_EQ(copied.getPublicationType(), TypeParam::kType);
  // Pointers (tokens, handles) are the same values; everything else equal.
  EXPECT_EQ(TypeParam::dump(copied), filled);
  EXPECT_EQ(TypeParam::dump(assigned), filled);
  EXPECT_EQ(TypeParam::dump(*typed), filled);

  // Refilling the source touches none of them, nor they the source.
  TypeParam::fill(p, 4);
  // At this point p holds seed 4. For the vector classes that means four entries in place of
  // three, so a shared array or a shared implementation would show in these dumps.
  EXPECT_EQ(TypeParam::dump(copied), filled);
  EXPECT_EQ(TypeParam::dump(assigned), filled);
  EXPECT_EQ(TypeParam::dump(*typed), filled);
  // The same check the other way round: the copy moves on to seed 6 while p stays at seed 4, so
  // the two must differ.
  TypeParam::fill(copied, 6);
  EXPECT_NE(TypeParam::dump(p), TypeParam::dump(copied));

  // Self-assignment keeps the implementation object: references stay valid.
  const void* before = &p.getStatus();
  const std::string now = TypeParam::dump(p);
  p = p;
  EXPECT_EQ(static_cast<const void*>(&p.getStatus()), before);
  EXPECT_EQ(TypeParam::dump(p), now);
}

// Follows the same pattern as the typed test for the interest spec, whose one field checked here
// is the handle. The type number has to survive each way of copying: 115 for the session spec and
// 116 for the listener spec.
TEST(ClientSessionInterestSpecTest, DefaultsCopiesAndClones) {
  MarketDataManagedPublisherClientSessionInterestSpec s;
  EXPECT_EQ(s.getInterestSpecType(), 115);
  EXPECT_EQ(s.getClientSessionHandle(), nullptr);
  s.setClientSessionHandle(handleValue(1));
  MarketDataManagedPublisherClientSessionInterestSpec copied(s);
  MarketDataManagedPublisherClientSessionInterestSpec assigned;
  assigned = s;
  std::unique_ptr<common::InterestSpec> cloned(static_cast<const common::InterestSpec&>(s).clone());
  auto* typed = dynamic_cast<MarketDataManagedPublisherClientSessionInterestSpec*>(cloned.get());
  ASSERT_NE(typed, nullptr);
  // Gathers the three results so that one loop applies the same checks to each. The pointers don't
  // own anything; the clone still belongs to cloned.
  const MarketDataManagedPublisherClientSessionInterestSpec* copies[] = {&copied, &assigned, typed};
  for (const auto* x : copies) {
    EXPECT_EQ(x->getInterestSpecType(), 115);
    EXPECT_EQ(x->getClientSessionHandle(), handleValue(1));
  }
  // Only the copy is given a new handle; s must keep the first one, and keep it through its own
  // assignment as well.
  copied.setClientSessionHandle(handleValue(2));
  EXPECT_EQ(s.getClientSessionHandle(), handleValue(1));
  s = s;
  EXPECT_EQ(s.getClientSessionHandle(), handleValue(1));

  MarketDataManagedPublisherClientSessionListenerInterestSpec listener;
  EXPECT_EQ(listener.getInterestSpecType(), 116);
  // The listener spec is held and cloned through its base. If clone weren't overridden for it, the
  // result would carry another number than 116.
  std::unique_ptr<MarketDataManagedPublisherInterestSpec> asBase(
      new MarketDataManagedPublisherClientSessionListenerInterestSpec(listener));
  std::unique_ptr<common::InterestSpec> listenerClone(asBase->clone());
  EXPECT_EQ(listenerClone->getInterestSpecType(), 116);
}

// Vector setters assign element by element: the stored array is kept when
// it is large enough and replaced by one of exactly the new size otherwise.
template <class T, class Get, class Set>
void checkVectorAssignment(const char* what, Get get, Set set, T (*make)(int)) {
  // Names the vector under test in each failure message, since five instantiations share these
  // lines.
  SCOPED_TRACE(what);
  // Whatever capacity push_back leaves in this vector doesn't matter to the expectations: the
  // stored capacity has to follow from the sizes that were set, not from the source's own
  // capacity.
  auto vectorOf = [&](unsigned n) {
    QMX_Vector<T> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(make(static_cast<int>(i)));
    return v;
  };
  // The line number is taken where the row is written, so a failure in the shared loop points at
  // its row.
  struct Row {
    int line;
    unsigned first, second;  // sizes set one after the other
    unsigned capacity, size;
  };
  const Row rows[] = {
      {__LINE__, 5, 3, 5, 3},  // room enough: array and capacity stay
      {__LINE__, 2, 3, 3, 3},  // too small: exactly the new size
      {__LINE__, 0, 0, 0, 0},  // nothing ever stored
      {__LINE__, 4, 0, 4, 0},  // emptied, the array stays
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    // Each row starts from a fresh publication, as the array left by an earlier row would change
    // the expected capacity. In the first row, five entries allocate 5, then three fit and leave
    // capacity 5 with size 3.
    auto p = get.make();
    set(p, vectorOf(r.first));
    set(p, vectorOf(r.second));
    EXPECT_EQ(get(p).capacity(), r.capacity);
    EXPECT_EQ(get(p).size(), r.size);
    // Setting what the getter returns changes nothing.
    const void* array = r.capacity > 0 ? &get(p)[0] : nullptr;
    set(p, get(p));
    // The setter has just been given a reference to its own stored vector. It must not clear or
    // free that vector before reading it, or the size checked here would be lost.
    EXPECT_EQ(get(p).capacity(), r.capacity);
    EXPECT_EQ(get(p).size(), r.size);
    // An unchanged address proves that the array was kept and not replaced by an equal one. With
    // capacity 0 there is no element to take the address of.
    if (r.capacity > 0) EXPECT_EQ(static_cast<const void*>(&get(p)[0]), array);
  }
}

template <class P, class V>
struct Getter {
  // The getter must return a reference: the address checks above look at the stored array, and a
  // vector returned by value would have an array of its own.
  const V& (P::*fn)() const;
  // Lets checkVectorAssignment create the publication without being told its type, which it learns
  // only through this object.
  P make() const { return P(); }
  const V& operator()(const P& p) const { return (p.*fn)(); }
};

common::QualityOfServiceInfo makeInfo(int i) {
  common::QualityOfService q;
  q.setRate(i);
  return common::QualityOfServiceInfo(q, i);
}
QMX_String makeName(int i) { return QMX_String(("n" + std::to_string(i)).c_str()); }
int32_t makeCode(int i) { return i * 10; }

// Runs the same rows over each vector setter of the three classes that have one. The codes, values
// and text lists of the information publication are checked one by one, since each has its own
// setter.
TEST(PublicationVectorTest, SettersKeepOrReplaceTheArrayByCapacity) {
  using Info = common::QualityOfServiceInfo;
  checkVectorAssignment<Info>(
      "service qos",
      Getter<MarketDataManagedSvcPub, QMX_Vector<Info>>{
          &MarketDataManagedSvcPub::getQualityOfServiceInfo},
      [](MarketDataManagedSvcPub& p, const QMX_Vector<Info>& v) { p.setQualityOfServiceInfo(v); },
      &makeInfo);
  checkVectorAssignment<QMX_String>(
      "item names",
      Getter<MarketDataManagedItemsNamesPub, QMX_Vector<QMX_String>>{
          &MarketDataManagedItemsNamesPub::getItemsNames},
      [](MarketDataManagedItemsNamesPub& p, const QMX_Vector<QMX_String>& v) {
        p.setItemsNames(v);
      },
      &makeName);
  checkVectorAssignment<int32_t>(
      "codes",
      Getter<MarketDataManagedItemsInfoPub, QMX_Vector<int32_t>>{
          &MarketDataManagedItemsInfoPub::getCodes},
      [](MarketDataManagedItemsInfoPub& p, const QMX_Vector<int32_t>& v) { p.setCodes(v); },
      &makeCode);
  checkVectorAssignment<int32_t>(
      "values",
      Getter<MarketDataManagedItemsInfoPub, QMX_Vector<int32_t>>{
          &MarketDataManagedItemsInfoPub::getValues},
      [](MarketDataManagedItemsInfoPub& p, const QMX_Vector<int32_t>& v) { p.setValues(v); },
      &makeCode);
  checkVectorAssignment<QMX_String>(
      "text",
      Getter<MarketDataManagedItemsInfoPub, QMX_Vector<QMX_String>>{
          &MarketDataManagedItemsInfoPub::getText},
      [](MarketDataManagedItemsInfoPub& p, const QMX_Vector<QMX_String>& v) { p.setText(v); },
      &makeName);
}

// The entry count is the length of the shortest of the three lists, so a loop up to it can index
// all three. With 3 codes, 3 values and 1 text the count is 1.
TEST(ItemsInfoPubTest, EntriesNeverExceedTheShortestList) {
  struct Row {
    int line;
    unsigned codes, values, text;
    unsigned entries;
  };
  const Row rows[] = {
      {__LINE__, 2, 3, 2, 2},  // extra values are ignored
      {__LINE__, 3, 2, 3, 2},  // short values: reading a third would run past them
      {__LINE__, 3, 3, 1, 1},  // short text
      {__LINE__, 0, 4, 4, 0}, {__LINE__, 3, 3, 3, 3},
  };
  for (const Row& r : rows) {
    // Each row uses a new publication and new lists, so no length carries over from the row
    // before.
    SCOPED_TRACE(r.line);
    MarketDataManagedItemsInfoPub p;
    QMX_Vector<int32_t> codes, values;
    QMX_Vector<QMX_String> text;
    for (unsigned i = 0; i < r.codes; ++i) codes.push_back(static_cast<int32_t>(i));
    for (unsigned i = 0; i < r.values; ++i) values.push_back(static_cast<int32_t>(i));
    for (unsigned i = 0; i < r.text; ++i) text.push_back(makeName(static_cast<int>(i)));
    p.setCodes(codes);
    p.setValues(values);
    p.setText(text);
    // Stored as given.
    EXPECT_EQ(p.getCodes().size(), r.codes);
    // The setters don't trim the lists to match each other: in the second row there are still 3
    // codes beside 2 values, and only the count is limited to 2.
    EXPECT_EQ(p.getValues().size(), r.values);
    EXPECT_EQ(p.getText().size(), r.text);
    EXPECT_EQ(p.getEntryCount(), r.entries);
    // The clone must arrive at the same count, which it can do only if it carries the three lists
    // with their unequal lengths.
    std::unique_ptr<Publication> c(p.clone());
    EXPECT_EQ(static_cast<MarketDataManagedItemsInfoPub&>(*c).getEntryCount(), r.entries);
  }
}

// Shows which rules on a subject apply at this level: the string ends at the first NUL, while
// neither its length nor the message type is restricted by the publication.
TEST(UnmanagedItemPubTest, SubjectEndsAtNulAndIsNotLimitedHere) {
  MarketDataUnmanagedItemPub p;
  const char raw[] = {'A', '.', 'B', '\0', 'C'};
  // Five bytes are passed with a NUL at index 3, so "A.B" with length 3 remains and the C is
  // dropped.
  p.setSubject(QMX_String(raw, 5));
  EXPECT_EQ(p.getSubject().length(), 3u);
  std::unique_ptr<Publication> c(p.clone());
  EXPECT_STREQ(static_cast<MarketDataUnmanagedItemPub&>(*c).getSubject().c_str(), "A.B");
  const std::string longSubject(300, 'S');
  p.setSubject(QMX_String(longSubject.c_str()));
  EXPECT_EQ(p.getSubject().length(), 300u);
  // The number 42 is stored as it is given, with no mapping to another message type.
  p.setMarketDataMsgType(static_cast<MarketDataUnmanagedItemPub::MarketDataMsgType>(42));
  EXPECT_EQ(p.getMarketDataMsgType(), 42);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
