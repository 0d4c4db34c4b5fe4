/*
 * Registers the stock report's procedures first, then the period end's.
 */
#include "reports/reports.h"

namespace vm {

void RegisterReports(Program& p) {
  RegisterStockReport(p);
  RegisterPeriodEnd(p);
}

}  // namespace vm
