// Form classes: the id and name tables, the built-in classes, classes from
// configuration tokens and files, and classes from a concentrator's field
// dictionary and record definitions.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bus/flat_api/FormsInternal.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/cfile/NoxCfile.h"
#include "busmsg/cfile/cfile.h"
#include "busmsg/lume/NoxDataDict.h"
#include "busmsg/msg/NoxMsg.h"
#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

extern "C" {
// Keeps a registry of form classes that are found by id through an array and by name through hash
// chains. The registry is built lazily: the first call that needs it enters six built-in classes,
// then those the configuration describes. Callers' attributes, file tokens and dictionary entries
// all end in classSet, which checks a new record and enters it in both tables; fields are then
// appended as class words, not pointers. Changes to the set of classes or their fields move a
// shared generation number. Outcomes go to the global fc_error, so it must be read before the next
// call.
int fc_error = 0;
}

namespace {

// Indexes into byId are a word masked with FORM_ID_MASK, or an id checked against maxId, so the
// table must be larger than both the mask and the highest limit allowed.
constexpr int kIdTableSize = 16384;
constexpr int kNameBuckets = 439;
constexpr int kDefaultMaxId = 4095;
// Ids 1 to 6 belong to the built-in classes, so automatic numbering starts behind them.
constexpr int kFirstAutoId = 7;
// Classes created on demand while another is being defined, nested.
constexpr int kMaxDefineDepth = 16;

// Allocated with calloc in startPackage, so these member initializers do not run there; a new
// member with a nonzero default must also be set in that function.
struct ClassTables {
  bool started = false;
  int maxId = kDefaultMaxId;
  int nextAutoId = kFirstAutoId;
  FC_STRUCT* byId[kIdTableSize] = {};
  FC_STRUCT* byName[kNameBuckets] = {};
};

ClassTables* tables = nullptr;
int tablesEpoch = 0;
int defineDepth = 0;

// A class entered, removed or given a field may change what any field's
// class word resolves to.
void shapeChanged() {
  // The number stays at 1 or above. A record from newRecord has resolvedGeneration 0, so it can
  // never pass for resolved before fcResolveFields has run on it.
  if (++fcShapeGeneration <= 0) fcShapeGeneration = 1;
}

unsigned nameHash(const char* name) {
  unsigned h = 0;
  // Each character is cut to 7 bits and shifted by its position, restarting after 15 places. For
  // "null" the sum is 110 + 234 + 432 + 864 = 1640, which lands in bucket 1640 % 439 = 323.
  for (int i = 0; name[i] != '\0'; ++i) h += (static_cast<unsigned>(name[i]) & 0x7F) << (i % 15);
  return h;
}

FC_STRUCT* findByName(const char* name) {
  // Before the package has started there are no tables, and every name is simply unknown.
  if (!tables || !name) return nullptr;
  for (FC_STRUCT* c = tables->byName[nameHash(name) % kNameBuckets]; c; c = c->nameNext)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

void unlinkName(FC_STRUCT* fc) {
  // Walks the links rather than the records, so the head of a chain and a later member are removed
  // the same way. The name must still be intact, since it selects the bucket.
  FC_STRUCT** p = &tables->byName[nameHash(fc->name) % kNameBuckets];
  while (*p && *p != fc) p = &(*p)->nameNext;
  if (*p) *p = fc->nameNext;
}

void freeRecord(FC_STRUCT* fc) {
  if (!fc) return;
  fc->self = nullptr;
  // The record owns its field array; the classes those fields refer to are separate records and
  // stay.
  free(fc->fields);
  free(fc);
}

FC_STRUCT* newRecord() {
  auto* fc = static_cast<FC_STRUCT*>(calloc(1, sizeof(FC_STRUCT)));
  if (!fc) return nullptr;
  fc->self = fc;
  // -1 marks data type and size as not given, which is also what classes with fields report.
  fc->dataType = -1;
  fc->dataSize = -1;
  return fc;
}

// Size of a form of the class as laid out in memory.
int computeSize(const FC_STRUCT* fc) {
  // A variable class counts only its head, whatever fields it has.
  if (!fc->fixed) return FORM_VARIABLE_HEAD;
  // A primitive is its data plus 4 bytes: "integer" with 4 bytes of data gives 8, "string_32"
  // gives 36.
  if (wordPrimitive(fc->word)) return (fc->dataSize > 0 ? fc->dataSize : 0) + 4;
  int n = fc->numFields;
  if (n == 0) return 4;
  // Fields follow the 4 bytes and the offset seqFirstElement gives for n fields, each rounded up
  // to 4. "Formclass Field Class" holds two integers and a string_32, so it takes 4 +
  // seqFirstElement(3) + 8 + 8 + 36. A field whose class is no longer entered adds nothing.
  int size = 4 + seqFirstElement(n);
  for (int i = 0; i < n; ++i) {
    FC_STRUCT* f = fcById(fc->fields[i].classWord & FORM_ID_MASK);
    size += round4(f ? f->size : 0);
  }
  return size;
}

int typeFromText(const char* text) {
  if (!text) return -1;
  for (int t = 0; t < FORM_DATA_TYPE_COUNT; ++t) {
    const formDataTypeEntry& e = formDataTypeInfo[t];
    // Any of the three spellings in the type table is accepted, with case significant; the index
    // of the entry is the type.
    if (strcmp(text, e.codeText) == 0 || strcmp(text, e.shortName) == 0 ||
        strcmp(text, e.fullName) == 0)
      return t;
  }
  return -1;
}

// Checks and enters a class; fc_error tells the outcome (0 entered).
int classSet(FC_STRUCT* fc, const char* name, int id, int fixed, int primitive, int dataType,
             int dataSize, int partial) {
  // All checks come before the first change to the record or the class tables. On failure the
  // record is not entered, so it still belongs to the caller, who must release it with freeRecord.
  if (!name || !*name) return fc_error = FC_UNKNOWN_NAME;
  // This bound is what lets the strcpy below copy the name without a length.
  if (strlen(name) > static_cast<size_t>(FORMCLASS_NAME_MAX)) return fc_error = FC_NAME_TOO_LONG;
  if (id < 0 && id != -1) return fc_error = FC_ILLEGAL_ID;
  if (fixed == -1) return fc_error = FC_NO_IS_FIXED;
  if (findByName(name)) return fc_error = FC_EXISTS;
  // An id of -1 asks for the next free one; ids taken explicitly are stepped over. If 7 and 8 are
  // in use, the class gets 9. With none left the search stops at maxId + 1, which the next check
  // turns into FC_ID_TOO_LARGE.
  if (id == -1) {
    while (tables->nextAutoId <= tables->maxId && tables->byId[tables->nextAutoId])
      ++tables->nextAutoId;
    id = tables->nextAutoId;
  }
  if (id > tables->maxId) return fc_error = FC_ID_TOO_LARGE;
  // Both 0 and -1 (not given) mean not primitive; only a primitive class must have a known data
  // type and a positive size.
  bool isPrimitive = primitive != 0 && primitive != -1;
  if (isPrimitive && (dataType < 0 || dataType >= FORM_DATA_TYPE_COUNT || dataSize <= 0))
    return fc_error = FC_NO_DATA_TYPE;
  if (tables->byId[id]) return fc_error = FC_ID_ASSIGNED;
  if (id == tables->nextAutoId) ++tables->nextAutoId;
  strcpy(fc->name, name);
  fc->word = static_cast<uint32_t>(id) | (fixed ? FORM_FIXED_BIT : 0) |
             (isPrimitive ? FORM_PRIMITIVE_BIT : 0);
  fc->fixed = fixed ? 1 : 0;
  fc->dataType = dataType;
  fc->dataSize = dataSize;
  fc->partial = partial == -1 ? 0 : partial;
  // No fields exist yet, so a fixed class that is not primitive starts with size 4. Whoever adds
  // fields has to compute the size again.
  fc->size = computeSize(fc);
  tables->byId[id] = fc;
  shapeChanged();
  unsigned b = nameHash(name) % kNameBuckets;
  fc->nameNext = tables->byName[b];
  tables->byName[b] = fc;
  // Class 1 counts the entered classes as its instances. It is already in byId when it is entered
  // itself, so it counts itself too, and the count is 6 once the six built-in classes are in.
  FC_STRUCT* recordClass = tables->byId[1];
  if (recordClass) ++recordClass->instances;
  return fc_error = 0;
}

// Removes an entered class from both tables and frees it.
void classDrop(FC_STRUCT* fc) {
  uint32_t id = fc->word & FORM_ID_MASK;
  // Only a record that really holds its id is taken out of the tables; any other is just freed.
  // Fields of other classes keep the dropped class's word, and fcById returns null for it until
  // the id is entered again.
  if (tables->byId[id] == fc) {
    tables->byId[id] = nullptr;
    shapeChanged();
    unlinkName(fc);
    FC_STRUCT* recordClass = tables->byId[1];
    if (recordClass && recordClass != fc && recordClass->instances > 0) --recordClass->instances;
  }
  freeRecord(fc);
}

int addField(FC_STRUCT* fc, const char* fieldName, uint32_t fieldWord) {
  if (fc->numFields == fc->fieldCap) {
    // Capacity goes 8, 16, 32 and so on. Growing may move the array, so pointers to fields or
    // their names must not be kept across an add. If realloc fails, the old array and the count
    // are unchanged.
    int cap = fc->fieldCap ? fc->fieldCap * 2 : 8;
    auto* grown = static_cast<FcField*>(realloc(fc->fields, sizeof(FcField) * cap));
    if (!grown) return fc_error = FC_NO_MEMORY;
    fc->fields = grown;
    fc->fieldCap = cap;
  }
  FcField& f = fc->fields[fc->numFields++];
  memset(&f, 0, sizeof f);
  f.index = fc->nextFieldIndex++;
  f.classWord = fieldWord;
  // Longer field names are cut to the array in FcField; a null name becomes empty. The class size
  // is left alone here, so callers run computeSize once their fields are in.
  snprintf(f.name, sizeof f.name, "%s", fieldName ? fieldName : "");
  shapeChanged();
  return 0;
}

FC_STRUCT* builtin(int id, const char* name, int fixed, int primitive, int type, int size) {
  FC_STRUCT* fc = newRecord();
  if (!fc) return nullptr;
  if (classSet(fc, name, id, fixed, primitive, type, size, 0) != 0) {
    freeRecord(fc);
    return nullptr;
  }
  return fc;
}

// Where a class named by a field is looked for while a file is being read:
// the tokens beside the class being defined, then the file's top level.
NoxCfileToken* defineScope = nullptr;

NoxCfileToken* findClassToken(NoxCfile* cfile, const char* name) {
  // Only direct children of each scope are compared, and the inner scope goes first, so a
  // definition beside the current class wins over one of the same name at the top of the file.
  for (NoxCfileToken* scope : {defineScope, static_cast<NoxCfileToken*>(cfile)}) {
    if (!scope) continue;
    for (NoxCfileToken* t = scope->first; t; t = t->next)
      if (t->name && strcmp(t->name, name) == 0) return t;
  }
  return nullptr;
}

// Needed early because defining a class and resolving its fields call each other.
FC_STRUCT* createFromToken(NoxCfile* cfile, NoxCfileToken* token);

// True when `outer` is `inner` or holds it somewhere among its fields.
bool contains(const FC_STRUCT* outer, const FC_STRUCT* inner, int depth) {
  if (outer == inner) return true;
  // Nesting deeper than 64 levels counts as containing, so the field is refused and the recursion
  // ends.
  if (depth > 64) return true;
  for (int i = 0; i < outer->numFields; ++i) {
    FC_STRUCT* f = fcById(outer->fields[i].classWord);
    if (f && contains(f, inner, depth + 1)) return true;
  }
  return false;
}

// Adds a field; with class id -1 the class is found by name, and created
// from the file's definition when it is not known yet.
int addFieldResolved(FC_STRUCT* fc, const char* fieldName, int classId, const char* className,
                     NoxCfile* cfile) {
  FC_STRUCT* fieldClass = nullptr;
  if (classId != -1) {
    // Negative ids other than -1, such as the -2 createFromToken passes for an unreadable number,
    // resolve to no class and end in FC_UNDEFINED_FIELD_CLASS.
    fieldClass = classId >= 0 ? fcById(static_cast<uint32_t>(classId)) : nullptr;
  } else if (className) {
    fieldClass = findByName(className);
    if (!fieldClass && cfile) {
      NoxCfileToken* t = findClassToken(cfile, className);
      if (t) fieldClass = createFromToken(cfile, t);
    }
  }
  // This also replaces the error of a nested createFromToken, so the caller sees
  // FC_UNDEFINED_FIELD_CLASS whatever stopped the nested definition.
  if (!fcLive(fieldClass)) return fc_error = FC_UNDEFINED_FIELD_CLASS;
  // A class cannot hold itself, directly or through its fields' classes.
  if (contains(fieldClass, fc, 0)) return fc_error = FC_ADD_FIELD;
  if (addField(fc, fieldName, fieldClass->word) != 0) return fc_error;
  fc->size = computeSize(fc);
  return fc_error = 0;
}

// Returns 1 when the value was read, 0 when the key is absent and -1 when it is present but not a
// number. An absent key leaves out as it was, so callers preset their default.
int readTokenInt(NoxCfileToken* parent, const char* key, int& out) {
  NoxCfileToken* t = nullptr;
  for (NoxCfileToken* c = parent->first; c; c = c->next)
    if (c->name && strcmp(c->name, key) == 0) {
      t = c;
      break;
    }
  if (!t) return 0;
  return t->GetValueInt(out) ? 1 : -1;
}

NoxCfileToken* childNamed(NoxCfileToken* parent, const char* key) {
  for (NoxCfileToken* c = parent->first; c; c = c->next)
    if (c->name && strcmp(c->name, key) == 0) return c;
  return nullptr;
}

FC_STRUCT* createFromToken(NoxCfile* cfile, NoxCfileToken* token) {
  if (!cfile || !token) {
    fc_error = FC_ILLEGAL_CFILE;
    return nullptr;
  }
  // Stops runaway nesting: the outermost definition sees depth 0, the sixteenth 15, and a
  // seventeenth is refused.
  if (defineDepth >= kMaxDefineDepth) {
    fc_error = FC_UNDEFINED_FIELD_CLASS;
    return nullptr;
  }
  const char* name = token->name ? token->name : token->value;
  int id = -1, dataSize = -1, dataType = -1;
  // Without FIELDS or IS_PRIMITIVE a token describes a fixed primitive class, unlike
  // formclass_create, whose default is not primitive.
  char fixed = 1, primitive = 1, partial = 0;
  // -2 keeps an unreadable id apart from an absent one: -1 would be numbered automatically, while
  // classSet rejects -2 as FC_ILLEGAL_ID.
  if (readTokenInt(token, "CLASS_ID", id) < 0) id = -2;
  if (NoxCfileToken* t = childNamed(token, "DATA_TYPE")) dataType = typeFromText(t->value);
  bool sizeGiven = readTokenInt(token, "DATA_SIZE", dataSize) > 0;
  if (NoxCfileToken* t = childNamed(token, "IS_FIXED")) t->GetValueBoolean(fixed);
  if (NoxCfileToken* t = childNamed(token, "IS_PRIMITIVE")) t->GetValueBoolean(primitive);
  if (NoxCfileToken* t = childNamed(token, "IS_PARTIAL")) t->GetValueBoolean(partial);
  NoxCfileToken* fields = childNamed(token, "FIELDS");
  // A FIELDS entry overrides IS_PRIMITIVE, whatever that says.
  if (fields) primitive = 0;
  if (primitive) {
    int natural = formDataNaturalSize(dataType);
    // A missing DATA_SIZE is taken from the type. Where the type has no natural size this yields
    // 0, which classSet refuses, so such types need an explicit DATA_SIZE. A size that differs
    // from the natural one is only warned about and then used.
    if (!sizeGiven) {
      dataSize = natural;
    } else if (natural != 0 && dataSize != natural) {
      NoxOutput.Err("Forms:  warning, field \"%s\" DATA_SIZE %d should be %d\n", name ? name : "",
                    dataSize, natural);
    }
  }
  FC_STRUCT* fc = newRecord();
  if (!fc) {
    fc_error = FC_NO_MEMORY;
    return nullptr;
  }
  // The class is entered before its fields are read, so nested definitions that name it find this
  // record instead of starting to create it again.
  if (classSet(fc, name, id, fixed, primitive, dataType, dataSize, partial) != 0) {
    freeRecord(fc);
    return nullptr;
  }
  if (fields) {
    ++defineDepth;
    NoxCfileToken* savedScope = defineScope;
    // Only the outermost definition sets the scope, and only if createClassesUnder has not; nested
    // ones go on searching beside it.
    if (!defineScope) defineScope = token->parent;
    for (NoxCfileToken* f = fields->first; f; f = f->next) {
      const char* fieldName = f->name ? f->name : f->value;
      int classId = -1;
      const char* className = fieldName;
      // With no FIELD_CLASS_NAME the entry's own name serves as both field name and class name.
      if (NoxCfileToken* t = childNamed(f, "FIELD_CLASS_NAME")) className = t->value;
      // A field written only by its class takes the class's name.
      if (!fieldName) fieldName = className;
      if (readTokenInt(f, "FIELD_CLASS_ID", classId) < 0) classId = -2;
      if (addFieldResolved(fc, fieldName, classId, className, cfile) != 0) break;
    }
    defineScope = savedScope;
    --defineDepth;
    // classSet left fc_error at 0 and each added field sets it, so a nonzero value means the last
    // field failed. The half-built class is removed, while classes created for its earlier fields
    // stay entered.
    if (fc_error != 0) {
      int err = fc_error;
      classDrop(fc);
      fc_error = err;
      return nullptr;
    }
  }
  return fc;
}

void createClassesUnder(NoxCfile* cfile, NoxCfileToken* parent, bool skipLimit) {
  NoxCfileToken* savedScope = defineScope;
  defineScope = parent;
  for (NoxCfileToken* t = parent->first; t; t = t->next) {
    // This entry under FORMS is a number startPackage has already read, not a class definition.
    if (skipLimit && t->name && strcmp(t->name, "MAX_FORM_CLASS_ID") == 0) continue;
    const char* name = t->name ? t->name : t->value;
    // A class created already as the class of an earlier field.
    if (name && findByName(name)) continue;
    // A failed class is reported and the loop goes on, so one bad definition does not hold back
    // the rest. Definitions may come in any order, because a field can pull in a class that stands
    // later.
    if (!createFromToken(cfile, t))
      NoxOutput.Err(
          "formclass_create_from_cfile_token:\n  failed reading formclass %s (error %d)\n",
          name ? name : "???", fc_error);
  }
  defineScope = savedScope;
}

bool startPackage() {
  // From here on tables is set, so a call to fcEnsureStarted made during the start returns at once
  // instead of starting again.
  tables = static_cast<ClassTables*>(calloc(1, sizeof(ClassTables)));
  if (!tables) return false;
  ++tablesEpoch;
  shapeChanged();
  tables->maxId = kDefaultMaxId;
  tables->nextAutoId = kFirstAutoId;
  NoxCfile* cfile = new (std::nothrow) NoxCfile();
  bool read = cfile && cfile->ReadCfile("nox_api.cf");
  NoxCfileToken* forms = nullptr;
  // An unreadable configuration is not fatal: the built-in classes are still entered and the
  // default id limit holds.
  if (!read) {
    NoxOutput.Err("Error reading noxapi.cf.  Error is %d\n", 0);
  } else {
    forms = childNamed(cfile, "FORMS");
    int max = 0;
    if (forms && readTokenInt(forms, "MAX_FORM_CLASS_ID", max) > 0) {
      if (max > FORMCLASS_ID_LIMIT) {
        NoxOutput.Err("\nForms: Error, Max form class ids allowed is %d.\n", FORMCLASS_ID_LIMIT);
        NoxOutput.Err("Forms: Setting Max form class ids to default of %d.\n", FORMCLASS_ID_LIMIT);
        max = FORMCLASS_ID_LIMIT;
      }
      // Limits below 7 are ignored, since they would leave no id for automatic numbering. The
      // limit has to be in place before any class is entered, as classSet checks against it.
      if (max >= kFirstAutoId) tables->maxId = max;
    }
  }
  tables->started = true;
  // Class 1 goes first so that it counts the classes entered after it.
  FC_STRUCT* record = builtin(1, "Formclass Class", 1, 0, -1, -1);
  FC_STRUCT* field = builtin(2, "Formclass Field Class", 1, 0, -1, -1);
  FC_STRUCT* fieldList = builtin(3, "Formclass Fields Class", 0, 0, -1, -1);
  FC_STRUCT* integer = builtin(4, "integer", 1, 1, wqt_integer, 4);
  FC_STRUCT* string32 = builtin(5, "string_32", 1, 1, wqt_string, 32);
  // The null class holds no value; it is entered without the data check.
  FC_STRUCT* null = newRecord();
  if (null) {
    // Size 1 is passed only to get through classSet's demand for a positive size; it is then put
    // back to 0, and the form size to 0 + 4.
    if (classSet(null, "null", 6, 1, 1, wqt_null, 1, 0) == 0) {
      null->dataSize = 0;
      null->size = 4;
    } else {
      freeRecord(null);
      null = nullptr;
    }
  }
  if (record && field && fieldList && integer && string32 && null) {
    const char* recordFields[] = {"size",  "name",      "id",        "num_fields", "instances",
                                  "fixed", "data_type", "data_size", "partial",    "fields"};
    for (int i = 0; i < 10; ++i) {
      // Field 1, the name, is a string_32 and field 9, the list, a "Formclass Fields Class"; the
      // other eight are integers.
      uint32_t w = i == 1 ? string32->word : (i == 9 ? fieldList->word : integer->word);
      addField(record, recordFields[i], w);
    }
    record->size = computeSize(record);
    addField(field, "index", integer->word);
    addField(field, "class", integer->word);
    addField(field, "name", string32->word);
    field->size = computeSize(field);
    // No new size is needed: the list class is variable and keeps its head size.
    addField(fieldList, "field", field->word);
  }
  fc_error = 0;
  formNullFormEnsure();
  if (forms) createClassesUnder(cfile, forms, true);
  // Records hold copies of class and field names, so nothing points into the configuration once it
  // is gone.
  delete cfile;
  fc_error = 0;
  return true;
}

}  // namespace

FC_STRUCT* fcById(uint32_t id) {
  if (!tables) return nullptr;
  // Flag bits are masked off, so a full class word works as well as a bare id.
  FC_STRUCT* fc = tables->byId[id & FORM_ID_MASK];
  return fcLive(fc) ? fc : nullptr;
}

// Goes up by one with each start and is not set back by the reset, so a class handle obtained
// under an earlier value points to freed memory.
int formclass_epoch() { return tablesEpoch; }

int fcShapeGeneration = 1;

void fcResolveFields(FC_STRUCT* fc) {
  // Turns the stored words into direct pointers. They hold only while fcShapeGeneration equals the
  // value recorded below; after that this must run again.
  for (int i = 0; i < fc->numFields; ++i) fc->fields[i].cls = fcOfWord(fc->fields[i].classWord);
  fc->resolvedGeneration = fcShapeGeneration;
}

bool fcEnsureStarted() { return tables != nullptr || startPackage(); }

void fcInstanceAdd(FC_STRUCT* fc, int delta) {
  if (!fcLive(fc)) return;
  fc->instances += delta;
  // The count never goes below 0 here, so surplus releases do not make it negative.
  if (fc->instances < 0) fc->instances = 0;
}

int formDataNaturalSize(int dataType) {
  const formDataTypeEntry* e = formDataTypeLookup(dataType);
  return e ? e->size : 0;
}

int formclass_package_start() { return fcEnsureStarted() ? 1 : 0; }

void formclass_package_reset_for_tests() {
  if (tables) {
    // The name chains run through the same records and vanish with the tables, so there is no need
    // to unlink each class. Every FORMCLASS handed out before is invalid afterwards.
    for (FC_STRUCT*& fc : tables->byId) {
      if (fc) freeRecord(fc);
      fc = nullptr;
    }
    free(tables);
    tables = nullptr;
    shapeChanged();
  }
  formNullFormReset();
  fc_error = 0;
}

extern "C" {

long formclass_get(FORMCLASS fc, int attribute) {
  if (!fcLive(fc)) {
    fc_error = FC_ILLEGAL_HANDLE;
    return -1;
  }
  // -1 can be a real answer, for example the data type of a class with fields, so fc_error and not
  // the result tells success.
  fc_error = 0;
  switch (attribute) {
    case FORMCLASS_SIZE:
      return fc->size;
    case FORMCLASS_NAME:
      // The pointer leads into the class record and lasts as long as the class.
      return reinterpret_cast<long>(fc->name);
    case FORMCLASS_ID:
      // This is the whole word with its fixed and primitive bits; mask it with FORM_ID_MASK for
      // the bare id.
      return fc->word;
    case FORMCLASS_NUM_FIELDS:
      return fc->numFields;
    case FORMCLASS_INSTANCES:
      return fc->instances;
    case FORMCLASS_FIXED:
      return fc->fixed;
    case FORMCLASS_PRIMITIVE:
      return wordPrimitive(fc->word) ? 1 : 0;
    case FORMCLASS_DATA_TYPE:
      return fc->dataType;
    case FORMCLASS_DATA_SIZE:
      return fc->dataSize;
    case FORMCLASS_PARTIAL:
      return fc->partial;
    default:
      fc_error = FC_UNKNOWN_ATTRIBUTE;
      return -1;
  }
}

void formclass_set(FORMCLASS fc, int attribute, long value) {
  if (!fcLive(fc)) {
    fc_error = FC_ILLEGAL_HANDLE;
    return;
  }
  // The instance count is the one writable attribute; formclass_destroy refuses a class while it
  // is above 0.
  if (attribute != FORMCLASS_INSTANCES) {
    fc_error = FC_NOT_SUPPORTED;
    return;
  }
  fc->instances = static_cast<int>(value);
  fc_error = 0;
}

int formclass_get_max_class_id(void) {
  fcEnsureStarted();
  return tables ? tables->maxId : kDefaultMaxId;
}

FORMCLASS formclass_get_handle_by_id(int id) {
  fcEnsureStarted();
  return fcById(static_cast<uint32_t>(id));
}

FORMCLASS formclass_get_handle_by_name(const char* name) {
  // Does not start the package, unlike the lookup by id; until something else has, every name
  // gives null.
  if (!tables) return nullptr;
  return findByName(name);
}

// Fills fid with the low 16 bits of the class word, the field count, one index per path step and a
// closing -1, so the array needs FORM_MAX_DEPTH + 3 entries. For "Formclass Class" and
// "fields.field.name" the part after the word is 10, 9, 0, 2, -1.
void formclass_get_field_id(FORMCLASS fc, const char* path, int16_t* fid) {
  if (!fid) return;
  fid[0] = -1;
  if (!fcLive(fc) || !path) {
    fc_error = FC_ILLEGAL_HANDLE;
    return;
  }
  fc_error = 0;
  fid[0] = static_cast<int16_t>(fc->word);
  fid[1] = static_cast<int16_t>(fc->numFields);
  int level = 0;
  FC_STRUCT* cur = fc;
  const char* p = path;
  while (*p && level < FORM_MAX_DEPTH) {
    const char* dot = strchr(p, '.');
    size_t len = dot ? static_cast<size_t>(dot - p) : strlen(p);
    int found = -1;
    FC_STRUCT* next = nullptr;
    for (int i = 0; cur && i < cur->numFields; ++i) {
      // The path step is not terminated at the dot, so the lengths are compared first; otherwise
      // "name" would match a longer field name that begins with it.
      if (strlen(cur->fields[i].name) == len && strncmp(cur->fields[i].name, p, len) == 0) {
        found = i;
        next = fcById(cur->fields[i].classWord);
        break;
      }
    }
    // An unknown step is stored as -1, which also ends the list for formclass_field_get.
    fid[2 + level++] = static_cast<int16_t>(found);
    if (found < 0) {
      fc_error = FC_UNKNOWN_FIELD;
      break;
    }
    cur = next;
    if (!dot) break;
    p = dot + 1;
  }
  fid[2 + level] = -1;
}

long formclass_field_get(FORMCLASS fc, const int16_t* fid, int what) {
  if (!fcLive(fc) || !fid) {
    fc_error = FC_ILLEGAL_HANDLE;
    return -1;
  }
  // The id was stored as a signed 16-bit number; the cast undoes the sign extension, so a word
  // ending in 0x8005 still compares equal.
  if (static_cast<uint16_t>(fid[0]) != (fc->word & 0xFFFF)) {
    fc_error = FC_ILLEGAL_ID;
    return -1;
  }
  FC_STRUCT* cur = fc;
  const FcField* field = nullptr;
  for (int level = 0; level < FORM_MAX_DEPTH && fid[2 + level] != -1; ++level) {
    int idx = fid[2 + level];
    if (!cur || idx < 0 || idx >= cur->numFields) {
      fc_error = FC_FIELD_GET;
      return -1;
    }
    field = &cur->fields[idx];
    cur = fcById(field->classWord);
  }
  // An empty path gives a list without indexes, and there is no field to report on.
  if (!field) {
    fc_error = FC_FIELD_GET;
    return -1;
  }
  fc_error = 0;
  switch (what) {
    case FORMCLASS_FIELD_INDEX:
      return field->index;
    case FORMCLASS_FIELD_CLASS:
      return field->classWord;
    case FORMCLASS_FIELD_NAME_TEXT:
      // Points into the field array, so it is good only until the class gets another field or is
      // dropped.
      return reinterpret_cast<long>(field->name);
    default:
      fc_error = FC_NOT_SUPPORTED;
      return -1;
  }
}

void formclass_add_field(FORMCLASS fc, ...) {
  if (!fcLive(fc)) {
    fc_error = FC_ILLEGAL_HANDLE;
    return;
  }
  if (wordPrimitive(fc->word)) {
    fc_error = FC_ADD_FIELD;
    return;
  }
  va_list ap;
  va_start(ap, fc);
  int classId = -1;
  const char* className = nullptr;
  const char* fieldName = nullptr;
  fc_error = 0;
  // Arguments are key and value pairs closed by -1. After an unknown key the type of its value is
  // not known, so reading cannot go on and nothing is added.
  for (int key = va_arg(ap, int); key != -1; key = va_arg(ap, int)) {
    switch (key) {
      case FORMCLASS_FIELD_CLASS_ID:
        classId = va_arg(ap, int);
        break;
      case FORMCLASS_FIELD_CLASS_NAME:
        className = va_arg(ap, const char*);
        break;
      case FORMCLASS_FIELD_NAME:
        fieldName = va_arg(ap, const char*);
        break;
      default:
        fc_error = FC_UNKNOWN_ATTRIBUTE;
        va_end(ap);
        return;
    }
  }
  va_end(ap);
  // Without a file, a class name must already be entered; it is not created on demand.
  addFieldResolved(fc, fieldName, classId, className, nullptr);
}

FORMCLASS formclass_create(int attribute, ...) {
  if (!fcEnsureStarted()) {
    fc_error = FC_NO_MEMORY;
    return nullptr;
  }
  va_list ap;
  va_start(ap, attribute);
  // This form takes exactly a file and a class name, with no closing -1; the other form takes
  // attribute pairs up to -1.
  if (attribute == FORMCLASS_CFILE) {
    auto* cfile = va_arg(ap, NoxCfile*);
    const char* name = va_arg(ap, const char*);
    va_end(ap);
    if (!cfile) {
      fc_error = FC_ILLEGAL_CFILE;
      return nullptr;
    }
    NoxCfileToken* t = name ? findClassToken(cfile, name) : nullptr;
    if (!t) {
      fc_error = FC_NO_PATH;
      return nullptr;
    }
    return createFromToken(cfile, t);
  }
  const char* name = nullptr;
  int id = -1, fixed = 1, primitive = 0, type = -1, size = -1, partial = 0;
  fc_error = 0;
  for (int a = attribute; a != -1; a = va_arg(ap, int)) {
    switch (a) {
      case FORMCLASS_NAME:
        name = va_arg(ap, const char*);
        break;
      case FORMCLASS_ID:
        id = va_arg(ap, int);
        break;
      case FORMCLASS_FIXED:
        fixed = va_arg(ap, int);
        break;
      case FORMCLASS_PRIMITIVE:
        primitive = va_arg(ap, int);
        break;
      case FORMCLASS_DATA_TYPE:
        type = va_arg(ap, int);
        break;
      case FORMCLASS_DATA_SIZE:
        size = va_arg(ap, int);
        break;
      case FORMCLASS_PARTIAL:
        partial = va_arg(ap, int);
        break;
      default:
        va_end(ap);
        fc_error = FC_UNKNOWN_ATTRIBUTE;
        return nullptr;
    }
  }
  va_end(ap);
  FC_STRUCT* fc = newRecord();
  if (!fc) {
    fc_error = FC_NO_MEMORY;
    return nullptr;
  }
  // A class made this way has no fields yet; formclass_add_field adds them one by one and updates
  // the size each time.
  if (classSet(fc, name, id, fixed, primitive, type, size, partial) != 0) {
    freeRecord(fc);
    return nullptr;
  }
  return fc;
}

int formclass_create_from_cfile_token(NoxCfile* cfile, NoxCfileToken* token) {
  if (!fcEnsureStarted()) return -1;
  // Returns 0 for success and -1 for failure, while the loaders for files and dictionaries below
  // return 1 and 0.
  return createFromToken(cfile, token) ? 0 : -1;
}

void formclass_create_classes_from_cfile(NoxCfile* cfile, NoxCfileToken* token) {
  if (!fcEnsureStarted()) return;
  if (!cfile) {
    fc_error = FC_ILLEGAL_CFILE;
    return;
  }
  createClassesUnder(cfile, token ? token : cfile, false);
}

int formclass_create_classes_from_file(const char* path) {
  if (!path) {
    NoxOutput.Err("Form classes file name is NULL\n");
    return 0;
  }
  if (!fcEnsureStarted()) return 0;
  CFILE* handle = cfile_create(path);
  if (!handle) {
    NoxOutput.Err("Failure in creating internal cfile, error number is %d. \n", cfile_message);
    return 0;
  }
  NoxCfile* cfile = cfile_GetNoxCfile(handle);
  // Classes that fail are only logged, so the result is 1 whenever the file itself could be
  // opened.
  createClassesUnder(cfile, cfile, false);
  cfile_destroy(handle);
  return 1;
}

int formclass_create_classes_from_DOV(NoxMsg* msg) {
  if (!fcEnsureStarted()) return 0;
  NoxMsg_dict* dict = nullptr;
  uint16_t highest = 0;
  if (NoxMsg::GetDataDictionary(dict, highest) != 0 || !dict) return 0;
  for (unsigned fid = 1; fid <= highest; ++fid) {
    const NoxMsg_dict& e = dict[fid];
    if (!e.name || !*e.name) continue;
    FC_STRUCT* existing = findByName(e.name);
    // The same name under the same id is left alone, so loading a dictionary again is harmless.
    // The same name under another id goes on to classSet, which answers FC_EXISTS and ends the
    // load; classes entered before that stay.
    if (existing && (existing->word & FORM_ID_MASK) == fid) continue;
    FC_STRUCT* fc = newRecord();
    if (!fc) return 0;
    if (classSet(fc, e.name, static_cast<int>(fid), 1, 1, e.type, e.size, e.isPartial() ? 1 : 0) !=
        0) {
      freeRecord(fc);
      return 0;
    }
  }
  // Without a message, or without a "RIDS" element in it, the dictionary's field classes are all
  // there is to load, and that counts as success.
  if (!msg) return 1;
  if (!msg->Activate("RIDS").ok()) return 1;
  NoxField field;
  for (NoxErr r = field.First(msg); r.ok(); r = field.Next()) {
    if (field.value.type != NOXMSG_ARRAY || !field.name) continue;
    uint32_t n = field.NumEntries();
    // Each record is an array of 2-byte big-endian numbers: its own id, then its field ids. The
    // bytes 01 2C 00 16 00 19 define record 300 with fields 22 and 25.
    if (field.EntrySize() != 2 || n == 0 || !field.value.data) continue;
    auto at = [&](uint32_t i) {
      const auto* p = reinterpret_cast<const unsigned char*>(field.value.data) + 2 * i;
      return static_cast<unsigned>(qmx::support::loadBe16(p));
    };
    unsigned recordId = at(0);
    FC_STRUCT* existing = findByName(field.name);
    if (existing && (existing->word & FORM_ID_MASK) == recordId) continue;
    FC_STRUCT* fc = newRecord();
    if (!fc) return 0;
    if (classSet(fc, field.name, static_cast<int>(recordId), 1, 0, -1, -1, 0) != 0) {
      freeRecord(fc);
      return 0;
    }
    for (uint32_t i = 1; i < n; ++i) {
      unsigned fid = at(i);
      // Ids the dictionary does not describe are skipped rather than failing the record; the range
      // test also keeps dict[fid] within the table.
      if (fid == 0 || fid > highest || !dict[fid].name) continue;
      FC_STRUCT* fieldClass = fcById(fid);
      if (!fieldClass || addField(fc, dict[fid].name, fieldClass->word) != 0) {
        // The class is already in both tables, so freeRecord alone would leave them pointing at
        // freed memory.
        classDrop(fc);
        return 0;
      }
    }
    // addField does not touch the size, so it is computed once when all fields are in.
    fc->size = computeSize(fc);
  }
  fc_error = 0;
  return 1;
}

void formclass_destroy(FORMCLASS fc) {
  if (!fcLive(fc) || !tables) {
    fc_error = FC_ILLEGAL_HANDLE;
    return;
  }
  // Class 1 counts the entered classes as instances, so it is normally refused here as well.
  if (fc->instances > 0) {
    fc_error = FC_INSTANCES_EXIST;
    return;
  }
  classDrop(fc);
  fc_error = 0;
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
