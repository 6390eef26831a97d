// Signal handler installation.
#include <signal.h>
#include <string.h>

#include "bus/client/qzprivate.h"

int _qz_setSigHandler(int sig, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(sig, &action, previous);
}

int _qz_restoreSigHandler(int sig, const struct sigaction* action) {
  return sigaction(sig, action, nullptr);
}

int _qz_compareSigHandler(void (*handler)(int), const struct sigaction* action) {
  return action != nullptr && !(action->sa_flags & SA_SIGINFO) && action->sa_handler == handler;
}
