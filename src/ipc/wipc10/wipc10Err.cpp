// Outcome codes and texts of the WIPC 1.0 client.
#include <errno.h>
#include <stdio.h>

#include "ipc/wipc10/wipc10Internal.h"

thread_local int cs_errno = 0;
thread_local IpcErrRec IpcRec = {"(no server name)", "(no client hostname)", "(no server hostname)",
                                 "[/var/velmora/ipcroute]", 0};

namespace {

enum { kTextSize = 1000 };
thread_local char ipc_err_msg[kTextSize];

const char* orDefault(const char* s, const char* dflt) { return s ? s : dflt; }

}  // namespace

namespace wipc10 {

void resetRec(const char* server) {
  cs_errno = WIPC10_NO_ERROR;
  IpcRec.server = server ? server : "(no server name)";
  IpcRec.client_host = "(no client hostname)";
  IpcRec.server_host = "(no server hostname)";
  IpcRec.route_file = "[/var/velmora/ipcroute]";
}

void report(int code) {
  cs_errno = code;
  proc_ipc_err(code);
}

int mapErrno(int err) {
  switch (err) {
    case EINTR:
      return WIPC10_INTERRUPTED;
    case EIO:
      return WIPC10_IO;
    case EINVAL:
      return WIPC10_BAD_TIMEOUT;
    case EADDRNOTAVAIL:
    case ECONNREFUSED:
      return WIPC10_SERVICE_UNAVAILABLE;
    case EISCONN:
      return WIPC10_ALREADY_CONNECTED;
    case ETIMEDOUT:
      return WIPC10_CONNECT_TIMEOUT;
    case EINPROGRESS:
      return WIPC10_IN_PROGRESS;
    default:
      return WIPC10_SYSTEM;
  }
}

}  // namespace wipc10

extern "C" {

int proc_ipc_err(int code) {
  const char* server = orDefault(IpcRec.server, "(no server name)");
  const char* client = orDefault(IpcRec.client_host, "(no client hostname)");
  const char* shost = orDefault(IpcRec.server_host, "(no server hostname)");
  const char* route = orDefault(IpcRec.route_file, "[/var/velmora/ipcroute]");
  char* b = ipc_err_msg;
  int n;
  // snprintf keeps the buffer terminated; a text longer than it is cut.
  switch (code) {
    case 1:
      n = snprintf(b, kTextSize,
                   "The requested service '%s' on the server '%s' is not available (i.e., it may "
                   "not be running); This may be becasue the client hostname for this machine "
                   "'%s' cannot be found in the PEX '%s' file - a connection to local machine was "
                   "attempted and failed.\n",
                   server, shost, client, route);
      break;
    case 2:
      n = snprintf(b, kTextSize,
                   "The attempt by IPC to connect a channel to the PEX server timed out. (The "
                   "server host machine %s may not be running).\n",
                   shost);
      break;
    case 3:
      n = snprintf(b, kTextSize,
                   "PEX mount request failed. Unable to allocate IPC input and output buffers due "
                   "to insufficient memory.\n");
      break;
    case 4:
      n = snprintf(b, kTextSize, "An invalid file descriptor was specified on an IPC call.\n");
      break;
    case 5:
      n = snprintf(b, kTextSize,
                   "An operating system dependent error occurred during an IPC call, or an error "
                   "detected in an IPC message.\n");
      break;
    case 6:
      n = snprintf(b, kTextSize, "For non-blocked or timed read, no message was available.\n");
      break;
    case 7:
      n = snprintf(b, kTextSize, "The IPC output buffer was overflowed.\n");
      break;
    case 8:
      n = snprintf(b, kTextSize, "An I/O error occurred in 'read' or 'write' system calls.\n");
      break;
    case 9:
      n = snprintf(b, kTextSize,
                   "Execution of I/O within the IPC has been interrupted by some asynch signal or "
                   "event.\n");
      break;
    case 10:
      n = snprintf(b, kTextSize,
                   "A file descriptor has been specified on an IPC call which is not currently "
                   "open.\n");
      break;
    case 11:
      n = snprintf(b, kTextSize, "Illegal arguments provided.\n");
      break;
    case 12:
      n = snprintf(b, kTextSize,
                   "Insufficient system resources to establish a channel to the PEX server '%s' : "
                   "port number not available.\n",
                   server);
      break;
    case 13:
      n = snprintf(b, kTextSize,
                   "The buffer provided on the IPC c_send()/c_recv() call is smaller than the "
                   "message being sent/recieved.\n");
      break;
    case 14:
      n = snprintf(b, kTextSize,
                   "The PEX application (client) process has disconnected the channel.\n");
      break;
    case 15:
      n = snprintf(b, kTextSize,
                   "The Server '%s' exited during operation, it may have died; Check Server's log "
                   "file/stderr output for an explanation of the cause of the disconnect.\n",
                   server);
      break;
    case 16:
      n = snprintf(b, kTextSize,
                   "The Server '%s' specified on the s_bind call is already present or cannot "
                   "accept anymore clients.\n",
                   server);
      break;
    case 17:
      n = snprintf(b, kTextSize,
                   "The Server '%s' can not except any more clients; The maximum number of clients "
                   "which it can support has been reached.\n",
                   server);
      break;
    case 18:
      n = snprintf(b, kTextSize, "Normal Condition: No error.\n");
      break;
    case 19:
      n = snprintf(b, kTextSize,
                   "Invalid 'timeval' argument has been specified on the select() system call.\n");
      break;
    case 20:
      n = snprintf(b, kTextSize,
                   "The PEX mount request failed. IPC has attempted to connect to a file "
                   "descriptor that is already connected to.\n");
      break;
    case 21:
      n = snprintf(b, kTextSize,
                   "No entry for the requested service '%s' for the host machine '%s' can be found "
                   "in the PEX '%s' file, or the requested service on the server '%s' may not be "
                   "running.\n",
                   server, client, route, shost);
      break;
    case 22:
      n = snprintf(b, kTextSize,
                   "A client session has started. The user fd is in the user data element.\n");
      break;
    case 23:
      n = snprintf(b, kTextSize, "The PEX ipcroute file '%s' cannot be found - no such file.\n",
                   route);
      break;
    case 24:
      n = snprintf(b, kTextSize,
                   "An invalid server name was specified: No port number found for server '%s'.",
                   server);
      break;
    default:
      n = snprintf(b, kTextSize, "No ipc error message reported\n");
      break;
  }
  return n < kTextSize ? n : kTextSize - 1;
}

void check_error_code(void) { cs_errno = wipc10::mapErrno(errno); }

int WIPCGetLastError(void) { return cs_errno; }

const char* get_ipc_err(void) { return ipc_err_msg; }

}  // extern "C"
