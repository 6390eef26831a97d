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

namespace {

constexpr Insert S = kServer, H = kServerHost, C = kClientHost, R = kRoute;

// One text per outcome code; %s inserts are filled in the order listed.
// clang-format off
const ErrText kErrTexts[] = {
    {WIPC10_SERVICE_UNAVAILABLE, "The requested service '%s' on the server '%s' is not available (i.e., it may not be running); This may be becasue the client hostname for this machine '%s' cannot be found in the PEX '%s' file - a connection to local machine was attempted and failed.\n", {S, H, C, R}},
    {WIPC10_CONNECT_TIMEOUT, "The attempt by IPC to connect a channel to the PEX server timed out. (The server host machine %s may not be running).\n", {H}},
    {WIPC10_NO_MEMORY, "PEX mount request failed. Unable to allocate IPC input and output buffers due to insufficient memory.\n", {}},
    {WIPC10_BAD_FD, "An invalid file descriptor was specified on an IPC call.\n", {}},
    {WIPC10_SYSTEM, "An operating system dependent error occurred during an IPC call, or an error detected in an IPC message.\n", {}},
    {WIPC10_NO_MESSAGE, "For non-blocked or timed read, no message was available.\n", {}},
    {WIPC10_QUEUE_FULL, "The IPC output buffer was overflowed.\n", {}},
    {WIPC10_IO, "An I/O error occurred in 'read' or 'write' system calls.\n", {}},
    {WIPC10_INTERRUPTED, "Execution of I/O within the IPC has been interrupted by some asynch signal or event.\n", {}},
    {WIPC10_NOT_OPEN, "A file descriptor has been specified on an IPC call which is not currently open.\n", {}},
    {WIPC10_ILLEGAL_ARGS, "Illegal arguments provided.\n", {}},
    {WIPC10_NO_RESOURCES, "Insufficient system resources to establish a channel to the PEX server '%s' : port number not available.\n", {S}},
    {WIPC10_BUFFER_SMALL, "The buffer provided on the IPC c_send()/c_recv() call is smaller than the message being sent/recieved.\n", {}},
    {WIPC10_CLIENT_GONE, "The PEX application (client) process has disconnected the channel.\n", {}},
    {WIPC10_SERVER_GONE, "The Server '%s' exited during operation, it may have died; Check Server's log file/stderr output for an explanation of the cause of the disconnect.\n", {S}},
    {WIPC10_SERVER_PRESENT, "The Server '%s' specified on the s_bind call is already present or cannot accept anymore clients.\n", {S}},
    {WIPC10_SERVER_FULL, "The Server '%s' can not except any more clients; The maximum number of clients which it can support has been reached.\n", {S}},
    {WIPC10_NO_ERROR, "Normal Condition: No error.\n", {}},
    {WIPC10_BAD_TIMEOUT, "Invalid 'timeval' argument has been specified on the select() system call.\n", {}},
    {WIPC10_ALREADY_CONNECTED, "The PEX mount request failed. IPC has attempted to connect to a file descriptor that is already connected to.\n", {}},
    {WIPC10_NO_SERVICE_PORT, "No entry for the requested service '%s' for the host machine '%s' can be found in the PEX '%s' file, or the requested service on the server '%s' may not be running.\n", {S, C, R, H}},
    {WIPC10_SESSION_STARTED, "A client session has started. The user fd is in the user data element.\n", {}},
    {WIPC10_NO_ROUTE_FILE, "The PEX ipcroute file '%s' cannot be found - no such file.\n", {R}},
    {WIPC10_NO_PORT_FOR_NAME, "An invalid server name was specified: No port number found for server '%s'.", {S}},
};
// clang-format on

}  // namespace

const ErrText* errTextFor(int code) {
  for (const ErrText& row : kErrTexts) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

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
    case ECANCELED:  // a bind given up by its caller's check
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
  const char* values[wipc10::kInsertCount] = {
      "",
      orDefault(IpcRec.server, "(no server name)"),
      orDefault(IpcRec.server_host, "(no server hostname)"),
      orDefault(IpcRec.client_host, "(no client hostname)"),
      orDefault(IpcRec.route_file, "[/var/velmora/ipcroute]"),
  };
  const wipc10::ErrText* row = wipc10::errTextFor(code);
  const char* format = row ? row->format : "No ipc error message reported\n";
  const char* args[4] = {"", "", "", ""};
  for (int i = 0; row && i < 4; ++i) args[i] = values[row->inserts[i]];
    // snprintf keeps the buffer terminated; a text longer than it is cut. The
    // formats come from the table above, each with at most four %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(ipc_err_msg, kTextSize, format, args[0], args[1], args[2], args[3]);
#pragma GCC diagnostic pop
  return n < kTextSize ? n : kTextSize - 1;
}

void check_error_code(void) { cs_errno = wipc10::mapErrno(errno); }

int WIPCGetLastError(void) { return cs_errno; }

const char* get_ipc_err(void) { return ipc_err_msg; }

}  // extern "C"
