// Feed status and the service maps of a LUME3 connection: what the service
// lists and data-quality updates of its service table say about the feeds,
// their publishers' concentrators and the bus link. Adapter thread only.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "adapters/lume3/LUME3_Connection.h"
#include "bus/lume3/NoxLume3SubHandle.h"
#include "bus/lume3/NoxServiceTable.h"
#include "bus/names/NoxNames.h"
#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {

// Maps the numeric state used by the status methods below: 1 is Up, 2 is Down, and another value
// such as 0 gives NoChange, which is neither.
MarketDataSvcStatus::State feedState(int state) {
  if (state == 1) return MarketDataSvcStatus::Up;
  if (state == 2) return MarketDataSvcStatus::Down;
  return MarketDataSvcStatus::NoChange;
}

// A string field of a nested service record, compared without case.
bool textField(nox::NoxMsg* record, const char* name, char (&out)[64]) {
  // A service field that is not a nested message reaches here as null, so callers need no check of
  // their own. On a false return `out` is left untouched and must not be read.
  if (record == nullptr) return false;
  nox::NoxField f;
  if (!record->Get(name, f).ok()) return false;
  if (f.value.type != nox::NOXMSG_STRING || f.value.val.ptr == nullptr) return false;
  // The value's own size bounds the scan, so a string without a terminator is not read past its
  // end. The copy is then cut to 63 characters to leave room for the terminator in `out`.
  const size_t n = strnlen(f.value.val.ptr, f.value.size);
  const size_t m = n < sizeof out - 1 ? n : sizeof out - 1;
  std::memcpy(out, f.value.val.ptr, m);
  out[m] = '\0';
  return true;
}

}  // namespace

// Static entry point for the service table: `closure` carries the connection, and the packed list
// goes on to processServiceCallback with its publisher's id.
void LUME3_ConnectionImpl::ServiceCallback(nox::NoxLume3ServiceList* list, void* closure) {
  if (list == nullptr || closure == nullptr) return;
  static_cast<LUME3_ConnectionImpl*>(closure)->processServiceCallback(
      static_cast<long>(list->PublisherId()), list->Data(), list->DataSize());
}

// `closure` is the connection. The null check on `update` matters because processDQACallback
// dereferences it without a check.
void LUME3_ConnectionImpl::DQACallback(nox::NoxLume3SubUpdate* update, void* closure) {
  if (update == nullptr || closure == nullptr) return;
  static_cast<LUME3_ConnectionImpl*>(closure)->processDQACallback(update);
}

void LUME3_ConnectionImpl::retryServiceList() {
  // Without a service table there is nothing to ask, so the call does nothing.
  if (table_ != nullptr) table_->RequestServiceTable();
}

// For example, "..ABC.x.y" gives "ABC", while "" and "..." give false and leave `out` unwritten. A
// first token longer than 64 characters is cut to 64, which with the terminator fills the 65 bytes
// exactly.
bool LUME3_ConnectionImpl::feedOfSubject(const char* subject, char (&out)[65]) {
  if (subject == nullptr) return false;
  while (*subject == '.') ++subject;
  size_t n = 0;
  while (subject[n] != '\0' && subject[n] != '.' && n < 64) ++n;
  if (n == 0) return false;
  std::memcpy(out, subject, n);
  out[n] = '\0';
  return true;
}

bool LUME3_ConnectionImpl::decodeServiceList(const void* data, unsigned long size,
                                             std::vector<ServiceListEntry>& out) {
  // The message length is a 32-bit field, so a larger size is refused here; the cast below would
  // otherwise cut it down silently.
  if (data == nullptr || size == 0 || size > 0xffffffffUL) return false;
  nox::NoxMsg msg;
  // The length is set before UnPack so that unpacking is bounded by the bytes received.
  msg.given_length = static_cast<uint32_t>(size);
  if (!msg.UnPack(nullptr, nullptr, static_cast<char*>(const_cast<void*>(data))).ok()) return false;
  nox::NoxField field;
  for (nox::NoxErr e = field.First(&msg); e.ok(); e = field.Next()) {
    if (field.name == nullptr) continue;
    ServiceListEntry entry;
    entry.feedName = QMX_String(field.name);
    // A field that is not a nested message gives a null record. Its entry is still added under the
    // field's name, Down and with an unknown infrastructure.
    nox::NoxMsg* record = field.value.type == nox::NOXMSG_MESSAGE ? field.value.val.msg : nullptr;
    char text[64];
    if (textField(record, "INFRASTRUCTURE", text)) {
      if (strcasecmp(text, "VELMORA") == 0)
        entry.infrastructure = ODOV;
      else if (strcasecmp(text, "NOX") == 0)
        entry.infrastructure = DOV;
    }
    // "Down" in any letter case means Down, and any other text means Up. With no STATE string the
    // entry keeps its default, Down.
    if (textField(record, "STATE", text))
      entry.state =
          strcasecmp(text, "Down") == 0 ? MarketDataSvcStatus::Down : MarketDataSvcStatus::Up;
    int32_t format = 0;
    if (record != nullptr && record->Get("DATA_FORMAT", format).ok()) {
      // Values outside this list are stored as 0 so that an unexpected number is not cast into the
      // enum. The entry still counts as having a format: a received 3 becomes format 0 with
      // hasDataFormat true.
      if (!(format == 1 || format == 2 || format == 4 || format == 5 || format == 511 ||
            format == 1024))
        format = 0;
      entry.hasDataFormat = true;
      entry.dataFormat = static_cast<MarketDataEnums::DataFormat>(format);
    }
    out.push_back(entry);
  }
  return true;
}

// Takes one publisher's list: records the publisher and its feeds in the two maps, then reports
// each service combined with what the other publishers say. A list that does not decode changes
// nothing, not even the connection status.
void LUME3_ConnectionImpl::processServiceCallback(long publisherId, const void* data,
                                                  unsigned long size) {
  std::vector<ServiceListEntry> entries;
  if (!decodeServiceList(data, size, entries)) return;
  // A decoded list shows that the connection works, so Up is reported before the services in it.
  // This also happens for a list without entries, which adds nothing to the maps.
  if (getConnectionStatus().getState() != ConnectionStatus::Up) {
    setSecondFlag(true);
    sendStatus(ConnectionStatus::Up, ConnectionStatus::None, "LUME3 Connection status is Up",
               false);
  }
  for (const ServiceListEntry& e : entries) {
    ServiceInfo info;
    info.setFeedName(e.feedName);
    info.setInfrastructureType(e.infrastructure);
    if (e.hasDataFormat) info.setDataFormat(e.dataFormat);
    MarketDataSvcStatus status;
    status.setState(e.state);
    status.setStatusCode(MarketDataSvcStatus::None);
    status.setStatusText(QMX_String("Received service information from the backend"));
    const char* feedName = e.feedName.c_str();

    bool known = false;
    for (size_t i = 0; i < dovMap_.size(); ++i)
      if (dovMap_[i].publisherId == publisherId) known = true;
    // A new publisher starts with state 1, up. For one already known the state stays as
    // processDOVStatus last set it.
    if (!known) dovMap_.push_back(DovHMapContainer{publisherId, 1});

    // The publisher's list says what it serves now.
    ServiceMapContainer* entry = nullptr;
    for (size_t i = 0; i < serviceMap_.size() && entry == nullptr; ++i)
      if (serviceMap_[i].publisherId == publisherId) entry = &serviceMap_[i];
    if (entry != nullptr) {
      FeedStatus* has = nullptr;
      for (size_t i = 0; i < entry->feeds->size() && has == nullptr; ++i)
        if (strcasecmp((*entry->feeds)[i].feedName.c_str(), feedName) == 0)
          has = &(*entry->feeds)[i];
      if (has != nullptr)
        has->status.setState(status.getState());
      else
        entry->feeds->push_back(FeedStatus{e.feedName, status});
    } else {
      // The container holds a plain pointer, so when serviceMap_ grows and copies its elements
      // they still refer to this same feed list.
      auto* feeds = new common::QMX_Vector<FeedStatus>;
      feeds->push_back(FeedStatus{e.feedName, status});
      serviceMap_.push_back(ServiceMapContainer{publisherId, feeds});
    }

    // The service is up while any of its publishers lists it up: one
    // publisher's down leaves the service as the others keep it.
    const bool othersUp = !isAllParitionedServiceDown(publisherId, feedName);
    // The combination is made on a copy, because `status` must stay this publisher's own word for
    // the calls below. If publisher 7 lists ABC down while publisher 9 has it up, the service is
    // sent as Up, but 7's map entry and the service table get Down.
    MarketDataSvcStatus combined = status;
    if (othersUp) combined.setState(MarketDataSvcStatus::Up);
    info.setStatus(combined);
    sendServiceStatus(info, true);
    // Each item of the service keeps what this publisher says of it: the
    // item follows another publisher, is told stale when none serves it,
    // or is asked for again when the service is back in the list. One
    // publisher's DOWN and UP are that publisher's, never the connection's
    // loss or return: the items are neither closed nor asked for here.
    if (table_ != nullptr && status.getState() != MarketDataSvcStatus::NoChange)
      table_->PublisherServiceState(static_cast<uint32_t>(publisherId), feedName,
                                    status.getState() == MarketDataSvcStatus::Up);

    // Items held through an outage of the connection itself (full
    // recovery) are asked for again once a service list says their service
    // is up; nothing else is.
    if (adapter_ != nullptr && status.getState() == MarketDataSvcStatus::Up)
      adapter_->processConnectionUp(this);
  }
}

void LUME3_ConnectionImpl::processDQACallback(nox::NoxLume3SubUpdate* update) {
  // Once the adapter is shutting down, updates are dropped before they can change the maps or send
  // a status.
  if (adapter_ != nullptr && adapter_->isShutdownRequested()) return;
  const long dov = static_cast<long>(update->DovId());
  char feed[65];
  switch (update->MsgStatus()) {
    case nox::NOX_STATUS_DOV_DOWN:
    case nox::NOX_STATUS_TMF_DOWN:
      // An update with id 0 names no concentrator, so there is no map entry to look for.
      if (dov != 0) processDOVStatus(dov, 2);
      return;
    case nox::NOX_STATUS_DOV_UP:
    case nox::NOX_STATUS_TMF_UP:
      if (dov != 0) processDOVStatus(dov, 1);
      return;
    case nox::NOX_STATUS_FEED_DOWN:
      if (feedOfSubject(update->Subject(), feed)) processFeedStatus(feed, 2);
      return;
    case nox::NOX_STATUS_FEED_UP:
      if (feedOfSubject(update->Subject(), feed)) processFeedStatus(feed, 1);
      return;
    case nox::NOX_STATUS_TRANSPORT_DISCONNECTED:
      // The state is tested before Down is sent, so a repeated disconnect does not start the
      // adapter's outage handling again; the status itself is sent each time.
      if (!isDown()) processConnectionDown();
      sendStatus(ConnectionStatus::Down, ConnectionStatus::None, "LUME3 Connection status is Down",
                 true);
      return;
    case nox::NOX_STATUS_DQA_SUSPECT:
      // Suspect data counts as an outage only under full recovery, and a connection already down
      // is not reported again. Without full recovery this update and the active one below have no
      // effect.
      if (fullRecovery_ && !isDown()) {
        processConnectionDown();
        sendStatus(ConnectionStatus::Down, ConnectionStatus::None,
                   "LUME3 Connection status is Down", true);
      }
      return;
    case nox::NOX_STATUS_DQA_ACTIVE:
      if (fullRecovery_ && !isUp()) {
        // The service list is requested first, as after a transport reconnect, since a list that
        // shows a service up is what makes the adapter ask again for items held through the
        // outage.
        retryServiceList();
        sendStatus(ConnectionStatus::Up, ConnectionStatus::None, "LUME3 Connection status is Up",
                   false);
      }
      return;
    case nox::NOX_STATUS_TRANSPORT_CONNECTED:
      retryServiceList();
      sendStatus(ConnectionStatus::Up, ConnectionStatus::None, "LUME3 Connection status is Up",
                 false);
      return;
    case nox::NOX_STATUS_TRANSPORT_SLOWCONSUMER:
      // The advisory leaves the state Up and only changes the code. When the connection is
      // configured to disconnect on a slow consumer, nothing is sent from here.
      if (!disconnectOnSlowConsumer_)
        sendStatus(ConnectionStatus::Up, ConnectionStatus::IntermittentProblems,
                   "Slow consumer advisory received", false);
      return;
    case nox::NOX_STATUS_TRANSPORT_FASTPRODUCER:
      sendStatus(ConnectionStatus::Up, ConnectionStatus::IntermittentProblems,
                 "Fast producer advisory received", false);
      return;
    default:
      return;
  }
}

// Applies a feed's new state to every publisher that carries it and sends one status per changed
// entry. With three publishers of which two are Up, a Down sends two statuses. A feed in no
// publisher's list is ignored.
void LUME3_ConnectionImpl::processFeedStatus(const char* feedName, int state) {
  const MarketDataSvcStatus::State next = feedState(state);
  for (size_t i = 0; i < serviceMap_.size(); ++i) {
    common::QMX_Vector<FeedStatus>& feeds = *serviceMap_[i].feeds;
    for (size_t j = 0; j < feeds.size(); ++j) {
      if (strcasecmp(feeds[j].feedName.c_str(), feedName) != 0) continue;
      if (feeds[j].status.getState() == next) continue;
      feeds[j].status.setState(next);
      feeds[j].status.setStatusCode(MarketDataSvcStatus::None);
      ServiceInfo info;
      info.setFeedName(feeds[j].feedName);
      info.setStatus(feeds[j].status);
      sendServiceStatus(info, false);
      // A publisher's list holds a feed name once, since processServiceCallback matches names
      // without case before adding, so the search can stop here.
      break;
    }
  }
}

// True for an empty map as well; processDOVStatus asks only after it has found an entry.
bool LUME3_ConnectionImpl::isAllDOVDown() const {
  for (size_t i = 0; i < dovMap_.size(); ++i)
    if (dovMap_[i].state == 1) return false;
  return true;
}

bool LUME3_ConnectionImpl::isAllParitionedServiceDown(long publisherId,
                                                      const char* feedName) const {
  for (size_t i = 0; i < serviceMap_.size(); ++i) {
    // The publisher itself is left out, so the answer tells whether another one still has the feed
    // Up. It is true when no other publisher carries the feed.
    if (serviceMap_[i].publisherId == publisherId) continue;
    const common::QMX_Vector<FeedStatus>& feeds = *serviceMap_[i].feeds;
    for (size_t j = 0; j < feeds.size(); ++j)
      if (strcasecmp(feeds[j].feedName.c_str(), feedName) == 0 &&
          feeds[j].status.getState() == MarketDataSvcStatus::Up)
        return false;
  }
  return true;
}

void LUME3_ConnectionImpl::processDOVStatus(long publisherId, int state) {
  ServiceMapContainer* entry = nullptr;
  for (size_t i = 0; i < serviceMap_.size() && entry == nullptr; ++i)
    if (serviceMap_[i].publisherId == publisherId) entry = &serviceMap_[i];
  // A publisher that has not yet sent a service list with entries has no feeds to update, so its
  // status is ignored.
  if (entry == nullptr) return;
  if (dovBased_) {
    DovHMapContainer* dov = nullptr;
    for (size_t i = 0; i < dovMap_.size() && dov == nullptr; ++i)
      if (dovMap_[i].publisherId == publisherId) dov = &dovMap_[i];
    if (dov == nullptr) return;
    // The new state must be stored before isAllDOVDown reads the map. With publishers 7 and 9 up,
    // 7 going down leaves 9 at state 1 and only 7's feeds are handled below; when 9 follows, the
    // whole connection is reported Down instead.
    dov->state = state;
    if (isAllDOVDown()) {
      dovUpReported_ = false;
      if (!isDown()) processConnectionDown();
      sendStatus(ConnectionStatus::Down, ConnectionStatus::None, nullptr, true);
      return;
    }
    // Up is sent for the first concentrator that returns after all were down. The flag keeps the
    // next ones from reporting it again.
    if (!dovUpReported_) {
      dovUpReported_ = true;
      sendStatus(ConnectionStatus::Up, ConnectionStatus::None, nullptr, false);
    }
  }
  const MarketDataSvcStatus::State next = feedState(state);
  common::QMX_Vector<FeedStatus>& feeds = *entry->feeds;
  bool back = false;
  for (size_t j = 0; j < feeds.size(); ++j) {
    if (feeds[j].status.getState() == next) continue;
    feeds[j].status.setState(next);
    feeds[j].status.setStatusCode(MarketDataSvcStatus::None);
    // The feed's Down is already recorded at this point, so later checks for other publishers see
    // it. Nothing is sent, and no items are marked for recovery, while another publisher keeps the
    // feed Up.
    if (next == MarketDataSvcStatus::Down &&
        !isAllParitionedServiceDown(publisherId, feeds[j].feedName.c_str()))
      continue;
    ServiceInfo info;
    info.setFeedName(feeds[j].feedName);
    info.setStatus(feeds[j].status);
    sendServiceStatus(info, false);
    // With full recovery a service that went down has its items asked for
    // again when it is back, as after a connection outage.
    if (fullRecovery_ && adapter_ != nullptr && next == MarketDataSvcStatus::Down)
      adapter_->processServiceDown(this, feeds[j].feedName.c_str());
    back = back || next == MarketDataSvcStatus::Up;
  }
  // One call after the loop covers all feeds that came back, and it is made only if at least one
  // changed to Up and the connection itself is up.
  if (back && isUp()) processConnectionUp();
}

}  // namespace sessionLayer
}  // namespace qmx
