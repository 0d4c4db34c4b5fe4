// RegisterModules: the program's function modules and the routines they
// reach by composed names: the per-table routines of the data store (T_S, T_C, ...), and the
// modules themselves with their check procedures and list procedures.
#include "shell/modules.h"
#include "data/data.h"
#include "masters/masters.h"
#include "orders/orders.h"
#include "reports/reports.h"

namespace vm::shell {

void RegisterModules(program::Program& p) {
  data::RegisterData(p);
  masters::RegisterMasters(p);
  orders::RegisterOrders(p);
  reports::RegisterReports(p);
}

}  // namespace vm::shell
