// A batch of requests for a wire consumer connection (message type 153):
// the requests it holds are handled one after another, in list order, by
// the same rules as requests put one at a time. A batch may hold batches.
// The connection accepts item requests, generic messages, closes and
// close-alls (and batches of them) inside a batch; anything else is refused
// there with a log line.
//
// Written by one thread before it is put, read only after that.
#pragma once

#include <vector>

#include "connections/VEL/VELTypes.h"
#include "events/Event/Message.h"
#include "foundation/Support/OS/SmartPtr.h"

namespace qmx {
namespace sessionLayer {

class BatchMsg : public common::Message {
 public:
  BatchMsg() : Message(BatchMsgEnum) {}
  bool hasEventSource() const override { return false; }
  common::EventSourceHandler* getEventSourceHandlerPtr() const override { return nullptr; }

  // Appends one request (the batch holds a counted reference); a null one
  // is not kept.
  void add(const support::SmartPtr<common::Message>& msg) {
    if (!msg.isNull()) messages_.push_back(msg);
  }
  const std::vector<support::SmartPtr<common::Message>>& messages() const { return messages_; }

 private:
  std::vector<support::SmartPtr<common::Message>> messages_;
};

}  // namespace sessionLayer
}  // namespace qmx
