// The 72 standard texts, entry 1 first (see texts.h for their names).
#include "program/texts.h"

namespace vm::program {

// Position is the only link between a text and its number: entry n sits at index n - 1, so entry
// 23 is kStandardTexts[22] and holds Yes\No, six characters, because the doubled backslash is one
// in memory. Change a text in place; dropping a line still compiles, but moves the later texts
// down one number and leaves the last pointer null, while a 73rd line is a compile error.
// CreateSettings gives STD_TEXT the same 72 slots, so the two sizes must change together. Equal
// strings, such as "P" at 4 and 46 or "N" at 45 and 47, are separate entries, and editing one
// leaves the other alone.
const char* const kStandardTexts[72] = {
    "Record already on database",                                                   // 1
    "Record not found on database",                                                 // 2
    "REFERENCE NOT ON DATABASE",                                                    // 3
    "P",                                                                            // 4
    "S",                                                                            // 5
    "I",                                                                            // 6
    "A",                                                                            // 7
    "D",                                                                            // 8
    "U",                                                                            // 9
    "Index rebuild for file",                                                       // 10
    "in progress. Please wait...",                                                  // 11
    "Database",                                                                     // 12
    "not found on disk",                                                            // 13
    "End Program",                                                                  // 14
    "Unable to get exclusive use of Database",                                      // 15
    "Next Page\\End Report",                                                        // 16
    "E",                                                                            // 17
    "RECORD is marked for DELETION",                                                // 18
    "End of Database",                                                              // 19
    "Start of Database",                                                            // 20
    "The FROM value is greater than the TO value",                                  // 21
    "Reply must be Yes or No",                                                      // 22
    "Yes\\No",                                                                      // 23
    "Proceed to exit program",                                                      // 24
    "Cancel exit request",                                                          // 25
    "Undo Record\\Next Record\\Previous Record\\Re-enter",                          // 26
    "Amend Record\\Delete Record\\Next Record\\Previous Record\\Re-enter",          // 27
    "Insert Record\\Next Record\\Previous Record\\Re-enter",                        // 28
    "Insert Record\\Re-enter",                                                      // 29
    "Proceed to mark record for deletion",                                          // 30
    "Cancel delete record request",                                                 // 31
    "Yes\\No\\Re-enter",                                                            // 32
    "Are your entries correct?",                                                    // 33
    "An entry is incorrect. Go back to last field",                                 // 34
    "Cancel entries. Go back to first screen",                                      // 35
    "Show Next Screen\\Next Record\\Previous Record\\Re-enter",                     // 36
    "Next Record\\Previous Record\\Re-enter",                                       // 37
    "Next Screen\\Re-enter",                                                        // 38
    "First Screen\\Previous Screen",                                                // 39
    "Next Screen\\Previous Screen\\Re-enter",                                       // 40
    "First Screen",                                                                 // 41
    "An entry is incorrect. Re-enter",                                              // 42
    "Y",                                                                            // 43
    "R",                                                                            // 44
    "N",                                                                            // 45
    "P",                                                                            // 46
    "N",                                                                            // 47
    "Screen\\Printer\\File",                                                        // 48
    "Direct printout to screen",                                                    // 49
    "Direct printout to line printer",                                              // 50
    "Continue\\Abandon",                                                            // 51
    "Align Stationery, then press <return> to continue",                            // 52
    "Abandon Report",                                                               // 53
    "A",                                                                            // 54
    "Print in progress. Press ESC to interrupt print",                              // 55
    "Continue",                                                                     // 56
    "No Records to Print",                                                          // 57
    "End of Report",                                                                // 58
    "File",                                                                         // 59
    "Unable to open file",                                                          // 60
    "Next Page\\End List",                                                          // 61
    "End of List",                                                                  // 62
    "Record On Database",                                                           // 63
    "Currently Locked",                                                             // 64
    "[R]etry Lock  or  [C]ancel Lock Request",                                      // 65
    "R",                                                                            // 66
    "C",                                                                            // 67
    " - Repeating Lock Request",                                                    // 68
    "F",                                                                            // 69
    "Direct printout to file",                                                      // 70
    "Amend Record\\Insert\\Delete Record\\Next Record\\Previous Record\\Re-enter",  // 71
    "Undo Record\\Insert Duplicate\\Next Record\\Previous Record\\Re-enter",        // 72
};

}  // namespace vm::program
