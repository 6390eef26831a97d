/*
 * Exercises the form API, in which a form is a value laid out by a form class and its fields are
 * reached through field ids. The fixture builds four classes before each test; the tests then
 * create forms from them, set, copy, list, print and walk them, and destroy them. Failures show up
 * as a return value such as -1, nullptr or null_form, mostly with a code in the shared f_error, so
 * a check of f_error has to come straight after the call it is about.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FlatApiFixture.h"
#include "bus/flat_api/NoxForms.h"
#include "busbase/NoxFlatApi.h"

namespace qmx {
namespace nox {
namespace {

// Classes of the tests: three integers; a list of labels (variable
// composite of a variable string); a holder of a count and notes.
class FormsTest : public test::FlatApiTest {
 protected:
  // Creates classes before the classes that refer to them: "notes" names id 21 as its element
  // class, and "holder" names id 22. The attribute lists are variadic name and value pairs, and
  // the closing -1 ends each list.
  void SetUp() override {
    FlatApiTest::SetUp();
    three_ = formclass_create(FORMCLASS_NAME, "three", FORMCLASS_ID, 20, -1);
    for (const char* f : {"a", "b", "c"})
      formclass_add_field(three_, FORMCLASS_FIELD_NAME, f, FORMCLASS_FIELD_CLASS_NAME, "integer",
                          -1);
    note_ = formclass_create(FORMCLASS_NAME, "note", FORMCLASS_ID, 21, FORMCLASS_FIXED, 0,
                             FORMCLASS_PRIMITIVE, 1, FORMCLASS_DATA_TYPE, wqt_string,
                             FORMCLASS_DATA_SIZE, 64, -1);
    list_ = formclass_create(FORMCLASS_NAME, "notes", FORMCLASS_ID, 22, FORMCLASS_FIXED, 0, -1);
    formclass_add_field(list_, FORMCLASS_FIELD_NAME, "note", FORMCLASS_FIELD_CLASS_ID, 21, -1);
    holder_ = formclass_create(FORMCLASS_NAME, "holder", FORMCLASS_ID, 23, -1);
    formclass_add_field(holder_, FORMCLASS_FIELD_NAME, "count", FORMCLASS_FIELD_CLASS_ID, 4, -1);
    formclass_add_field(holder_, FORMCLASS_FIELD_NAME, "notes", FORMCLASS_FIELD_CLASS_ID, 22, -1);
    ASSERT_TRUE(three_ && note_ && list_ && holder_) << fc_error;
  }

  // Counts the terminating NUL in the length, so "alpha" is stored as 6 bytes and can be read back
  // as a C string. The caller owns the form and must destroy it.
  FORM noteForm(const char* text) {
    FORM n = form_create(note_);
    form_set_data(n, text, static_cast<int>(strlen(text)) + 1);
    return n;
  }

  // Takes the id of the first field and overwrites slot 2, the field's position, to reach field i.
  // The position must exist and the field must hold a four-byte integer, since the result is
  // copied from without a check.
  static int32_t intAt(FORM form, int i) {
    FIELD_ID fid;
    form_field_id_first(form, fid);
    fid[2] = static_cast<int16_t>(i);
    int32_t v;
    memcpy(&v, form_field_get_data(form, fid), 4);
    return v;
  }

  FORMCLASS three_ = nullptr, note_ = nullptr, list_ = nullptr, holder_ = nullptr;
};

TEST_F(FormsTest, CreatedFormsCarryTheirLayout) {
  FORM f = form_create(three_);
  ASSERT_NE(f, nullptr);
  // The reported id is not the bare class id: this fixed composite gives 0x8000 | 20 = 0x8014,
  // while the variable list further down reports plain 22.
  EXPECT_EQ(form_get(f, FORM_ID), 0x8000 | 20);
  EXPECT_EQ(form_get(f, FORM_SIZE), 8 + 6 + 2 + 3 * 8 - 4);
  EXPECT_EQ(form_get(f, FORM_NUM_FIELDS), 3);
  EXPECT_EQ(form_get(f, FORM_FIXED), 1);
  EXPECT_EQ(form_get(f, FORM_PRIMITIVE), 0);
  EXPECT_EQ(form_get(f, 9), -1);
  EXPECT_EQ(f_error, FORM_UNKNOWN_ATTRIBUTE);

  FIELD_ID fid;
  ASSERT_EQ(form_field_id_first(f, fid), 0);
  int seen = 0;
  // The first id is already valid, so the body runs before the id is advanced in place. Positions
  // 0, 1 and 2 store 100, 101 and 102.
  do {
    int32_t v = 100 + fid[2];
    form_field_set_data(f, fid, &v, 4);
    EXPECT_EQ(f_error, 0);
    ++seen;
  } while (form_field_id_next(f, fid) != -1);
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(intAt(f, 0), 100);
  EXPECT_EQ(intAt(f, 2), 102);

  // A field id of another class, or past the sequence, is refused.
  FIELD_ID other;
  FORM g = form_create(holder_);
  form_field_id_first(g, other);
  EXPECT_EQ(form_field_get(f, other), null_form);
  EXPECT_EQ(f_error, FORM_ILLEGAL_CLASS_ID);
  // The class part of the id still fits; only the position is wrong, one past the last valid value
  // of 2. That separates this error from the class mismatch above.
  fid[2] = 3;
  EXPECT_EQ(form_field_get(f, fid), null_form);
  EXPECT_EQ(f_error, FORM_ILLEGAL_HANDLE);
  form_destroy(g);
  form_destroy(f);
}

TEST_F(FormsTest, SetDataRespectsTheClassSize) {
  FORM i = form_create(formclass_get_handle_by_name("integer"));
  int32_t v = 7;
  form_set_data(i, &v, 4);
  EXPECT_EQ(f_error, 0);
  char five[5] = {1, 2, 3, 4, 5};
  // One byte more than the class size is refused as a whole, so the integer still reads 7
  // afterwards.
  form_set_data(i, five, 5);
  EXPECT_EQ(f_error, FORM_SIZE_ERROR);
  EXPECT_EQ(*static_cast<int32_t*>(form_get_data(i)), 7);
  EXPECT_EQ(form_get(i, FORM_LENGTH), -1);
  EXPECT_EQ(f_error, FORM_NO_SIZE);
  EXPECT_EQ(form_get(i, FORM_NUM_FIELDS), -1);
  EXPECT_EQ(f_error, FORM_PRIMITIVE_ATTRIBUTE);
  void* mem = malloc(4);
  form_set_data_pointer(i, mem, 4);
  EXPECT_EQ(f_error, FORM_POINTER_TO_FIXED);  // and the memory was not taken
  free(mem);
  form_destroy(i);
}

TEST_F(FormsTest, VariableBodiesAreOwnedCopiedAndFreed) {
  FORM a = noteForm("alpha");
  EXPECT_EQ(form_get(a, FORM_LENGTH), 6);
  FORM b = form_create(note_);
  EXPECT_EQ(form_get_data(b), nullptr);
  // form_copy returns a pointer to its error code, hence the dereference. Changing the source
  // afterwards proves that the copy has a body of its own.
  EXPECT_EQ(*form_copy(b, a), 0);
  form_set_data(a, "beta", 5);
  EXPECT_STREQ(static_cast<char*>(form_get_data(b)), "alpha");
  EXPECT_STREQ(static_cast<char*>(form_get_data(a)), "beta");

  FORM other = form_create(three_);
  EXPECT_EQ(*form_copy(b, other), FORM_DIFFERENT_ID);
  form_destroy(other);

  // A byte copy of a variable head shares a body it does not own: once the
  // owner frees it the copy sees no body, and destroying the copy frees
  // nothing twice.
  auto* raw = static_cast<uint8_t*>(malloc(FORM_VARIABLE_HEAD));
  memcpy(raw, a, FORM_VARIABLE_HEAD);
  // The owner has to go first: the next check is about a head whose body has already been freed.
  form_destroy(a);
  EXPECT_EQ(form_get_data(raw), nullptr);
  form_destroy(raw);
  form_destroy(b);
  EXPECT_EQ(bodiesLeaked(), 0);
}

TEST_F(FormsTest, ListsAppendAndDeleteElementsOfOneClass) {
  FORM h = form_create(holder_);
  FIELD_ID fid;
  formclass_get_field_id(holder_, "notes", fid);
  // The list is part of the holder and is not destroyed separately. The same handle is used again
  // after the appends and after the delete.
  FORM list = form_field_get(h, fid);
  ASSERT_NE(list, null_form);
  EXPECT_EQ(form_get(list, FORM_ID), 22);

  for (const char* t : {"one", "two", "three"}) {
    FORM n = noteForm(t);
    EXPECT_GT(form_field_append(list, n), 0);
    form_destroy(n);  // the list keeps copies
  }
  EXPECT_EQ(form_get(list, FORM_NUM_FIELDS), 3);

  FORM wrong = form_create(three_);
  // Two different refusals: the list takes elements of its own class only, and the holder has a
  // fixed set of fields, so it takes no element at all.
  EXPECT_EQ(form_field_append(list, wrong), -1);
  EXPECT_EQ(f_error, FORM_DATA_ID_MISMATCH);
  EXPECT_EQ(form_field_append(h, wrong), -1);
  EXPECT_EQ(f_error, FORM_FIXED_LENGTH);
  form_destroy(wrong);

  FIELD_ID second;
  memcpy(second, fid, sizeof fid);
  // Extends the path by one level: slot 3 picks the element inside the list, counted from 0, and
  // -1 in slot 4 ends the path. Position 1 is therefore "two".
  second[3] = 1;
  second[4] = -1;
  EXPECT_STREQ(static_cast<char*>(form_field_get_data(h, second)), "two");
  form_field_delete(h, second);
  EXPECT_EQ(f_error, 0);
  EXPECT_EQ(form_get(list, FORM_NUM_FIELDS), 2);
  // Later elements close the gap, so the unchanged id now reads "three".
  EXPECT_STREQ(static_cast<char*>(form_field_get_data(h, second)), "three");

  // Deleting from a fixed sequence is refused.
  FIELD_ID count;
  formclass_get_field_id(holder_, "count", count);
  form_field_delete(h, count);
  EXPECT_EQ(f_error, FORM_SEQ_DELETE);

  FORM copy = form_create(holder_);
  EXPECT_EQ(*form_copy(copy, h), 0);
  // Destroying the source before reading the copy shows that the nested list and its strings were
  // copied too.
  form_destroy(h);
  EXPECT_STREQ(static_cast<char*>(form_field_get_data(copy, second)), "three");
  form_destroy(copy);
  EXPECT_EQ(bodiesLeaked(), 0);
}

// Fields are matched by name, not by position. The source holds a=10, b=20, c=30 and the target is
// ordered c, z, a, so it ends up as 30, 0, 10: "z" has no source and keeps its 0.
TEST_F(FormsTest, CopyFieldsByNameCountsWhatItCannotCopy) {
  FORMCLASS other = formclass_create(FORMCLASS_NAME, "other", -1);
  formclass_add_field(other, FORMCLASS_FIELD_NAME, "c", FORMCLASS_FIELD_CLASS_NAME, "integer", -1);
  formclass_add_field(other, FORMCLASS_FIELD_NAME, "z", FORMCLASS_FIELD_CLASS_NAME, "integer", -1);
  formclass_add_field(other, FORMCLASS_FIELD_NAME, "a", FORMCLASS_FIELD_CLASS_NAME, "integer", -1);
  FORM src = form_create(three_);
  FIELD_ID fid;
  form_field_id_first(src, fid);
  for (int i = 0; i < 3; ++i) {
    fid[2] = static_cast<int16_t>(i);
    int32_t v = 10 * (i + 1);
    form_field_set_data(src, fid, &v, 4);
  }
  FORM dst = form_create(other);
  EXPECT_EQ(form_copy_fields_by_name(dst, src), 1);  // "b" has no place
  EXPECT_EQ(intAt(dst, 0), 30);
  EXPECT_EQ(intAt(dst, 1), 0);
  EXPECT_EQ(intAt(dst, 2), 10);
  // An error already pending in f_error makes the same call fail with -1. It is cleared by hand
  // afterwards so that it does not affect the calls that follow.
  f_error = FORM_READ;
  EXPECT_EQ(form_copy_fields_by_name(dst, src), -1);
  f_error = 0;
  form_destroy(src);
  form_destroy(dst);
}

TEST_F(FormsTest, ShowPrintsOneLinePerValue) {
  FORMCLASS box = formclass_create(FORMCLASS_NAME, "box", -1);
  formclass_add_field(box, FORMCLASS_FIELD_NAME, "integer", FORMCLASS_FIELD_CLASS_NAME, "integer",
                      -1);
  FORM f = form_create(box);
  FIELD_ID fid;
  form_field_id_first(f, fid);
  int32_t seven = 7;
  form_field_set_data(f, fid, &seven, 4);
  // The text is allocated for the caller, who releases it with free. Labels are padded to 12
  // columns, and a field is indented by four spaces below its form.
  char* text = form_show(f);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "formclass   :  box\n    integer     :  7\n");
  free(text);
  form_destroy(f);

  // Raw bytes of one primitive and the text expected for them. The same FF FF prints as -1 or
  // 65535 depending on the type, and a string ends at its first NUL or, without one, at its size.
  // The date bytes are three 16-bit numbers, low byte first.
  struct Case {
    int type;
    int size;
    std::vector<uint8_t> bytes;
    const char* printed;
  } cases[] = {
      {wqt_boolean, 1, {1}, "True"},
      {wqt_short, 2, {0xFF, 0xFF}, "-1"},
      {wqt_u_short, 2, {0xFF, 0xFF}, "65535"},
      {wqt_string, 8, {'a', 'b', 0, 0, 0, 0, 0, 0}, "\"ab\""},
      {wqt_string, 3, {'x', 'y', 'z'}, "\"xyz\""},
      {wqt_date, 6, {31, 0, 12, 0, 99, 0}, "31-12-99"},
      {wqt_byte, 1, {200}, "200"},
      {wqt_reserved, 4, {0, 0, 0, 0}, "(reserved)"},
  };
  int id = 200;
  for (const Case& c : cases) {
    std::string name = "t" + std::to_string(id);
    // The name is built before the id is incremented, so both carry the same number, from t200 to
    // t207, and no two cases share a class.
    FORMCLASS fc = primitive(name.c_str(), id++, c.type, c.size);
    FORM p = form_create(fc);
    form_set_data(p, c.bytes.data(), static_cast<int>(c.bytes.size()));
    char* s = form_show(p);
    EXPECT_EQ(std::string(s), name + std::string(12 - name.size(), ' ') + ":  " + c.printed + "\n");
    free(s);
    form_destroy(p);
  }
  double d = 2.5;
  FORMCLASS dbl = primitive("dbl", 250, wqt_double, 8);
  FORM p = form_create(dbl);
  form_set_data(p, &d, 8);
  char* s = form_show(p);
  EXPECT_STREQ(s, "dbl         :  2.5\n");
  free(s);
  form_destroy(p);
}

TEST_F(FormsTest, SubsetsAndClassLessForms) {
  int32_t v = 42;
  char label[32] = "label text";
  // Takes pairs of class name and value pointer, ended by nullptr. The label array is 32 bytes
  // long to match its class.
  FORM f = form_subset_create("integer", &v, "string_32", label, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(form_get(f, FORM_ID), FORM_CLASSLESS_WORD);
  EXPECT_EQ(form_get(f, FORM_NUM_FIELDS), 2);
  EXPECT_EQ(intAt(f, 0), 42);
  form_destroy(f);

  EXPECT_EQ(form_subset_create("integer", &v, "nosuch", &v, nullptr), nullptr);
  EXPECT_NE(output().find("form_create_class_less: can't find nosuch formclass"),
            std::string::npos);

  // In a caller's buffer when it is large enough; destroy leaves it alone.
  uint32_t words[] = {0xC004, 0xC004};
  alignas(8) unsigned char buffer[64];
  FORM inBuf = form_create_class_less(words, 2, buffer, sizeof buffer);
  EXPECT_EQ(inBuf, static_cast<void*>(buffer));
  form_destroy(inBuf);
  // The buffer is announced as 8 bytes, too few for two integers and a head, so the form is placed
  // elsewhere.
  FORM small = form_create_class_less(words, 2, buffer, 8);
  EXPECT_NE(small, static_cast<void*>(buffer));
  form_destroy(small);
  // The first word is known, but one unknown word is enough to make the whole creation fail.
  uint32_t unknown[] = {0xC004, 0xC999};
  EXPECT_EQ(form_create_class_less(unknown, 2, nullptr, 0), nullptr);
  EXPECT_EQ(f_error, FORM_UNKNOWN_CLASS_ID);
}

TEST_F(FormsTest, ForAllVisitsInPreOrderAndStops) {
  FORM h = form_create(holder_);
  std::vector<long> seen;
  // A lambda without captures can be passed as a plain function pointer, so the vector travels
  // through the user pointer. Returning 1 continues the walk; returning 0 ends it and becomes the
  // result.
  auto collect = [](FORM f, void* u) {
    static_cast<std::vector<long>*>(u)->push_back(form_get(f, FORM_ID));
    return 1;
  };
  EXPECT_EQ(form_for_all(h, collect, &seen), 1);
  // Parent first, then its fields in order: holder, count, notes. The list is still empty and adds
  // no elements.
  EXPECT_EQ(seen, (std::vector<long>{0x8000 | 23, 0xC004, 22}));
  auto stop = [](FORM, void*) { return 0; };
  EXPECT_EQ(form_for_all(h, stop, nullptr), 0);
  form_destroy(h);
}

// Needs no classes, so it runs without the fixture. Codes 1 and 22 have texts while 23 does not,
// and 99 lies in the gap before the codes from 101 on; codes outside the tables, negative ones
// included, share one fallback text.
TEST(FormErrors, TextsCoverBothTables) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "no error"},
               {1, "can't destroy while instances exist"},
               {22, "formclass name too long"},
               {101, "no size attribute for fixed length primitive form"},
               {116, "unknown formclass ID"},
               {123, "error with form size"},
               {99, "unknown form error"},
               {23, "unknown form error"},
               {-1, "unknown form error"}};
  for (const Case& c : cases) EXPECT_STREQ(form_errstr(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace nox
}  // namespace qmx
