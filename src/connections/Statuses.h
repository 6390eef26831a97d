// The status values that connection events, service records and status
// replies carry: a state and a status code over the text of Status. Values,
// copied when they cross threads.
#pragma once

#include <cstdint>

#include "common/Event/Status.h"

namespace qmx {
namespace sessionLayer {

// One class per kind; State and StatusCode are stored as signed 32-bit
// numbers. Copies take both texts, the state and the code.
template <class StateT, class CodeT, StateT kDefaultState, CodeT kDefaultCode>
class StateCodeStatus : public common::Status {
 public:
  StateCodeStatus() = default;
  StateCodeStatus(const StateCodeStatus&) = default;
  StateCodeStatus& operator=(const StateCodeStatus&) = default;
  ~StateCodeStatus() override = default;

  StateT getState() const { return state_; }
  void setState(StateT state) { state_ = state; }
  CodeT getStatusCode() const { return code_; }
  void setStatusCode(CodeT code) { code_ = code; }

 private:
  StateT state_ = kDefaultState;
  CodeT code_ = kDefaultCode;
};

// The numbers of each kind, as a base the status class inherits, so callers
// write ConnectionStatus::Up and ConnectionStatus::State.
struct ConnectionStatusValues {
  enum State : int32_t { Up = 1, Down = 2 };
  enum StatusCode : int32_t { None = 1, AccessDenied = 2, IntermittentProblems = 3 };
};
struct MarketDataSvcStatusValues {
  enum State : int32_t { Up = 1, Down = 2, NoChange = 3 };
  enum StatusCode : int32_t { None = 1, NoResources = 3 };
};
// Item and publication-error numbers are set by the session layer and the
// adapters; the names are theirs.
struct MarketDataItemStatusValues {
  enum State : int32_t { Ok = 1, Stale = 2, Closed = 3, ClosedRecover = 4 };
  enum StatusCode : int32_t { None = 1 };
};
struct PubErrorStatusValues {
  enum State : int32_t { Error = 1 };
  enum StatusCode : int32_t { None = 1 };
};
struct EntitlementsAuthenticationStatusValues {
  enum State : int32_t { LoggedIn = 1, LoggedOut = 2 };
  enum StatusCode : int32_t {
    NoStatusCode = 1,
    LoginDenied = 2,
    LogoutForced = 3,
    EntitlementsSystemNotAvailable = 4,
    EntitlementsChanged = 5,
  };
};

class ConnectionStatus
    : public StateCodeStatus<ConnectionStatusValues::State, ConnectionStatusValues::StatusCode,
                             ConnectionStatusValues::Down, ConnectionStatusValues::None>,
      public ConnectionStatusValues {};

class MarketDataSvcStatus
    : public StateCodeStatus<MarketDataSvcStatusValues::State,
                             MarketDataSvcStatusValues::StatusCode, MarketDataSvcStatusValues::Down,
                             MarketDataSvcStatusValues::None>,
      public MarketDataSvcStatusValues {};

class MarketDataItemStatus
    : public StateCodeStatus<MarketDataItemStatusValues::State,
                             MarketDataItemStatusValues::StatusCode, MarketDataItemStatusValues::Ok,
                             MarketDataItemStatusValues::None>,
      public MarketDataItemStatusValues {
 public:
  // Empties both texts; state and code stay.
  void clear();
};

class PubErrorStatus
    : public StateCodeStatus<PubErrorStatusValues::State, PubErrorStatusValues::StatusCode,
                             PubErrorStatusValues::Error, PubErrorStatusValues::None>,
      public PubErrorStatusValues {};

class EntitlementsAuthenticationStatus
    : public StateCodeStatus<EntitlementsAuthenticationStatusValues::State,
                             EntitlementsAuthenticationStatusValues::StatusCode,
                             EntitlementsAuthenticationStatusValues::LoggedOut,
                             EntitlementsAuthenticationStatusValues::NoStatusCode>,
      public EntitlementsAuthenticationStatusValues {};

}  // namespace sessionLayer
}  // namespace qmx
