// Synchronous sessions: no event manager; qz_NextMessage waits a bounded time
// for one message from the daemon and delivers it before returning.
#include <errno.h>
#include <poll.h>

#include "bus/client/qzsession.h"

namespace {

// The link is lost (or broken): the disconnect handling runs, without a
// reconnect for a synchronous session.
int linkLost(qz_Session* s, int state) {
  qz_DeliveryGuard guard(s);
  if (state == QZ_IPQ_NO_MEMORY) _qz_GenerateOutOfMemoryAdvisory(s);
  if (s->link != nullptr && !s->terminated) _qz_DaemonEofCallback(s->link, s);
  return QZ_NOT_CONNECTED;
}

}  // namespace

int qz_InitSync(qz_SessionHandle* out, const char* service, const char* network,
                const char* daemon) {
  int rc = _qz_CreateSession(out, nullptr, nullptr, service, network, daemon);
  if (rc == 0 && (*out)->link != nullptr) _qz_ipqSetBlockingMode((*out)->link, 1);
  return rc;
}

// The time limit bounds the wait for a message to begin. A message that has
// begun is read to its end within the same call, each wait for more of it
// bounded by the link's handshake time: a frame that stops partway is a
// broken daemon, and the call reports the link lost instead of waiting for
// ever.
int qz_NextMessage(qz_SessionHandle s, uint32_t limitMs) {
  if (!_qz_SessionUsable(s)) return QZ_BAD_SESSION;
  if (!s->sync) return QZ_BAD_ARGUMENT;
  if (s->link == nullptr) return QZ_NOT_CONNECTED;
  qz_Time start;
  _qz_getCurrentTime(&start);
  int64_t startMs = static_cast<int64_t>(start.seconds) * 1000 + start.milliseconds;
  uint32_t left = limitMs;
  for (;;) {
    bool midFrame = _qz_ipqReceiving(s->link) != 0;
    uint32_t wait = midFrame ? _qz_handshakeMs() : left;
    struct pollfd p = {_qz_ipqSocket(s->link), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(wait > 0x7fffffff ? 0x7fffffff : wait));
    if (n < 0) {
      if (errno == EINTR) continue;
      return QZ_BAD_ARGUMENT;
    }
    if (n == 0) return midFrame ? linkLost(s, QZ_IPQ_PEER_GONE) : 0;
    qzmb* m = _qz_ipqDequeue(s->link);
    if (m != nullptr) {
      qz_DeliveryGuard guard(s);
      _qz_ProcessMessageFromDaemon(s, nullptr, m);
      _qzmb_Release(m);
      return 0;
    }
    int state = _qz_ipqState(s->link);
    if (state != QZ_IPQ_OK && state != QZ_IPQ_EMPTY) return linkLost(s, state);
    if (_qz_ipqReceiving(s->link)) continue;  // the rest of a started frame
    if (limitMs == 0) return 0;
    qz_Time now;
    _qz_getCurrentTime(&now);
    int64_t spent = static_cast<int64_t>(now.seconds) * 1000 + now.milliseconds - startMs;
    if (spent >= limitMs) return 0;
    left = limitMs - static_cast<uint32_t>(spent);
  }
}
