// The build's stand-in for RegisterModules while no module library is linked:
// it registers nothing, so choosing a module reports it as undefined. It is a
// weak definition, so a real RegisterModules linked into the program wins.
#include "shell/modules.h"

namespace vm {

__attribute__((weak)) void RegisterModules(Program& p) {}

}  // namespace vm
