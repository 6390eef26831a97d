// The message container's ANSI page entry points and their page geometry.
#pragma once

#include <cstdint>

#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

struct page_type;

namespace NoxMsgP {
NoxMsg_error DecodeANSIPage(NoxMsg* msg, page_type* page);
NoxMsg_error EncodeANSIPage(NoxMsg* msg, page_type* page);
}  // namespace NoxMsgP

// Page geometry of the ANSI page entry points (process-wide; set it before
// any page is decoded or encoded). Defaults: 32 rows, 80 columns; the
// character store size (rows x columns x 8) is computed at load and again by
// setCharTypSize, not by the row and column setters.
void setPageRows(int rows);
void setPageCols(int cols);
int getPageRows();
int getPageCols();
void setCharTypSize();
uint32_t getCharTypSize();

}  // namespace nox
}  // namespace qmx
