#include "connections/Adapter/ItemEventBound.h"

#include <cstdio>
#include <string>

#include "common/Context/Context.h"
#include "common/QMX_String.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigLeafNodes.h"
#include "config/ConfigNode.h"
#include "connections/MarketDataItemEventImplMsg.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {
namespace {

// The node of a key under either spelling, or null.
const config::ConfigNode* countKey(const config::ConfigTree& node, const char* lower) {
  const config::ConfigNode* n = node.getNode(common::QMX_String(lower));
  if (n != nullptr) return n;
  std::string upper(lower);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  return node.getNode(common::QMX_String(upper.c_str()));
}

// A count of 0 or more replaces the default; anything else keeps it and is
// flagged.
void readCount(const config::ConfigTree& node, const char* key, long* value, bool* invalid) {
  const config::ConfigNode* n = countKey(node, key);
  if (n == nullptr) return;
  const long v =
      n->getType() == config::longNode ? static_cast<const config::ConfigLong*>(n)->getValue() : -1;
  if (v < 0) {
    *invalid = true;
  } else {
    *value = v;
  }
}

// Resuming at three quarters keeps the adapter from flapping at a bound.
bool atBound(long value, long bound) { return bound > 0 && value >= bound; }
bool belowLowMark(long value, long bound) { return bound <= 0 || value < bound - bound / 4; }

}  // namespace

ItemEventBound::Settings ItemEventBound::read(const config::ConfigTree* poolNode) {
  Settings s;
  if (poolNode == nullptr) return s;
  readCount(*poolNode, "maxOutstanding", &s.maxOutstanding, &s.maxOutstandingInvalid);
  readCount(*poolNode, "maxOutstandingBytes", &s.maxOutstandingBytes,
            &s.maxOutstandingBytesInvalid);
  return s;
}

ItemEventBound::Settings ItemEventBound::read(config::ConfigDatabase& database,
                                              logger::ComponentLogger& logger,
                                              uint32_t wrongSettingId) {
  common::QMX_String path(common::Context::getDefaultNamespace());
  path.append("\\Control\\MessagePools\\MarketDataItemEventPool");
  const config::ConfigNode* node = database.getConfigTree()->getNode(path);
  const Settings s = read(node != nullptr && node->getType() == config::treeNode
                              ? static_cast<const config::ConfigTree*>(node)
                              : nullptr);
  warnInvalid(s, path.c_str(), logger, wrongSettingId);
  return s;
}

void ItemEventBound::warnInvalid(const Settings& s, const char* path,
                                 logger::ComponentLogger& logger, uint32_t wrongSettingId) {
  auto wrongSetting = [&](const char* key, long value) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "Wrong setting '%s' in %s. QMX automatically sets this to %ld\n", key, path,
                  value);
    logger.log(wrongSettingId, common::SeverityWarning, text);
  };
  if (s.maxOutstandingInvalid) wrongSetting("maxOutstanding", s.maxOutstanding);
  if (s.maxOutstandingBytesInvalid) wrongSetting("maxOutstandingBytes", s.maxOutstandingBytes);
}

long ItemEventBound::outstandingItemEvents() {
  const MarketDataItemEventImplMsg::Pool& pool = MarketDataItemEventImplMsg::pool();
  const long out = static_cast<long>(pool.totalCount()) - pool.idleCount();
  return out < 0 ? 0 : out;
}

long ItemEventBound::outstandingItemEventBytes() {
  return MarketDataItemEventImplMsg::bytesOut() + MarketDataItemEventImplMsg::bytesDelivered();
}

bool ItemEventBound::holdBack(logger::ComponentLogger& logger, const Notices& notices) {
  if (maxOutstanding_ <= 0 && maxOutstandingBytes_ <= 0) return false;
  const long out = outstandingItemEvents();
  const long bytes = outstandingItemEventBytes();
  const bool paused = paused_.load(std::memory_order_relaxed);
  if (!paused && (atBound(out, maxOutstanding_) || atBound(bytes, maxOutstandingBytes_))) {
    paused_.store(true, std::memory_order_relaxed);
    char text[320];
    std::snprintf(text, sizeof text,
                  "%ld item events of %ld bytes wait to be dispatched (maxOutstanding %ld, "
                  "maxOutstandingBytes %ld): %s\n",
                  out, bytes, maxOutstanding_, maxOutstandingBytes_, notices.stops);
    logger.log(notices.pausedId, common::SeverityWarning, text);
    return true;
  }
  if (paused && belowLowMark(out, maxOutstanding_) && belowLowMark(bytes, maxOutstandingBytes_)) {
    paused_.store(false, std::memory_order_relaxed);
    char text[240];
    std::snprintf(text, sizeof text, "%ld item events of %ld bytes wait to be dispatched: %s\n",
                  out, bytes, notices.resumes);
    logger.log(notices.resumedId, common::SeverityInformation, text);
    return false;
  }
  return paused;
}

}  // namespace sessionLayer
}  // namespace qmx
