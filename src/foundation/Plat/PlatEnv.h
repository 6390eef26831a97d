// Environment defaults of the plain-function platform layer.
//
// The protocol libraries find their configuration and data files by a
// well-known name: a file of that name in the current directory, else the path
// in the environment variable, else a built-in default path.
//
//   environment name   file name        default path
//   "PEXAPI_CONFIG"    "pexapi.cnf"     ./pexapi.cnf
//   "IPCROUTE"         "ipcroute"       /var/velmora/ipcroute
//   "MASTER_FID_FILE"  "appendix_a"     ./appendix_a
//   "ENUM_FILE"        "enumtype.def"   ./enumtype.def
//   "WZTQ_PROTOCOLS"   "WZTQ_PROTOCOLS" ./WZTQ_PROTOCOLS
//
// Names outside the table have neither a file nor a default; for them only the
// environment counts.
//
// Result convention of every lookup (name, buffer, size):
//  - only the low 16 bits of size count (65536 behaves as 0);
//  - a non-null buffer is set to "" on entry; a null buffer with a non-zero
//    size is refused with -1, a null buffer with size 0 asks for the size;
//  - 0: the text and its terminator were copied;
//  - n > 0: the text needs n bytes with its terminator and does not fit;
//    the buffer holds "";
//  - -1: nothing found, the call was refused, or the text is longer than a
//    16-bit signed result can report (32767 bytes with terminator) and does
//    not fit the buffer.
// A step that finds something ends the lookup, also when it only reports the
// size needed.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Current directory, then environment, then default.
int KVTGetEnv(const char* name, char* buffer, int size);
// As KVTGetEnv; -1 at once when context or name is null. The context is only
// tested for null.
int KVTGetEnvVal(const void* context, const char* name, char* buffer, int size);
// The row's bare file name when that file opens for reading in the current
// directory; -1 for a name outside the table or a file that does not open.
int KVTGetInCurrentDir(const char* name, char* buffer, int size);
// The value of the environment variable; -1 when it is not set.
int KVTGetEnvVar(const char* name, char* buffer, int size);
// The row's default path (not tested for existence); -1 outside the table.
int KVTGetEnvDefault(const char* name, char* buffer, int size);

// Puts "name=value" into the process environment, in a block obtained from
// platMemoryAlloc that the environment keeps. 0 on success; -1 when a text is
// null, the name is empty or holds '=', memory is short or putenv refuses.
int KVTSetEnv(const char* name, const char* value);
int KVTSetEnvVar(const char* name, const char* value);
// -1 when any argument is null, else KVTSetEnvVar(name, value).
int KVTSetEnvVal(const void* context1, const void* context2, const char* name, const char* value);

#ifdef __cplusplus
}
#endif
