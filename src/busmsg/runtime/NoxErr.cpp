#include "busmsg/runtime/NoxErr.h"

#include <cstring>

namespace qmx {
namespace nox {

namespace {

struct CodeText {
  int code;
  const char* text;
};

template <size_t N>
const char* lookup(const CodeText (&table)[N], int code) {
  for (const CodeText& e : table)
    if (e.code == code) return e.text;
  return nullptr;
}

const CodeText kSession[] = {
    {0, "None"},
    {1, "Initialization failed"},
    {2, "An invalid NOX session/instance handle was provided"},
    {3, "An invalid argument was encountered"},
    {4, "A version mismatch was encountered"},
    {16, "Requested service was not found"},
    {17, "Requested network was not found"},
    {18, "Requested communication daemon was not found"},
    {20, "Unable to allocate enough memory"},
    {21, "The specified subject is not valid"},
    {22, "The demon is not connected"},
    {23, "The listen identifier is invalid"},
    {24, "Unable to determine this host's name (gethostname failed)"},
    {25, "Unable to determine this host's IP address (gethostbyname failed)"},
    {26, "Unable to determine this host's IP address"},
    {90, "Bad channel value or channels operation failed"},
};

const CodeText kEvm[] = {
    {0, "None"},
    {1, "Initialization failed"},
    {2, "An event id was invalid"},
    {3, "A source for an I/O event was not a valid file descriptor"},
    {4, "The condition for an I/O event was not valid"},
    {5, "The callback procedure was not valid"},
    {6, "The signal for a signal event was not valid"},
    {7, "The interval for a timer event was not valid"},
    {8, "System resource limit exceeded or memory allocation failed"},
    {9, "The underlying operating system can't support the operation"},
    {10, "The event manager was not properly initialized"},
    {11, "The session is synchronous and does not support events"},
};

const CodeText kFault[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Must first invoke Register() method with required info"},
    {3, "No fault tolerance is currently active"},
    {4, "Not able to reconfigure while fault tolerance is running"},
    {5, "Unable to send heartbeat from PRIMARY mode program"},
    {6, "Socket initialization failed (likely already being used)"},
};

const CodeText kMsg[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Message or field was not created by NoxMsg methods"},
    {3, "Version of message or field does not match Nox's version"},
    {4, "Attempted to append or update a static Nox message"},
    {5, "Attempted to increase memory of a fixed size Nox message"},
    {6, "Insufficient memory for the operation"},
    {7, "Unable to open or read specified input file"},
    {8, "Input file does not contain correct message syntax"},
    {9, "The specified field was not found"},
    {10, "Callback function returned non-zero during Apply"},
    {11, "Could not access first/next field of message"},
    {12, "Message contained NULL field or message name"},
    {13, "Specified data dictionary has already been loaded/unpacked"},
    {14, "Exceeded maximum limit of NoxMsgView"},
    {15, "A given buffer is not correct follows NoxMsg/Tline/Vodad protocol"},
    {16, "A given buffer is not correct follows NoxMsg/Tline/Vodad data"},
    {17, "A given buffer is not correct follows NUVIS format"},
};

const CodeText kLog[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Unable to create backup file before start of logging"},
    {3, "Unable to open specified file for logging"},
    {4, "Errors occurred attempting to write to log file"},
    {5, "Unable to reopen log file after swapping files"},
};

const CodeText kCache[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Item with specified subject not found in data cache"},
    {3, "Insufficient memory for data cache operation"},
    {4, "Existing cached message was overwritten/replaced"},
    {5, "Cache item contains or contained no NoxMsg data"},
    {6, "Could not access first/next field of cache item NoxMsg"},
    {7, "Reached end of iteration through cached NoxMsgs"},
    {8, "Unable to write NoxCache database to disk"},
    {9, "Unable to read NoxCache database from disk"},
    {10, "The NoxCache object is not active/initialized"},
    {11, "The NoxCache object is already active/initialized"},
    {12, "NoxCache control limit prevented message insertion"},
    {13, "NoxCache extract as IFORM failed"},
    {14, "NoxCache extract found no delta fields"},
    {15, "NoxCache extract found this is not a delta update"},
    {16, "Exceeded maximum limit of NoxCacheView"},
    {17, "NoxCache fid addition is success"},
    {18, "Exceeded maximum limit of buffer"},
    {19, "NoxCache read configuration failed"},
};

const CodeText kVantor[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Unable to create QZ session/instance handle"},
    {3, "Unable to create QZ _INBOX handle for Vantor replies"},
    {4, "Unable to register QZ ListenSubject callbacks"},
};

const CodeText kEt[] = {
    {0, "None"},
    {1, "Entitlement Granted"},
    {2, "Entitlement Denied"},
    {3, "Entitlement Partial (for news)."},
    {4, "No match found for subject."},
    {5, "An invalid or null argument was provided to method"},
    {6, "Entitlement check failed"},
};

const CodeText kSock[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Unable to connect to SDOV cache"},
    {3, "Must establish SDOV cache connection before requesting data"},
    {4, "Message returned from SDOV cache not able to be decoded"},
    {5, "Message returned from SDOV does not contain reply data"},
    {6, "Could not access first/next message from reply message"},
    {7, "Could not access first/next message from reply message"},
};

const CodeText kLume3[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Message is not in LUME3 protocol format"},
    {3, "Incoming packet data could not be decoded"},
    {4, "Invalid and possibly corrupted memory was detected"},
    {5, "Failed to process subject in NoxCache"},
    {6, "The transport being used is has not been initialized properly"},
    {7, "The transport being used reported an error"},
    {8, "The request was denied due to subject based entitlements"},
    {9, "Caching is not enabled on the NoxServiceTable"},
    {10, "Insufficient memory for the operation"},
    {11, "Cache extract found no delta fields"},
    {12, "Cache extract found this is not a delta update"},
    {13, "Failed to request the service list due to a problem with the transport layer"},
    {14, "Validation warning for LUME3 message protocol"},
    {15, "Validation error for LUME3 message protocol"},
};

const CodeText kCompress[] = {
    {0, "None"},
    {1, "An invalid or null argument was provided to method"},
    {2, "Insufficient system memory for the operation"},
    {3, "Destination buffer size is insufficient for the operation"},
    {4, "Source data is not in valid compression format"},
    {5, "An unknown compression error occurred"},
};

}  // namespace

const char* NoxErr::NoxSessionText(int code) { return lookup(kSession, code); }
const char* NoxErr::NoxEvmText(int code) { return lookup(kEvm, code); }
const char* NoxErr::NoxFaultText(int code) { return lookup(kFault, code); }
const char* NoxErr::NoxMsgText(int code) { return lookup(kMsg, code); }
const char* NoxErr::NoxLogText(int code) { return lookup(kLog, code); }
const char* NoxErr::NoxCacheText(int code) { return lookup(kCache, code); }
const char* NoxErr::NoxVantorText(int code) { return lookup(kVantor, code); }
const char* NoxErr::NoxEtText(int code) { return lookup(kEt, code); }
const char* NoxErr::NoxSockText(int code) { return lookup(kSock, code); }
const char* NoxErr::NoxLume3Text(int code) { return lookup(kLume3, code); }
const char* NoxErr::NoxCompressText(int code) { return lookup(kCompress, code); }

const char* NoxErr::Print(char* buf, int length) const {
  using TextFn = const char* (*)(int);
  static const TextFn kByClass[] = {NoxSessionText, NoxEvmText,   NoxFaultText,   NoxMsgText,
                                    NoxLogText,     NoxCacheText, NoxVantorText,  NoxEtText,
                                    NoxSockText,    NoxLume3Text, NoxCompressText};
  const char* text = nullptr;
  if (errClass >= 0 && errClass < static_cast<int32_t>(sizeof kByClass / sizeof kByClass[0]))
    text = kByClass[errClass](errCode);
  if (!text) text = kMissingText;
  if (buf && length > 0) {
    size_t n = strlen(text);
    if (n > static_cast<size_t>(length - 1)) n = static_cast<size_t>(length - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
  }
  return text;
}

const char* NoxErr::Print(FILE* fp) const {
  const char* text = Print(nullptr, 0);
  if (fp) fprintf(fp, "%s\n", text);
  return text;
}

}  // namespace nox
}  // namespace qmx
