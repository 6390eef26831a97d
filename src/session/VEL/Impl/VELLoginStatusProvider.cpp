/*
 * Holds one login record per connection and, at index 0, an aggregate for the client as a whole. A
 * change to a connection's record recomputes the aggregate, which then decides what a login
 * response means. The first response whose attributes decode sets the reference that later ones
 * must match, and the registered clients hear of success, failure or logout. Failure and logout
 * drop the reference, so the next response that gets that far sets a new one.
 */
#include "session/VEL/Impl/VELLoginStatusProvider.h"

#include <string>

#include "connections/Connection.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

namespace {

const char* streamText(uint8_t s) {
  switch (s) {
    case 0:
      return "Pending";
    case 1:
      return "Open(Accepted)";
    case 3:
      return "ClosedRecover";
    case 4:
      return "Closed(Denied)";
    // Values without a case, such as 2, print as Unknown.
    default:
      return "Unknown";
  }
}

const char* dataText(uint8_t d) {
  switch (d) {
    case 0:
      return "Pending";
    case 1:
      return "Ok";
    case 2:
      return "Suspect";
    default:
      return "Unknown";
  }
}

std::string nameOf(const Connection* c) {
  return c != nullptr ? std::string(c->getComponentName().getName().c_str()) : std::string();
}

}  // namespace

VELLoginStatusProvider::VELLoginStatusProvider()
    : _pPackage(SessionLayerPackageClass::initialize()) {
  // Record 0 is the aggregate. Other methods index it without a check, so it must be created here
  // and never erased.
  _connectionLoginStateMap.push_back(std::make_unique<loginStatus>());
}

VELLoginStatusProvider::~VELLoginStatusProvider() {
  if (_pPackage != nullptr) _pPackage->uninitialize();
}

void VELLoginStatusProvider::log(int severity, const char* text) const {
  // Without a package the line is discarded.
  if (_pPackage != nullptr) _pPackage->logText(severity, text);
}

void VELLoginStatusProvider::addLoginStatusClient(VELLoginStatusClient* client) {
  _loginStatusClients.push_back(client);
}

void VELLoginStatusProvider::removeLoginStatusClient(VELLoginStatusClient* client) {
  for (auto it = _loginStatusClients.begin(); it != _loginStatusClients.end(); ++it) {
    // Removes one registration at most: a client added twice has to be removed twice, and an
    // unknown client changes nothing.
    if (*it == client) {
      _loginStatusClients.erase(it);
      return;
    }
  }
}

// Returns the record's index, or the map's size when there is none. A null connection starts at 0
// and so finds the aggregate; a real one starts at 1 and skips it.
size_t VELLoginStatusProvider::find(const Connection* connection) const {
  for (size_t i = connection != nullptr ? 1 : 0; i < _connectionLoginStateMap.size(); ++i) {
    if (_connectionLoginStateMap[i]->connection == connection) return i;
  }
  return _connectionLoginStateMap.size();
}

void VELLoginStatusProvider::addNewConnectionToLoginState(const Connection* connection) {
  // A connection already known keeps its record and state.
  if (find(connection) < _connectionLoginStateMap.size()) return;
  auto record = std::make_unique<loginStatus>();
  record->connection = connection;
  _connectionLoginStateMap.push_back(std::move(record));
  if (connection != nullptr) aggregateClientStatus();
}

void VELLoginStatusProvider::removeConnectionFromLoginState(const Connection* connection) {
  // The aggregate record stays for the provider's life.
  size_t pos = find(connection);
  if (connection == nullptr || pos >= _connectionLoginStateMap.size()) return;
  _connectionLoginStateMap.erase(_connectionLoginStateMap.begin() + static_cast<long>(pos));
  aggregateClientStatus();
}

void VELLoginStatusProvider::setConnectionLoginState(const loginStatus& status) {
  size_t pos = find(status.connection);
  // The state of a connection that was never added is ignored, not stored.
  if (pos >= _connectionLoginStateMap.size()) return;
  loginStatus& r = *_connectionLoginStateMap[pos];
  r.dataState = status.dataState;
  r.streamState = status.streamState;
  // The text is replaced too, so an update without text wipes the earlier one.
  r.text = status.text;
  if (status.connection != nullptr) aggregateClientStatus();
}

const VELLoginStatusProvider::loginStatus* VELLoginStatusProvider::getConnectionLoginState(
    const Connection* connection) const {
  size_t pos = find(connection);
  // The records are held by pointer, so the result stays valid while others are added or removed,
  // and it shows later updates to the same record.
  return pos < _connectionLoginStateMap.size() ? _connectionLoginStateMap[pos].get() : nullptr;
}

void VELLoginStatusProvider::clearConnectionLoginStates() {
  while (_connectionLoginStateMap.size() > 1) _connectionLoginStateMap.pop_back();
  aggregateClientStatus();
}

// Folds the connection records into record 0. Closed on one connection closes the whole; otherwise
// one open stream is enough. Take two connections: Open/Ok with ClosedRecover gives one pending
// out of two, hence Open/Ok, while Open/Suspect on both gives two out of two, hence Open/Suspect.
// With no connection records both states end as 0. The aggregate's text is left alone.
void VELLoginStatusProvider::aggregateClientStatus() {
  size_t pending = 0;
  uint8_t stream = 0;
  uint8_t data = 0;
  for (size_t i = 1; i < _connectionLoginStateMap.size(); ++i) {
    const loginStatus& r = *_connectionLoginStateMap[i];
    switch (r.streamState) {
      case LYNX_STREAM_UNSPECIFIED:
        ++pending;
        break;
      case LYNX_STREAM_OPEN:
        if (stream == 0) stream = LYNX_STREAM_OPEN;
        if (r.dataState == LYNX_DATA_SUSPECT) ++pending;
        break;
      case LYNX_STREAM_CLOSED_RECOVER:
        // A recovering stream counts as open but pending; it cannot undo a Closed found earlier in
        // the loop.
        if (stream == 0 || stream == LYNX_STREAM_OPEN) {
          stream = LYNX_STREAM_OPEN;
          ++pending;
        }
        break;
      case LYNX_STREAM_CLOSED:
        stream = LYNX_STREAM_CLOSED;
        // A closed aggregate takes its data state from the last closed record, since the
        // calculation after the loop skips it.
        data = r.dataState;
        break;
      default:
        break;
    }
  }
  if (stream != 0 && stream != LYNX_STREAM_CLOSED) {
    // size() - 1 is the number of connection records, so data is suspect only if all of them are
    // pending.
    data = pending == _connectionLoginStateMap.size() - 1 ? LYNX_DATA_SUSPECT : LYNX_DATA_OK;
  }
  loginStatus& agg = *_connectionLoginStateMap[0];
  agg.dataState = data;
  agg.streamState = stream;
}

// Builds one phrase per connection, leaving out the aggregate. For a connection named c1 with both
// states 1 and no text it reads " on c1 StreamState: Open(Accepted) plus DataState: Ok", and "
// and" joins it to the next.
common::QMX_String VELLoginStatusProvider::getLoginStatusText() const {
  std::string text;
  for (size_t i = 1; i < _connectionLoginStateMap.size(); ++i) {
    const loginStatus& r = *_connectionLoginStateMap[i];
    text += " on " + nameOf(r.connection);
    text += std::string(" StreamState: ") + streamText(r.streamState);
    text += std::string(" plus DataState: ") + dataText(r.dataState);
    if (r.text.length() != 0) text += std::string("  ") + r.text.c_str();
    if (i + 1 < _connectionLoginStateMap.size()) text += "  and";
  }
  return common::QMX_String(text.c_str());
}

void VELLoginStatusProvider::processLoginRefresh(VELItemEventImplMsg* msg) {
  processLoginResponse(msg, true);
}

void VELLoginStatusProvider::processLoginStatus(VELItemEventImplMsg* msg) {
  processLoginResponse(msg, false);
}

void VELLoginStatusProvider::processLoginResponse(VELItemEventImplMsg* msg, bool refresh) {
  const Connection* connection = msg->getConnectionPtr();
  const XnlMsg* wire =
      msg->getEncodedMsg() != nullptr ? msg->getEncodedMsg()->getLynxMsg() : nullptr;
  if (wire == nullptr) return;
  // A status without a state leaves the connection's record as it was.
  const XnlState* state = msg->getState();
  static const XnlState kNoState{};
  const XnlState& s = state != nullptr ? *state : kNoState;
  if (state != nullptr) {
    const loginStatus* r = getConnectionLoginState(connection);
    loginStatus next;
    next.connection = connection;
    next.dataState = s.dataState;
    next.streamState = s.streamState;
    // This recomputes the aggregate, so it has to happen before the aggregate is read below.
    if (r != nullptr) setConnectionLoginState(next);
  }
  const loginStatus& agg = getAggregateLoginState();
  // One closed connection fails the login as a whole, whichever connection this message came from.
  if (agg.streamState == LYNX_STREAM_CLOSED) {
    notifyLoginFailure(connection, s.text);
    return;
  }
  if (agg.streamState != LYNX_STREAM_OPEN) {
    log(1, "Unexpected login stream state of this client");
    return;
  }
  const unsigned char major = wire->msgBase.xnlMajorVer;
  const unsigned char minor = wire->msgBase.xnlMinorVer;
  LoginMsgAttribInfo candidate(msg->getLynxKey(), major, minor);
  // Saved before the branch below clears the flag. Read later, it would make the refresh that sets
  // the reference look like a repeat.
  const bool hadReference = !_awaitingReferenceAttribInfo;
  bool mismatch = false;
  if (!candidate.isDecoded()) {
    // Server bytes that do not decode cannot be checked: refuse them as a
    // mismatch instead of trusting them.
    std::string line = "Login attributes from " + nameOf(connection) + " do not decode";
    log(2, line.c_str());
    mismatch = true;
  } else if (_awaitingReferenceAttribInfo) {
    // The first decodable attributes become the reference; nothing is compared in that round.
    _pReferenceAttribInfo = std::make_unique<LoginMsgAttribInfo>(candidate);
    _awaitingReferenceAttribInfo = false;
  } else if (_pReferenceAttribInfo == nullptr || !_pReferenceAttribInfo->matchName(candidate) ||
             !_pReferenceAttribInfo->matchAttributes(candidate)) {
    mismatch = true;
  }
  if (mismatch) {
    const Connection* first =
        _connectionLoginStateMap.size() > 1 ? _connectionLoginStateMap[1]->connection : nullptr;
    loginStatus next;
    next.connection = connection;
    next.dataState = s.dataState;
    next.streamState = s.streamState;
    next.text = common::QMX_String(
        ("NOT matching login attributes between: " + nameOf(connection) + " and: " + nameOf(first))
            .c_str());
    setConnectionLoginState(next);
    // Must follow setConnectionLoginState, which recomputes record 0 and would overwrite these
    // values. The forced Closed lasts until the next recomputation.
    loginStatus& a = *_connectionLoginStateMap[0];
    a.dataState = LYNX_DATA_SUSPECT;
    a.streamState = LYNX_STREAM_CLOSED;
    a.text = common::QMX_String();
  }
  if (refresh && hadReference) {
    // Every refresh after the one that set the reference reaches the client
    // as unsolicited.
    const_cast<XnlMsg*>(wire)->refreshMsg.refreshFlags &=
        static_cast<uint16_t>(~LYNX_REFRESH_SOLICITED);
  }
  // The message's own state is judged first: if it is not Open and Ok, failure is reported even
  // when the aggregate is Ok through another connection. An Open/Ok message that failed the
  // attribute check ends in the last branch, because the aggregate was set to Suspect above.
  if (s.streamState != LYNX_STREAM_OPEN || s.dataState != LYNX_DATA_OK) {
    notifyLoginFailure(connection, s.text);
  } else if (getAggregateLoginState().dataState == LYNX_DATA_OK &&
             _pReferenceAttribInfo != nullptr) {
    notifyLoginSuccess(connection, s.text, _pReferenceAttribInfo->_singleOpen != 0,
                       _pReferenceAttribInfo->_allowSuspectData != 0);
  } else if (getAggregateLoginState().dataState == LYNX_DATA_SUSPECT) {
    notifyLoginFailure(connection, s.text);
  }
}

void VELLoginStatusProvider::notifyLoginSuccess(const Connection* connection, const XnlBuffer& text,
                                                bool singleOpen, bool allowSuspectData) {
  // The copy lets a client add or remove registrations from inside its callback. A client removed
  // during the walk is still called, so it has to stay alive until the walk ends.
  std::vector<VELLoginStatusClient*> clients = _loginStatusClients;
  for (VELLoginStatusClient* c : clients)
    c->processLoginSuccess(connection, text, singleOpen, allowSuspectData);
}

void VELLoginStatusProvider::dropReference() {
  // Pointer and flag change together: an empty reference without the waiting flag would count as a
  // mismatch for the next response.
  _pReferenceAttribInfo.reset();
  _awaitingReferenceAttribInfo = true;
}

void VELLoginStatusProvider::notifyLoginFailure(const Connection* connection,
                                                const XnlBuffer& text) {
  std::vector<VELLoginStatusClient*> clients = _loginStatusClients;
  for (VELLoginStatusClient* c : clients) c->processLoginFailure(connection, text);
  // Runs after the callbacks, so the old reference is still in place while clients react.
  dropReference();
}

void VELLoginStatusProvider::notifyLogout() {
  std::vector<VELLoginStatusClient*> clients = _loginStatusClients;
  for (VELLoginStatusClient* c : clients) c->processLogout();
  // Logout forgets the reference but leaves the connection records as they are;
  // clearConnectionLoginStates is the separate call that removes those.
  dropReference();
}

}  // namespace sessionLayer
}  // namespace qmx
