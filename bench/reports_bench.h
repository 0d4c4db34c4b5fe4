// The stock report and period-end figures of veldmark_bench (--reports).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vm::bench {

// Generates the data, runs the figures and prints them, the period end at
// each share of orders completely delivered in `complete_percents`; 0 when
// done.
int RunReportsBench(uint64_t stock, std::string dir, bool keep,
                    const std::vector<int>& complete_percents);
// The child processes' side: "stock-report" or "period-end" over `dir`,
// printing its figures (PrintChildFigures); "period-end-shown" or
// "period-end-quiet" (the period end with its progress refresh, or
// without), printing "seconds frames".
int ReportsPhase(const std::string& phase, const std::string& dir);
// The cost of the period end's progress on the screen (--progress N): the
// period end over N orders timed with the progress shown and with it off.
int RunProgressBench(uint64_t orders, std::string dir, bool keep);

}  // namespace vm::bench
