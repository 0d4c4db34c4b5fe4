/*
 * Delegates registration to each module, so stockrep.cc keeps its routine table private.
 */
#include "reports/reports.h"

namespace vm::reports {

void RegisterReports(program::Program& p) {
  RegisterStockReport(p);
  RegisterPeriodEnd(p);
}

}  // namespace vm::reports
