/*
 * Reads pool settings, sets up a handler whose closures have nothing to renew, and runs the pipe
 * that wakes an adapter thread. stop() and processIORead() share the enabled flag: the first
 * clears it and writes a byte, the second empties the pipe and acts on the flag.
 */
#include "adapters/lynx/channel/LYNX_AdapterParts.h"

#include <string>

#include "common/QMX_String.h"
#include "config/ConfigNode.h"
#include "foundation/MainLoop/Select/KVTSelectNotifier.h"

namespace qmx {
namespace sessionLayer {

using common::QMX_String;

namespace {

struct TurnOnlyClosure : AdapterClosure {
  void renew() override {}
};

// The spelling given wins when both are present; otherwise the first letter is raised,
// "initialSize" to "InitialSize". That letter must be a lower-case ASCII one.
long poolKey(const config::ConfigTree& node, const char* lower, long missing) {
  QMX_String key(lower);
  if (node.getNode(key) != nullptr) return node.getChildAsLong(key, static_cast<int32_t>(missing));
  std::string upper(lower);
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  QMX_String capital(upper.c_str());
  if (node.getNode(capital) != nullptr)
    return node.getChildAsLong(capital, static_cast<int32_t>(missing));
  return missing;
}

}  // namespace

LYNX_PoolSettings readLynxPoolSettings(const config::ConfigTree* node, long initial, long increment,
                                       bool eventPool) {
  LYNX_PoolSettings s{initial, increment, 0, false};
  if (node == nullptr) return s;
  s.initialSize = poolKey(*node, "initialSize", initial);
  s.increment = poolKey(*node, "increment", increment);
  s.maximumSize = poolKey(*node, "maximumSize", 0);
  if (eventPool) s.reset = node->getChildAsBool(QMX_String("resetEventCreationTime"), false);
  return s;
}

LYNX_TurnOnlyMsgHandler::LYNX_TurnOnlyMsgHandler(const config::ConfigTree* tree,
                                                 logger::ComponentLogger& logger)
    : AdapterMsgHandler(tree, logger),
      mgr_([]() -> support::RecyclableObject* { return new TurnOnlyClosure; }, tree, logger,
           *this) {}

LYNX_AdapterWake::LYNX_AdapterWake(KVTSelectNotifier& notifier, std::atomic<bool>& enabled)
    : notifier_(notifier), enabled_(enabled) {
  if (pipe_.create()) {
    notifier_.addReadClient(*this, pipe_.readFD());
    registered_ = true;
  }
}

LYNX_AdapterWake::~LYNX_AdapterWake() {
  if (registered_) notifier_.dropReadClient(pipe_.readFD());
}

void LYNX_AdapterWake::stop() {
  // The exchange lets a single caller through, so one byte is written however many threads ask.
  if (!enabled_.exchange(false)) return;
  notifier_.disable();
  if (registered_) pipe_.write("0", 1);
}

void LYNX_AdapterWake::processIORead(int) {
  char bytes[16];
  // Bytes left unread would keep the descriptor readable and wake the notifier again.
  while (pipe_.read(bytes, sizeof bytes) > 0) {
  }
  // Repeated on the waiting thread, where the wait has already begun and can no longer undo it.
  if (!enabled_.load()) notifier_.disable();
}

}  // namespace sessionLayer
}  // namespace qmx
