// Picture: how a value is shown and typed. A picture is an optional function
// part "@..." ended by a blank, then a template: "@K 999999" has the
// functions "K" and the template "999999"; "@D" has only functions;
// "99999.99" only a template.
#pragma once

#include <string>

namespace vm::console {

struct Picture {
  std::string functions;  // upper case, without the "@"
  std::string tmpl;

  static Picture Split(const std::string& picture);
  bool Has(char f) const { return functions.find(f) != std::string::npos; }
};

}  // namespace vm::console
