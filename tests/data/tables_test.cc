// The table definitions: the key of every index file as its files hold it.
#include "data/tables.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "engine/expression.h"

namespace vm::data {
namespace {

// The key text is stored in each index file, and a file whose text differs
// is rebuilt at the next open: these are the texts every existing file holds.
TEST(TableDefinitions, EveryIndexHasTheKeyItsFilesHold) {
  // One expected index: its table, its file, the exact key text, the key's length in characters
  // and whether duplicate keys are barred.
  struct Case {
    const char* table;
    const char* file;
    const char* expression;
    int key_length;
    bool unique;
  };
  // Lengths add up across the joined parts: ORHEAD2 takes 6 characters of ORDSUP and 8 of ORDNO,
  // so 14. STOCK2 is not unique, since two items can have the same price difference.
  const Case cases[] = {
      {"SUPP", "SUPP1", "LEFT(REF+SPACE(6),6)", 6, true},
      {"ORHEAD", "ORHEAD1", "LEFT(ORDNO+SPACE(8),8)", 8, true},
      {"ORHEAD", "ORHEAD2", "LEFT(ORDSUP+SPACE(6),6)+LEFT(ORDNO+SPACE(8),8)", 14, true},
      {"STOCK", "STOCK1", "LEFT(CODE+SPACE(5),5)", 5, true},
      {"STOCK", "STOCK2", "STR(PRICES-PRICEP,8,2)", 8, false},
      {"STOCK", "STOCK3", "LEFT(REF+SPACE(6),6)+LEFT(CODE+SPACE(5),5)", 11, true},
      {"ORTRAN", "ORTRAN1", "LEFT(TORDNO+SPACE(8),8)+LEFT(TORDCODE+SPACE(5),5)", 13, true},
      {"ORTRAN", "ORTRAN2", "LEFT(TORDCODE+SPACE(5),5)+LEFT(TORDNO+SPACE(8),8)", 13, true},
  };
  // Comparing the totals makes an index added to the definitions fail here until it has a row
  // above; the loop below looks only for the listed ones.
  size_t indexes = 0;
  for (const TableDef& t : Tables()) indexes += t.indexes.size();
  EXPECT_EQ(indexes, std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const TableDef* t = FindTable(c.table);
    ASSERT_NE(t, nullptr);
    const IndexDef* found = nullptr;
    for (const IndexDef& ix : t->indexes) {
      if (ix.file == c.file) found = &ix;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->expression, c.expression);
    EXPECT_EQ(found->key_length, c.key_length);
    EXPECT_EQ(found->unique, c.unique);
    // The length written down is the length the expression makes.
    auto e = engine::Expression::Compile(found->expression, t->fields);
    // Fatal on failure, because the next line reads the compiled expression.
    ASSERT_TRUE(e.ok()) << e.status().ToString();
    EXPECT_EQ(e->key_length(), found->key_length);
  }
}

// An empty answer means the table can serve; otherwise the text names one field and what is wrong
// with it.
TEST(FieldLayoutProblem, NamesTheFieldThatKeepsATableFromServing) {
  const TableDef& supp = *FindTable("SUPP");
  struct Case {
    const char* name;
    std::function<void(std::vector<engine::FieldDef>&)> change;
    std::string expected;
  };
  // A damaged name is reported against the name expected in its place, but a name that duplicates
  // another field's is reported as the expected field missing. SALES is the last field, index 7,
  // so dropping the last entry loses it.
  const Case cases[] = {
      {"as defined", [](std::vector<engine::FieldDef>&) {}, ""},
      {"names in lower case, a wider field",
       [](std::vector<engine::FieldDef>& f) {
         f[1].name = "sname";
         f[2].width = 40;
       },
       ""},
      {"a name damaged in place", [](std::vector<engine::FieldDef>& f) { f[1].name = "SNAXE"; },
       "field SNAXE should be SNAME"},
      {"a field dropped", [](std::vector<engine::FieldDef>& f) { f.pop_back(); },
       "field SALES is missing"},
      {"two names swapped into a duplicate",
       [](std::vector<engine::FieldDef>& f) { f[2].name = "SUPADD2"; }, "field SUPADD1 is missing"},
      {"another type",
       [](std::vector<engine::FieldDef>& f) { f[7].type = engine::FieldType::kCharacter; },
       "field SALES is C, should be N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so no change carries over and the definition compared against
    // stays intact.
    std::vector<engine::FieldDef> fields = supp.fields;
    c.change(fields);
    EXPECT_EQ(FieldLayoutProblem(supp, fields), c.expected);
  }
}

}  // namespace
}  // namespace vm::data
