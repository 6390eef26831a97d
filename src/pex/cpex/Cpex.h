// The classic core of the source/sink library: the process-wide application
// record, error recording with the table of internal errors, the error log,
// the message trace file and the protocol list of message channels.
//
// Every function here runs under the library's process lock; the functions
// that also take `CpexMutex` say so. Nothing throws; results are 0 for
// success and -1 after a failure recorded in `pex_errno` and the
// application record's error text.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

struct wipcError;
struct wipcBufferPool;

// ---------------------------------------------------------------------------
// Application record

enum {
  CPEX_FLAG_INITIALISED = 0x02,
  CPEX_FLAG_LOG_SWITCH1 = 0x04,
  CPEX_FLAG_LOG_SWITCH2 = 0x08,
  CPEX_FLAG_LOG_DISABLED = 0x20,
};

enum {
  CPEX_INTERFACE_VERSION = 450,
  CPEX_PATH_MAX = 1020,
  CPEX_ERROR_TEXT_SIZE = 4096,
  CPEX_ERRLOG_DEFAULT_LIMIT = 100000,
  CPEX_ERRLOG_MIN_LIMIT = 10000,
  CPEX_ERRLOG_ROLL_MARGIN = 1800,
  CPEX_TRACE_DEFAULT_LIMIT = 100000,
};

struct CpexApplRecord {
  int32_t interface_version;
  uint32_t flags;
  char errlog_path[CPEX_PATH_MAX + 1];  // empty: "PEX_elog<pid>" in the current directory
  FILE* errlog_file;                    // open only while a text is appended
  int32_t errlog_limit;
  int32_t errlog_size;
  int32_t last_error;
  char error_text[CPEX_ERROR_TEXT_SIZE];
  char trace_name[64];
  FILE* trace_file;
  int32_t trace_limit;
  // Fields of the library frame.
  wipcBufferPool* buffer_pool;
  int32_t process_buffers;
  uint16_t highest_channel;
  int16_t last_read_chan;  // round-robin position of dispatch, -1 none
  int32_t instance_number;
};

extern CpexApplRecord T2_pex_appl;
extern int pex_errno;
extern pthread_mutex_t CpexMutex;

// ---------------------------------------------------------------------------
// Internal errors

enum { CPEX_ERR_ROWS = 219 };

struct CpexErrRow {
  int32_t error_number;
  const char* text;
};
extern const CpexErrRow T2_err_map[CPEX_ERR_ROWS];

// Names of the library error numbers 1..45 (index 0 and 46, 47 empty).
const char* cpex_error_name(int error_number);

// Records internal error `index` (0..218) for a channel: sets pex_errno and
// the last error and formats the error text. An index outside the table
// changes nothing. Returns `message` (the message name).
const char* proc_err(int index, int channel, const char* message, const char* source,
                     const char* item);
// Records a socket IPC failure: `code` when non-zero, else the library
// number of the IPC error record's code. 0 when there was nothing to record.
int process_ipc_error(int channel, int code, const wipcError* err);
// Resets an IPC error record to: no handle, code 1, errno 0, text " ".
void Cwipc_error_init(wipcError* err);

// ---------------------------------------------------------------------------
// Error log

enum {
  CPEX_ERRLOG_SWITCH1 = 0x01,
  CPEX_ERRLOG_SWITCH2 = 0x02,
  CPEX_ERRLOG_NAME = 0x04,
  CPEX_ERRLOG_SIZE = 0x08,
  CPEX_ERRLOG_ALL = 0x0F,
};

// Sets the error log up (under CpexMutex). With CPEX_ERRLOG_NAME, an
// existing directory holds "PEX_elog<pid>", any other text names the file;
// with CPEX_ERRLOG_SIZE the size limit (below 10000: 10000 and a warning in
// the log). 0, or -1 with pex_errno 40 (42 for flags of 16 or more); the
// previous log stays in use after a failure. A device, FIFO or socket named
// as the log is written as it is and never removed or replaced; a regular
// file is written as it is until it rolls (see Cwrite_errlog), and only the empty
// file this set-up made goes again; a link and a FIFO with no reader are
// refused. A device or FIFO, once set up, stays open (non-blocking) for the
// process's life, so a later set-up with its name keeps it even while a
// FIFO has no reader.
int Cpex_errlog(int flags, const char* name, int32_t size);
// Appends a text; rolls the file to "<path>.old" when it comes within 1800
// bytes of the limit. A failed open or write silences the log until the next
// Cpex_errlog. A device or FIFO is written through the descriptor kept open
// for it and never waited for: what it has no room for, or a FIFO with no
// reader takes, is dropped and counted (per path, over every set-up and
// thread), and the count goes before the next text it takes.
int Cwrite_errlog(const char* text);
// Channel -1: the last error number and the error text.
int Cpex_error(int channel, int32_t* last_error, const char** text);
// Current error log path ("PEX_elog<pid>" when none was set up).
void cpex_errlog_path(char* out, int size);

// Creates CpexMutex and initialises the socket IPC layer once.
int Cpex_init(int version, int buffer_count);

// Opens (mode bit 1 or 2) or closes the trace file "IPCTRACE<pid>".
int Cpex_trace(int channel, int32_t size_limit, int mode);
// Rolls the trace file to "<name>.old" once it reached its limit.
void cpex_trace_roll();

// ---------------------------------------------------------------------------
// Protocol list

enum { CPEX_PROTO_ENTRIES = 256, CPEX_PROTO_NAME_MAX = 24 };

struct CpexProtoEntry {
  uint16_t id;
  char name[CPEX_PROTO_NAME_MAX + 2];
};

extern CpexProtoEntry ID2proto[CPEX_PROTO_ENTRIES];
extern CpexProtoEntry proto2ID[CPEX_PROTO_ENTRIES];
extern int Pconfig_tabsz;

// Loads the protocol list (empty path: $WZTQ_PROTOCOLS) and returns the
// entries loaded, at most 256; 0 leaves the tables untouched.
int ReadZUNF(const char* path);
// One line: the protocol id (0: not a valid line) and the name.
int ParseZUNFLine(char* name_out, const char* line);
int ID_search(uint16_t id);
int proto_search(const char* name);
