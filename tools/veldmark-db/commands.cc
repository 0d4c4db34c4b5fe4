// Sub-commands of veldmark-db and their argument parsing.
#include "tools/veldmark-db/commands.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/share.h"
#include "tools/veldmark-db/dataset.h"
#include "tools/veldmark-db/dump.h"
#include "tools/veldmark-db/import.h"
#include "tools/veldmark-db/progress.h"
#include "tools/veldmark-db/repair.h"

namespace vm::tool {
namespace {

// A message as it may go to a terminal: valid UTF-8 passes (paths the user
// typed), while control bytes and bytes that are not UTF-8 (a header's raw
// bytes quoted in a message) show as \xNN and can never act on the terminal.
std::string EscapeForTerminal(std::string_view s) {
  std::string out;
  // Writes one byte as a backslash, an x and two hex digits, high half first: 0x1B becomes \x1B.
  auto escape = [&out](unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  // The loop head has no step: each branch moves `i` itself, by one byte or by a whole sequence.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Tab and line breaks count as control bytes too, so a message with a newline in it stays on
    // one line and shows \x0A.
    if (c < 0x20 || c == 0x7F) {
      escape(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a UTF-8 sequence from its first byte, then its continuation bytes.
    const size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
    // A sequence cut short by the end of the text is not valid. With E2 82 as the last two bytes,
    // n is 3 but only two remain, so E2 is escaped; 82 then gets n = 0 and is escaped as well.
    bool valid = n != 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Only the first byte is given up, so the text after it is looked at afresh: C3 followed by
      // 'A' shows as \xC3A and the letter is kept.
      escape(c);
      ++i;
    }
  }
  return out;
}

using engine::Status;

constexpr const char* kProgram = "veldmark-db";

// This text is written by hand, apart from kCommandTable. A command or option that changes there
// has to be changed here as well, or the general help and the parser disagree.
const char kUsage[] =
    "Usage: veldmark-db COMMAND [ARGUMENTS]\n"
    "\n"
    "Makes, fills, inspects and repairs the data directory of VELDMARK: the tables\n"
    "SUPP.DBF, ORHEAD.DBF, STOCK.DBF (with STOCK.DBT) and ORTRAN.DBF and their\n"
    "index files (*.NTX).\n"
    "\n"
    "Commands:\n"
    "  create DIR                 the four empty tables and their index files\n"
    "  sample DIR                 the tables with a small demonstration data set\n"
    "  generate DIR --suppliers N --stock N --orders N [--seed S] [--complete P]\n"
    "                             the tables with a large generated data set\n"
    "  dump TABLE.DBF [--order INDEX] [--csv]\n"
    "                             every record of one table\n"
    "  check DIR                  headers, memos, index files and the data rules\n"
    "  reindex DIR                rebuild every index file\n"
    "  repair DIR TABLE [--take | --cut]\n"
    "                             settle a record count that disagrees with the file\n"
    "  import DIR TABLE FILE.csv [TABLE FILE.csv] [--dry-run] [--update] [--separator C]\n"
    "                             suppliers or stock lines from CSV, all or nothing\n"
    "  share DIR                  make DIR a shared folder (several programs at once)\n"
    "  unshare DIR                make DIR an exclusive folder again (one program)\n"
    "\n"
    "'veldmark-db COMMAND --help' describes one command.\n"
    "Exit status: 0 done, 1 a data error (or breaches found by check), 2 a usage error.\n";

const char kImportSynopsis[] =
    "import DIR TABLE FILE.csv [TABLE FILE.csv] [--dry-run] [--update] [--separator C]";
const char kImportHelp[] =
    "Adds the rows of a CSV file to table SUPP or STOCK (any case) of DIR, all or\n"
    "nothing: a file with any error changes nothing, and every error is listed with\n"
    "its row, column, value and what was expected (exit status 1). A second TABLE\n"
    "and FILE are imported together with the first, suppliers before stock lines.\n"
    "\n"
    "The first row names the columns: field names in any case and order (those of\n"
    "'dump --csv'; its RECNO column is passed over, DELETED '*' marks a record for\n"
    "deletion). A column left out takes what a new record gets on its form (blank,\n"
    "0). UTF-8 with or without a byte-order mark, CR LF or LF, quoted values with\n"
    "commas, quotes and line breaks; a file separated by ';' takes ',' as the\n"
    "decimal mark. STOCK's INFO column holds the notes, line breaks kept.\n"
    "Every rule of the forms holds: field widths, numbers that fit (prices 0 to\n"
    "99999.99, quantities 0 to 999999), REF, SNAME, SUPADD1 and DESC given, CODE of\n"
    "5 characters, TYPE Hardware, Software or Miscellaneous, a stock line's REF a\n"
    "supplier on file or in the same import, QTYOO what its order lines leave open,\n"
    "text that the table's code page holds.\n"
    "  --dry-run       check everything and show what would be added and changed\n"
    "  --update        a key already on file rewrites that record's named fields\n"
    "                  (the others keep their bytes); without it, an error\n"
    "  --separator C   ',', ';' or 'tab' (default: chosen from the first line)\n"
    "\n"
    "Example:\n"
    "  veldmark-db dump data/SUPP.DBF --csv > supp.csv\n"
    "  veldmark-db import new SUPP supp.csv --dry-run && veldmark-db import new SUPP supp.csv\n";

// What Parse needs to know about one command, so that the parsing itself has no case for any
// command. Option names are stored with their dashes. `required` must be a subset of `valued`,
// because Parse looks for required options among the values; a flag listed there would always be
// reported as missing. For import, 3 positionals and 2 more mean that 3 or 5 arguments are
// accepted.
struct CommandSyntax {
  const char* name;
  const char* synopsis;
  const char* help;
  int positionals;                 // exactly this many
  std::set<std::string> flags;     // options without a value
  std::set<std::string> valued;    // options with a value
  std::set<std::string> required;  // valued options that must be given
  int more_positionals = 0;        // this many more may follow, in pairs
};

const char kCreateHelp[] =
    "Writes the four empty tables with their layouts (SUPP.DBF, ORHEAD.DBF,\n"
    "STOCK.DBF with STOCK.DBT, ORTRAN.DBF) and their index files into DIR,\n"
    "which is made when missing. Refuses, writing nothing, when any of the\n"
    "table files exists already (in any case of its name).\n";

const char kSampleHelp[] =
    "Like create, then fills the tables with a small coherent data set: a dozen\n"
    "suppliers of the three types, forty stock lines with notes, open,\n"
    "part-delivered and complete orders, one supplier and one stock line marked\n"
    "for deletion; then builds the index files. Refuses existing tables.\n";

const char kGenerateHelp[] =
    "Like create, then fills the tables with a generated data set of the given\n"
    "size that keeps every data rule (for benchmarks and load tests), written in\n"
    "bulk, then builds the index files. The same sizes and seed (default 1) give\n"
    "the same files. Refuses existing tables.\n"
    "  --suppliers N   1 to 60466176 suppliers\n"
    "  --stock N       0 to 60466176 stock lines\n"
    "  --orders N      0 to 9999999 orders of 1 to 5 lines each\n"
    "  --seed S        starts the pseudo-random choices from S\n"
    "  --complete P    P percent (0 to 100) of the orders completely delivered, the\n"
    "                  rest open or part-delivered (default: a third each)\n";

const char kDumpHelp[] =
    "Prints every record of the table with its record number and deletion mark,\n"
    "in record order or in the order of an index file found beside the table\n"
    "(--order STOCK3, any case, .NTX optional), as aligned text or as CSV\n"
    "(RFC 4180; memo text included with its line breaks). Output is UTF-8.\n"
    "  --order INDEX   the index file that gives the order\n"
    "  --csv           comma-separated values instead of columns\n";

const char kCheckHelp[] =
    "Checks the tables of DIR: headers (record count against the file size,\n"
    "records past the count or missing, memo links past the\n"
    "end of the memo file), every index file against its table (present,\n"
    "current, the entries a rebuild would give) and the data rules (unique\n"
    "keys, relations between the tables, quantities on order, order totals and\n"
    "status, prices and quantities not negative). Prints each breach on a line\n"
    "and exits 1 when there is one; otherwise prints a summary and exits 0.\n";

const char kReindexHelp[] =
    "Rebuilds every index file of the four tables of DIR (the three of STOCK in\n"
    "one pass over the table). Shows progress when the error stream is a\n"
    "terminal. The tables must not be in use by the program.\n";

const char kRepairHelp[] =
    "Settles the record count of TABLE (SUPP, ORHEAD, STOCK or ORTRAN) when its\n"
    "header disagrees with its file: whole records past the count (an append of\n"
    "another program that did not finish, or damage), fewer records than\n"
    "counted, or part of a record at the end. VELDMARK reads such a table and\n"
    "writes nothing to it until it is settled. Without an option, shows what\n"
    "disagrees and the records past the count, changes nothing, and exits 1 when\n"
    "there is something to settle.\n"
    "  --take   take the whole records past the count in: the count rises to them\n"
    "  --cut    cut them off: the count stays\n"
    "Either way a count higher than the records held comes down to them, and part\n"
    "of a record after the last one kept is cut off. The change is all or nothing\n"
    "(through the journal); then the table's index files are rebuilt. The table\n"
    "must not be in use by the program.\n";

const char kShareHelp[] =
    "Makes DIR a shared folder: several programs (on this machine, or on others\n"
    "that reach DIR over a network file system keeping POSIX byte-range locks)\n"
    "work on its tables at once, one posting at a time. Writes VELDMARK.SHR.\n"
    "Refused while any program has a table of DIR open.\n";

const char kUnshareHelp[] =
    "Makes DIR an exclusive folder again (the default): one program at a time\n"
    "holds its tables. Removes VELDMARK.SHR. Refused while any program has DIR\n"
    "open.\n";

// Every command: its syntax and help.
const CommandSyntax kCommandTable[] = {
    {"create", "create DIR", kCreateHelp, 1, {}, {}, {}},
    {"sample", "sample DIR", kSampleHelp, 1, {}, {}, {}},
    {"generate",
     "generate DIR --suppliers N --stock N --orders N [--seed S] [--complete P]",
     kGenerateHelp,
     1,
     {},
     {"--suppliers", "--stock", "--orders", "--seed", "--complete"},
     {"--suppliers", "--stock", "--orders"}},
    {"dump", "dump TABLE.DBF [--order INDEX] [--csv]", kDumpHelp, 1, {"--csv"}, {"--order"}, {}},
    {"check", "check DIR", kCheckHelp, 1, {}, {}, {}},
    {"reindex", "reindex DIR", kReindexHelp, 1, {}, {}, {}},
    {"repair", "repair DIR TABLE [--take | --cut]", kRepairHelp, 2, {"--take", "--cut"}, {}, {}},
    {"import", kImportSynopsis, kImportHelp, 3, {"--dry-run", "--update"}, {"--separator"}, {}, 2},
    {"share", "share DIR", kShareHelp, 1, {}, {}, {}},
    {"unshare", "unshare DIR", kUnshareHelp, 1, {}, {}, {}},
};

// Built once, on the first call, and never changed afterwards, so a pointer to an entry stays good
// for the rest of the run. Runner relies on this for command_.
const std::map<std::string, CommandSyntax>& Commands() {
  static const std::map<std::string, CommandSyntax> commands = [] {
    std::map<std::string, CommandSyntax> by_name;
    for (const CommandSyntax& c : kCommandTable) by_name.emplace(c.name, c);
    return by_name;
  }();
  return commands;
}

// What Parse found. The keys of `flags` and `values` keep their dashes. When `help` is set the
// other members are empty and no argument was checked, so `help` must be looked at first.
struct Parsed {
  std::vector<std::string> positionals;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  bool help = false;
};

// Carries out one command line. Run finds the command in the table, has Parse check the arguments
// against its syntax, and calls the matching method, whose return value is the exit status.
// Methods print their own errors through Usage (a wrong command line) or Fail (a failure in the
// work) and return what these return, so a caller passes a nonzero code on without another
// message. `io` is held by reference and must outlive the Runner.
class Runner {
 public:
  explicit Runner(ToolIo& io) : io_(io), progress_(io.err, io.err_is_terminal) {}

  int Run(const std::vector<std::string>& args) {
    // Without arguments the usage text is an error: it goes to the error stream with the usage
    // status. Help that was asked for goes to standard output with status 0.
    if (args.empty()) {
      io_.err << kUsage;
      return kExitUsage;
    }
    const std::string& first = args[0];
    if (first == "--help" || first == "-h" || first == "help") {
      // "help import" shows that command's help; "help" alone falls through to the general text.
      // Words after the second are not looked at.
      if (first == "help" && args.size() > 1) {
        auto it = Commands().find(args[1]);
        // The command name is left empty because none is known yet; Usage then names the program
        // alone.
        if (it == Commands().end()) return Usage("", "unknown command '" + args[1] + "'");
        PrintHelp(it->second);
        return kExitOk;
      }
      io_.out << kUsage;
      return kExitOk;
    }
    auto it = Commands().find(first);
    if (it == Commands().end()) {
      // rfind with position 0 tests whether the word starts with a dash, which only chooses the
      // wording of the message.
      return Usage(
          "", (first.rfind("-", 0) == 0 ? "unknown option '" : "unknown command '") + first + "'");
    }
    // Set before anything that can fail inside a command, since Fail and the commands' calls of
    // Usage read the name through this pointer.
    command_ = &it->second;
    Parsed p;
    if (auto error = Parse(*command_, std::vector<std::string>(args.begin() + 1, args.end()), &p)) {
      return Usage(command_->name, *error);
    }
    if (p.help) {
      PrintHelp(*command_);
      return kExitOk;
    }
    // Reindex has no test of its own: it is what remains after the others. A command added to
    // kCommandTable needs a line here, or its name would run Reindex.
    const std::string name = command_->name;
    if (name == "create") return Create(p.positionals[0]);
    if (name == "sample") return Sample(p.positionals[0]);
    if (name == "generate") return GenerateCommand(p);
    if (name == "dump") return Dump(p);
    if (name == "check") return Check(p.positionals[0]);
    if (name == "import") return ImportCommand(p);
    if (name == "repair") return Repair(p);
    if (name == "share") return Share(p.positionals[0], true);
    if (name == "unshare") return Share(p.positionals[0], false);
    return Reindex(p.positionals[0]);
  }

 private:
  // --- parsing

  static std::optional<std::string> Parse(const CommandSyntax& cmd,
                                          const std::vector<std::string>& args, Parsed* p) {
    // --help anywhere (before "--") wins over every other check.
    for (const std::string& a : args) {
      // After "--" the word --help is an ordinary argument. Before it, help wins even where the
      // word stands as an option's value, as in "--order --help".
      if (a == "--") break;
      if (a == "--help" || a == "-h") {
        p->help = true;
        return std::nullopt;
      }
    }
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // A lone "-" and an empty string count as positionals; the empty one is refused further
      // down. Options and positionals may come in any mix until "--" ends the options.
      if (options_done || a.size() < 2 || a[0] != '-') {
        p->positionals.push_back(a);
        continue;
      }
      if (a == "--") {
        options_done = true;
        continue;
      }
      std::string key = a, value;
      bool has_value = false;
      // Only the first '=' splits: "--seed=5" gives the value "5", and "--separator==" gives "=".
      // "--order=" has a value, the empty one, so a command that cannot use an empty value has to
      // check for it.
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        key = a.substr(0, eq);
        value = a.substr(eq + 1);
        has_value = true;
      }
      // A flag given twice goes into the set once and does no harm. A valued option given twice is
      // an error, because it would be unclear which value counts.
      if (cmd.flags.count(key)) {
        if (has_value) return "option " + key + " takes no value";
        p->flags.insert(key);
      } else if (cmd.valued.count(key)) {
        if (!has_value) {
          if (i + 1 >= args.size()) return "option " + key + " needs a value";
          // The next argument is taken whatever it looks like, so "--order --csv" makes "--csv"
          // the name of the order. Moving `i` on keeps it from being read again as an option.
          value = args[++i];
        }
        if (p->values.count(key)) return "option " + key + " is given twice";
        p->values[key] = value;
      } else {
        return "unknown option '" + key + "'";
      }
    }
    for (const std::string& r : cmd.required) {
      if (!p->values.count(r)) return "option " + r + " is required";
    }
    // Tested before the subtraction below, which is unsigned and would wrap around if there were
    // fewer arguments than `positionals`.
    if (static_cast<int>(p->positionals.size()) < cmd.positionals) {
      return std::string("missing argument: ") + cmd.synopsis;
    }
    const int most = cmd.positionals + cmd.more_positionals;
    if (static_cast<int>(p->positionals.size()) > most) {
      return "unexpected argument '" + p->positionals[most] + "'";
    }
    // Extra arguments come in pairs. For import, four arguments leave one over, a TABLE without
    // its FILE, and are refused. For a command that takes no extras the difference is 0 by now.
    if ((p->positionals.size() - cmd.positionals) % 2 != 0) {
      return std::string("missing argument: ") + cmd.synopsis;
    }
    for (const std::string& pos : p->positionals) {
      if (pos.empty()) return std::string("empty argument: ") + cmd.synopsis;
    }
    return std::nullopt;
  }

  // Prints the message and a pointer to the matching help, then returns the usage status so that
  // callers can write `return Usage(...)`. With the command "dump" the line starts "veldmark-db
  // dump:"; with an empty one, "veldmark-db:".
  int Usage(const std::string& command, const std::string& message) {
    std::string who = command.empty() ? kProgram : std::string(kProgram) + " " + command;
    io_.err << EscapeForTerminal(who) << ": " << EscapeForTerminal(message) << "\n";
    io_.err << "Try '" << EscapeForTerminal(who) << " --help'.\n";
    return kExitUsage;
  }

  void PrintHelp(const CommandSyntax& c) {
    io_.out << "Usage: " << kProgram << " " << c.synopsis << "\n\n" << c.help;
  }

  // Needs command_ to be set, so it is for use once Run has found the command. The message is
  // escaped here, and callers pass it raw.
  int Fail(const std::string& message) {
    io_.err << kProgram << " " << command_->name << ": " << EscapeForTerminal(message) << "\n";
    return kExitDataError;
  }
  // The bare message reads better after the command's name; a status without one falls back to its
  // full text so that the line is not empty.
  int Fail(const Status& s) { return Fail(s.message().empty() ? s.ToString() : s.message()); }

  // Parse refuses empty positionals, so an empty directory can come only from Dump, which gets it
  // by splitting the table's path.
  static std::string Shown(const std::string& dir) { return dir.empty() ? "." : dir; }

  // The steady clock keeps the time right when the system's clock is set while a command runs.
  static double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  }
  static std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
  }

  // A directory that exists, made when missing for the commands that write.
  int PrepareDir(const std::string& dir, bool make) {
    // make_dir is optional in ToolIo. Without it nothing is made, and the listing below decides
    // whether the directory can be used.
    if (make && io_.make_dir) {
      Status s = io_.make_dir(dir);
      if (!s.ok()) return Fail(s);
    }
    // The names are not used: listing is the test that the directory can be read, so that the
    // error names the directory and not some table in it.
    auto listed = io_.env.ListDir(dir);
    if (!listed.ok())
      return Fail("cannot read directory " + Shown(dir) + ": " + listed.status().message());
    return kExitOk;
  }

  // --- commands

  int Create(const std::string& dir) {
    // This form, used by the commands throughout, depends on kExitOk being 0: a nonzero code means
    // the error has been printed already and only has to be returned.
    if (int rc = PrepareDir(dir, true)) return rc;
    Status s = CreateTables(io_.env, dir);
    if (!s.ok()) return Fail(s);
    io_.out << "Created the empty tables SUPP, ORHEAD, STOCK and ORTRAN and their index files in "
            << Shown(dir) << "\n";
    return kExitOk;
  }

  int Sample(const std::string& dir) {
    if (int rc = PrepareDir(dir, true)) return rc;
    auto counts = WriteSample(io_.env, dir);
    if (!counts.ok()) return Fail(counts.status());
    io_.out << "Wrote the sample data set to " << Shown(dir) << ": " << counts->suppliers
            << " suppliers, " << counts->stock_lines << " stock lines, " << counts->orders
            << " orders with " << counts->order_lines << " lines\n";
    return kExitOk;
  }

  // Three outcomes: a number; nothing with *rc untouched, when the option was not given; nothing
  // with *rc set, when the value was bad and the message has been printed. Callers must therefore
  // look at *rc before they take an empty result for a missing option.
  std::optional<uint64_t> Number(const Parsed& p, const std::string& option, uint64_t max,
                                 int* rc) {
    auto it = p.values.find(option);
    if (it == p.values.end()) return std::nullopt;
    const std::string& v = it->second;
    // Nineteen digits make at most 9999999999999999999, which fits in 64 bits, so std::stoull
    // cannot throw. Testing for digits first also refuses "-1", which stoull would accept and wrap
    // to a huge number. Leading zeros count towards the nineteen.
    bool digits =
        !v.empty() && v.size() <= 19 && v.find_first_not_of("0123456789") == std::string::npos;
    uint64_t n = digits ? std::stoull(v) : 0;
    if (!digits || n > max) {
      *rc = Usage(command_->name, option + " needs a whole number from 0 to " +
                                      std::to_string(max) + ", not '" + v + "'");
      return std::nullopt;
    }
    return n;
  }

  int GenerateCommand(const Parsed& p) {
    GenerateOptions o;
    int rc = kExitOk;
    auto suppliers = Number(p, "--suppliers", GenerateOptions::kMaxSuppliers, &rc);
    if (rc) return rc;
    auto stock = Number(p, "--stock", GenerateOptions::kMaxStock, &rc);
    if (rc) return rc;
    auto orders = Number(p, "--orders", GenerateOptions::kMaxOrders, &rc);
    if (rc) return rc;
    // The limit, 9223372036854775807, has 19 digits, so each seed up to it also passes the length
    // test in Number.
    auto seed = Number(p, "--seed", UINT64_MAX / 2, &rc);
    if (rc) return rc;
    auto complete = Number(p, "--complete", 100, &rc);
    if (rc) return rc;
    // Number has only an upper limit, so zero is refused here. Parse has made sure that the three
    // sizes were given, so they hold values once `rc` is 0.
    if (*suppliers == 0) return Usage(command_->name, "--suppliers must be at least 1");
    o.suppliers = *suppliers;
    o.stock = *stock;
    o.orders = *orders;
    // When not given, the seed and the percentage keep the defaults of GenerateOptions.
    if (seed) o.seed = *seed;
    if (complete) o.complete_percent = static_cast<int>(*complete);
    const std::string& dir = p.positionals[0];
    // Done after all arguments are accepted, so a mistyped number does not leave a new directory
    // behind.
    if (int prep = PrepareDir(dir, true)) return prep;
    auto start = std::chrono::steady_clock::now();
    auto counts = Generate(io_.env, dir, o, Reporter());
    // Ends the progress line before anything else is printed. It stands before the test of the
    // result so that an error message starts on its own line too.
    progress_.Finish();
    if (!counts.ok()) return Fail(counts.status());
    io_.out << "Generated " << counts->suppliers << " suppliers, " << counts->stock_lines
            << " stock lines, " << counts->orders << " orders with " << counts->order_lines
            << " lines in " << Shown(dir) << " (" << Fixed(Seconds(start), 1) << " s)\n";
    return kExitOk;
  }

  int Dump(const Parsed& p) {
    DumpOptions o;
    o.csv = p.flags.count("--csv") > 0;
    if (auto it = p.values.find("--order"); it != p.values.end()) {
      // "--order=" passes Parse with an empty value. Refused here, because an empty name must not
      // be mistaken for no order asked for.
      if (it->second.empty()) return Usage(command_->name, "--order needs an index file name");
      o.order = it->second;
      // The test is on the file name that IndexFileName forms, while DumpTable gets the name as
      // the user typed it.
      if (!engine::IsPlainFileName(engine::IndexFileName(o.order))) {
        return Usage(command_->name, "not an index file name: '" + o.order + "'");
      }
    }
    std::string dir, base;
    // A path that cannot be split is a usage error (status 2); a table that cannot be read is a
    // data error (status 1) from DumpTable below.
    if (Status s = SplitTablePath(p.positionals[0], &dir, &base); !s.ok()) {
      return Usage(command_->name, s.message());
    }
    // Declared at this level so that the folder stays held until the whole table is printed; in an
    // inner block it would be let go before the reading starts.
    std::unique_ptr<engine::FolderShare> held;
    if (int rc = HoldForReading(dir, &held)) return rc;
    Status s = DumpTable(io_.env, p.positionals[0], o, io_.out, io_.err);
    if (!s.ok()) return Fail(s);
    return kExitOk;
  }

  int Check(const std::string& dir) {
    // `make` is false for the commands that work on existing data: a mistyped path is reported
    // instead of becoming a new empty directory.
    if (int rc = PrepareDir(dir, false)) return rc;
    std::unique_ptr<engine::FolderShare> held;
    if (int rc = HoldForReading(dir, &held)) return rc;
    check::CheckReport report = check::CheckData(io_.env, dir, io_.scratch_dir, {}, Reporter());
    progress_.Finish();
    // The breaches are this command's result, so they go to standard output. Fail is not used for
    // them, though the exit status is the same as for an error.
    for (const std::string& line : report.Lines()) io_.out << line << "\n";
    io_.out << (report.ok() ? "ok: " : "check failed: ") << report.Summary() << "\n";
    return report.ok() ? kExitOk : kExitDataError;
  }

  // In a shared folder, the writer's lock held shared for as long as *held
  // lives, so that nothing is read half-written: a posting being written is
  // waited for (said on standard error), and none starts meanwhile. A folder
  // whose mode cannot be read is read as it is (the checker reports it).
  int HoldForReading(const std::string& dir, std::unique_ptr<engine::FolderShare>* held) {
    auto mode = engine::ReadFolderMode(io_.env, dir);
    // Returns success with *held still null, so callers must not take a null pointer for a
    // failure.
    if (!mode.ok() || *mode == engine::FolderMode::kExclusive) return kExitOk;
    auto share = engine::FolderShare::Join(io_.env, dir);
    if (!share.ok()) {
      // A conflict on joining means that another program holds the folder alone, as HoldFolder
      // does for reindex. It is reported at once, not waited for.
      if (share.status().code() == Status::Code::kConflict) {
        return Fail(Shown(dir) + " is in use by a program that needs it alone; try later");
      }
      return Fail(share.status());
    }
    // The first try does not wait, so the notice appears only when there really is something to
    // wait for. The second call, with true, does the waiting.
    Status s = (*share)->BeginRead(false);
    if (s.code() == Status::Code::kConflict) {
      io_.err << "Waiting for another program's posting to end\n";
      s = (*share)->BeginRead(true);
    }
    if (!s.ok()) return Fail(s);
    *held = std::move(*share);
    return kExitOk;
  }

  // In a shared folder, the folder alone (no program joined) for as long as
  // *held lives; nothing to hold in an exclusive one.
  int HoldFolder(const std::string& dir, std::unique_ptr<engine::FolderShare>* held) {
    auto mode = engine::ReadFolderMode(io_.env, dir);
    // Stricter than HoldForReading: a mode that cannot be read is an error here, because the
    // callers go on to change files.
    if (!mode.ok()) return Fail(mode.status());
    if (*mode == engine::FolderMode::kExclusive) return kExitOk;
    auto share = engine::FolderShare::Join(io_.env, dir);
    // Folds two steps into one status: the failure to join, or else the result of TakeAlone. An ok
    // status thus implies that `share` holds a value, which the move into *held below needs.
    Status s = share.ok() ? (*share)->TakeAlone() : share.status();
    if (s.code() == Status::Code::kConflict) {
      return Fail(Shown(dir) + " is in use by another program");
    }
    if (!s.ok()) return Fail(s);
    *held = std::move(*share);
    return kExitOk;
  }

  // Serves both commands: `on` is true for share and false for unshare. The share file is changed
  // last, after the folder and each table present have been taken, so a refusal on the way leaves
  // the mode as it was.
  int Share(const std::string& dir, bool on) {
    if (int rc = PrepareDir(dir, false)) return rc;
    auto mode = engine::ReadFolderMode(io_.env, dir);
    // A share file that is not sound can still be removed.
    if (!mode.ok() && on) return Fail(mode.status());
    // True when the folder is already in the mode asked for: an exclusive folder with `on` false
    // compares false with false. That counts as success and writes nothing.
    if (mode.ok() && (*mode == engine::FolderMode::kShared) == on) {
      io_.out << Shown(dir) << " is " << (on ? "shared" : "exclusive") << " already\n";
      return kExitOk;
    }
    std::unique_ptr<engine::FolderShare> held;
    // Skipped for a share file that cannot be read, which happens only with unshare: HoldFolder
    // would fail on it and the file could never be removed. The table locks below still apply.
    if (mode.ok()) {
      if (int rc = HoldFolder(dir, &held)) return rc;
    }
    // Every table held exclusive meanwhile: refused while a program of
    // either mode has one open, and none can open one until the mode is set.
    std::vector<std::unique_ptr<engine::DbfFile>> tables;
    for (const data::TableDef& t : data::Tables()) {
      // A missing table is passed over, so a folder with some of the tables, or none, can change
      // its mode too.
      if (!engine::FindFileNoCase(io_.env, dir, t.name + ".DBF").ok()) continue;
      auto table = engine::DbfFile::Open(io_.env, dir, t.name);
      if (!table.ok()) {
        if (table.status().code() == Status::Code::kConflict) {
          return Fail(t.name + ".DBF is in use by another program; nothing changed");
        }
        return Fail(table.status());
      }
      // Kept in the vector so that the tables stay open until the method returns, past the change
      // of the share file. An early return lets go of those taken so far.
      tables.push_back(std::move(*table));
    }
    Status s = on ? engine::WriteShareFile(io_.env, dir) : engine::RemoveShareFile(io_.env, dir);
    if (!s.ok()) return Fail(s);
    io_.out << Shown(dir) << " is now " << (on ? "shared" : "exclusive") << "\n";
    return kExitOk;
  }

  int ImportCommand(const Parsed& p) {
    ImportOptions o;
    o.dry_run = p.flags.count("--dry-run") > 0;
    o.update = p.flags.count("--update") > 0;
    if (auto it = p.values.find("--separator"); it != p.values.end()) {
      const std::string& v = it->second;
      // Without the option, o.separator keeps its default. A tab can be given as the word or as
      // the character itself, since the character is awkward to type in a shell.
      if (v == "," || v == ";") {
        o.separator = v[0];
      } else if (v == "tab" || v == "\t") {
        o.separator = '\t';
      } else {
        return Usage(command_->name, "--separator takes ',', ';' or 'tab', not '" + v + "'");
      }
    }
    const std::string& dir = p.positionals[0];
    std::vector<ImportJob> jobs;
    // Argument 0 is DIR and the pairs start at 1. With two tables there are five arguments: i = 1
    // takes 1 and 2, i = 3 takes 3 and 4, and i = 5 ends the loop. Parse has ruled out half a
    // pair.
    for (size_t i = 1; i + 1 < p.positionals.size(); i += 2) {
      // The upper-case form is used for comparing and for the job; the error message quotes what
      // the user typed.
      const std::string table = engine::AsciiUpper(p.positionals[i]);
      if (table != "SUPP" && table != "STOCK") {
        return Usage(command_->name, "TABLE is SUPP or STOCK, not '" + p.positionals[i] + "'");
      }
      // Compared after upper-casing, so "supp" and "SUPP" count as the same table.
      for (const ImportJob& j : jobs) {
        if (j.table == table) return Usage(command_->name, "table " + table + " is given twice");
      }
      jobs.push_back({table, p.positionals[i + 1]});
    }
    if (int rc = PrepareDir(dir, false)) return rc;
    ImportResult r;
    Status s = Import(io_.env, dir, jobs, o, &r,
                      [this](const std::string& what, uint64_t done, uint64_t total) {
                        progress_.Report(what, done, total);
                      });
    progress_.Finish();
    // Two kinds of failure: `s` says that the import itself could not be carried out, while
    // r.errors lists what is wrong in the CSV files. Both end with the data error status.
    if (!s.ok()) return Fail(s);
    if (!r.ok()) {
      for (const std::string& e : r.errors) io_.err << EscapeForTerminal(e) << "\n";
      // The list may stop before the last error, with the rest only counted. With 100 listed and
      // 20 more, the closing line speaks of 120 errors.
      const uint64_t all = r.errors.size() + r.more_errors;
      if (r.more_errors > 0) io_.err << "... and " << r.more_errors << " more errors\n";
      return Fail(std::to_string(all) + (all == 1 ? " error" : " errors") + ": nothing imported");
    }
    for (const ImportTableResult& t : r.tables) {
      // Shows the separator that was really used, which matters when it was chosen from the file.
      // A semicolon also brings the decimal comma, so the two are named together.
      const char* sep = t.separator == ';'    ? "';', decimal mark ','"
                        : t.separator == '\t' ? "tab"
                                              : "','";
      io_.out << (o.dry_run ? "Would import " : "Imported ") << t.table << " from "
              << EscapeForTerminal(t.csv) << " (" << t.rows << " rows, separator " << sep
              << "): " << t.added << (o.dry_run ? " to add, " : " added, ") << t.changed
              << (o.dry_run ? " to change, " : " changed, ") << t.unchanged << " unchanged\n";
      for (const std::string& l : t.preview) io_.out << "  " << EscapeForTerminal(l) << "\n";
    }
    if (o.dry_run) io_.out << "Dry run: nothing was written to " << Shown(dir) << "\n";
    // Warnings go to the error stream and leave the exit status at 0.
    for (const std::string& w : r.warnings) io_.err << "warning: " << EscapeForTerminal(w) << "\n";
    return kExitOk;
  }

  int Reindex(const std::string& dir) {
    if (int rc = PrepareDir(dir, false)) return rc;
    std::unique_ptr<engine::FolderShare> held;
    // Held until the method returns, so no other program joins a shared folder between two tables.
    if (int rc = HoldFolder(dir, &held)) return rc;
    // All files are looked for before the first rebuild: a missing one is found while no index has
    // been touched, and the message can name every missing file at once.
    std::vector<std::string> missing;
    for (const std::string& n : TableFileNames()) {
      if (!engine::FindFileNoCase(io_.env, dir, n).ok()) missing.push_back(n);
    }
    if (!missing.empty()) {
      std::string list;
      for (const std::string& n : missing) list += (list.empty() ? "" : ", ") + n;
      return Fail("missing in " + Shown(dir) + ": " + list + " (no index file was rebuilt)");
    }
    int files = 0;
    for (const data::TableDef& t : data::Tables()) {
      std::string names;
      for (const data::IndexDef& ix : t.indexes) names += (names.empty() ? "" : ", ") + ix.file;
      // Built once per table because the progress line takes a changed text for a new stage: the
      // text must stay the same through all the reports of one table.
      const std::string what = t.name + ": rebuilding " + names;
      Status s = BuildTableIndexes(io_.env, dir, t, [&](uint64_t done, uint64_t total) {
        progress_.Report(what, done, total);
      });
      // Called for each table, before the status is looked at, so that an error or the next table
      // starts on a fresh line.
      progress_.Finish();
      if (!s.ok()) {
        // Stops at the first table that fails. The tables before it have been rebuilt by then, and
        // the summary line is not printed.
        if (s.code() == Status::Code::kConflict)
          return Fail(t.name + ".DBF is in use by another program");
        return Fail(s);
      }
      files += static_cast<int>(t.indexes.size());
    }
    io_.out << "Rebuilt " << files << " index files in " << Shown(dir) << "\n";
    return kExitOk;
  }

  int Repair(const Parsed& p) {
    const std::string& dir = p.positionals[0];
    const data::TableDef* def = data::FindTable(p.positionals[1]);
    if (def == nullptr) {
      return Usage(command_->name, "not a table of VELDMARK: '" + p.positionals[1] +
                                       "' (SUPP, ORHEAD, STOCK or ORTRAN)");
    }
    const bool take = p.flags.count("--take") > 0, cut = p.flags.count("--cut") > 0;
    // Parse knows each flag but not that two exclude each other, so the pair is refused here,
    // before the directory is looked at.
    if (take && cut) return Usage(command_->name, "choose one of --take and --cut");
    if (int rc = PrepareDir(dir, false)) return rc;
    // With neither flag the choice is kShow, so changing the table always takes an explicit
    // option.
    const RepairChoice choice =
        take ? RepairChoice::kTake : (cut ? RepairChoice::kCut : RepairChoice::kShow);
    // RepairTable gets both streams and prints its own account, so no summary follows here.
    auto done = RepairTable(io_.env, dir, Shown(dir), *def, choice, io_.out, io_.err);
    if (!done.ok()) {
      if (done.status().code() == Status::Code::kConflict) {
        return Fail(def->name + ".DBF is in use by another program");
      }
      return Fail(done.status());
    }
    // Status 1 means that something needs settling and was not settled, as when the table is only
    // shown. Nothing to settle, or a change that was made, gives 0.
    return done->needed && !done->changed ? kExitDataError : kExitOk;
  }

  // The progress line's reporter for the work of one command.
  Progress Reporter() {
    // The function captures `this`, so it must not be used after the Runner is gone. The commands
    // pass it straight to the call that does the work.
    return [this](const std::string& what, uint64_t done, uint64_t total) {
      progress_.Report(what, done, total);
    };
  }

  ToolIo& io_;
  ProgressLine progress_;
  // Null until Run has found the command. Code that runs earlier must call Usage with an empty
  // name instead of reading this.
  const CommandSyntax* command_ = nullptr;
};

}  // namespace

std::string SystemScratchDir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like one that is not set. The result is a copy, so a later change
  // of the environment does not affect it.
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Each call gets a new Runner, so no progress state or chosen command carries over when a program
// calls this several times.
int RunTool(const std::vector<std::string>& args, ToolIo& io) { return Runner(io).Run(args); }

}  // namespace vm::tool
