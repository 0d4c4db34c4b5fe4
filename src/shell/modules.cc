// RegisterModules: the program's function modules and the routines they
// reach by composed names: the skeleton's routines called by name, the
// per-table routines of the data store (T_S, T_C, ...), and the modules
// themselves with their check procedures and list procedures.
#include "shell/modules.h"
#include "data/data.h"
#include "forms/skeleton.h"
#include "masters/masters.h"

namespace vm {

void RegisterModules(Program& p) {
  RegisterSkeleton(p);
  RegisterData(p);
  RegisterMasters(p);
}

}  // namespace vm
