// Statuses, service / dictionary / permission records, interest specs and
// publications, and the code-to-text converter.
#include "connections/Records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "connections/InfoLogStrConverter.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketData/MarketDataMsgs.h"
#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {
namespace {

TEST(StatusTest, DefaultsCopiesAndClear) {
  EXPECT_EQ(ConnectionStatus().getState(), 2);
  EXPECT_EQ(ConnectionStatus().getStatusCode(), 1);
  EXPECT_EQ(MarketDataSvcStatus().getState(), 2);
  EXPECT_EQ(MarketDataItemStatus().getState(), 1);
  EXPECT_EQ(MarketDataItemStatus().getStatusCode(), 1);
  EXPECT_EQ(PubErrorStatus().getState(), 1);
  EXPECT_EQ(EntitlementsAuthenticationStatus().getState(), 2);
  EXPECT_EQ(EntitlementsAuthenticationStatus().getStatusCode(), 1);

  MarketDataItemStatus item;
  item.setState(static_cast<MarketDataItemStatus::State>(3));
  item.setStatusCode(static_cast<MarketDataItemStatus::StatusCode>(4));
  item.setStatusText("closed");
  item.setStatusTextW(common::QMX_WString(common::QMX_WString(), L"closed"));
  MarketDataItemStatus copy(item);
  EXPECT_EQ(copy.getState(), 3);
  EXPECT_EQ(copy.getStatusCode(), 4);
  EXPECT_STREQ(copy.getStatusText().c_str(), "closed");
  EXPECT_EQ(copy.getStatusTextW().length(), 6u);
  item.clear();
  EXPECT_EQ(item.getState(), 3);
  EXPECT_EQ(item.getStatusCode(), 4);
  EXPECT_EQ(item.getStatusText().length(), 0u);
  EXPECT_EQ(item.getStatusTextW().length(), 0u);
}

TEST(ServiceInfoTest, DefaultsAndCopyRules) {
  ServiceInfo s;
  EXPECT_EQ(s.getStatus().getState(), 2);
  EXPECT_EQ(s.getStatus().getStatusCode(), 1);
  EXPECT_EQ(s.getDataFormat(), 0);
  EXPECT_EQ(s.getInfrastructureType(), 0);
  EXPECT_EQ(s.getDataDictInfo().getDictType(), 0);
  EXPECT_EQ(s.getExtraDataDictInfo().getDictType(), 0);
  EXPECT_FALSE(s.isTimelinessConfigured());
  EXPECT_FALSE(s.isRateConfigured());
  EXPECT_FALSE(s.isStaleSubscriptionEnabled());
  EXPECT_STREQ(s.getNewsItemName().c_str(), "K7_HOLT");

  s.setName("FEED");
  s.setNewsItemName("");
  s.setDataFormat(MarketDataEnums::VOdad);
  s.getNameList().push_back("a");
  s.getNameList().push_back("b");
  ServiceInfo copy(s);
  EXPECT_STREQ(copy.getName().c_str(), "FEED");
  EXPECT_EQ(copy.getDataFormat(), MarketDataEnums::VOdad);
  EXPECT_STREQ(copy.getNewsItemName().c_str(), "");
  EXPECT_EQ(copy.getNameList().size(), 0u);
  ServiceInfo target;
  target.getNameList().push_back("keep");
  target = s;
  ASSERT_EQ(target.getNameList().size(), 1u);
  EXPECT_STREQ(target.getNameList()[0].c_str(), "keep");
}

TEST(DataDictInfoTest, ComparesByTypeAndSortsWithoutAborting) {
  DataDictInfo a, b, c;
  a.setDictType(DataDictInfo::Tickerline);
  b.setDictType(DataDictInfo::Tickerline);
  c.setDictType(DataDictInfo::Lume);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == a);
  a = a;
  EXPECT_EQ(a.getDictType(), DataDictInfo::Tickerline);
  // Sorting records uses the comparisons; they compare the fields.
  std::vector<DataDictInfo> v{c, a, DataDictInfo()};
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v[0].getDictType(), DataDictInfo::Unknown);
  EXPECT_EQ(v[2].getDictType(), DataDictInfo::Lume);
}

TEST(PermissionDataInfoTest, CloneIsIndependent) {
  PermissionDataInfo p;
  p.serviceName = "A";
  p.permissionOperator = '|';
  p.peList.push_back(5);
  p.peList.push_back(7);
  std::unique_ptr<PermissionDataInfo> c(p.clone());
  EXPECT_STREQ(c->serviceName.c_str(), "A");
  EXPECT_EQ(c->permissionOperator, '|');
  ASSERT_EQ(c->peList.size(), 2u);
  EXPECT_EQ(c->peList[0], 5u);
  EXPECT_EQ(c->peList[1], 7u);
  c->peList.push_back(9);
  c->serviceName = "B";
  EXPECT_EQ(p.peList.size(), 2u);
  EXPECT_STREQ(p.serviceName.c_str(), "A");
}

TEST(InterestSpecTest, RegistrationFlagsClonesAndTypes) {
  MarketDataSubscriberInterestSpec all(true), none(false);
  EXPECT_TRUE(all.getEntitlementsInterest() && all.getConnectionInterest() &&
              all.getMarketDataSvcInterest());
  EXPECT_FALSE(none.getEntitlementsInterest() || none.getConnectionInterest() ||
               none.getMarketDataSvcInterest());
  all.setConnectionInterest(false);
  EXPECT_TRUE(all.getEntitlementsInterest());
  EXPECT_TRUE(all.getMarketDataSvcInterest());
  std::unique_ptr<common::InterestSpec> clone(all.clone());
  auto* c = static_cast<MarketDataSubscriberInterestSpec*>(clone.get());
  EXPECT_EQ(c->getInterestSpecType(), 109);
  EXPECT_FALSE(c->getConnectionInterest());
  c->setEntitlementsInterest(false);
  EXPECT_TRUE(all.getEntitlementsInterest());
  all = all;
  EXPECT_TRUE(all.getEntitlementsInterest());
  EXPECT_EQ(MarketDataContributorInterestSpec(true).getInterestSpecType(), 114);
  EXPECT_EQ(MarketDataUnmanagedPublisherInterestSpec(true).getInterestSpecType(), 111);
  EXPECT_FALSE(MarketDataUnmanagedPublisherInterestSpec(false).getPubErrorInterest());
  EXPECT_TRUE(MarketDataContributorInterestSpec(true).getContReplyInterest());

  MarketDataDictSub dict;
  EXPECT_EQ(dict.getInterestSpecType(), 106);
  EXPECT_EQ(dict.getDictInfo().getDictType(), 0);
  DataDictInfo lume;
  lume.setDictType(DataDictInfo::Lume);
  dict.setDictInfo(lume);
  std::unique_ptr<common::InterestSpec> dictClone(dict.clone());
  EXPECT_EQ(static_cast<MarketDataDictSub*>(dictClone.get())->getDictInfo().getDictType(), 2);
}

TEST(PublicationTest, TypesAndHolders) {
  EXPECT_EQ(MarketDataManagedItemPub().getPublicationType(), 2);
  EXPECT_EQ(MarketDataUnmanagedItemPub().getPublicationType(), 1);
  EXPECT_EQ(MarketDataItemCont().getContributionType(), 1);
  auto cont = std::make_unique<MarketDataItemCont>();
  cont->setItemName("VOD.L");
  support::SmartPtr<ContEnv> env(new ContEnv(*cont));
  cont.reset();
  EXPECT_STREQ(static_cast<const MarketDataItemCont&>(env->getContribution()).getItemName().c_str(),
               "VOD.L");
}

TEST(InfoLogStrConverterTest, Words) {
  using C = InfoLogStrConverter;
  char buf[25];
  EXPECT_STREQ(C::dataFormat2Str(static_cast<MarketDataEnums::DataFormat>(3)), "Unknown");
  EXPECT_STREQ(C::dataFormat2Str(static_cast<MarketDataEnums::DataFormat>(-1)), "Unknown");
  EXPECT_STREQ(C::dataFormat2Str(MarketDataEnums::NoxMsgSelfDescribed), "NoxMsgSelfDescribed");
  EXPECT_STREQ(C::dataDictType2Str(DataDictInfo::Lume), "Lume");
  EXPECT_STREQ(C::infrastructureType2Str(UnknownInfrastructureType), "UnknownInfrastructureType");
  EXPECT_STREQ(C::infrastructureType2Str(static_cast<InfrastructureType>(4)), "Unknown");
  EXPECT_STREQ(C::statusCode2Str(static_cast<MarketDataSvcStatus::StatusCode>(2)), "Unknown");
  EXPECT_STREQ(C::statusCode2Str(ConnectionStatus::AccessDenied), "AcessDenied");
  EXPECT_STREQ(C::state2Str(MarketDataSvcStatus::NoChange), "NoChange");
  EXPECT_STREQ(C::state2Str(ConnectionStatus::Down), "Down");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_STREQ(C::Qos_TimeLiness2Str(0, buf, 25), "realTime");
  EXPECT_EQ(buf[0], 'x');  // untouched
  EXPECT_EQ(C::Qos_TimeLiness2Str(300, buf, 25), buf);
  EXPECT_STREQ(buf, "300");
  EXPECT_STREQ(C::Qos_Rate2Str(common::QualityOfService::unspecifiedRate, buf, 25),
               "unspecifiedRate");
  EXPECT_EQ(C::Qos_Rate2Str(-5, buf, 25), buf);
  EXPECT_STREQ(buf, "-5");
  EXPECT_STREQ(C::Qos_Rate2Str(123456, buf, 4), "123");  // cut to the room given
  EXPECT_STREQ(C::connectionCapability2Str(3), "Unknown");
  EXPECT_STREQ(C::connectionCapability2Str(1024), "MarketDataItemPauseResumeConnCapability");
  EXPECT_STREQ(C::connectionCapability2Str(2048), "Unknown");
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
