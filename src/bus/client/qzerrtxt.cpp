// The fixed texts of the library's code families.
#include "bus/client/qzsession.h"

const char* qz_ErrorText(qz_SessionHandle, int code) {
  switch (code) {
    case 0:
      return "No error";
    case 1:
      return "Initialization failed";
    case 2:
      return "An invalid session handle was encountered";
    case 3:
      return "An invalid argument was encountered";
    case 4:
      return "A version mismatch was encountered";
    case 16:
      return "Requested service was not found";
    case 17:
      return "Requested network was not found";
    case 18:
      return "Requested daemon was not found";
    case 20:
      return "Unable to allocate enough memory";
    case 21:
      return "The specified subject is not valid";
    case 22:
      return "The daemon is not connected";
    case 23:
      return "The listen identifier is invalid";
    case 24:
      return "Unable to determine this host's name (gethostname failed.)";
    case 25:
      return "Unable to determine this host's IP address (gethostbyname failed).";
    case 26:
      return "Unable to determine this host's IP address.";
    case 27:
      return "The operation was not permitted.";
    default:
      return "";
  }
}

const char* qzevm_ErrorText(qz_SessionHandle, int code) {
  switch (code) {
    case 0:
      return "No error";
    case 1:
      return "Initialization failed";
    case 2:
      return "An event id was invalid";
    case 3:
      return "A source for an I/O event was not a valid file descriptor";
    case 4:
      return "The condition for an I/O event was not valid";
    case 5:
      return "The callback procedure was not valid";
    case 6:
      return "The signal for a signal event was not valid";
    case 7:
      return "The interval for a timer event was not valid";
    case 8:
      return "Resources exceeded";
    case 9:
      return "The underlying operating system cannot support the operation";
    case 10:
      return "The event manager was not properly initialized";
    case 11:
      return "The session is synchronous and does not support events";
    default:
      return "Unknown error.";
  }
}

const char* qzmsg_ErrorText(qz_SessionHandle, int code) {
  switch (code) {
    case 0:
      return "No error";
    case 1:
      return "Message buffer not initialized";
    case 2:
      return "An invalid session handle was encountered";
    case 3:
      return "An invalid argument was encountered";
    case 4:
      return "A version mismatch was encountered";
    case 8:
      return "Insufficient memory for the operation";
    case 9:
      return "The name provided is not valid";
    case 10:
      return "The data provided is invalid";
    case 11:
      return "The specified field was not found";
    default:
      return "";
  }
}

const char* qzadv_ErrorText(qz_SessionHandle session, int code) {
  if (code == 1) return "Initialization failed";
  return qzmsg_ErrorText(session, code);
}

const char* _qz_ipqErrorText(int code) {
  switch (code) {
    case 0:
      return "No error";
    case 1:
      return "Insufficient memory for operation";
    case 2:
      return "The queue segment size doesn't agree with the peer or is too large or too small for "
             "the system to handle.";
    case 3:
      return "Pre-set buffering limit exceeded.";
    case 4:
      return "There are no entries in the queue. Is the publisher running?";
    case 5:
      return "The block passed to ipqEnqueue is too large for the queue.";
    case 6:
      return "An QZEVM operation failed for some reason.";
    case 7:
      return "The peer process (other end of the queue) is no longer alive.";
    case 8:
      return "The queue transport layer does not support the requested queue type.";
    default:
      return "An unknown error has occurred.";
  }
}
