// MsgIntPool<T>: a pool of internal messages (request, response or generic)
// for the wire adapters and the item events, so that handing a wire message
// to the application builds and destroys no message once the pool is warm.
//
// It is the foundation's message pool engine under its CountedMaximum rule
// (see DynamicMessagePool.h): messages come out in the order they went in,
// the pool grows by the increment whenever it runs dry, and returned messages
// beyond the maximum size are destroyed one per return. Takers, configuration
// and clearing are serialised by the engine's pool lock; returns take only
// its queue lock and may come from any thread.
//
// T derives from KVTSLink0 and has a virtual destructor; it is built by a
// plain `new T` and cleared by its owner before it is returned.
#pragma once

#include "foundation/Support/OS/DynamicMessagePool.h"

namespace qmx {
namespace message {

template <class T>
class MsgIntPool {
 public:
  using Engine = support::DynamicMessagePool<T, support::DefaultObjectFactory<T>>;

  MsgIntPool() : _engine(support::PoolReturnRule::CountedMaximum) {}
  virtual ~MsgIntPool() = default;
  MsgIntPool(const MsgIntPool&) = delete;
  MsgIntPool& operator=(const MsgIntPool&) = delete;

  // Configures the pool and builds its first messages; true. Initial size:
  // 1 to 20, else 10; increment: 1 to 20, else 1; maximum size: 0 (no limit)
  // when not above 0, else at least the initial size. Messages already in the
  // pool stay in it.
  virtual bool initMsgPool(long initialSize, long increment, long maximumSize) {
    support::DynamicMessagePoolConfig c;
    c.initialSize = initialSize >= 1 && initialSize <= 20 ? initialSize : 10;
    c.increment = increment >= 1 && increment <= 20 ? increment : 1;
    c.maxAvailable =
        maximumSize <= 0 ? 0 : (maximumSize > c.initialSize ? maximumSize : c.initialSize);
    return _engine.init(c);
  }
  // Destroys every free message; messages out at that moment are kept when
  // they come back.
  virtual void clearMsgPool() { _engine.clearAll(); }
  // Takes back a cleared message (never null, never one already in the pool).
  virtual void returnMsg(T* message) { _engine.returnMessage(message); }
  // A free message, built when none is free; null before configuration.
  virtual T* getMsg() { return _engine.getMessage(); }

  // The sizes in force and the number of messages counted as made.
  long initialSize() const { return _engine.config().initialSize; }
  long increment() const { return _engine.config().increment; }
  long maximumSize() const { return _engine.config().maxAvailable; }
  int32_t createdCount() const { return _engine.totalCount(); }
  int32_t freeCount() const { return _engine.idleCount(); }

 private:
  Engine _engine;
};

}  // namespace message
}  // namespace qmx
