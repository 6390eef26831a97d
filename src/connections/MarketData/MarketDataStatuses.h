// Status values of market-data replies and publications: a state and a
// status code over the narrow and wide text of Status. Stored unchecked:
// any number set comes back unchanged.
//
//   class                           default state  default code
//   MarketDataDictStatus            1 arrived      1
//   MarketDataItemContReplyStatus   2 refused      1
//   MarketDataItemGroupStatus       5 info only    1
//   MarketDataItemsInfoStatus       1              1
//   MarketDataItemsNamesStatus      1              1
//   MarketDataItemsReplyStatus      3              1
//   MarketDataSvcLoadStatus         1              1
#pragma once

#include <cstdint>
#include <memory>

#include "common/Event/Status.h"
#include "common/QMX_String.h"
#include "connections/Statuses.h"

namespace qmx {
namespace sessionLayer {

struct MarketDataDictStatusValues {
  // Arrived: the event's buffer holds the dictionary. Failed: the request
  // ended without one. ConnectionProblem: one connection failed while the
  // request goes on through the next.
  enum State : int32_t { Arrived = 1, Failed = 2, ConnectionProblem = 3 };
  enum StatusCode : int32_t { None = 1, NotObtained = 2 };
};

class MarketDataDictStatus
    : public StateCodeStatus<MarketDataDictStatusValues::State,
                             MarketDataDictStatusValues::StatusCode,
                             MarketDataDictStatusValues::Arrived, MarketDataDictStatusValues::None>,
      public MarketDataDictStatusValues {};

// The outcome of one item contribution. Its one text keeps embedded NUL
// characters whole, however it is set (this class or the base's setters) or
// read (through this class or a plain Status), and through copies.
class MarketDataItemContReplyStatus : public common::Status {
 public:
  enum State : int32_t { Accepted = 1, Refused = 2 };
  enum StatusCode : int32_t {
    None = 1,
    SourceDown = 2,
    SourceUnknown = 3,
    TemporarilyUnavailable = 4,
    AccessDenied = 5,
    DeniedBySource = 6,
    Timeout = 7,
    GatewayDown = 8,
  };

  MarketDataItemContReplyStatus() : Status(WholeText{}) {}
  MarketDataItemContReplyStatus(const MarketDataItemContReplyStatus& other);
  MarketDataItemContReplyStatus& operator=(const MarketDataItemContReplyStatus& other);
  ~MarketDataItemContReplyStatus() override;

  State getState() const { return state_; }
  void setState(State state) { state_ = state; }
  long getStatusCode() const { return code_; }
  void setStatusCode(long code) { code_ = static_cast<int32_t>(code); }

 private:
  State state_ = Refused;
  int32_t code_ = None;
};

struct MarketDataItemGroupStatusValues {
  enum State : int32_t { Ok = 1, Stale = 2, Closed = 3, ClosedRecover = 4, InfoOnly = 5 };
  enum StatusCode : int32_t { GroupStatus = 1, Merge = 2 };
};
class MarketDataItemGroupStatus
    : public StateCodeStatus<
          MarketDataItemGroupStatusValues::State, MarketDataItemGroupStatusValues::StatusCode,
          MarketDataItemGroupStatusValues::InfoOnly, MarketDataItemGroupStatusValues::GroupStatus>,
      public MarketDataItemGroupStatusValues {};

struct MarketDataItemsInfoStatusValues {
  enum State : int32_t { Default = 1 };
  enum StatusCode : int32_t { None = 1 };
};
class MarketDataItemsInfoStatus
    : public StateCodeStatus<
          MarketDataItemsInfoStatusValues::State, MarketDataItemsInfoStatusValues::StatusCode,
          MarketDataItemsInfoStatusValues::Default, MarketDataItemsInfoStatusValues::None>,
      public MarketDataItemsInfoStatusValues {};

struct MarketDataItemsNamesStatusValues {
  enum State : int32_t { Unset = 1, Add = 2, AddWithInfo = 3, Remove = 4 };
  enum StatusCode : int32_t { None = 1 };
};
class MarketDataItemsNamesStatus
    : public StateCodeStatus<
          MarketDataItemsNamesStatusValues::State, MarketDataItemsNamesStatusValues::StatusCode,
          MarketDataItemsNamesStatusValues::Unset, MarketDataItemsNamesStatusValues::None>,
      public MarketDataItemsNamesStatusValues {};

struct MarketDataItemsReplyStatusValues {
  enum State : int32_t { Accepted = 1, Refused = 2, Unset = 3 };
  enum StatusCode : int32_t { None = 1 };
};
class MarketDataItemsReplyStatus
    : public StateCodeStatus<
          MarketDataItemsReplyStatusValues::State, MarketDataItemsReplyStatusValues::StatusCode,
          MarketDataItemsReplyStatusValues::Unset, MarketDataItemsReplyStatusValues::None>,
      public MarketDataItemsReplyStatusValues {};

struct MarketDataSvcLoadStatusValues {
  enum State : int32_t { Default = 1 };
  enum StatusCode : int32_t { None = 1 };
};
class MarketDataSvcLoadStatus
    : public StateCodeStatus<
          MarketDataSvcLoadStatusValues::State, MarketDataSvcLoadStatusValues::StatusCode,
          MarketDataSvcLoadStatusValues::Default, MarketDataSvcLoadStatusValues::None>,
      public MarketDataSvcLoadStatusValues {};

}  // namespace sessionLayer
}  // namespace qmx
