// The bound on what waits for the application, shared by every adapter
// that reads a stream into item events: the events handed to sessions and
// not yet given back (the item event pool's nodes out), and the bytes they
// and the records of the batch being handed on hold. Two keys of the pool's
// node, "maxOutstanding" (default 20,000) and "maxOutstandingBytes" (default
// 16 MiB), bound them (0: no bound). At a bound the adapter stops reading
// its server, so the server is held back, and reads again once both are
// below three quarters of their bound; each change is said once in the log.
//
//   ItemEventBound bound;
//   bound.setBounds(settings.maxOutstanding, settings.maxOutstandingBytes);
//   if (bound.holdBack(logger, notices)) ... serve requests only ...
#pragma once

#include <atomic>
#include <cstdint>

namespace qmx {
namespace config {
class ConfigDatabase;
class ConfigTree;
class ConfigNode;
}  // namespace config
namespace logger {
class ComponentLogger;
}  // namespace logger

namespace sessionLayer {

class ItemEventBound {
 public:
  static constexpr long kDefaultMaxOutstanding = 20000;
  static constexpr long kDefaultMaxOutstandingBytes = 16L * 1024 * 1024;
  struct Settings {
    long maxOutstanding = kDefaultMaxOutstanding;
    bool maxOutstandingInvalid = false;
    long maxOutstandingBytes = kDefaultMaxOutstandingBytes;
    bool maxOutstandingBytesInvalid = false;
  };
  // The two keys of a pool node (null: the defaults), each in its
  // lower-case spelling or with a capital first letter. A negative or
  // non-numeric value keeps the default and sets the key's Invalid flag.
  static Settings read(const config::ConfigTree* poolNode);
  // The same from the context's pool node in `database`
  // ("Control\MessagePools\MarketDataItemEventPool"; a value in its place,
  // or none, gives the defaults), each invalid key logged as a Warning
  // (`wrongSettingId`) that names the value kept.
  static Settings read(config::ConfigDatabase& database, logger::ComponentLogger& logger,
                       uint32_t wrongSettingId);
  // Logs those Warnings for settings read from the pool node at `path`.
  static void warnInvalid(const Settings& s, const char* path, logger::ComponentLogger& logger,
                          uint32_t wrongSettingId);

  // What the adapter says as it stops and starts reading again: message
  // ids, and the words after the counts ("the PEXED adapter stops reading
  // its connections", "the PEXED adapter reads its connections again").
  struct Notices {
    uint32_t pausedId;
    uint32_t resumedId;
    const char* stops;
    const char* resumes;
  };

  void setBounds(long maxOutstanding, long maxOutstandingBytes) {
    maxOutstanding_ = maxOutstanding;
    maxOutstandingBytes_ = maxOutstandingBytes;
  }
  long maxOutstanding() const { return maxOutstanding_; }
  long maxOutstandingBytes() const { return maxOutstandingBytes_; }
  // Item events out of the pool and not yet given back.
  static long outstandingItemEvents();
  // The bytes those hold, and the records copied out of them into the
  // batch being handed on.
  static long outstandingItemEventBytes();

  // Called by the adapter thread before it reads: true while reading is to
  // stay paused (a bound reached, and not yet both below three quarters).
  bool holdBack(logger::ComponentLogger& logger, const Notices& notices);
  bool paused() const { return paused_.load(std::memory_order_relaxed); }

 private:
  long maxOutstanding_ = 0;
  long maxOutstandingBytes_ = 0;
  std::atomic<bool> paused_{false};
};

}  // namespace sessionLayer
}  // namespace qmx
