// The command line and the control lines of the pexsim program.
//
// Options (each also as --name=value):
//   --bind ADDRESS      address to listen on (default 127.0.0.1; 0.0.0.0: every
//                       interface)
//   --port N            port to listen on (default 8101; 0: any free port)
//   --be-port N         port of the older big-endian form (default 8102; 0: any
//                       free port; "off": none)
//   --service SPEC      NAME or NAME:ITEM,ITEM,... ("*" serves any item);
//                       repeatable; the first one replaces the default IDN
//   --rate R            update rounds per second (default 1; 0: none)
//   --field-file PATH   field dictionary (default etc/appendix_a)
//   --enum-file PATH    enumeration dictionary (default etc/enumtype.def)
//   --refuse-prefix P   refuse inserts whose name begins with P (default NAK)
//   --silent-prefix P   leave inserts beginning with P unanswered (default NORESP)
//   --ping N            ping interval of accepted sessions in seconds (default 20)
//   --help
//
// Control lines on standard input: "drop", "down", "up", "publish",
// "status", "quit", and item statuses "stale SERVICE ITEM [TEXT]",
// "ok SERVICE ITEM [TEXT]", "close SERVICE ITEM [TEXT]". Signals: SIGUSR1 drop, SIGUSR2 down/up in
// turn, SIGINT and SIGTERM quit.
#pragma once

#include <string>
#include <vector>

#include "pexsim/PexSimServer.h"

namespace qmx {
namespace pexsim {

// The text --help prints.
const char* pexsimUsage();

// 0: options filled; 1: --help was asked; -1: *error says what is wrong.
int pexsimParseArgs(int argc, const char* const* argv, PexSimOptions* options, std::string* error);

enum class PexSimCommand {
  kNone,
  kDrop,
  kDown,
  kUp,
  kPublish,
  kStatus,
  kQuit,
  kItemOk,
  kItemStale,
  kItemClose,
  kUnknown
};

// The command of one control line (blanks around it ignored; empty:
// kNone); the words after it go to *args when given. An item status
// command without a service and an item is kUnknown.
PexSimCommand pexsimParseCommand(const std::string& line, std::vector<std::string>* args = nullptr);

// Carries a command out on the server and returns the line to print. Item
// status commands take the service, the item and the words of the text.
std::string pexsimApply(PexSimServer& server, PexSimCommand command,
                        const std::vector<std::string>& args = {});

}  // namespace pexsim
}  // namespace qmx
