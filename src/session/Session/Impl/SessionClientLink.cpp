#include "session/Session/Impl/SessionClientLink.h"

#include <algorithm>
#include <string>

#include "common/Context/ContextInt.h"
#include "connections/ConnectionMsgs.h"
#include "events/Event/HandOverBatch.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/SmartPtr.h"
#include "session/Session/Impl/SessionImpl.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

namespace {

// The link this thread is handing a message over to, and how many of its
// hand-overs are nested on this thread (a response handled at once may lead
// to another): a detach() on this thread does not wait for those.
thread_local const SessionClientLink* tlLink = nullptr;
thread_local int tlDepth = 0;

// Links that outlived their session, kept reachable until their last close
// reply comes.
std::mutex& orphanMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<const SessionClientLink*>& orphans() {
  static auto* v = new std::vector<const SessionClientLink*>;
  return *v;
}

// Logs through the session layer's logger when the package is still there
// (the session that made the link may be gone, and the package with it).
void logWarning(const std::string& text) {
  support::Guard<support::Mutex> slot(common::ContextInt::_sessionLayerPackageClassMutex);
  auto* package =
      static_cast<SessionLayerPackageClass*>(common::ContextInt::_sessionLayerPackageClassPtr);
  if (package != nullptr) package->logText(2, text.c_str());
}

}  // namespace

void SessionClientLink::putResponse(common::Message* msg) { putResponses(&msg, 1); }

void SessionClientLink::putResponses(common::Message* const* msgs, size_t count) {
  // Responses this thread keeps in a batch were made first.
  common::HandOverBatch::handOverKept();
  SessionImpl* session;
  {
    std::lock_guard<std::mutex> g(mutex_);
    session = session_;
    if (session != nullptr) ++inFlight_;
  }
  if (session != nullptr) {
    const SessionClientLink* savedLink = tlLink;
    const int savedDepth = tlDepth;
    if (tlLink != this) {
      tlLink = this;
      tlDepth = 0;
    }
    ++tlDepth;
    session->putResponses(msgs, count);
    tlLink = savedLink;
    tlDepth = savedDepth;
    std::lock_guard<std::mutex> g(mutex_);
    if (--inFlight_ == 0 && session_ == nullptr) idle_.notify_all();
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!drop(msgs[i])) continue;
    // The link is gone with the last close reply; nothing comes after a
    // close reply, but whatever did is released all the same.
    for (++i; i < count; ++i) support::SmartPtr<common::Message> release(msgs[i]);
  }
}

bool SessionClientLink::drop(common::Message* msg) {
  // The session is gone: nothing is handed on.
  const Connection* from = nullptr;
  {
    support::SmartPtr<common::Message> drop(msg);
    if (msg->getMsgType() == ConnectionCapabilitiesCloseReplyMsgEnum) {
      from = static_cast<ConnectionCapabilitiesCloseReplyMsg*>(msg)->getConnectionPtr();
    }
    std::string text = "Session is gone: message type " + std::to_string(msg->getMsgType());
    if (from != nullptr) {
      text += " (close reply of connection '" +
              std::string(from->getComponentName().getName().c_str()) + "')";
    }
    text += " dropped";
    logWarning(text);
  }
  bool done = false;
  if (from != nullptr) {
    std::lock_guard<std::mutex> g(mutex_);
    done = forgetLocked(from);
  }
  deleteIfDone(done);
  return done;
}

bool SessionClientLink::isConnectionClientExiting() {
  std::lock_guard<std::mutex> g(mutex_);
  return session_ == nullptr;
}

void SessionClientLink::responsesIdle() {
  common::HandOverBatch::handOverKept();
  SessionImpl* session;
  {
    std::lock_guard<std::mutex> g(mutex_);
    session = session_;
    if (session == nullptr) return;
    ++inFlight_;
  }
  session->responsesIdle();
  std::lock_guard<std::mutex> g(mutex_);
  if (--inFlight_ == 0 && session_ == nullptr) idle_.notify_all();
}

void SessionClientLink::detach(const std::vector<const Connection*>& unanswered) {
  bool done;
  {
    std::unique_lock<std::mutex> g(mutex_);
    session_ = nullptr;
    unanswered_ = unanswered;
    const int own = tlLink == this ? tlDepth : 0;
    idle_.wait(g, [&] { return inFlight_ <= own; });
    done = unanswered_.empty();
    if (!done) {
      std::lock_guard<std::mutex> o(orphanMutex());
      orphans().push_back(this);
    }
  }
  deleteIfDone(done);
}

void SessionClientLink::answered(const Connection* connection) {
  bool done;
  {
    std::lock_guard<std::mutex> g(mutex_);
    done = forgetLocked(connection);
  }
  deleteIfDone(done);
}

bool SessionClientLink::forgetLocked(const Connection* connection) {
  auto it = std::find(unanswered_.begin(), unanswered_.end(), connection);
  if (it == unanswered_.end()) return false;
  unanswered_.erase(it);
  return unanswered_.empty();
}

void SessionClientLink::deleteIfDone(bool done) {
  if (!done) return;
  {
    std::lock_guard<std::mutex> g(orphanMutex());
    auto& list = orphans();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
  delete this;
}

int SessionClientLink::orphanCount() {
  std::lock_guard<std::mutex> g(orphanMutex());
  return static_cast<int>(orphans().size());
}

}  // namespace sessionLayer
}  // namespace qmx
