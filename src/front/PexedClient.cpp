#include "front/PexedClient.h"

#include <cstdio>
#include <exception>
#include <new>
#include <optional>

#include "common/Exception/Exception.h"
#include "common/Exception/InvalidConfigurationException.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/Connection.h"
#include "connections/Events.h"
#include "connections/InterestSpecs.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "events/Event/Handle.h"
#include "foundation/Plat/Clock.h"
#include "session/Subscriber/MarketDataSubscriber.h"

namespace qmx {
namespace front {
namespace {

using sessionLayer::MarketDataItemEvent;

const char* severityWord(int severity) {
  switch (severity) {
    case common::Exception::Error:
      return "Error";
    case common::Exception::Warning:
      return "Warning";
    case common::Exception::Information:
      return "Information";
    default:
      return "UNKNOWN Severity";
  }
}

const char* classificationWord(int classification) {
  switch (classification) {
    case common::Exception::Anticipated:
      return "Anticipated";
    case common::Exception::Internal:
      return "Internal";
    case common::Exception::External:
      return "External";
    case common::Exception::IncorrectAPIUsage:
      return "IncorrectAPIUsage";
    case common::Exception::ConfigurationError:
      return "ConfigurationError";
    default:
      return "UNKNOWN Classification";
  }
}

// Checks the time only every few records: reading the clock costs about as
// much as dispatching a small event. Large records check it sooner, by the
// bytes copied since. An event that gathered no record checks it at once:
// a status or a connection event calls into q, whose functions may take
// any time, and another client's event is work the front cannot weigh; a
// run of them would otherwise carry a call past its time by several. So
// does a record that called into q before it was gathered (the ok status of
// an item that was stale, and the records handed to f ahead of it): after
// an outage every item's first record does, and a stride of them would be
// a stride of calls into q.
constexpr int64_t kClockEvery = 8;
constexpr long kClockEveryBytes = 64 * 1024;
// What a record in f's lists costs beside its bytes: the char vector's
// header and its slots in the lists.
constexpr long kQObjectHeader = 32;
// The longest service or item name the subscriber takes.
constexpr size_t kMaxNameLength = 255;

}  // namespace

std::string formatQmxException(const common::Exception& exception) {
  std::string type;
  std::string status = "Unknown Exception Type!";
  std::string detail;
  if (exception.getErrorType() == common::Exception::InvalidUsageError) {
    if (const auto* e = dynamic_cast<const common::InvalidUsageException*>(&exception)) {
      type = "InvalidUsageException";
      status = e->getStatus().getStatusText().c_str();
    }
  } else if (exception.getErrorType() == common::Exception::InvalidConfigurationError) {
    if (const auto* e = dynamic_cast<const common::InvalidConfigurationException*>(&exception)) {
      type = "InvalidConfigurationException";
      status = e->getStatus().getStatusText().c_str();
      detail = std::string(e->getParameterName().c_str()) + " " + e->getParameterValue().c_str();
    }
  }
  // The reason comes right after the words that classify it, so that the
  // 499 characters q sees hold it.
  std::string text = "QMX EXCEPTION: ";
  if (!type.empty()) text += type + ", ";
  text += std::string(severityWord(exception.getSeverity())) + ", " +
          classificationWord(exception.getClassification()) + ": " + status;
  if (!detail.empty()) text += " [" + detail + "]";
  // Toolkit texts written over several lines (and names that hold a line
  // break) read as one.
  return oneLine(text.c_str());
}

void printQmxException(const common::Exception& exception, ErrorText& error) {
  error.set(formatQmxException(exception).c_str());
}

void PexedClient::PutWatch::notify(common::Dispatchable& dispatchable, void* closure) {
  // Release: the event was appended before; getEvents() reads the count
  // with acquire, then finds the event in the queue.
  puts.fetch_add(1, std::memory_order_release);
  if (common::DispatchableNotificationClient* c = next.load(std::memory_order_acquire))
    c->notify(dispatchable, closure);
}

void PexedClient::CutWatch::appended(const common::EventMsg& msg, uint32_t place) {
  const common::Event* event = msg.getAsEvent();
  if (event == nullptr || event->getEventType() != common::CONNECTION_EVENT_TYPE) return;
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    Cut cut{place, {}};
    cut.stored.reserve(roads_.size());
    for (common::EventQueue* road : roads_) cut.stored.push_back(road->storedCount());
    cuts_.push_back(std::move(cut));
  } catch (const std::bad_alloc&) {
    // No cut: the call is made when it is dispatched, as if no road held
    // anything of its connection.
  }
}

void PexedClient::CutWatch::addRoad(common::EventQueue* queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  roads_.push_back(queue);
}

bool PexedClient::CutWatch::take(uint32_t place, std::vector<uint32_t>* stored) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!cuts_.empty() && static_cast<int32_t>(cuts_.front().place - place) < 0) cuts_.pop_front();
  if (cuts_.empty() || cuts_.front().place != place) return false;
  *stored = std::move(cuts_.front().stored);
  cuts_.pop_front();
  return true;
}

PexedClient::PexedClient(common::EventQueue& queue, sessionLayer::MarketDataSubscriber* subscriber,
                         KdbDelivery& delivery, ErrorText& error)
    : queue_(queue), subscriber_(subscriber), delivery_(delivery), error_(error) {
  queue_.registerNotificationClient(watch_, nullptr);
  queue_.setAppendWatch(&cuts_);
}

PexedClient::~PexedClient() {
  releaseGathered();
  queue_.setAppendWatch(nullptr);
  queue_.unregisterNotificationClient(watch_);
  for (Road& road : roads_) {
    if (notifier_ != nullptr) road.queue->unregisterNotificationClient(*notifier_);
    // Streams that still name the queue keep it until they close; nothing
    // more is accepted into it.
    road.queue->destroy();
  }
  roads_.clear();
}

common::EventQueue& PexedClient::roadQueue(const std::string& service) {
  if (lastRoad_ < roads_.size() && roads_[lastRoad_].service == service)
    return *roads_[lastRoad_].queue;
  for (size_t i = 0; i < roads_.size(); ++i) {
    if (roads_[i].service == service) {
      lastRoad_ = i;
      return *roads_[i].queue;
    }
  }
  common::EventQueue* queue = common::EventQueue::create("Road");
  if (notifier_ != nullptr) queue->registerNotificationClient(*notifier_, nullptr);
  roads_.push_back(Road{service, queue, {}, {}, nullptr});
  cuts_.addRoad(queue);
  lastRoad_ = roads_.size() - 1;
  return *queue;
}

void PexedClient::setNotificationClient(common::DispatchableNotificationClient* client) {
  for (Road& road : roads_) {
    if (notifier_ != nullptr) road.queue->unregisterNotificationClient(*notifier_);
    if (client != nullptr) road.queue->registerNotificationClient(*client, nullptr);
  }
  notifier_ = client;
  watch_.next.store(client, std::memory_order_release);
}

void PexedClient::releaseGathered() {
  sessionLayer::MarketDataItemEventImplMsg::releaseDelivered(gatheredBytes_);
  gatheredBytes_ = 0;
}

void PexedClient::publishGathered() {
  delivery_.publish();
  if (gatheredBytes_ == 0) return;
  // f has returned: what it was handed is q's, and no longer held here.
  publishedBytes_ += gatheredBytes_;
  releaseGathered();
}

void PexedClient::init() {
  sessionLayer::MarketDataSubscriberInterestSpec spec(true);
  connectionHandle_ = subscriber_->registerClient(&queue_, spec, this, nullptr);
}

// An empty name: the subscriber would log the pair and hand back no handle,
// so the pair would be held with nothing behind it and no ussub could drop
// it. A name too long: the subscriber refuses it with a usage exception.
// ssub and ussub refuse both with the same text: no such pair can be held.
int PexedClient::refuseNames(const char* entry, const std::string& service,
                             const std::string& item) {
  const char* refusal = nullptr;
  if (service.empty() || item.empty()) {
    refusal = "empty service or item name";
  } else if (service.size() > kMaxNameLength) {
    refusal = "service name longer than 255 characters";
  } else if (item.size() > kMaxNameLength) {
    refusal = "item name longer than 255 characters";
  }
  if (refusal == nullptr) return 0;
  // The reason before the pair: a text cut to what q sees keeps it.
  error_.set((std::string(entry) + ": " + refusal + " in `" + service + "`" + item).c_str());
  return -1;
}

int PexedClient::checkSsub(const std::string& service, const std::string& item) {
  // Refused here, before any item of the call is asked for.
  return refuseNames("ssub", service, item);
}

int PexedClient::checkUssub(const std::string& service, const std::string& item) {
  if (refuseNames("ussub", service, item) != 0) return -1;
  const std::string pair = "`" + service + "`" + item;
  auto it = map_.find(Key(service, item));
  if (it == map_.end()) {
    error_.set(("ussub: no subscription held for " + pair).c_str());
    return -1;
  }
  if (it->second.handle == nullptr) {
    error_.set(("ussub: invalid handle for " + pair).c_str());
    return -1;
  }
  return 0;
}

int PexedClient::ssub(const std::string& service, const std::string& item) {
  if (checkSsub(service, item) != 0) return -1;
  Key key(service, item);
  auto it = map_.find(key);
  if (it != map_.end() && !it->second.ended) return 0;
  try {
    itemSub_.setServiceName(service.c_str());
    itemSub_.setItemName(item.c_str());
    itemSub_.setSubject("");
    itemSub_.setRequestedQualityOfService(qos_);
    common::Handle* handle = subscriber_->subscribe(&roadQueue(service), itemSub_, this, nullptr);
    if (handle == nullptr) {
      error_.set(("ssub: no subscription made for `" + service + "`" + item).c_str());
      return -1;
    }
    // An ended stream's handle is no longer in byHandle_ (see streamEnded).
    if (it == map_.end()) it = map_.emplace(std::move(key), Subscription()).first;
    it->second.handle = handle;
    it->second.ended = false;
    byHandle_[handle] = it;
    return 0;
  } catch (const common::Exception& e) {
    printQmxException(e, error_);
    return -1;
  }
}

int PexedClient::ussub(const std::string& service, const std::string& item) {
  if (checkUssub(service, item) != 0) return -1;
  auto it = map_.find(Key(service, item));
  if (!it->second.ended) {
    try {
      subscriber_->unsubscribe(it->second.handle);
    } catch (const common::Exception& e) {
      printQmxException(e, error_);
      return -1;
    }
    byHandle_.erase(it->second.handle);
  }
  if (it->second.toldStale) --staleCount_;
  map_.erase(it);
  return 0;
}

size_t PexedClient::endedCount() const {
  size_t n = 0;
  for (const auto& entry : map_) n += entry.second.ended ? 1 : 0;
  return n;
}

void PexedClient::streamEnded(const common::Handle* handle) {
  auto it = byHandle_.find(handle);
  if (it == byHandle_.end()) return;
  it->second->second.ended = true;
  if (it->second->second.toldStale) {
    it->second->second.toldStale = false;
    --staleCount_;
  }
  // The toolkit may hand the same address to a later stream.
  byHandle_.erase(it);
}

bool PexedClient::statusTold(const common::Handle* handle, int32_t state) {
  auto it = byHandle_.find(handle);
  if (it == byHandle_.end()) return true;
  bool& stale = it->second->second.toldStale;
  switch (state) {
    case sessionLayer::MarketDataItemStatus::Stale:
      // One outage may be reported from several places (the server, the
      // connection, the service's watch): q hears it once.
      if (stale) return false;
      stale = true;
      ++staleCount_;
      return true;
    case sessionLayer::MarketDataItemStatus::Ok:
    case sessionLayer::MarketDataItemStatus::Closed:
    case sessionLayer::MarketDataItemStatus::ClosedRecover:
      if (stale) {
        stale = false;
        --staleCount_;
      }
      return true;
    default:
      // "Unchanged" (and any other state) says nothing of the data: an item
      // q was told is stale stays so until its data comes back.
      return true;
  }
}

bool PexedClient::publishHeld(const common::Handle* handle) {
  const bool held = handle != nullptr && byHandle_.count(handle) != 0;
  publishGathered();
  return !held || byHandle_.count(handle) != 0;
}

bool PexedClient::recordState(const MarketDataItemEvent& event, const char* item) {
  const sessionLayer::MarketDataItemStatus& status = event.getStatus();
  if (status.getState() != sessionLayer::MarketDataItemStatus::Ok ||
      event.getHandleInt() == nullptr)
    return true;
  const common::Handle* handle = event.getHandleInt()->getApplicationHandle();
  auto it = byHandle_.find(handle);
  if (it == byHandle_.end() || !it->second->second.toldStale) return true;
  it->second->second.toldStale = false;
  --staleCount_;
  // The records before this one reach q before the ok. q's f may drop the
  // item (ussub): then q hears nothing more of it, neither the ok nor the
  // record.
  calledQ_ = true;
  if (!publishHeld(handle)) return false;
  const char* text = status.statusTextChars();
  delivery_.stt(item, text[0] != '\0' ? text : "Ok", sessionLayer::MarketDataItemStatus::Ok);
  // q's stt may drop it as well.
  return byHandle_.count(handle) != 0;
}

void PexedClient::connectionState(const std::string& name, int32_t state) {
  ConnectionCall call{name, state, {}};
  // The event was just taken off queue_: its place is the count before it.
  cuts_.take(queue_.takenCount() - 1, &call.stored);
  auto it = connectionStates_.find(name);
  if (it != connectionStates_.end() && it->second == state) return;
  connectionStates_[name] = state;
  calls_.push_back(std::move(call));
  tellDueCalls();
}

bool PexedClient::carries(const Road& road, const std::string& connection) const {
  if (road.connections.empty()) return true;
  for (const std::string& c : road.connections)
    if (c == connection) return true;
  return false;
}

bool PexedClient::roadHeld(size_t i) const {
  const Road& road = roads_[i];
  for (const ConnectionCall& call : calls_) {
    // A call without a cut waits for nothing and holds nothing back.
    if (call.stored.empty() || !carries(road, call.connection)) continue;
    // A road made after the cut holds nothing from before it.
    if (i >= call.stored.size() ||
        static_cast<int32_t>(call.stored[i] - road.queue->takenCount()) <= 0)
      return true;
  }
  return false;
}

void PexedClient::tellDueCalls() {
  while (!calls_.empty()) {
    const ConnectionCall& call = calls_.front();
    for (size_t i = 0; i < call.stored.size() && i < roads_.size(); ++i) {
      if (carries(roads_[i], call.connection) &&
          static_cast<int32_t>(call.stored[i] - roads_[i].queue->takenCount()) > 0)
        return;
    }
    const int32_t state = call.state;
    calls_.pop_front();
    // q's rec or dis may call the entry points: nothing of the list is held.
    publishGathered();
    calledQ_ = true;
    if (state == sessionLayer::ConnectionStatus::Up) {
      delivery_.rec();
    } else {
      delivery_.dis();
    }
  }
}

void PexedClient::noteConnection(const sessionLayer::Connection* from) {
  if (from == nullptr || serving_ >= roads_.size()) return;
  Road& road = roads_[serving_];
  if (from == road.lastFrom) return;
  road.lastFrom = from;
  // Known by its address: a road whose records alternate between two
  // connections (a service group) makes no name per record.
  for (const sessionLayer::Connection* c : road.froms)
    if (c == from) return;
  road.froms.push_back(from);
  const std::string name = from->getComponentName().getName().c_str();
  for (const std::string& c : road.connections)
    if (c == name) return;
  road.connections.push_back(name);
}

int32_t PexedClient::dispatchOne(common::EventQueue& queue) {
  try {
    // A producer appending holds the store's lock, and may be off its
    // processor: rather than wait for it inside q's callback, return and
    // be called again.
    return queue.dispatchIfFree();
  } catch (const common::Exception& e) {
    std::fprintf(stderr, "consume: %s\n", formatQmxException(e).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consume: exception while dispatching: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "consume: unknown exception while dispatching\n");
  }
  return 0;
}

void PexedClient::nextRoad() {
  slice_ = 0;
  if (++cursor_ >= roads_.size()) cursor_ = 0;
}

bool PexedClient::getEvents(const DispatchBudget& budget) {
  const int64_t start = support::monotonicNs();
  const long bytesAtStart = bytesGathered();
  long bytesAtCheck = bytesAtStart;
  int64_t dispatched = 0;
  int64_t sinceCheck = 0;
  bool lookNow = false;  // the last event added no record, or called into q
  bool left = false;
  // Roads in a row found with nothing to deliver; all of them: the call
  // ends once the queue of connection events is drained too.
  size_t idle = 0;
  bool busy = false;  // a road's producer held its store's lock
  // The events this call lets go of go back to their pool a run at a time,
  // the last run before f is called.
  std::optional<sessionLayer::MarketDataItemEventImplMsg::DisposeRun> disposeRun;
  disposeRun.emplace();
  for (;;) {
    if (dispatched != 0) {
      const long gathered = bytesGathered();
      bool spent =
          dispatched >= budget.maxEvents || gathered - bytesAtStart >= budget.maxRecordBytes;
      if (!spent &&
          (sinceCheck >= kClockEvery || lookNow || gathered - bytesAtCheck >= kClockEveryBytes)) {
        sinceCheck = 0;
        bytesAtCheck = gathered;
        spent = support::monotonicNs() - start >= budget.maxNanos;
      }
      if (spent) {
        left = true;
        break;
      }
    }
    const long bytesBefore = bytesGathered();
    // q's f may subscribe to a new road: the count is read each time.
    const size_t roads = roads_.size();
    const uint64_t puts = watch_.puts.load(std::memory_order_acquire);
    calledQ_ = false;
    int32_t r;
    if (puts != mainSeen_ || idle >= roads) {
      // Something was put on the queue of connection events since it was
      // last found drained: it goes first, so no road's event put after it
      // reaches q ahead of it.
      r = dispatchOne(queue_);
      if (r == common::DISPATCH_BUSY) {
        left = true;
        break;
      }
      if (r < 0) {
        // Drained (or no longer delivering): everything put before `puts`
        // was counted after its append, so this dispatch found it.
        mainSeen_ = puts;
        if (idle >= roads) break;
        continue;
      }
    } else {
      // A road held back by a connection call gives nothing in its turn.
      const bool held = !calls_.empty() && roadHeld(cursor_);
      if (!held) {
        serving_ = cursor_;
        r = dispatchOne(*roads_[cursor_].queue);
        serving_ = SIZE_MAX;
      }
      if (held || r < 0) {
        busy = busy || (!held && r == common::DISPATCH_BUSY);
        ++idle;
        nextRoad();
        continue;
      }
      idle = 0;
      if (++slice_ >= kSliceEvents) nextRoad();
      if (!calls_.empty()) tellDueCalls();
    }
    ++dispatched;
    ++sinceCheck;
    lookNow = calledQ_ || bytesGathered() == bytesBefore;
  }
  disposeRun.reset();
  delivery_.publish();
  // f has returned: its lists are q's to keep or free.
  releaseGathered();
  return left || busy || !calls_.empty();
}

void PexedClient::processEvent(const common::Event& event) {
  switch (event.getEventType()) {
    case common::MARKET_DATA_ITEM_EVENT_TYPE: {
      const auto& e = static_cast<const MarketDataItemEvent&>(event);
      // A stream's last event is delivered after its stream was closed: one
      // queued before q dropped the item (its pair is no longer held) is
      // not q's to hear.
      if (e.getHandleInt() != nullptr && !e.getHandleInt()->isActive() &&
          byHandle_.count(e.getHandleInt()->getApplicationHandle()) == 0)
        break;
      // The pooled message holds its texts raw: no string is built per update.
      const char* item = e.getItemNameText();
      if (serving_ < roads_.size())
        noteConnection(
            static_cast<const sessionLayer::MarketDataItemEventImplMsg&>(e).getConnectionPtr());
      switch (e.getMarketDataMsgType()) {
        case MarketDataItemEvent::Image:
        case MarketDataItemEvent::UnsolicitedImage:
        case MarketDataItemEvent::Update:
        case MarketDataItemEvent::CorrectionUpdate:
        case MarketDataItemEvent::ClosingRun:
        case MarketDataItemEvent::Rename: {
          // The first record after an outage that says its item is ok
          // again tells q so, before the record.
          if (staleCount_ != 0 && e.getMarketDataMsgType() != MarketDataItemEvent::Rename &&
              !recordState(e, item))
            break;
          const common::Buffer& b = e.getBuffer();
          // The record's bytes and a q object's header stay counted until f
          // has returned, taken over before the event goes back to its pool.
          const long held = static_cast<long>(b.getSize()) + kQObjectHeader;
          gatheredBytes_ += held;
          sessionLayer::MarketDataItemEventImplMsg::holdDelivered(held);
          // Packed bus messages (LUME3, SDOV) reach q unchanged. The
          // stream's handle is the same for each of its records: the
          // item's symbol is interned once, not per record.
          delivery_.gather(
              b.getData(), b.getSize(), item,
              KdbDelivery::isPackedBusMessage(b.getData(), b.getSize(), e.getDataFormat()),
              e.getHandleInt());
          break;
        }
        case MarketDataItemEvent::Status: {
          const common::Handle* handle =
              e.getHandleInt() != nullptr ? e.getHandleInt()->getApplicationHandle() : nullptr;
          // Never ahead of the records that came before it, and not for an
          // item q dropped in the f they were handed to.
          if ((handle == nullptr || statusTold(handle, e.getStatus().getState())) &&
              publishHeld(handle))
            delivery_.stt(item, e.getStatus().statusTextChars(), e.getStatus().getState());
          break;
        }
        default:
          break;
      }
      // A closed item's stream has ended: a later ssub asks for it again.
      if (e.isLastEventFromEventStream() && e.getHandleInt() != nullptr) {
        streamEnded(e.getHandleInt()->getApplicationHandle());
      }
      break;
    }
    case common::CONNECTION_EVENT_TYPE: {
      const auto& e = static_cast<const sessionLayer::ConnectionEvent&>(event);
      const int32_t state = e.getStatus().getState();
      if (state == sessionLayer::ConnectionStatus::Up ||
          state == sessionLayer::ConnectionStatus::Down)
        connectionState(e.getConnectionName().c_str(), state);
      break;
    }
    default:
      break;
  }
}

void PexedClient::cleanup() { subscriber_->unsubscribeAll(); }

void AppLoggerClient::processEvent(const common::Event&) {}

}  // namespace front
}  // namespace qmx
