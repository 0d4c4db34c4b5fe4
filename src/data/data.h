// The data store of the program: opening the four tables with their index
// files, rebuilding and closing them, and the record routines that move
// between a table and its record buffer in the settings record.
//
// Every table has the same eight routines, one implementation driven by the
// table's definition (tables.h): T_U opens (rebuilding any index file that is
// missing or no longer matches its table, silently), T_B rebuilds, T_C
// closes, T_I empties the buffer, T_S searches and loads the buffer, T_A
// writes the buffer to a new or the current record, T_D and T_R set and
// remove the deletion mark.
//
// Guarantees:
//  1. A failure of the table engine never passes unreported: it reaches the
//     run-time error handlers (open error for files that cannot be opened or
//     created, database error for the rest), and the handler's answer is
//     honoured: retry repeats the failing operation, skip goes on with the next
//     step, a break abandons the work.
//  2. T_A writes a record all or nothing: when a buffer value does not fit its
//     field, no byte of the table changes and no record is appended.
//  3. A missing record file or a table held by another program is reported on
//     the message rows and ends the module (RET_MASTER set, a break to its
//     recovery point).
//  4. Closing keeps every index file of the table current that can be proven
//     to still match it, attached or not.
//
// REQUIRES: the settings record is bound into the registry (CreateSettings):
// the routines reach the buffer and the per-table state through it by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/tables.h"
#include "engine/database.h"
#include "program/program.h"

namespace vm::data {

// The eight routines of one table, for code that chooses the table at run time.
class TableRoutines {
 public:
  TableRoutines(program::Program& p, const data::TableDef& def) : p_(p), def_(def) {}

  const data::TableDef& def() const { return def_; }

  void U(bool auto_build, const std::string& open_key);  // open
  void B(int index_num);                                 // rebuild: 0 = all, with a message
  void C();                                              // close
  void I();                                              // empty the buffer and state
  void S(int index_key, const std::string& seek_func);   // search: RG RN RP RR RF RL
  void A(bool new_record);                               // add (true) or rewrite (false)
  void D();                                              // mark record R_ deleted
  void R();                                              // remove the mark of record R_

 private:
  void SetDeletionMark(bool deleted);
  // Rebuilds the indexes of these numbers in one pass over the table;
  // `progress` (may be empty) hears how far it is.
  void Rebuild(const std::vector<int>& numbers, const engine::BuildProgress& progress);

  program::Program& p_;
  const data::TableDef& def_;
};

// The routines of a table by name (any case). REQUIRES: one of the four.
TableRoutines Routines(program::Program& p, std::string_view table);

void SUPP_U(program::Program& p, bool auto_build, const std::string& open_key);
void SUPP_B(program::Program& p, int index_num);
void SUPP_C(program::Program& p);
void SUPP_I(program::Program& p);
void SUPP_S(program::Program& p, int index_key, const std::string& seek_func);
void SUPP_A(program::Program& p, bool new_record);
void SUPP_D(program::Program& p);
void SUPP_R(program::Program& p);

void ORHEAD_U(program::Program& p, bool auto_build, const std::string& open_key);
void ORHEAD_B(program::Program& p, int index_num);
void ORHEAD_C(program::Program& p);
void ORHEAD_I(program::Program& p);
void ORHEAD_S(program::Program& p, int index_key, const std::string& seek_func);
void ORHEAD_A(program::Program& p, bool new_record);
void ORHEAD_D(program::Program& p);
void ORHEAD_R(program::Program& p);

void STOCK_U(program::Program& p, bool auto_build, const std::string& open_key);
void STOCK_B(program::Program& p, int index_num);
void STOCK_C(program::Program& p);
void STOCK_I(program::Program& p);
void STOCK_S(program::Program& p, int index_key, const std::string& seek_func);
void STOCK_A(program::Program& p, bool new_record);
void STOCK_D(program::Program& p);
void STOCK_R(program::Program& p);

void ORTRAN_U(program::Program& p, bool auto_build, const std::string& open_key);
void ORTRAN_B(program::Program& p, int index_num);
void ORTRAN_C(program::Program& p);
void ORTRAN_I(program::Program& p);
void ORTRAN_S(program::Program& p, int index_key, const std::string& seek_func);
void ORTRAN_A(program::Program& p, bool new_record);
void ORTRAN_D(program::Program& p);
void ORTRAN_R(program::Program& p);

// file_type 1: checks that table_name.DBF exists and opens it in the current
// work area; 2: checks that the index file table_name.NTX exists. On failure
// shows why, asks "End Program", runs the running module's finish routine
// (PROGRAM_ID + "finish"), sets RET_MASTER and breaks to the module's
// recovery point.
void OPENFILE(program::Program& p, const std::string& table_name, int file_type);
// Attaches to the current work area the index files named by the table's
// open-key string (table_name + "_NTX") and goes to the first record.
void SETNTX(program::Program& p, const std::string& table_name);
// Makes index key_num of the table control the order of the current work
// area (its position among the attached ones) and records it in table_name + "_SEQ".
void SORDER(program::Program& p, const std::string& table_name, int key_num);

// Opens the table as T_U does (the indexes open_key names, missing or stale
// ones rebuilt), for a check that a module can do without until it runs;
// nothing happens when the table is open already. A record or memo file
// that is missing, or a table that another program holds, is not reported
// and does not end the module: the reason comes back in words ("" once the
// table is open), for the check to say why it cannot be made. The selected
// work area is kept.
std::string OpenForCheck(program::Program& p, std::string_view table, const std::string& open_key);

// The lock-conflict prompts: RETRY_LOCK asks whether to try a lock again
// (true) or give up (false); no key within 5 seconds means try again.
// LOCKED says that a lock request is being repeated.
bool RETRY_LOCK(program::Program& p, const std::string& table_name);
void LOCKED(program::Program& p, const std::string& table_name);

// Whether a record exists whose key field holds `key` exactly: seeks `key`,
// already in `field` (a buffer field of the table), through index `index` of
// the table with `seek` (one of the T_S routines), stepping onto the record a
// soft seek stopped before, and compares the key field found with `key`. The
// record found, if any, is left in the buffer.
bool KeyedRecordExists(program::Program& p,
                       void (*seek)(program::Program&, int, const std::string&), int index,
                       const std::string& field, const std::string& key);

// Registers by name: T_S (seek procedures) and T_C, T_I, T_D, T_R,
// T_filter_save and T_filter_restore (procedures, filter.h) of the four
// tables. Safe to call before the settings record is bound.
void RegisterData(program::Program& p);

}  // namespace vm::data
