// Key decoding of the real terminal, without a terminal.
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "console/keys.h"

namespace vm {
namespace {

// Makes a sequence readable in a failure message: Esc becomes the two characters \E, so Esc [1~
// prints as \E[1~. Other bytes pass through as they are, control characters included.
std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\x1b' ? std::string("\\E") : std::string(1, c);
  return out;
}

// The parser gets the text after the Esc, so neither the input nor the returned length counts the
// Esc itself. Several spellings may lead to one code: Home is accepted as [H, OH, [1~ and [7~.
TEST(KeyDecoderTest, EscapeSequencesOfOurKeys) {
  using namespace console::key;
  struct Case {
    const char* after_esc;
    int code;
  } cases[] = {
      {"[A", kUp},          {"[B", kDown},        {"[C", kRight},        {"[D", kLeft},
      {"OA", kUp},          {"OD", kLeft},        {"[H", kHome},         {"[F", kEnd},
      {"OH", kHome},        {"OF", kEnd},         {"[1~", kHome},        {"[4~", kEnd},
      {"[7~", kHome},       {"[8~", kEnd},        {"[2~", kIns},         {"[3~", kDel},
      {"[5~", kPgUp},       {"[6~", kPgDn},       {"[5;5~", kCtrlPgUp},  {"[6;5~", kCtrlPgDn},
      {"[1;5H", kCtrlHome}, {"[1;5F", kCtrlEnd},  {"[1;5D", kCtrlLeft},  {"[1;5C", kCtrlRight},
      {"OP", F(1)},         {"OQ", F(2)},         {"OS", F(4)},          {"[15~", F(5)},
      {"[17~", F(6)},       {"[21~", F(10)},      {"[[A", F(1)},         {"[[E", F(5)},
      {"[1;2P", ShiftF(1)}, {"[1;2S", ShiftF(4)}, {"[15;2~", ShiftF(5)}, {"[21;2~", ShiftF(10)},
      {"O2P", ShiftF(1)},   {"[1;5P", CtrlF(1)},  {"[18;5~", CtrlF(7)},  {"[1;3Q", AltF(2)},
      {"[20;3~", AltF(9)},  {"[Z", kBackTab},     {"OM", kEnter},        {"Op", '0'},
      {"Oy", '9'},          {"Ok", '+'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_esc);
    console::EscapeParse p = console::ParseEscapeSequence(c.after_esc);
    EXPECT_EQ(p.kind, console::EscapeParse::Kind::kKey);
    EXPECT_EQ(p.code, c.code);
    // The key must use up the whole text, or its tail would be read as typing: [15~ has to report
    // 4.
    EXPECT_EQ(p.length, std::string_view(c.after_esc).size());
  }
}

// Separates three outcomes that are not keys. kNone means that the Esc stands alone and what
// follows is input of its own, kIncomplete that more characters could still finish a sequence,
// kUnknown that a finished sequence has no code here.
TEST(KeyDecoderTest, OtherInputAfterEsc) {
  using K = console::EscapeParse::Kind;
  struct Case {
    const char* after_esc;
    K kind;
    // Non-zero only for kUnknown, where it spans the whole sequence so that a caller can drop it
    // in one piece. [23~ gives 4; a shorter length would leave its tail behind as typed
    // characters.
    size_t length;
  } cases[] = {
      {"", K::kNone, 0},
      {"x", K::kNone, 0},     // Alt-x: Esc, then x
      {"\x1b", K::kNone, 0},  // Esc Esc
      {"[", K::kIncomplete, 0},
      {"[1;5", K::kIncomplete, 0},
      {"O", K::kIncomplete, 0},
      {"[[", K::kIncomplete, 0},
      {"[1;3A", K::kUnknown, 5},      // Alt-Up: a key the program has no code for
      {"[1;2A", K::kUnknown, 5},      // Shift-Up
      {"[23~", K::kUnknown, 4},       // F11
      {"[I", K::kUnknown, 2},         // focus in
      {"[<0;10;5M", K::kUnknown, 9},  // a mouse report
      {"[99999999~", K::kUnknown, 10},
      {"[1;2;3~", K::kUnknown, 7},
      {"[1\x01", K::kNone, 0},  // a control character cannot end a sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.after_esc));
    console::EscapeParse p = console::ParseEscapeSequence(c.after_esc);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.length, c.length);
  }
  // A sequence followed by more typing: only the sequence is consumed.
  console::EscapeParse p = console::ParseEscapeSequence("[Dabc");
  // Of the five characters in [Dabc only the first two belong to Left; abc stays for the next
  // reads.
  EXPECT_EQ(p.kind, console::EscapeParse::Kind::kKey);
  EXPECT_EQ(p.code, console::key::kLeft);
  EXPECT_EQ(p.length, 2u);
  // Endless parameters are not a sequence.
  EXPECT_EQ(console::ParseEscapeSequence("[" + std::string(40, '1')).kind,
            console::EscapeParse::Kind::kNone);
}

// Holds the table of extra sequences and the parser together: whatever the table lists must parse,
// in full, to the code the table gives it. A new table entry therefore needs a parser that knows
// it.
TEST(KeyDecoderTest, ExtraSequencesReadAsTheirOwnKeys) {
  // Holds views, not copies, so the characters of the names must outlive the loop: the lookups at
  // the end of the test still compare against them.
  std::set<std::string_view> seen;
  std::set<int> shift_f, ctrl_f, alt_f;
  for (const console::NamedKey& k : console::ExtraSequences()) {
    SCOPED_TRACE(Printable(k.name));
    // Stops the test here, because the next lines index the name and cut off its first character,
    // which an empty name would not allow.
    ASSERT_GE(k.name.size(), 2u);
    EXPECT_EQ(k.name[0], '\x1b');
    EXPECT_TRUE(seen.insert(k.name).second) << "listed twice";
    // Table names include the Esc, which the parser does not take; hence substr(1) here and size()
    // - 1 for the length below.
    console::EscapeParse p = console::ParseEscapeSequence(k.name.substr(1));
    EXPECT_EQ(p.kind, console::EscapeParse::Kind::kKey);
    EXPECT_EQ(p.code, k.code);
    EXPECT_EQ(p.length, k.name.size() - 1);
    // Codes fall as the key number rises, so F1 is the upper bound and F10 the lower. ShiftF(1) is
    // -10 and ShiftF(10) is -19, which puts a code of -12 in this range.
    if (k.code <= console::key::ShiftF(1) && k.code >= console::key::ShiftF(10))
      shift_f.insert(k.code);
    if (k.code <= console::key::CtrlF(1) && k.code >= console::key::CtrlF(10))
      ctrl_f.insert(k.code);
    if (k.code <= console::key::AltF(1) && k.code >= console::key::AltF(10)) alt_f.insert(k.code);
  }
  // Every modified function key has its sequence.
  EXPECT_EQ(shift_f.size(), 10u);
  // The sets count distinct codes, so two sequences for one key count once, and ten means that no
  // key from F1 to F10 is left out.
  EXPECT_EQ(ctrl_f.size(), 10u);
  EXPECT_EQ(alt_f.size(), 10u);
  for (const char* needed :
       {"\x1b[1~", "\x1bOH", "\x1b[4~", "\x1bOF", "\x1b[5;5~", "\x1b[6;5~", "\x1b[1;5H",
        "\x1b[1;5F", "\x1b[1;5D", "\x1b[1;5C", "\x1b[1;2P", "\x1b[15;2~", "\x1b[21;2~"})
    EXPECT_TRUE(seen.count(needed)) << Printable(needed);
}

TEST(KeyDecoderTest, CapabilityNamesOfTheExtendedKeys) {
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"kPRV5", console::key::kCtrlPgUp}, {"kNXT5", console::key::kCtrlPgDn},
               {"kHOM5", console::key::kCtrlHome}, {"kEND5", console::key::kCtrlEnd},
               {"kLFT5", console::key::kCtrlLeft}, {"kRIT5", console::key::kCtrlRight}};
  auto caps = console::ExtendedCapabilities();
  // Equal sizes, together with each of the six different names being found below, leave no room
  // for an extra or repeated capability.
  ASSERT_EQ(caps.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this flag a missing name would pass unnoticed, since the code comparison inside the
    // loop would not run.
    bool found = false;
    for (const console::NamedKey& k : caps)
      if (k.name == c.name) {
        found = true;
        EXPECT_EQ(k.code, c.code);
      }
    EXPECT_TRUE(found);
  }
}

TEST(KeyDecoderTest, FixedAndFunctionKeyCodes) {
  using namespace console::key;
  struct Fixed {
    console::CursesKey k;
    int code;
  } fixed[] = {
      {console::CursesKey::kUp, kUp},
      {console::CursesKey::kDown, kDown},
      {console::CursesKey::kLeft, kLeft},
      {console::CursesKey::kRight, kRight},
      {console::CursesKey::kHome, kHome},
      {console::CursesKey::kEnd, kEnd},
      {console::CursesKey::kPgUp, kPgUp},
      {console::CursesKey::kPgDn, kPgDn},
      {console::CursesKey::kIns, kIns},
      {console::CursesKey::kDel, kDel},
      {console::CursesKey::kBackspace, kBackspace},
      {console::CursesKey::kEnter, kEnter},
      {console::CursesKey::kBackTab, kBackTab},
      {console::CursesKey::kKeypadHome, kHome},
      {console::CursesKey::kKeypadEnd, kEnd},
      {console::CursesKey::kKeypadPgUp, kPgUp},
      {console::CursesKey::kKeypadPgDn, kPgDn},
      {console::CursesKey::kFind, kHome},
      {console::CursesKey::kSelect, kEnd},
  };
  for (const Fixed& f : fixed) {
    SCOPED_TRACE(static_cast<int>(f.k));
    EXPECT_EQ(ProgramCode(f.k), f.code);
  }
  // The numbers run in groups of twelve, of which the first ten are keys. 13 to 22 are Shift, 25
  // to 34 Ctrl and 49 to 58 Alt: 34 is 24 + 10, so CtrlF(10). The samples from the gaps, such as
  // 11, 23 and 59, give 0 for no key, as do 0 and 64.
  struct Fn {
    int n;
    int code;
  } fns[] = {{1, kF1},         {2, -1}, {10, -9},       {11, 0},         {12, 0}, {13, ShiftF(1)},
             {22, ShiftF(10)}, {23, 0}, {25, CtrlF(1)}, {34, CtrlF(10)}, {37, 0}, {49, AltF(1)},
             {58, AltF(10)},   {59, 0}, {0, 0},         {64, 0}};
  for (const Fn& f : fns) {
    SCOPED_TRACE(f.n);
    EXPECT_EQ(console::FunctionKeyCode(f.n), f.code);
  }
  // The key table's codes themselves.
  EXPECT_EQ(F(1), 28);
  // F1 stands apart at 28, so the codes of the plain keys are not one run. From F2 on they go
  // down, and the shifted keys continue where F10 stops: -9, then -10.
  EXPECT_EQ(F(2), -1);
  EXPECT_EQ(F(10), -9);
  EXPECT_EQ(ShiftF(1), -10);
  EXPECT_EQ(ShiftF(10), -19);
  EXPECT_EQ(CtrlF(10), -29);
  EXPECT_EQ(AltF(10), -39);
}

// A character is passed on as a one-byte code of the program's character set, not as its Unicode
// number: é is U+00E9 but arrives as 0x82. Characters without a usable byte are refused, and 0x85
// is refused although its number would fit in a byte.
TEST(KeyDecoderTest, TypedCharacters) {
  using K = console::DecodedKey::Kind;
  struct Case {
    char32_t c;
    K kind;
    int code;
  } cases[] = {
      {U'a', K::kKey, 'a'},
      {U'~', K::kKey, '~'},
      {10, K::kKey, console::key::kEnter},
      {13, K::kKey, console::key::kEnter},
      {127, K::kKey, console::key::kBackspace},
      {8, K::kKey, console::key::kBackspace},
      {9, K::kKey, console::key::kTab},
      {23, K::kKey, console::key::kCtrlW},
      {27, K::kKey, console::key::kEsc},
      {3, K::kKey, console::key::kEsc},  // Ctrl-C
      {0, K::kIgnore, 0},
      {U'é', K::kKey, 0x82},
      {U'ü', K::kKey, 0x81},
      {U'£', K::kKey, 0x9C},
      {U'½', K::kKey, 0xAB},
      {U'│', K::kKey, 0xB3},
      {U'\u00A0', K::kKey, 0xFF},
      {U'€', K::kRefuse, 0},
      {U'漢', K::kRefuse, 0},
      {U'☺', K::kRefuse, 0},  // its byte is a control byte
      {U'⌂', K::kRefuse, 0},
      {0x85, K::kRefuse, 0},
      {0x1F600, K::kRefuse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    console::DecodedKey d = console::DecodeCharacter(c.c);
    EXPECT_EQ(d.kind, c.kind);
    // The 0 in the rows for ignored and refused characters is only a filler, so the code is
    // compared for keys alone.
    if (c.kind == K::kKey) {
      EXPECT_EQ(d.code, c.code);
    }
  }
}

TEST(KeyDecoderTest, TheTableMapsBoundCodesOnly) {
  console::KeyDecoder d;
  d.Bind(560, console::key::kCtrlPgUp);
  d.Bind(0x2000, console::key::ShiftF(3));
  EXPECT_EQ(d.FunctionKey(560).kind, console::DecodedKey::Kind::kKey);
  EXPECT_EQ(d.FunctionKey(560).code, console::key::kCtrlPgUp);
  EXPECT_EQ(d.Lookup(0x2000), console::key::ShiftF(3));
  // A code that was not bound is ignored, rather than passed on as a key.
  EXPECT_EQ(d.FunctionKey(561).kind, console::DecodedKey::Kind::kIgnore);
  // Binding to 0 removes a binding: 560 now reads just like 561, which never had one.
  d.Bind(560, 0);
  EXPECT_EQ(d.FunctionKey(560).kind, console::DecodedKey::Kind::kIgnore);
  d.Bind(0x2000, console::key::kHome);  // a later binding replaces the earlier
  EXPECT_EQ(d.Lookup(0x2000), console::key::kHome);
}

// The whole text must be a number from 0 to 10000. Anything else, including an unset variable, a
// leading blank or a trailing unit, falls back to 25: 10000 is taken, 10001 is not, and 12ms does
// not count as 12.
TEST(KeyDecoderTest, EscDelayComesFromTheEnvironment) {
  struct Case {
    const char* env;
    int ms;
  };
  const Case cases[] = {
      {nullptr, 25}, {"", 25},   {"300", 300}, {"0", 0},    {"10000", 10000},
      {"10001", 25}, {"-5", 25}, {"12ms", 25}, {" 40", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env == nullptr ? "unset" : c.env);
    EXPECT_EQ(console::EscDelayMs(c.env), c.ms);
  }
}

}  // namespace
}  // namespace vm
