// Field input: the descriptor, pictures and PAD_FLD, and GET_FLD with check
// procedures registered by name on a small test form, as the modules do it.
#include "forms/field.h"

#include <string>
#include <vector>

#include "../common/recording_handlers.h"
#include "forms/skeleton.h"
#include "forms_fixture.h"
#include "program/helpers.h"
#include "shell/startup.h"

namespace vm {
namespace {

using testing::FormsTest;

// ---------------------------------------------------------------- descriptor, pictures

TEST(FieldDescriptorTest, Decodes) {
  // The text reads as fixed positions: two digits of row, two of column, one of type, two of
  // width, two of decimals, two characters for justification, then the emphasis and underline
  // letters. So 163140802N.NN is row 16, column 31, type 4, width 8 and 2 decimals.
  struct Case {
    const char* text;
    int row, col, type, width, decimals;
    const char* justify;
    bool emphasis, underline;
  };
  // Justification "N." comes back as "N", while after a "Y" the second character is kept, as it is
  // the fill: "0" in one case, a blank in the last one.
  const Case cases[] = {
      {"043460600N.NN", 4, 34, 6, 6, 0, "N", false, false},
      {"163140802N.NN", 16, 31, 4, 8, 2, "N", false, false},
      {"073183003N.NN", 7, 31, 8, 30, 3, "N", false, false},
      {"051010500Y0NN", 5, 10, 1, 5, 0, "Y0", false, false},
      {"240010100N.YY", 24, 0, 1, 1, 0, "N", true, true},
      {"000010100Y NY", 0, 0, 1, 1, 0, "Y ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<forms::FieldDescriptor> d = forms::DecodeDescriptor(c.text);
    // Stops the test at a refused descriptor, because the checks below dereference d.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->row, c.row);
    EXPECT_EQ(d->col, c.col);
    EXPECT_EQ(d->type, c.type);
    EXPECT_EQ(d->width, c.width);
    EXPECT_EQ(d->decimals, c.decimals);
    EXPECT_EQ(d->justify, c.justify);
    EXPECT_EQ(d->emphasis, c.emphasis);
    EXPECT_EQ(d->underline, c.underline);
  }
}

TEST(FieldDescriptorTest, RefusesMalformedDescriptors) {
  // In order: one character short, one too many, type 9, type 0, row 25, column 80, a letter among
  // the digits, and an empty text. Row 24 and types 1 to 8 are accepted in the tests around this
  // one, so the bad values sit just outside the ranges.
  for (const char* bad : {"04346060N.NN", "043460600N.NNN", "043490600N.NN", "043400600N.NN",
                          "253460600N.NN", "048060600N.NN", "0a3460600N.NN", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(forms::DecodeDescriptor(bad).has_value());
  }
}

TEST(FieldDescriptorTest, PictureByType) {
  program::Settings s;
  s.CHAR_PIC = "@K ";
  s.NUM_PIC = "@K ";
  s.DATE_PIC = "@DK ";
  s.LOGIC_PIC = "@K Y";
  struct Case {
    const char* descriptor;
    const char* picture;
  };
  // Types 1, 2, 3 and 6 repeat X, 9, A or ! once per column of the width. In type 4 the width
  // includes the decimal point, so width 8 with 2 decimals gives five nines, the point and two
  // more. Dates and logicals take their setting unchanged, and type 8 has no picture.
  const Case cases[] = {
      {"043410600N.NN", "@K XXXXXX"},   {"043420300N.NN", "@K 999"},    {"043430300N.NN", "@K AAA"},
      {"163140802N.NN", "@K 99999.99"}, {"163140600N.NN", "@K 999999"}, {"043450800N.NN", "@DK "},
      {"043460600N.NN", "@K !!!!!!"},   {"043470100N.NN", "@K Y"},      {"073183003N.NN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptor);
    // Dereferences the decoded result unchecked, so a descriptor added to the table must be a
    // valid one.
    EXPECT_EQ(FieldPicture(s, *forms::DecodeDescriptor(c.descriptor)), c.picture);
  }
}

TEST(PadFldTest, JustifiesAndCuts) {
  struct Case {
    const char* value;
    int width;
    const char* justify;
    const char* expected;
  };
  // Right justification drops trailing blanks before it fills, so "12   " becomes "00012", but it
  // keeps leading ones, so " a" becomes "* a". A value that is too long loses its left end when
  // right justified (1234567 gives 34567) and its right end otherwise (abcdefg gives abcde).
  const Case cases[] = {
      {"12", 5, "Y0", "00012"}, {"12   ", 5, "Y0", "00012"},  {"1234567", 5, "Y0", "34567"},
      {"ab", 5, "N", "ab   "},  {"abcdefg", 5, "N", "abcde"}, {"", 3, "Y ", "   "},
      {"x", 0, "N", ""},        {" a", 3, "Y*", "* a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + "/" + c.justify);
    std::string v = c.value;
    forms::PAD_FLD(v, c.width, c.justify);
    EXPECT_EQ(v, c.expected);
  }
}

// ---------------------------------------------------------------- GET_FLD

// The rest of the start-up values GET_FLD and its hot keys read.
void InitFieldSettings(program::Program& p) {
  // Has to run again after each Reset in a test, before a form is built or a field is input, or
  // the pictures, colours and hot keys below are not set.
  CreateSettings(p);
  testing::InitFormSettings(p);
  program::Settings& s = p.s;
  s.f_get1 = s.f_get2 = "15/0";
  s.f_say = "7/0";
  s.f_say1 = s.f_say2 = "15/0";
  s.CHAR_PIC = s.NUM_PIC = "@K ";
  s.DATE_PIC = "@DK ";
  s.LOGIC_PIC = "@K Y";
  s.MEMO_FUNC1 = "";
  s.MEMO_FUNC2 = "NOBROWSE";
  s.SKIP_ON = true;
  s.STD_TEXT[55] = "Continue";
  s.STD_TEXT[61] = "End of List";
  // FK_PROC counts from 0 and FK_SET takes the number of the key: entry 1 belongs to F2 and entry
  // 9 to F10. These two names carry a "+", and their bindings are still there after an exit
  // request; a plain name such as TLIST_1 loses its binding then.
  s.FK_PROC[1] = "+SKIP_KEY";
  s.FK_PROC[9] = "+CTRL_W";
  FK_SET(p, 2, true);
  FK_SET(p, 10, true);
  forms::RegisterSkeleton(p);
}

constexpr char kRequired[] = "Data entry required, no spaces allowed";
constexpr char kNotNegative[] = "Entry must be greater than, or equal to, zero";

// The test form: four fields with their check procedures, registered by
// name the way a module registers its own (module letter T).
//   1 REF        upper case, width 6, required
//   2 SUPADD[1]  width 30, required
//   3 SUPADD[2]  width 30, skipped while SUPADD[1] is "SKIP"
//   4 PRICEP     99999.99, not below zero
struct TestForm {
  // The registered check procedures hold a pointer to this form, so it must stay alive and in
  // place for as long as the program may call them.
  explicit TestForm(program::Program& prog) : p(prog) {
    program::Settings& s = p.s;
    // Builds one check for two fields. The variable name is captured by value because the argument
    // is gone by the time the check is called. In mode 2, after the input, a set flag rejects the
    // value and the field is input again.
    auto required = [this, &s](const std::string& var) {
      return [this, &s, var](int mode, bool& flag) {
        Log(mode);
        if (mode == 2 && engine::TrimRight(this->p.reg.Var(var)->Get().text()).empty()) {
          s.MSG_LINE2 = kRequired;
          forms::PRT_ERR(this->p);
          flag = true;
        }
      };
    };
    p.reg.DefCheck("Tgs_1_1", required("REF"));
    p.reg.DefCheck("Tgs_1_2", required("SUPADD[1]"));
    // In mode 1, before the input, a set flag means that the field is passed over, not that a
    // value is wrong. The form's SUPADD[1] is element 0 of the vector, as names count from 1.
    p.reg.DefCheck("Tgs_1_3", [this, &s](int mode, bool& flag) {
      Log(mode);
      if (mode == 1 && engine::ExactEqual(s.SUPADD[0], "SKIP")) flag = true;
    });
    p.reg.DefCheck("Tgs_1_4", [this, &s](int mode, bool& flag) {
      Log(mode);
      // Row 24 is copied before the input starts, so the second entry shows whether the message of
      // a rejection is still standing when the field is repeated.
      if (mode == 1)
        row24_at_input.push_back(engine::TrimRightCopy(this->p.con.screen().RowText(24)));
      if (mode == 2 && s.PRICEP < 0) {
        s.MSG_LINE2 = kNotNegative;
        forms::PRT_ERR(this->p);
        flag = true;
      }
    });
  }

  // The field of number n, as TREAD_1 would input it.
  void Field(int n) {
    static const char* const kVars[] = {"M->REF", "SUPADD[1]", "SUPADD[2]", "M->PRICEP"};
    static const char* const kDescriptors[] = {"043460600N.NN", "063413000N.NN", "083413000N.NN",
                                               "103140802N.NN"};
    // Must be set before GET_FLD, since the check procedures called from inside it log this
    // number.
    current = n;
    forms::GET_FLD(p, kVars[n - 1], kDescriptors[n - 1], "Tgs_1_" + std::to_string(n));
  }
  // The screen's field-reading procedure.
  void TREAD_1(bool last_field) {
    // The third argument is the field to begin with. The callback returns kMove whatever happened
    // in the field, so the direction comes from the flags GET_FLD leaves.
    forms::FieldSequence(p, 4, last_field ? 4 : 1, [this](int n) {
      Field(n);
      return forms::FieldStep::kMove;
    });
  }
  void Log(int mode) { log.push_back(std::to_string(mode) + ":" + std::to_string(current)); }

  program::Program& p;
  int current = 0;
  std::vector<std::string> log;  // "mode:field" for every check call
  std::vector<std::string> row24_at_input;
};

// Fixture with the settings in place but no form: tests that need the four fields build a
// TestForm, the others register a check of their own.
class FieldTest : public FormsTest {
 protected:
  FieldTest() { InitFieldSettings(p()); }
  program::Settings& s() { return p().s; }
  void Keys(std::initializer_list<int> codes) {
    for (int c : codes) term().Push(c);
  }
  void Type(const char* text) { term().PushText(text); }
  std::string Bytes(int row, int col, int width) const {
    return con().screen().RowBytes(row).substr(col, width);
  }
};

// The three keys that leave backwards or cancel set EXIT_REQ and drop the typed text; the three
// that go forward store it, in upper case because the field is of type 6.
TEST_F(FieldTest, EndingKeyDecidesTheFlagsAndWhetherTheValueIsStored) {
  struct Case {
    int key;
    bool exit_req;
    bool program::Settings::*flag;
    const char* stored;
  };
  const Case cases[] = {
      {console::key::kEsc, true, &program::Settings::ESC_USED, "OLD"},
      {console::key::kPgUp, true, &program::Settings::PGUP_USED, "OLD"},
      {console::key::kUp, true, &program::Settings::CURUP_USED, "OLD"},
      {console::key::kEnter, false, &program::Settings::CR_USED, "NEW"},
      {console::key::kPgDn, false, &program::Settings::PGDN_USED, "NEW"},
      {console::key::kDown, false, &program::Settings::CURDN_USED, "NEW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Starts each case from fresh settings, so that a flag set by the previous key cannot satisfy
    // or spoil the checks below.
    Reset();
    InitFieldSettings(p());
    TestForm form(p());
    s().REF = "OLD";
    Type("new");
    Keys({c.key});
    Run([&] { form.Field(1); });
    EXPECT_EQ(s().REF, c.stored);
    EXPECT_EQ(s().EXIT_REQ, c.exit_req);
    // Compares pointers to members, so one loop checks that the flag of this key is set and that
    // the other five are clear.
    for (bool program::Settings::*f :
         {&program::Settings::ESC_USED, &program::Settings::PGUP_USED,
          &program::Settings::CURUP_USED, &program::Settings::CR_USED,
          &program::Settings::PGDN_USED, &program::Settings::CURDN_USED})
      EXPECT_EQ(s().*f, f == c.flag);
    // Mode 2 only after an input that was not an exit request.
    std::vector<std::string> expected_log = {"1:1"};
    // The check procedure is not asked about a value that is being dropped, so after Esc, PgUp or
    // Up the log ends with the mode 1 call.
    if (!c.exit_req) expected_log.push_back("2:1");
    EXPECT_EQ(form.log, expected_log);
    EXPECT_EQ(Bytes(4, 34, 6), std::string(c.stored) + "   ");
    EXPECT_EQ(Attr(4, 34), 0x07);  // shown in f_say
    EXPECT_FALSE(con().CursorVisible());
  }
}

// The -5 is ended with Enter, rejected in mode 2, and the field opens again. Esc then has to bring
// back the 3 from before the first input, not the -5 that had already reached the check.
TEST_F(FieldTest, RejectedValueIsNeverKeptWhenLeavingBackwards) {
  TestForm form(p());
  s().PRICEP = 3;
  Type("-5\r");
  Keys({console::key::kEsc});
  Run([&] { form.Field(4); });
  EXPECT_DOUBLE_EQ(s().PRICEP, 3);
  // The final 1:4 has no 2:4 after it, because Esc ended the second input.
  EXPECT_EQ(form.log, (std::vector<std::string>{"1:4", "2:4", "1:4"}));
  EXPECT_TRUE(s().EXIT_REQ && s().ESC_USED);
  EXPECT_EQ(Bytes(10, 31, 8), "    3.00");
  EXPECT_EQ(term().bells(), 1);
  // The error stood on row 24 while the field was input again.
  ASSERT_EQ(form.row24_at_input.size(), 2u);
  // The first entry was taken before any input; this second one was taken after the rejection and
  // holds the centred message.
  EXPECT_EQ(form.row24_at_input[1], engine::TrimRightCopy(program::CENTRE(kNotNegative, 80)));
}

TEST_F(FieldTest, ValueAcceptedAfterARejection) {
  TestForm form(p());
  s().PRICEP = 3;
  Type("-5\r7\r");
  Run([&] { form.Field(4); });
  EXPECT_DOUBLE_EQ(s().PRICEP, 7);
  EXPECT_EQ(form.log, (std::vector<std::string>{"1:4", "2:4", "1:4", "2:4"}));
  EXPECT_TRUE(s().CR_USED);
  EXPECT_FALSE(s().EXIT_REQ);
}

// Counterpart of the rejected -5: here the check itself writes a new value. After 15 is replaced
// by 10, Up must leave the 10 in place and not go back to the 3 the field began with.
TEST_F(FieldTest, ReplacementByTheCheckProcedureIsKeptWhenLeavingBackwards) {
  // Like "Over Delivery": a value above 10 is replaced by 10 and input again.
  p().reg.DefCheck("Tgs_cap", [&](int mode, bool& flag) {
    if (mode == 2 && s().PRICEP > 10) {
      s().PRICEP = 10;
      s().MSG_LINE2 = "Over Delivery";
      forms::PRT_ERR(p());
      flag = true;
    }
  });
  s().PRICEP = 3;
  Type("15\r");
  Keys({console::key::kUp});
  Run([&] { forms::GET_FLD(p(), "M->PRICEP", "103140802N.NN", "Tgs_cap"); });
  EXPECT_DOUBLE_EQ(s().PRICEP, 10);
  EXPECT_EQ(Bytes(10, 31, 8), "   10.00");
  EXPECT_TRUE(s().CURUP_USED);
}

// Enter alone gives an empty value, which the check rejects with one bell; the second input
// passes. MSG_LINE2 has to be empty at the end, so the message is not left over for a later error.
TEST_F(FieldTest, EmptyRequiredFieldIsRepeatedWithTheBell) {
  TestForm form(p());
  s().REF = "";
  Keys({console::key::kEnter});
  Type("ab\r");
  Run([&] { form.Field(1); });
  EXPECT_EQ(s().REF, "AB");
  EXPECT_EQ(form.log, (std::vector<std::string>{"1:1", "2:1", "1:1", "2:1"}));
  EXPECT_EQ(term().bells(), 1);
  EXPECT_TRUE(s().MSG_LINE2.empty());
}

TEST_F(FieldTest, UpperCaseFieldShowsAndStoresUpperCase) {
  TestForm form(p());
  Type("ab");
  {
    // Still being input: the field shows its full width in f_get.
    Run([&] { form.Field(1); });
    EXPECT_EQ(term().Shown().RowBytes(4).substr(34, 6), "AB    ");
    EXPECT_EQ(term().Shown().at(4, 39).attr, 0x70);
    EXPECT_TRUE(term().Cursor().visible);
  }
  Reset();
  InitFieldSettings(p());
  TestForm again(p());
  Type("ab\r");
  Run([&] { again.Field(1); });
  EXPECT_EQ(s().REF, "AB");
  EXPECT_EQ(Bytes(4, 34, 6), "AB    ");
}

TEST_F(FieldTest, RightJustifiedFieldShowsAndStoresTheFill) {
  p().reg.Declare("NUMTXT", engine::Value(""));
  Type("12\r");
  // Type 1, width 5, right justified with "0" as the fill: the typed 12 is stored as 00012, so the
  // fill is part of the value and not just of the display. The empty last argument means that
  // there is no check procedure.
  Run([&] { forms::GET_FLD(p(), "NUMTXT", "051010500Y0NN", ""); });
  EXPECT_EQ(p().reg.Var("NUMTXT")->Get().text(), "00012");
  EXPECT_EQ(Bytes(5, 10, 5), "00012");
}

TEST_F(FieldTest, UserPictureAppliesToOneFieldOnly) {
  p().reg.Declare("A", engine::Value(""));
  p().reg.Declare("B", engine::Value(""));
  s().USER_PIC = "@K 999";
  Type("a1b2\r");
  Type("a1\r");
  // Both fields are input in one run, with the check between them, because the first GET_FLD must
  // use up USER_PIC itself. With @K 999 the letters of a1b2 are refused and 12 remains; the second
  // field is back on the picture of its type and keeps a1.
  Run([&] {
    forms::GET_FLD(p(), "A", "030010600N.NN", "");
    EXPECT_TRUE(s().USER_PIC.empty());
    forms::GET_FLD(p(), "B", "040010600N.NN", "");
  });
  EXPECT_EQ(p().reg.Var("A")->Get().text(), "12");
  EXPECT_EQ(p().reg.Var("B")->Get().text(), "a1");
}

TEST_F(FieldTest, MemoLeftWithEscKeepsItsTextAndShowsItAgain) {
  s().INFO = "old text";
  int mode2 = 0;
  // Adds 1 for a mode 2 call and 0 for mode 1, so the total counts how often a finished input was
  // checked.
  p().reg.DefCheck("Tgs_memo", [&](int mode, bool&) { mode2 += mode == 2; });
  Keys({console::key::kCtrlPgDn});
  Type(" and more");
  Keys({console::key::kEsc});
  // Descriptor 073183003N.NN is a memo, type 8, 30 columns wide and 3 rows high, the last two
  // digits giving the rows here.
  Run([&] { forms::GET_FLD(p(), "M->INFO", "073183003N.NN", "Tgs_memo"); });
  EXPECT_EQ(s().INFO, "old text");
  EXPECT_EQ(mode2, 0);
  EXPECT_TRUE(s().EXIT_REQ && s().ESC_USED);
  EXPECT_EQ(Bytes(7, 31, 30), std::string("old text") + std::string(22, ' '));
  EXPECT_EQ(Attr(7, 31), 0x07);  // shown in f_say
  EXPECT_EQ(term().Pending(), 0);
}

// In a memo Enter starts a new line and does not end the input, so F10 is what ends it. The text
// typed after Ctrl-PgDn goes behind what was there, which gives "one", a line break and "two".
TEST_F(FieldTest, MemoEndedWithF10IsStoredAndChecked) {
  // The stock module's information field binds F10 to CTRL_W for the memo.
  s().INFO = "one";
  int mode2 = 0;
  p().reg.DefCheck("Tgs_memo", [&](int mode, bool&) {
    // Bound in mode 1, before the memo opens, so that the key already works during its input. The
    // name has no "+" here, unlike the one from InitFieldSettings.
    if (mode == 1) {
      s().FK_PROC[9] = "CTRL_W";
      FK_SET(p(), 10, true);
    }
    mode2 += mode == 2;
  });
  Keys({console::key::kCtrlPgDn, console::key::kEnter});
  Type("two");
  Keys({console::key::F(10)});
  Run([&] { forms::GET_FLD(p(), "M->INFO", "073183003N.NN", "Tgs_memo"); });
  EXPECT_EQ(s().INFO, "one\r\ntwo");
  EXPECT_EQ(mode2, 1);
  EXPECT_FALSE(s().EXIT_REQ);
  EXPECT_EQ(Bytes(8, 31, 3), "two");
}

// The same keys are queued for both cases. With SKIP_ON set, F2 ends the field after "ab" and the
// "c" and Enter stay unread; without it they are still part of the input, giving ABC and CR_USED.
TEST_F(FieldTest, SkipKeyDependsOnSkipOn) {
  struct Case {
    bool skip_on;
    const char* stored;
    bool skip_req;
    bool cr_used;
  };
  const Case cases[] = {
      {true, "AB", true, false},    // ends the input; stored and checked, no flag
      {false, "ABC", false, true},  // F2 does nothing; the input goes on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skip_on);
    Reset();
    InitFieldSettings(p());
    TestForm form(p());
    s().SKIP_ON = c.skip_on;
    Type("ab");
    Keys({console::key::F(2)});
    Type("c\r");
    Run([&] { form.Field(1); });
    EXPECT_EQ(s().REF, c.stored);
    EXPECT_EQ(s().SKIP_REQ, c.skip_req);
    EXPECT_EQ(s().CR_USED, c.cr_used);
    EXPECT_FALSE(s().EXIT_REQ);
    EXPECT_EQ(form.log, (std::vector<std::string>{"1:1", "2:1"}));
  }
}

// F2 in the second field still stores and checks the "x", then ends the whole sequence: fields 3
// and 4 are not even asked in mode 1. EXIT_REQ stays false, so this is not a leave backwards.
TEST_F(FieldTest, SkipKeyEndsTheScreenInAFieldSequence) {
  TestForm form(p());
  s().SUPADD[0] = "Main Street";
  Type("ab\r");
  Type("x");
  Keys({console::key::F(2)});
  Run([&] { form.TREAD_1(false); });
  EXPECT_EQ(form.log, (std::vector<std::string>{"1:1", "2:1", "1:2", "2:2"}));
  EXPECT_EQ(s().SUPADD[0], "x");
  EXPECT_TRUE(s().SKIP_REQ);
  EXPECT_FALSE(s().EXIT_REQ);
}

// F10 works like a forward end without a flag for Enter: the text is stored and checked in mode 2,
// while CR_USED stays false.
TEST_F(FieldTest, F10InAFieldKeepsTheTypedText) {
  TestForm form(p());
  s().REF = "OLD";
  Type("ab");
  Keys({console::key::F(10)});
  Run([&] { form.Field(1); });
  EXPECT_EQ(s().REF, "AB");
  EXPECT_FALSE(s().EXIT_REQ);
  EXPECT_FALSE(s().CR_USED);
  EXPECT_EQ(form.log, (std::vector<std::string>{"1:1", "2:1"}));
}

TEST_F(FieldTest, SkipFlagInModeOneKeepsTheDirection) {
  TestForm form(p());
  s().REF = "AB";
  s().SUPADD[0] = "SKIP";
  // Forward through 1 and 2, 3 is passed over, Up at 4 goes back past 3 to
  // 2, Up again to 1, Esc there leaves the screen backwards.
  Keys({console::key::kEnter, console::key::kEnter, console::key::kUp, console::key::kUp,
        console::key::kEsc});
  Run([&] { form.TREAD_1(false); });
  // Field 3 logs mode 1 twice, once in each direction, and is not input either time. Up at field 4
  // sets EXIT_REQ, and since the skip leaves it set, the sequence goes on back to field 2 and not
  // forward to 4 again.
  EXPECT_EQ(form.log, (std::vector<std::string>{"1:1", "2:1", "1:2", "2:2", "1:3", "1:4", "1:3",
                                                "1:2", "1:1"}));
  EXPECT_TRUE(s().EXIT_REQ);
  EXPECT_EQ(term().Pending(), 0);
}

TEST_F(FieldTest, SequenceStartsAtTheLastFieldWhenAsked) {
  TestForm form(p());
  s().SUPADD[0] = "Main Street";
  Keys({console::key::kEnter, console::key::kEnter});
  Run([&] { form.TREAD_1(true); });
  // Field 4 is the last one, so the first Enter ends the sequence and the second stays unread.
  EXPECT_EQ(form.log, (std::vector<std::string>{"1:4", "2:4"}));
  EXPECT_FALSE(s().EXIT_REQ);
}

// The flags tell a sequence which way it is moving. If passing over a field cleared them, going
// back from field 4 would turn round at field 3 and never reach field 2.
TEST_F(FieldTest, SkippedFieldLeavesTheFlagsAsTheyWere) {
  TestForm form(p());
  s().SUPADD[0] = "SKIP";
  s().EXIT_REQ = s().CURUP_USED = true;
  Run([&] { form.Field(3); });
  EXPECT_TRUE(s().EXIT_REQ && s().CURUP_USED);
  EXPECT_EQ(term().ReadCount(), 0);
}

// RET_MASTER set by the check in mode 1 makes GET_FLD return before it reads a key, so no keys are
// queued and the value is untouched.
TEST_F(FieldTest, UnwindRequestInModeOneReturnsAtOnce) {
  p().reg.DefCheck("Tgs_unwind", [&](int mode, bool&) { s().RET_MASTER = true; });
  s().REF = "OLD";
  Run([&] { forms::GET_FLD(p(), "M->REF", "043460600N.NN", "Tgs_unwind"); });
  EXPECT_EQ(term().ReadCount(), 0);
  EXPECT_EQ(s().REF, "OLD");
}

// F3 is bound by the check in mode 1, so mode 2, where it could be released, does not come after
// Esc. The exit itself must release it, while F2 and F10 keep their bindings.
TEST_F(FieldTest, ExitRequestReleasesTemporaryHotKeys) {
  p().reg.DefProc("TLIST_1", [] {});
  p().reg.DefCheck("Tgs_list", [&](int mode, bool&) {
    if (mode == 1) {
      s().FK_PROC[2] = "TLIST_1";
      FK_SET(p(), 3, true);
    }
  });
  Keys({console::key::kEsc});
  Run([&] { forms::GET_FLD(p(), "M->REF", "043460600N.NN", "Tgs_list"); });
  EXPECT_EQ(con().HotKey(console::key::F(3)), nullptr);
  EXPECT_EQ(s().FK_PROC[2], "TLIST_1");  // the name stays, the binding goes
  EXPECT_NE(con().HotKey(console::key::F(2)), nullptr);
  EXPECT_NE(con().HotKey(console::key::F(10)), nullptr);
  EXPECT_FALSE(s().SKIP_ON);
  EXPECT_FALSE(s().SKIP_REQ);
}

// The hot key procedure runs in the middle of the input and copies what is only there at that
// time: the active field, its working value and the colour of the first cell.
TEST_F(FieldTest, ActiveFieldAndColoursWhileTheInputRuns) {
  // An emphasised field: input in f_get1, shown afterwards in f_say1.
  s().f_get1 = "14/1";
  s().f_say1 = "11/0";
  console::ActiveField seen;
  engine::Value seen_working;
  uint8_t attr_during = 0;
  p().reg.DefProc("TLOOK", [&] {
    seen = p().field;
    // Copies the value itself, because the working pointer in the saved field must not be followed
    // once the input is over.
    seen_working = *p().field.working;
    attr_during = con().GetCell(4, 34).attr;
  });
  p().reg.DefCheck("Tgs_look", [&](int mode, bool&) {
    if (mode == 1) {
      s().FK_PROC[2] = "TLOOK";
      FK_SET(p(), 3, true);
    }
  });
  Type("ab");
  Keys({console::key::F(3), console::key::kEnter});
  Run([&] { forms::GET_FLD(p(), "M->REF", "043460600N.YN", "Tgs_look"); });
  EXPECT_EQ(seen.type, 6);
  EXPECT_EQ(seen.width, 6);
  EXPECT_EQ(seen.variable, "M->REF");
  EXPECT_EQ(seen_working.text(), "AB    ");
  // Colour pairs are foreground/background, with the background in the high half of the byte: 14/1
  // gives 0x1E during the input, and 11/0 gives 0x0B afterwards.
  EXPECT_EQ(attr_during, 0x1E);
  EXPECT_EQ(Attr(4, 34), 0x0B);
  EXPECT_EQ(p().field.type, 0);  // cleared after
  EXPECT_EQ(p().field.working, nullptr);
  EXPECT_EQ(con().standard(), 0x07);  // back to c_screen with f_get as enhanced
  EXPECT_EQ(con().enhanced(), 0x70);
}

// The descriptor says column 34, but with a delimiter set the value begins at 35. The stored value
// does not contain the delimiter.
TEST_F(FieldTest, FieldDelimiterShowsTheValueOneColumnRight) {
  s().FLD_DELIM = ":";
  s().REF = "";
  Type("ab\r");
  Run([&] { forms::GET_FLD(p(), "M->REF", "043460600N.NN", ""); });
  EXPECT_EQ(Bytes(4, 35, 6), "AB    ");
  EXPECT_EQ(s().REF, "AB");
}

// With POP_FIELD set in mode 1 the field offers the options in QT_TEXT, separated by backslashes,
// in place of typing. The list opens on the current value, so one Down moves from Hardware to
// Software. POP_FIELD is cleared afterwards, so the next field is typed normally.
TEST_F(FieldTest, PopUpFieldTakesTheChosenOption) {
  p().reg.DefCheck("Tgs_type", [&](int mode, bool&) {
    if (mode == 1) {
      s().QT_TEXT = "Hardware\\Software\\Miscellaneous";
      s().POP_FIELD = true;
    }
  });
  s().TYPE = "Hardware";
  Keys({console::key::kDown, console::key::kEnter});
  Run([&] { forms::GET_FLD(p(), "M->TYPE", "133411500N.NN", "Tgs_type"); });
  EXPECT_EQ(s().TYPE, "Software");
  EXPECT_FALSE(s().POP_FIELD);
  EXPECT_TRUE(s().CR_USED);
  EXPECT_EQ(Bytes(13, 34, 15), "Software       ");
}

// A procedure named in BROWSE_FLD stands in for the input, and no key is read. GET_FLD takes the
// ending from the last key, so the procedure has to set it: Enter here leads to CR_USED. The name
// is cleared after one use.
TEST_F(FieldTest, BrowseProcedureReplacesTheInput) {
  p().reg.DefProc("TPICK", [&] {
    s().REF = "ZZ";
    con().SetLastKey(console::key::kEnter);
  });
  s().BROWSE_FLD = "TPICK";
  Run([&] { forms::GET_FLD(p(), "M->REF", "043460600N.NN", ""); });
  EXPECT_EQ(s().REF, "ZZ");
  EXPECT_TRUE(s().BROWSE_FLD.empty());
  EXPECT_TRUE(s().CR_USED);
  EXPECT_EQ(term().ReadCount(), 0);
}

TEST_F(FieldTest, UndefinedVariableReachesTheUndefinedNameHandler) {
  testing::RecordingHandlers handlers;
  // Sends the errors to the local recorder. The pointer is cleared at the end of the test, before
  // the recorder goes out of scope.
  relay().to = &handlers;
  Run([&] { forms::GET_FLD(p(), "M->NOSUCH", "043460600N.NN", ""); });
  EXPECT_EQ(
      handlers.calls,
      (std::vector<std::string>{"UNDEF_ERRO GET_FLD 3 undefined identifier M->NOSUCH M->NOSUCH"}));
  EXPECT_EQ(term().ReadCount(), 0);
  relay().to = nullptr;
}

TEST_F(FieldTest, MalformedDescriptorIsReportedNotInput) {
  testing::RecordingHandlers handlers;
  relay().to = &handlers;
  // The descriptor has 11 characters where 13 are needed, so it is refused before any key is read.
  Run([&] { forms::GET_FLD(p(), "M->REF", "0434606N.NN", ""); });
  // Makes sure there is an entry before the next line indexes it.
  ASSERT_EQ(handlers.calls.size(), 1u);
  // A match of rfind at position 0 is a prefix test, so the rest of the message can change without
  // breaking this.
  EXPECT_EQ(handlers.calls[0].rfind("MISC_ERROR GET_FLD", 0), 0u);
  EXPECT_EQ(term().ReadCount(), 0);
  relay().to = nullptr;
}

}  // namespace
}  // namespace vm
