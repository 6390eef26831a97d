// What the inter-thread queues need of the event framework's dispatchables
// (event queues and queue groups). The event framework implements it.
#pragma once

namespace qmx {
namespace support {

class Dispatchable {
 public:
  virtual ~Dispatchable() = default;
  // True until the dispatchable is deactivated. Takes no lock, cannot fail.
  virtual bool isActive() const = 0;
};

}  // namespace support
}  // namespace qmx
