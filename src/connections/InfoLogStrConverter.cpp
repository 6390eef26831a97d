/*
 * Turns numeric codes into fixed words by a linear search through small constant tables. Most of
 * the public functions answer "Unknown" for a value without a row; the two quality-of-service
 * functions print the number into the caller's buffer instead. Words are string literals and stay
 * valid for the whole run, while a printed number lasts only as long as that buffer.
 */
#include "connections/InfoLogStrConverter.h"

#include <cstdio>

namespace qmx {
namespace sessionLayer {

namespace {

struct Word {
  long value;
  const char* text;
};

// The array size is deduced, so a table can gain rows without a count to update. The first
// matching row wins, and `fallback` is returned untouched, so passing null lets a caller tell a
// miss from a word.
template <size_t N>
const char* lookup(const Word (&table)[N], long value, const char* fallback) {
  for (const Word& w : table) {
    if (w.value == value) return w.text;
  }
  return fallback;
}

const char* number(long value, char* buffer, int size) {
  // Checked before the cast below, which would turn a negative size into a huge one.
  if (buffer == nullptr || size <= 0) return "";
  // Output that does not fit is cut but still terminated: 12345 with size 4 gives "123".
  std::snprintf(buffer, static_cast<size_t>(size), "%ld", value);
  return buffer;
}

// 3 has no row, so it logs as "Unknown", the same word as 0.
const Word kDataFormats[] = {
    {0, "Unknown"}, {1, "ANSI_Page"}, {2, "Tickerline"}, {4, "VOdad"}, {5, "NoxMsgSelfDescribed"}};
const Word kDictTypes[] = {{0, "Unknown"}, {1, "Tickerline"}, {2, "Lume"}};
const Word kInfrastructures[] = {
    {0, "UnknownInfrastructureType"}, {1, "Velmora"}, {2, "DOV"}, {3, "ODOV"}};
const Word kSvcStates[] = {{1, "Up"}, {2, "Down"}, {3, "NoChange"}};
const Word kSvcCodes[] = {{1, "None"}, {3, "NoResources"}};
const Word kConnStates[] = {{1, "Up"}, {2, "Down"}};
// "AcessDenied" is the logged spelling that log readers search for.
const Word kConnCodes[] = {{1, "None"}, {2, "AcessDenied"}, {3, "IntermittentProblems"}};
const Word kTimeliness[] = {
    {common::QualityOfService::unspecifiedTimeliness, "unspecifiedTimeliness"},
    {common::QualityOfService::unspecifiedDelayedTimeliness, "unspecifiedDelayedTimeliness"},
    {common::QualityOfService::realTime, "realTime"}};
const Word kRates[] = {{common::QualityOfService::tickByTick, "tickByTick"},
                       {common::QualityOfService::justInTimeFilteredRate, "justInTimeFilteredRate"},
                       {common::QualityOfService::unspecifiedRate, "unspecifiedRate"}};
// Keys are compared whole, not masked: 3 (bits 1 and 2) matches no row, so a caller holding a set
// must pass its bits one at a time.
const Word kCapabilities[] = {{1, "MarketDataSubStreamConnCapability"},
                              {2, "MarketDataSubSnapshotConnCapability"},
                              {4, "MarketDataUnmanagedPubConnCapability"},
                              {8, "MarketDataManagedPubConnCapability"},
                              {16, "MarketDataContributorConnCapability"},
                              {128, "RequiresPermissioningConnCapability"},
                              {256, "DataDictLUME3_ConnCapability"},
                              {512, "DataDictTickerLineConnCapability"},
                              {1024, "MarketDataItemPauseResumeConnCapability"},
                              {4096, "VELMsgConnCapability"},
                              {8192, "VELPubConnCapability"}};

}  // namespace

const char* InfoLogStrConverter::dataFormat2Str(MarketDataEnums::DataFormat format) {
  return lookup(kDataFormats, format, "Unknown");
}
const char* InfoLogStrConverter::dataDictType2Str(DataDictInfo::DictType type) {
  return lookup(kDictTypes, type, "Unknown");
}
const char* InfoLogStrConverter::infrastructureType2Str(InfrastructureType type) {
  return lookup(kInfrastructures, type, "Unknown");
}
const char* InfoLogStrConverter::state2Str(MarketDataSvcStatus::State state) {
  return lookup(kSvcStates, state, "Unknown");
}
const char* InfoLogStrConverter::statusCode2Str(MarketDataSvcStatus::StatusCode code) {
  return lookup(kSvcCodes, code, "Unknown");
}
const char* InfoLogStrConverter::state2Str(ConnectionStatus::State state) {
  return lookup(kConnStates, state, "Unknown");
}
const char* InfoLogStrConverter::statusCode2Str(ConnectionStatus::StatusCode code) {
  return lookup(kConnCodes, code, "Unknown");
}
const char* InfoLogStrConverter::Qos_TimeLiness2Str(long timeliness, char* buffer, int size) {
  // A known value leaves `buffer` unwritten, so callers must log the returned pointer and not the
  // buffer.
  const char* word = lookup(kTimeliness, timeliness, nullptr);
  return word != nullptr ? word : number(timeliness, buffer, size);
}
const char* InfoLogStrConverter::Qos_Rate2Str(long rate, char* buffer, int size) {
  const char* word = lookup(kRates, rate, nullptr);
  return word != nullptr ? word : number(rate, buffer, size);
}
const char* InfoLogStrConverter::connectionCapability2Str(long bit) {
  return lookup(kCapabilities, bit, "Unknown");
}

}  // namespace sessionLayer
}  // namespace qmx
