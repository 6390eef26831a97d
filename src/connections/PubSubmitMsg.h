// The publication-submit request of a managed publisher on its way to the
// managed-publishing connections. Messages taken with create() come from a
// pool (type 133) and go back to it when disposed; messages built with a
// type (133, 148) are deleted. The default constructor gives type 124.
#pragma once

#include <cstdint>
#include <memory>

#include "connections/ConnectionMsgs.h"
#include "connections/InterestSpecs.h"
#include "foundation/Support/OS/DynamicMessagePool.h"

namespace qmx {
namespace sessionLayer {

class PubSubmitMsg : public ConnectionReqMsg {
 public:
  struct PoolFactory {
    static PubSubmitMsg* create();
  };
  using Pool = support::DynamicMessagePool<PubSubmitMsg, PoolFactory>;

  // Type 124; keeps publication copies like a pooled message, but is
  // deleted when disposed (only the pool's own messages go back to it).
  PubSubmitMsg();
  // Not pooled.
  explicit PubSubmitMsg(int32_t type);
  ~PubSubmitMsg() override;

  // A message from the pool, type 133; null only when memory runs out.
  static PubSubmitMsg* create();

  bool hasEventSource() const override { return true; }
  EventSourceHandler* getEventSourceHandlerPtr() const override { return handler_; }
  void setEventSourceHandlerPtr(EventSourceHandler* handler) { handler_ = handler; }
  ConnectionClient* getConnectionClientPtr() const { return client_; }
  void setConnectionClientPtr(ConnectionClient* client) { client_ = client; }
  long getSubmitNumber() const { return submitNumber_; }
  void setSubmitNumber(long number) { submitNumber_ = number; }
  const SmartPtr<PubEnv>& getPubEnv() const { return pubEnv_; }
  void setPubEnv(const SmartPtr<PubEnv>& env) { pubEnv_ = env; }
  // Keeps an owned copy when the message is pooled or of type 148;
  // otherwise does nothing.
  void setPublication(const Publication& publication);
  const Publication* getPublication() const { return publication_.get(); }
  bool isPooled() const { return pooled_; }

  // Pooled: cleared (publication copy and envelope released, submit number
  // 0, no connection, client or handler) and given back; otherwise deleted.
  void dispose() override;

  static void initMsgPool(const support::DynamicMessagePoolConfig& config, long, long);
  static void clearMsgPool();
  static int getMsgPoolMsgCount();
  static Pool& pool();

 private:
  ConnectionClient* client_ = nullptr;
  EventSourceHandler* handler_ = nullptr;
  long submitNumber_ = 0;
  SmartPtr<PubEnv> pubEnv_;
  std::unique_ptr<Publication> publication_;
  bool pooled_;
  bool fromPool_ = false;
};

}  // namespace sessionLayer
}  // namespace qmx
