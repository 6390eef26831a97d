// What takes the responses an adapter thread makes: a session (its event
// source factory) or the session's client of a connection. A taker takes
// them one at a time or a run of them in one step; HandOverBatch gathers a
// thread's responses and hands them over in runs.
#pragma once

#include <cstddef>

namespace qmx {
namespace common {

class Message;

class ResponseTaker {
 public:
  virtual ~ResponseTaker() = default;
  // Takes over `msg`, which carries no reference of the caller's.
  virtual void putResponse(Message* msg) = 0;
  // Takes over `count` messages in their order, as putResponse would one by
  // one (which the default does); a taker may take them in one step.
  virtual void putResponses(Message* const* msgs, size_t count) {
    for (size_t i = 0; i < count; ++i) putResponse(msgs[i]);
  }
};

}  // namespace common
}  // namespace qmx
