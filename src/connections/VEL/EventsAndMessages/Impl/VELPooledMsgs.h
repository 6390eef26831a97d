// What the two pooled VEL item events (replies to a consumer, requests to a
// provider) do alike with their messages: decode the wire message into a
// message taken from a pool, give it back, and empty the encoded message
// for the event's next use.
#pragma once

#include "data/message/GenericMsgInt.h"
#include "data/message/LynxEncodedMsg.h"
#include "data/message/Msg.h"

namespace qmx {
namespace sessionLayer {
namespace velpooled {

// Decodes `encoded` into `slot`: a generic message for the generic class,
// the event's own kind (`KindInt`, decoded by `KindTranslator`) otherwise.
// Each is taken from its pool when there is one. The slot holds the message
// before decoding, so a decoding that throws leaves nothing behind.
template <class KindInt, class KindTranslator, class KindPool>
void decode(const message::LynxEncodedMsg* encoded, const XnlMsg* wire, KindPool* kindPool,
            message::GenericMsgIntPool* genericPool, const common::Msg*& slot) {
  if (wire != nullptr && wire->msgBase.mClass == LYNX_MC_GENERIC) {
    message::GenericMsgInt* m = genericPool != nullptr ? genericPool->getMsg() : nullptr;
    if (m == nullptr) m = new message::GenericMsgInt();
    slot = m;
    message::GenericMsgTranslator::decode(encoded, m, true);
  } else {
    KindInt* m = kindPool != nullptr ? kindPool->getMsg() : nullptr;
    if (m == nullptr) m = new KindInt();
    slot = m;
    if (wire != nullptr) KindTranslator::decode(encoded, m, true);
  }
}

// Gives the decoded message in `slot` back to the pool it came from (its
// own kind says which), cleared, or deletes it when there is no pool.
template <class KindBase, class KindInt, class KindPool>
void giveBack(const common::Msg*& slot, KindPool* kindPool,
              message::GenericMsgIntPool* genericPool) {
  const common::Msg* decoded = slot;
  if (decoded == nullptr) return;
  slot = nullptr;
  common::Msg* m = const_cast<common::Msg*>(decoded);
  if (m->getMsgType() == common::Msg::GenericMsgType) {
    auto* g = static_cast<message::GenericMsgInt*>(static_cast<message::GenericMsg*>(m));
    if (genericPool != nullptr) {
      g->clear();
      genericPool->returnMsg(g);
    } else {
      delete g;
    }
  } else {
    auto* k = static_cast<KindInt*>(static_cast<KindBase*>(m));
    if (kindPool != nullptr) {
      k->clear();
      kindPool->returnMsg(k);
    } else {
      delete k;
    }
  }
}

// The largest copy block (and item group) an emptied encoded message keeps
// for its next use, by the kind of message it carries. An ordinary copy fits
// (a request's is a few hundred bytes, an update of a kilobyte copies into
// less than two), so a pooled event reused for one allocates nothing; a
// wrapper grown past it by one large message goes, so that the idle events of
// a pool, handed out oldest first, do not each keep a block as large as the
// largest message they ever carried.
constexpr int kKeptRequestBlock = 512;
constexpr int kKeptResponseBlock = 2048;

// Empties an event's encoded message for its next use: the wrapper stays
// with its copy block unless the block (or item group) is larger than
// `keep`, when it is deleted (null) and the next copy makes a new one.
inline void emptyEncoded(message::LynxEncodedMsg*& encoded, int keep) {
  if (encoded == nullptr) return;
  if (encoded->getCopyBufferSize() > keep ||
      encoded->getItemGroup().length > static_cast<uint32_t>(keep)) {
    encoded->destroy();
    encoded = nullptr;
    return;
  }
  encoded->serviceName().clear();
  encoded->setItemGroup(nullptr, 0);
  encoded->setLynxMsg(nullptr, false);
}

}  // namespace velpooled
}  // namespace sessionLayer
}  // namespace qmx
