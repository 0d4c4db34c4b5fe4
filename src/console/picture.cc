/*
 * Cuts a picture string at its first blank into functions and template.
 */
#include "console/picture.h"

#include "engine/value.h"

namespace vm::console {

Picture Picture::Split(const std::string& picture) {
  Picture p;
  if (!picture.empty() && picture[0] == '@') {
    const size_t blank = picture.find(' ');
    // For "@K 999999" blank is 2, so one character is taken from index 1.
    p.functions = engine::Upper(
        picture.substr(1, blank == std::string::npos ? std::string::npos : blank - 1));
    if (blank != std::string::npos) p.tmpl = picture.substr(blank + 1);
  } else {
    p.tmpl = picture;
  }
  return p;
}

}  // namespace vm::console
