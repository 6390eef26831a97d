#include "connections/PubSubmitMsg.h"

#include <new>

namespace qmx {
namespace sessionLayer {

PubSubmitMsg::Pool& PubSubmitMsg::pool() {
  // Never destroyed: messages may still come back while the process exits.
  static Pool* p = new Pool;
  return *p;
}

PubSubmitMsg::PubSubmitMsg() : ConnectionReqMsg(PubSubmitMsgEnum), pooled_(true) {}

PubSubmitMsg::PubSubmitMsg(int32_t type) : ConnectionReqMsg(type), pooled_(false) {}

// The pool's messages carry the market-data submit type they are taken as.
PubSubmitMsg* PubSubmitMsg::PoolFactory::create() {
  auto* m = new (std::nothrow) PubSubmitMsg(MarketDataPubSubmitMsgEnum);
  if (m != nullptr) {
    m->pooled_ = true;
    m->fromPool_ = true;
  }
  return m;
}

PubSubmitMsg::~PubSubmitMsg() = default;

PubSubmitMsg* PubSubmitMsg::create() { return pool().getMessage(); }

void PubSubmitMsg::setPublication(const Publication& publication) {
  if (getMsgType() == MarketDataManagedClientSessionPubSubmitMsgEnum || pooled_) {
    publication_.reset(publication.clone());
  }
}

void PubSubmitMsg::dispose() {
  if (!fromPool_) {
    delete this;
    return;
  }
  // An idle message holds nothing of its last use: the envelope goes with
  // the publication copy, so its count comes back and the message taken
  // again starts as a new one.
  publication_.reset();
  pubEnv_ = SmartPtr<PubEnv>();
  submitNumber_ = 0;
  setConnectionPtr(nullptr);
  client_ = nullptr;
  handler_ = nullptr;
  pool().returnMessage(this);
}

void PubSubmitMsg::initMsgPool(const support::DynamicMessagePoolConfig& config, long, long) {
  support::DynamicMessagePoolConfig corrected = config;
  corrected.correct();
  pool().init(corrected);
}

void PubSubmitMsg::clearMsgPool() { pool().clearAll(); }

int PubSubmitMsg::getMsgPoolMsgCount() { return pool().idleCount(); }

}  // namespace sessionLayer
}  // namespace qmx
