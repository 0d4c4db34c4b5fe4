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

// The Unicode code point of a code page 437 byte (for tests and the terminal).
uint32_t Cp437ToUnicode(uint8_t b);

}  // namespace vm::engine
