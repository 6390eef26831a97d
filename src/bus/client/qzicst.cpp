// A session on an information-bus session, through the registered host-loop
// bridge's handle maker.
#include <stdlib.h>

#include "bus/client/qzsession.h"

int qz_InitCst(qz_SessionHandle* out, void* noxSession, const char* service, const char* network,
               const char* daemon) {
  const qzevm_Bridge* b = _qzevm_bridge();
  if (out != nullptr) *out = nullptr;
  // Allocated first, so that nothing can fail once the session exists.
  int* count = static_cast<int*>(calloc(1, sizeof(int)));
  if (count == nullptr) return QZ_NO_MEMORY;
  qzevm_Manager* manager = nullptr;
  // Without a registered bridge offering makeCst this fails.
  if (b == nullptr || b->makeCst == nullptr || b->makeCst(&manager, noxSession) != 0) {
    free(count);
    return QZ_INIT_FAILED;
  }
  int rc = qz_InitSession(out, manager, service, network, daemon);
  if (rc != 0) {
    free(count);
    // The manager was made here and has no session to serve, so it is destroyed through the bridge
    // that made it.
    if (b->destroy) b->destroy(manager);
    return rc;
  }
  *count = 1;
  (*out)->ownerCount = count;
  return 0;
}
