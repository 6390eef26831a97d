// Synchronous sessions: no event manager; qz_NextMessage waits a bounded time
// for one message from the daemon and delivers it before returning.
#include <errno.h>
#include <poll.h>

#include "bus/client/qzsession.h"

int qz_InitSync(qz_SessionHandle* out, const char* service, const char* network,
                const char* daemon) {
  int rc = _qz_CreateSession(out, nullptr, nullptr, service, network, daemon);
  if (rc == 0 && (*out)->link != nullptr) _qz_ipqSetBlockingMode((*out)->link, 1);
  return rc;
}

int qz_NextMessage(qz_SessionHandle s, uint32_t limitMs) {
  if (s == nullptr) return QZ_BAD_SESSION;
  if (!s->sync) return QZ_BAD_ARGUMENT;
  if (s->link == nullptr) return QZ_NOT_CONNECTED;
  qz_Time start;
  _qz_getCurrentTime(&start);
  int64_t startMs = static_cast<int64_t>(start.seconds) * 1000 + start.milliseconds;
  uint32_t left = limitMs;
  for (;;) {
    struct pollfd p = {_qz_ipqSocket(s->link), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return QZ_BAD_ARGUMENT;
    }
    if (n == 0) return 0;
    qzmb* m = _qz_ipqDequeue(s->link);
    if (m != nullptr) {
      qz_DeliveryGuard guard(s);
      _qz_ProcessMessageFromDaemon(s, nullptr, m);
      _qzmb_Release(m);
      return 0;
    }
    int state = _qz_ipqState(s->link);
    if (state == QZ_IPQ_OK || state == QZ_IPQ_EMPTY) {
      if (limitMs == 0) return 0;
      qz_Time now;
      _qz_getCurrentTime(&now);
      int64_t spent = static_cast<int64_t>(now.seconds) * 1000 + now.milliseconds - startMs;
      if (spent >= limitMs) return 0;
      left = limitMs - static_cast<uint32_t>(spent);
      continue;
    }
    qz_DeliveryGuard guard(s);
    if (state == QZ_IPQ_NO_MEMORY) _qz_GenerateOutOfMemoryAdvisory(s);
    if (s->link != nullptr && !s->terminated) _qz_DaemonEofCallback(s->link, s);
    return QZ_NOT_CONNECTED;
  }
}
