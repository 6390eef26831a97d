// Starting the bus daemon: the program with an argument vector, no shell, its
// standard input and output on /dev/null; the child is reaped (the daemon
// puts itself in the background and returns).
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bus/client/qzprivate.h"

extern char** environ;

int _qz_spawnDaemon(const char* program, const char* listen) {
  if (program == nullptr || listen == nullptr || *program == 0) return 0;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program), const_cast<char*>("-listen"),
                  const_cast<char*>(listen), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 1;
}
