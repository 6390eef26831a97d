// Walks an encoded XNL container of any kind with the codec's decoders,
// descending into nested containers and decoding and formatting every
// primitive, touching every byte each accepted span claims. Shared by the
// wire codec's fuzz targets and its prefix and bit-flip tests.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "wire/Data/xnl.h"

namespace xnlwalk {

// Running total of the bytes read by touch(). Folding each byte into a static keeps those reads
// from being dropped as dead code. An inline function has one such static across the whole
// program.
inline unsigned& sink() {
  static unsigned s;
  return s;
}

// Reads the full claimed span, so a length running past an exact-size input shows up as a bad read
// here. A zero length never dereferences data.
inline void touch(const XnlBuffer& b) {
  for (uint32_t i = 0; i < b.length; ++i) sink() += static_cast<uint8_t>(b.data[i]);
}

// First negative result seen, kept across a walk.
struct Result {
  // Only negative codes count: noting 1, -3, then -5 leaves -3.
  int first = 0;
  void note(int rc) {
    if (rc < 0 && first == 0) first = rc;
  }
};

// Depths 0 to 16 are walked; a container at depth 17 is skipped, which bounds recursion on hostile
// nesting.
constexpr int kMaxDepth = 16;

inline void walkContainer(uint8_t format, const XnlBuffer* in, int depth, Result* res);

// Decodes a primitive content into its value structure and formats it.
inline void walkPrimitive(uint8_t type, const XnlBuffer* v, int depth, Result* res) {
  touch(*v);
  if (type == LYNX_DT_ARRAY) {
    walkContainer(LYNX_DT_ARRAY, v, depth + 1, res);
    return;
  }
  // One zeroed storage for whichever value structure the type decodes into, at least 64 bytes and
  // aligned for the strictest member.
  union {
    int64_t i;
    double d;
    XnlReal r;
    XnlDateTime dt;
    XnlQos q;
    XnlState s;
    XnlBuffer b;
    char pad[64];
  } value;
  memset(&value, 0, sizeof value);
  // Types from LYNX_DT_INT32_1 upwards are only touched. Decode failures here are not noted in
  // res, so a malformed primitive does not change the walk's result.
  if (type < LYNX_DT_INT32_1) {
    lynxDecodeData(v, type, &value);
    char text[64];
    XnlBuffer t{sizeof text, text};
    // A successful format must report a length that fits the 64 bytes offered. The 3-byte retry
    // below drives the short-buffer path.
    if (lynxDataToString(&t, type, v) >= 0 && t.length > sizeof text) abort();
    char tiny[3];
    XnlBuffer t3{sizeof tiny, tiny};
    lynxDataToString(&t3, type, v);
  }
}

// Entries carry no type of their own, so values are touched and bounds-checked but not descended
// into. A null db means no local set definitions.
inline void walkFieldList(const XnlBuffer* in, const XnlLocalFieldListSetDb* db, int /*depth*/,
                          Result* res) {
  XnlFieldList list{};
  XnlDecIterator it{};
  int rc = lynxDecodeFieldList(&list, &it, nullptr, db, in);
  res->note(rc);
  if (rc < 0) return;
  XnlFieldEntry e;
  while ((rc = lynxDecodeField(&e, &it)) == 0) {
    touch(e.value);
    // With a 10-byte input, a 4-byte value at offset 6 ends at 10 and passes; at offset 7 it
    // aborts. Empty values are exempt, as their pointer need not lie in the input.
    if (e.value.length &&
        (e.value.data < in->data || e.value.data + e.value.length > in->data + in->length))
      abort();
  }
  res->note(rc);
}

inline void walkElementList(const XnlBuffer* in, const XnlLocalElementListSetDb* db, int depth,
                            Result* res) {
  XnlElementList list{};
  XnlDecIterator it{};
  int rc = lynxDecodeElementList(&list, &it, nullptr, db, in);
  res->note(rc);
  if (rc < 0) return;
  XnlElementEntry e;
  while ((rc = lynxDecodeElement(&e, &it)) == 0) {
    touch(e.name);
    // Types below LYNX_DF_NO_DATA are primitives; those above it give a container format once that
    // base is subtracted. LYNX_DF_NO_DATA itself has nothing to walk.
    if (e.dataType < LYNX_DF_NO_DATA)
      walkPrimitive(e.dataType, &e.value, depth, res);
    else if (e.dataType > LYNX_DF_NO_DATA && e.dataType <= LYNX_DF_NOXMSG)
      walkContainer(static_cast<uint8_t>(e.dataType - LYNX_DF_NO_DATA), &e.value, depth + 1, res);
  }
  res->note(rc);
}

// Set definitions of a map, series or vector header, for its payloads.
struct SetDbs {
  // Neither database is initialised here, so each may be used only while its flag is true.
  XnlLocalFieldListSetDb field;
  XnlLocalElementListSetDb element;
  bool haveField = false, haveElement = false;
  // Only sets flags for the matching format, so callers clear both first. A failed decode leaves
  // its flag false, and payloads are then walked without definitions.
  void decode(uint8_t format, const XnlBuffer& block) {
    if (block.length == 0) return;
    if (format == 4) haveField = lynxDecodeFieldListSetDefinitionsDb(&field, &block) >= 0;
    if (format == 5) haveElement = lynxDecodeElementListSetDefinitionsDb(&element, &block) >= 0;
    uint8_t count;
    lynxDecodeFieldListSetDefinitionCount(&block, &count);
  }
};

inline void walkPayload(uint8_t format, const XnlBuffer* in, const SetDbs* dbs, int depth,
                        Result* res) {
  if (in->length == 0) return;
  if (format == 4)
    walkFieldList(in, dbs && dbs->haveField ? &dbs->field : nullptr, depth, res);
  else if (format == 5)
    walkElementList(in, dbs && dbs->haveElement ? &dbs->element : nullptr, depth, res);
  else
    walkContainer(format, in, depth, res);
}

inline void walkContainer(uint8_t format, const XnlBuffer* in, int depth, Result* res) {
  if (depth > kMaxDepth) return;
  XnlDecIterator it{};
  int rc;
  switch (format) {
    case 4:
      walkFieldList(in, nullptr, depth, res);
      return;
    case 5:
      walkElementList(in, nullptr, depth, res);
      return;
    case 7: {
      XnlFilterList l{};
      rc = lynxDecodeFilterList(&l, &it, in);
      res->note(rc);
      if (rc < 0) return;
      XnlFilterItem i;
      // Each item names its own format, unlike vector, map and series entries, which share the one
      // in their header.
      while ((rc = lynxDecodeFilterItem(&i, &it)) == 0) {
        touch(i.permissionData);
        walkPayload(i.dataFormat, &i.payload, nullptr, depth + 1, res);
      }
      res->note(rc);
      return;
    }
    case 8: {
      XnlVector v{};
      rc = lynxDecodeVector(&v, &it, in);
      res->note(rc);
      if (rc < 0) return;
      // One slot per depth: a vector at depth 0 keeps using slot 0 while one nested in its payload
      // fills slot 1. Sharing a slot would overwrite definitions the outer loop still needs.
      static thread_local SetDbs dbs[kMaxDepth + 2];
      SetDbs& d = dbs[depth];
      // The slot still holds flags from an earlier container at this depth.
      d.haveField = d.haveElement = false;
      d.decode(v.dataFormat, v.setDefinitions);
      walkPayload(v.dataFormat, &v.summaryData, &d, depth + 1, res);
      XnlVectorEntry e;
      while ((rc = lynxDecodeVectorEntry(&e, &it)) == 0) {
        touch(e.permissionData);
        walkPayload(v.dataFormat, &e.payload, &d, depth + 1, res);
      }
      res->note(rc);
      return;
    }
    case 9: {
      XnlMap m{};
      rc = lynxDecodeMap(&m, &it, in);
      res->note(rc);
      if (rc < 0) return;
      static thread_local SetDbs dbs[kMaxDepth + 2];
      SetDbs& d = dbs[depth];
      d.haveField = d.haveElement = false;
      d.decode(m.dataFormat, m.setDefinitions);
      walkPayload(m.dataFormat, &m.summaryData, &d, depth + 1, res);
      XnlMapEntry e;
      while ((rc = lynxDecodeMapEntry(&e, &it)) == 0) {
        touch(e.permissionData);
        // The key's type comes from the map header and applies to every entry.
        walkPrimitive(m.keyDataType, &e.key, depth, res);
        walkPayload(m.dataFormat, &e.payload, &d, depth + 1, res);
      }
      res->note(rc);
      return;
    }
    case 10: {
      XnlSeries s{};
      rc = lynxDecodeSeries(&s, &it, in);
      res->note(rc);
      if (rc < 0) return;
      static thread_local SetDbs dbs[kMaxDepth + 2];
      SetDbs& d = dbs[depth];
      d.haveField = d.haveElement = false;
      d.decode(s.dataFormat, s.setDefinitions);
      walkPayload(s.dataFormat, &s.summaryData, &d, depth + 1, res);
      XnlSeriesEntry e;
      while ((rc = lynxDecodeSeriesRow(&e, &it)) == 0)
        walkPayload(s.dataFormat, &e.payload, &d, depth + 1, res);
      res->note(rc);
      return;
    }
    case LYNX_DT_ARRAY: {
      XnlArray a{};
      rc = lynxDecodeArray(&a, &it, in);
      res->note(rc);
      // Stops on positive codes too, whereas the other containers go on to their entries unless
      // the code is negative.
      if (rc != 0) return;
      XnlBuffer item;
      while ((rc = lynxDecodeArrayItem(&item, &it)) == 0) {
        // Items typed as arrays or above are touched without being decoded.
        if (a.dataType < LYNX_DT_ARRAY) walkPrimitive(a.dataType, &item, depth, res);
        touch(item);
      }
      res->note(rc);
      return;
    }
    default:
      touch(*in);
      return;
  }
}

}  // namespace xnlwalk
