// What the open and record routines share: the way an engine failure reaches
// the run-time error handlers, the per-table state fields and the record
// buffer, both reached through the registry by the names the settings
// record binds them under.
//
// Guarantees: RunDb and RunOpen report every failure exactly once per attempt
// and repeat the operation only while the handler asks for a retry; without
// handlers a failure is skipped. The buffer mapping is derived from the
// table's field list alone (no field name is written down twice).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/tables.h"
#include "engine/database.h"
#include "program/program.h"
#include "program/registry.h"

namespace vm::data {

// The short description handed to DB_ERROR for an engine status: "field
// numeric overflow", "index file corrupted", "database required", ...
std::string DbErrorInfo(const engine::Status& status);

// Runs `op` until it succeeds or the database-error handler stops asking for
// a retry. True when it succeeded; false when the handler chose to skip it.
bool RunDb(program::Program& p, const std::string& routine, int line,
           const std::function<engine::Status()>& op);

// The same for opening or creating a file: a file that cannot be found,
// read, created or locked, or a damaged record file, goes to the open-error
// handler with the path tried (or `path_hint` when the engine names none) and
// `model`, the operation ("USE", "SET INDEX", "INDEX"); damage inside an
// index file and an empty work area go to the database-error handler.
bool RunOpen(program::Program& p, const std::string& routine, int line, const std::string& model,
             const std::string& path_hint, const std::function<engine::Status()>& op);

// Makes field input take only the characters every open table can store in
// its code page (all of them when every open table is in code page 437).
// The open and close routines call it.
void FollowTableCodePages(program::Program& p);

// Asks the question whose only option is "End Program"; the answer is not examined.
void AskEndProgram(program::Program& p);

// The table's per-table state fields. Each accessor resolves the field by
// name when called, so a missing binding reaches UNDEF_ERRO.
class TableState {
 public:
  TableState(program::Program& p, std::string table, std::string routine)
      : p_(p), table_(std::move(table)), routine_(std::move(routine)) {}

  int recno();  // R_T
  void set_recno(int r);
  void set_deleted(bool d);  // D_T
  void set_veto(bool u);     // U_T
  int seq();                 // T_SEQ
  void set_seq(int n);
  std::string ntx();  // T_NTX
  void set_ntx(const std::string& s);

 private:
  std::optional<program::VarRef> Ref(const std::string& name);
  program::Program& p_;
  std::string table_;
  std::string routine_;
};

// The buffer variable that mirrors a field: the variable of the field's own
// name, or an entry of an array named by the field's name without its trailing
// number ("SUPADD1" -> "SUPADD[1]"). nullopt when neither exists.
std::optional<std::string> BufferDesignator(const program::Registry& reg, std::string_view field);

// The buffer variable of a field, resolved as ResolveVar does.
std::optional<program::VarRef> ResolveBuffer(program::Program& p, const std::string& routine,
                                             int line, std::string_view field);

// The empty buffer value of a field type: "", 0, an empty date, false.
engine::Value EmptyBufferValue(engine::FieldType type);
// A field's value as the buffer holds it (text without trailing blanks,
// 0 for a blank number, false for an unknown logical) and back.
engine::Value ToBuffer(const engine::Value& v);
engine::Value FromBuffer(const engine::Value& v, engine::FieldType type);

// The index file name of index `number` of a table: "STOCK" + 3 = "STOCK3".
std::string IndexName(const TableDef& def, int number);
// The index file name with the engine's extension: "STOCK3.NTX".
std::string IndexFile(const TableDef& def, int number);

}  // namespace vm::data
