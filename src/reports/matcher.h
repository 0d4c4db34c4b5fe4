// Wildcard patterns for selecting records by a text such as a supplier
// reference: "*" stands for any run of characters (none included), "?" for
// one character, every other character for itself, letters compared
// without regard to case (code page 437 letters included, as Upper makes them).
//
// MATCH answers the other way round: true means the text does NOT match
// (callers use it to leave a record out). MAT_SET and MAT_CMP serve a scan in
// ascending order of the tested text: start at the first text at least
// MAT_SET(pattern), stop at the first text for which MAT_CMP is true.
//
// The matching rule, exactly:
//  1. The pattern's part before its first "*" is anchored at the text's start,
//     the part after its last "*" at the text's end; each part between two
//     "*" is taken at its leftmost fit after the part before it.
//  2. The last part is tried at the end even where it overlaps text already
//     taken by the parts before it ('A*AA' matches 'AA').
//  3. "?" is never compared, so it may stand before the start or after the
//     end of the text ('A?*' matches "A"); with no "*" the lengths must agree.
//  4. An empty pattern and "*" match everything, an empty text included;
//     every other pattern refuses an empty text.
#pragma once

#include <string>

namespace vm::reports {

// True when `text` does not match `pattern`.
bool MATCH(const std::string& text, const std::string& pattern);
// True when the pattern piece `segment` (no "*"; "?" allowed) does not fit
// the upper-cased text `upper_text` at 1-based `position`.
bool SUB_MATCH(const std::string& segment, int position, const std::string& upper_text);
// The pattern's fixed beginning: up to, not including, its first "?" or "*".
std::string MAT_SET(const std::string& pattern);
// True when the text's first n characters (n = length of MAT_SET(pattern))
// sort after MAT_SET(pattern) in character-code order; false for an empty one.
bool MAT_CMP(const std::string& text, const std::string& pattern);

}  // namespace vm::reports
