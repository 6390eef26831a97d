// What applications register for: the abstract subscription and the
// dictionary subscription, the client registration specs of the market-data
// interfaces; the abstract publication and contribution with the holders
// that keep a private copy of a submitted one alive across threads.
//
// Interest-spec types: 101 item subscription, 106 dictionary subscription,
// 109 subscriber, 111 unmanaged publisher, 114 contributor registration,
// 115 and 116 the managed publisher's client-session acceptance and listener.
#pragma once

#include <cstdint>
#include <memory>

#include "connections/Records.h"
#include "events/Event/InterestSpec.h"
#include "foundation/Support/OS/ReferenceCounted.h"

namespace qmx {
namespace sessionLayer {

enum MarketDataInterestSpecType : int32_t {
  MarketDataItemSubEnum = 101,
  MarketDataDictSubEnum = 106,
  MarketDataSubscriberInterestSpecEnum = 109,
  MarketDataUnmanagedPublisherInterestSpecEnum = 111,
  MarketDataContributorInterestSpecEnum = 114,
  MarketDataManagedPublisherClientSessionInterestSpecEnum = 115,
  MarketDataManagedPublisherClientSessionListenerInterestSpecEnum = 116,
};
using SessionLayerInterestSpecType = MarketDataInterestSpecType;

class MarketDataSub : public common::InterestSpec {
 public:
  explicit MarketDataSub(int32_t interestSpecType) : InterestSpec(interestSpecType) {}
};

class MarketDataDictSub : public MarketDataSub {
 public:
  MarketDataDictSub();
  MarketDataDictSub(const MarketDataDictSub& other);
  MarketDataDictSub& operator=(const MarketDataDictSub& other);
  ~MarketDataDictSub() override;
  common::InterestSpec* clone() const override;
  const DataDictInfo& getDictInfo() const { return *_pImpl; }
  void setDictInfo(const DataDictInfo& info) { *_pImpl = info; }

 private:
  std::unique_ptr<DataDictInfo> _pImpl;
};

// Three interest flags, all set to the constructor's value. The third is the
// market-data service, contribution-reply or publication-error interest.
template <int32_t kType>
class RegistrationSpec : public common::InterestSpec {
 public:
  explicit RegistrationSpec(bool all) : InterestSpec(kType), flags_{all, all, all} {}
  RegistrationSpec(const RegistrationSpec& other) : InterestSpec(kType), flags_(other.flags_) {}
  RegistrationSpec& operator=(const RegistrationSpec& other) {
    if (this != &other) flags_ = other.flags_;
    return *this;
  }
  bool getEntitlementsInterest() const { return flags_.entitlements; }
  void setEntitlementsInterest(bool on) { flags_.entitlements = on; }
  bool getConnectionInterest() const { return flags_.connection; }
  void setConnectionInterest(bool on) { flags_.connection = on; }

 protected:
  struct Flags {
    bool entitlements;
    bool connection;
    bool third;
  } flags_;
};

class MarketDataSubscriberInterestSpec
    : public RegistrationSpec<MarketDataSubscriberInterestSpecEnum> {
 public:
  explicit MarketDataSubscriberInterestSpec(bool all) : RegistrationSpec(all) {}
  common::InterestSpec* clone() const override {
    return new MarketDataSubscriberInterestSpec(*this);
  }
  bool getMarketDataSvcInterest() const { return flags_.third; }
  void setMarketDataSvcInterest(bool on) { flags_.third = on; }
};

class MarketDataContributorInterestSpec
    : public RegistrationSpec<MarketDataContributorInterestSpecEnum> {
 public:
  explicit MarketDataContributorInterestSpec(bool all) : RegistrationSpec(all) {}
  common::InterestSpec* clone() const override {
    return new MarketDataContributorInterestSpec(*this);
  }
  bool getContReplyInterest() const { return flags_.third; }
  void setContReplyInterest(bool on) { flags_.third = on; }
};

class MarketDataUnmanagedPublisherInterestSpec
    : public RegistrationSpec<MarketDataUnmanagedPublisherInterestSpecEnum> {
 public:
  explicit MarketDataUnmanagedPublisherInterestSpec(bool all) : RegistrationSpec(all) {}
  common::InterestSpec* clone() const override {
    return new MarketDataUnmanagedPublisherInterestSpec(*this);
  }
  bool getPubErrorInterest() const { return flags_.third; }
  void setPubErrorInterest(bool on) { flags_.third = on; }
};

class Publication {
 public:
  // 1 unmanaged item, 2 managed item, 3 item group status, 5 service,
  // 7 items reply, 8 item names, 9 items info, 10 service load,
  // 11 item contribution reply, 12 client session.
  enum PublicationType : int32_t {
    UnmanagedItemPub = 1,
    ManagedItemPub = 2,
    ManagedItemGroupStatusPub = 3,
    ManagedSvcPub = 5,
    ManagedItemsReplyPub = 7,
    ManagedItemsNamesPub = 8,
    ManagedItemsInfoPub = 9,
    ManagedSvcLoadPub = 10,
    ManagedItemContReplyPub = 11,
    ManagedClientSessionPub = 12,
    // The same numbers under the names the copy checks use.
    MarketDataUnmanagedItem = 1,
    MarketDataManagedItem = 2,
    MarketDataManagedGroupStatus = 3,
    MarketDataManagedSvc = 5,
    MarketDataManagedItemsReply = 7,
    MarketDataManagedItemsNames = 8,
    MarketDataManagedItemsInfo = 9,
    MarketDataManagedSvcLoad = 10,
    MarketDataManagedItemContReply = 11,
    MarketDataManagedClientSession = 12,
  };
  explicit Publication(PublicationType type) : type_(type) {}
  virtual ~Publication() = default;
  // A new copy owned by the caller.
  virtual Publication* clone() const = 0;
  PublicationType getPublicationType() const { return type_; }

 protected:
  Publication(const Publication&) = default;
  Publication& operator=(const Publication&) = default;

 private:
  PublicationType type_;
};

class Contribution {
 public:
  enum ContributionType : int32_t { ItemCont = 1, MarketDataItem = 1 };
  explicit Contribution(ContributionType type) : type_(type) {}
  virtual Contribution* clone() const = 0;
  virtual ~Contribution() = default;
  ContributionType getContributionType() const { return type_; }

 protected:
  Contribution(const Contribution&) = default;
  Contribution& operator=(const Contribution&) = default;

 private:
  ContributionType type_;
};

// Keeps its own clone of a submitted publication for as long as a request,
// a closure or a reply event holds it; the application may reuse its object
// as soon as the submit call returns.
class PubEnv : public support::ReferenceCounted {
 public:
  explicit PubEnv(const Publication& publication) : publication_(publication.clone()) {}
  const Publication& getPublication() const { return *publication_; }

 private:
  std::unique_ptr<Publication> publication_;
};

class ContEnv : public support::ReferenceCounted {
 public:
  explicit ContEnv(const Contribution& contribution) : contribution_(contribution.clone()) {}
  const Contribution& getContribution() const { return *contribution_; }

 private:
  std::unique_ptr<Contribution> contribution_;
};

}  // namespace sessionLayer
}  // namespace qmx
