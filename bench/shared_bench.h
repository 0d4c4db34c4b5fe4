// The shared folder's figures of veldmark_bench (--shared): several
// processes posting orders into one shared folder at once against SQLite
// with as many processes, and one operator in a shared folder against the
// same operator in an exclusive one.
#pragma once

#include <cstdint>
#include <string>

namespace vm::bench {

// Generates a folder of `stock` stock lines, runs the figures with
// `processes` posting processes and prints them; 0 when done.
int RunSharedBench(uint64_t stock, std::string dir, bool keep, int processes);

}  // namespace vm::bench
