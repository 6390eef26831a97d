// Entitlement expressions: grammar, value types, evaluation modes, text
// output, group placeholders and the expression-cache clients.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bus/entitlement/Ea.h"

namespace {

struct Field {
  int type;
  int32_t l;
  double d;
  std::string s;
};

// The finder of these tests: fields from a map; a missing field answers 5,
// or 1 when `absentIsFalse` is set.
struct Msg {
  std::map<std::string, Field> fields;
  bool absentIsFalse = false;
};

int finder(_Ea_EvalCBE_struct* context, const char* name, int* type, EaCBE_Value_union* value) {
  auto* m = static_cast<const Msg*>(context->msg);
  auto it = m->fields.find(name);
  if (it == m->fields.end()) return m->absentIsFalse ? EACBE_ERR_FAIL : EACBE_ERR_NOT_FOUND;
  *type = it->second.type;
  if (it->second.type == EACBE_TYPE_LONG) value->l = it->second.l;
  if (it->second.type == EACBE_TYPE_DOUBLE) value->d = it->second.d;
  if (it->second.type == EACBE_TYPE_STRING) value->s = const_cast<char*>(it->second.s.c_str());
  return EACBE_OK;
}

Field L(int32_t v) { return Field{EACBE_TYPE_LONG, v, 0, ""}; }
Field D(double v) { return Field{EACBE_TYPE_DOUBLE, 0, v, ""}; }
Field S(const char* v) { return Field{EACBE_TYPE_STRING, 0, 0, v}; }

int eval(const char* text, const Msg& m, int mode = EACBE_MATCH_ANY) {
  EaCBE_List_struct* list = nullptr;
  int rc = _EaCBE_Parse(text, &list, nullptr, nullptr);
  if (rc != EACBE_OK) {
    _EaCBE_Free(&list);
    return 100 + rc;  // parse errors are told apart from evaluation results
  }
  _Ea_EvalCBE_struct ctx{};
  ctx.msg = &m;
  rc = _EaCBE_Evaluate(list, mode, nullptr, nullptr, finder, &ctx);
  _EaCBE_Free(&list);
  return rc;
}

constexpr int kParseError = 100 + EACBE_ERR_PARSE;

TEST(EaCbe, EvaluationTable) {
  struct Case {
    const char* expr;
    std::map<std::string, Field> fields;
    int want;
  } cases[] = {
      {"BID<10", {{"BID", L(9)}}, EACBE_OK},
      {"BID<10", {{"BID", L(10)}}, EACBE_ERR_FAIL},
      {"BID<10", {{"BID", D(9.5)}}, EACBE_ERR_FAIL},  // type mismatch counts as false
      {"BID<=10.5", {{"BID", D(10.5)}}, EACBE_OK},
      {"CODE=1,2,5-9", {{"CODE", L(1)}}, EACBE_OK},
      {"CODE=1,2,5-9", {{"CODE", L(7)}}, EACBE_OK},
      {"CODE=1,2,5-9", {{"CODE", L(9)}}, EACBE_OK},
      {"CODE=1,2,5-9", {{"CODE", L(4)}}, EACBE_ERR_FAIL},
      {"CODE=1,2,5-9", {{"CODE", L(10)}}, EACBE_ERR_FAIL},
      {"CODE!=1,2", {{"CODE", L(1)}}, EACBE_ERR_FAIL},
      {"CODE!=1,2", {{"CODE", L(3)}}, EACBE_OK},
      {"CODE == 0x10", {{"CODE", L(16)}}, EACBE_OK},
      {"CODE=010", {{"CODE", L(8)}}, EACBE_OK},
      {"X=\"ab\"", {{"X", S("ab")}}, EACBE_OK},
      {"X=\"a\\b\"", {{"X", S("a\\b")}}, EACBE_OK},  // a '\' stays as written
      {"X>\"m\"", {{"X", S("z")}}, EACBE_OK},
      {"X=\"a\"-\"c\"", {{"X", S("b")}}, EACBE_OK},
      {"FLAG", {{"FLAG", L(0)}}, EACBE_OK},
      {"!FLAG", {{"FLAG", L(0)}}, EACBE_ERR_FAIL},
      {"!X=5", {{"X", L(5)}}, EACBE_OK},  // '!' on the field has no effect with values
      {"X=*", {}, EACBE_OK},              // accepts anything without looking
      {"A=1;B=2", {{"A", L(0)}, {"B", L(2)}}, EACBE_OK},
      {"A=1;B=2", {{"B", L(2)}}, EACBE_ERR_NOT_FOUND},  // the missing field ends it
      {";;A=1;", {{"A", L(1)}}, EACBE_OK},
      {"CODE<1,2", {}, kParseError},
      {"CODE=A", {}, kParseError},
      {"X=1,2.5", {}, kParseError},
      {"X=", {}, kParseError},
      {"<5", {}, kParseError},
      {"X=5 Y", {}, kParseError},
      {"", {}, kParseError},
  };
  for (const auto& c : cases) {
    Msg m;
    m.fields = c.fields;
    EXPECT_EQ(eval(c.expr, m), c.want) << c.expr;
  }
}

TEST(EaCbe, ModesAndAbsentFields) {
  Msg m;
  m.fields = {{"A", L(1)}, {"B", L(5)}};
  EXPECT_EQ(eval("A=1;B=2", m, EACBE_MATCH_ALL), EACBE_ERR_FAIL);
  EXPECT_EQ(eval("A=1;B=5", m, EACBE_MATCH_ALL), EACBE_OK);
  EXPECT_EQ(eval("A=2;B=2", m, EACBE_MATCH_NONE), EACBE_OK);
  EXPECT_EQ(eval("A=2;B=5", m, EACBE_MATCH_NONE), EACBE_ERR_FAIL);
  EXPECT_EQ(eval("A=2", m, 7), EACBE_ERR_PARSE);
  Msg none;
  none.absentIsFalse = true;
  EXPECT_EQ(eval("FLAG", none), EACBE_ERR_FAIL);
  EXPECT_EQ(eval("!FLAG", none), EACBE_OK);
}

TEST(EaCbe, FieldNamesCountAndPrint) {
  EaCBE_List_struct* list = nullptr;
  char* last = nullptr;
  ASSERT_EQ(_EaCBE_Parse(" A < 3 ; !B ; C=1,2-4,\"x\"-\"y\"", &list, &last, nullptr),
            EACBE_ERR_PARSE);
  _EaCBE_Free(&list);
  Ea_Release(last);
  last = nullptr;
  ASSERT_EQ(_EaCBE_Parse(" A < 3 ; !B ; C=1,2-4", &list, &last, nullptr), EACBE_OK);
  EXPECT_STREQ(last, "C");
  char out[64];
  size_t needed = 0;
  ASSERT_EQ(_EaCBE_Print(list, out, sizeof out, &needed), EACBE_OK);
  EXPECT_STREQ(out, "A<3;!B;C=1,2-4");
  EXPECT_EQ(needed, strlen(out) + 1);
  char small[5];
  EXPECT_EQ(_EaCBE_Print(list, small, sizeof small, &needed), EACBE_ERR_RESOURCE_DEPLETION);
  EXPECT_STREQ(small, "A<3;");
  Msg m;
  m.fields = {{"A", L(9)}, {"B", L(1)}, {"C", L(3)}};
  _Ea_EvalCBE_struct ctx{};
  ctx.msg = &m;
  long count = 0;
  char** names = nullptr;
  EXPECT_EQ(_EaCBE_Evaluate(list, EACBE_MATCH_ALL, &count, &names, finder, &ctx), EACBE_ERR_FAIL);
  EXPECT_EQ(count, 1);
  m.fields["A"] = L(1);
  m.fields.erase("B");
  m.absentIsFalse = true;
  count = 0;
  EXPECT_EQ(_EaCBE_Evaluate(list, EACBE_MATCH_ALL, &count, &names, finder, &ctx), EACBE_OK);
  EXPECT_EQ(count, 3);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "C");
  EaCBE_FieldNames_Destroy(&names);
  EXPECT_EQ(names, nullptr);
  Ea_Release(last);
  _EaCBE_Free(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(EaCbe, AllocationFailuresAreReported) {
  for (long n = 0; n < 40; ++n) {
    EaCBE_List_struct* list = nullptr;
    Ea_TestFailAllocAfter(n);
    int rc = _EaCBE_Parse("A=1,2-3;B<\"x\";C", &list, nullptr, nullptr);
    Ea_TestFailAllocAfter(-1);
    _EaCBE_Free(&list);
    if (rc == EACBE_OK) break;
    EXPECT_EQ(rc, EACBE_ERR_RESOURCE_DEPLETION) << n;
  }
}

TEST(EaCbe, StringConversionAndTexts) {
  EaCBE_Value_union v{};
  int type = 0;
  EXPECT_EQ(_EaCBE_EvaluateString("12", &v, &type), EACBE_OK);
  EXPECT_EQ(type, EACBE_TYPE_LONG);
  type = EACBE_TYPE_DOUBLE;
  EXPECT_EQ(_EaCBE_EvaluateString("12", &v, &type), EACBE_OK);
  EXPECT_DOUBLE_EQ(v.d, 12.0);
  type = EACBE_TYPE_LONG;
  EXPECT_EQ(_EaCBE_EvaluateString("1.5", &v, &type), EACBE_ERR_PARSE);
  type = 9;
  EXPECT_EQ(_EaCBE_EvaluateString("1", &v, &type), EACBE_ERR_PARSE);
  EXPECT_STREQ(EaCBE_Binop_String(6), "EACBE_BINOP_NE");
  EXPECT_STREQ(EaCBE_Binop_String(7), "<unknown>");
  EXPECT_STREQ(EaCBE_Errorcode_String(5), "EACBE_ERR_NOT_FOUND");
  EXPECT_STREQ(EaCBE_Errorcode_String(-1), "<unknown>");
}

TEST(EaCbeClient, LifecycleAndRefusals) {
  Ea_CBECache_Client c;
  EXPECT_EQ(Ea_CBECache_ClientInitialize(nullptr), EA_ERR_BAD_PARAM);
  ASSERT_EQ(Ea_CBECache_ClientInitialize(&c), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientHandle(&c), nullptr);
  EXPECT_EQ(Ea_CBECache_ClientState(&c), EA_ERR_STALE);
  EXPECT_EQ(Ea_CBECache_ClientReusable(&c), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CBECache_ClientSticky(&c), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CBECache_ClientDestroy(&c), EA_OK);
  EXPECT_EQ(Ea_CBECache_ClientDestroy(&c), EA_ERR_BAD_PARAM);
  EXPECT_EQ(Ea_CBECache_ClientState(&c), EA_ERR_BAD_PARAM);
}

}  // namespace
