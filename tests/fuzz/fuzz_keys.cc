// Fuzz target for the key decoder: fuzzer bytes are what a terminal sends,
// read the way the real terminal reads them. Each character is decoded; after
// an Esc the characters that follow are parsed as a sequence one more at a
// time until the parser decides, as the terminal does when a sequence its
// terminfo entry lacks arrives split. Every decision must be one the reader
// can act on; anything else aborts.
//
// Rules checked: a sequence (key or unknown) is at least one character and
// no longer than what was read, and parsing just its own characters gives the
// same answer; "not a sequence" and "incomplete" consume nothing; a decoded
// character is a byte of the code page or one of the program's control keys;
// the Esc delay read from the environment is within its range.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "console/key_decoder.h"
#include "console/keys.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_keys: %s\n", what);
  std::abort();
}

void CheckParse(std::string_view rest, const vm::console::EscapeParse& p) {
  using K = vm::console::EscapeParse::Kind;
  switch (p.kind) {
    case K::kKey:
    case K::kUnknown: {
      if (p.length == 0 || p.length > rest.size()) Fail("sequence length out of range");
      if (p.kind == K::kKey && p.code == 0) Fail("a key sequence without a key");
      const vm::console::EscapeParse again =
          vm::console::ParseEscapeSequence(rest.substr(0, p.length));
      if (again.kind != p.kind || again.code != p.code || again.length != p.length)
        Fail("a sequence parses differently on its own");
      break;
    }
    case K::kIncomplete:
    case K::kNone:
      if (p.length != 0) Fail("no sequence, yet characters consumed");
      break;
  }
}

void CheckCharacter(char32_t c) {
  const vm::console::DecodedKey d = vm::console::DecodeCharacter(c);
  if (d.kind != vm::console::DecodedKey::Kind::kKey) return;
  if (c < 0x80) {
    // Enter and Backspace arrive in two forms each; Ctrl-C is Esc.
    const bool control = d.code == vm::console::key::kEnter ||
                         d.code == vm::console::key::kBackspace ||
                         (c == 3 && d.code == vm::console::key::kEsc);
    if (!control && d.code != static_cast<int>(c)) Fail("an ASCII character changed its code");
  } else if (d.code < 0x20 || d.code > 0xFF || d.code == 0x7F) {
    Fail("a character outside the code page's printable bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // The Esc delay: the input up to its first NUL as the variable's value.
  const int delay = vm::console::EscDelayMs(input.c_str());
  if (delay < 0 || delay > 10000) Fail("Esc delay out of range");

  // Characters: bytes, and every four bytes as one wide character.
  for (unsigned char b : input) CheckCharacter(b);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    char32_t c = 0;
    for (int k = 0; k < 4; ++k) c = (c << 8) | data[i + k];
    CheckCharacter(c);
  }

  // The byte stream as the terminal reads it.
  size_t at = 0;
  while (at < size) {
    const unsigned char c = data[at++];
    if (c != vm::console::key::kEsc) continue;
    std::string rest;
    vm::console::EscapeParse parse;
    while (at + rest.size() < size) {
      const unsigned char next = data[at + rest.size()];
      if (next >= 0x80) break;  // a wide character ends the look-ahead
      rest += static_cast<char>(next);
      parse = vm::console::ParseEscapeSequence(rest);
      CheckParse(rest, parse);
      if (parse.kind != vm::console::EscapeParse::Kind::kIncomplete) break;
    }
    if (parse.kind == vm::console::EscapeParse::Kind::kKey ||
        parse.kind == vm::console::EscapeParse::Kind::kUnknown)
      at += parse.length;
  }
  return 0;
}
