// Code pages of table text: the engine's text is code page 437 bytes; files
// marked as code page 850 or 1252 are converted to and from it.
//
// Guarantees: bytes below 0x80 are the same in every page and pass unchanged;
// a byte whose character code page 437 lacks reads as '?'; writing a character
// that the file's page lacks is refused, never replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vm::engine {

enum class CodePage { kCp437, kCp850, kCp1252 };

const char* CodePageName(CodePage cp);

// The page named by a table header's language-driver byte (offset 29);
// nullopt for 0x00 (no mark) and for values the engine does not know.
std::optional<CodePage> CodePageFromDriverByte(uint8_t b);

// The page named by a ".cpg" side file's text ("CP437", "437", "1252", ...).
std::optional<CodePage> CodePageFromName(std::string_view name);

// Converts file bytes in `from` to code page 437, in place ('?' where 437 has no such character).
void ToCp437(CodePage from, std::string* text);
void ToCp437(CodePage from, char* data, size_t n);

// Converts code page 437 text to `to`, in place; false (text unchanged) when a
// character has no place in `to`.
bool FromCp437(CodePage to, std::string* text);

// The one code page 437 table of the program, with its conversions: the
// character each byte shows as, on the screen and in the tool's output.
//
//   0x00       U+2007 FIGURE SPACE: shows as a blank, yet stays distinct from 0x20
//   0x01-0x1F  the display glyphs of the control bytes (0x01 U+263A, 0x07 U+2022, ...)
//   0x20-0x7E  ASCII
//   0x7F       U+2302
//   0x80-0xFF  accented letters, box drawing, blocks, Greek and mathematical signs;
//              0xFF is the no-break space U+00A0
//
// Every byte has its own character, so the table reads both ways, and no
// control byte ever reaches a terminal: a cell holding 0x07 shows U+2022, it
// does not ring. Worked example: 0xC9 0xCD 0xBB is U+2554 U+2550 U+2557.
char32_t Cp437ToUnicode(uint8_t b);
// The code page 437 byte of a Unicode character, or -1 when it has none.
// Control characters are their own byte, so a text holding them converts back unchanged.
int UnicodeToCp437(char32_t c);
// Code page 437 text as UTF-8; with `keep_line_breaks`, CR and LF pass
// unchanged (memo text keeps its CR LF line breaks).
std::string Cp437ToUtf8(std::string_view cp437, bool keep_line_breaks = false);
// UTF-8 text as code page 437, `replacement` for a character 437 lacks and
// for a malformed or cut-off sequence.
std::string Utf8ToCp437(std::string_view utf8, char replacement = '?');

}  // namespace vm::engine
