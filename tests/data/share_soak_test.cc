// Soak: several processes (VM_SOAK_PROCESSES, 4 by default, at most 9) post
// random orders, deliveries and amends into one shared folder through the
// data layer for a while (VM_SOAK_SECONDS, which also turns it on); then the folder keeps every
// data rule, every item's QTYOO is its open order quantity, every supplier's SALES its delivered
// value, and every posting a process saw confirmed is there exactly once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "data/posting.h"
#include "data/share.h"
#include "data/work_areas.h"
#include "data_fixture.h"
#include "engine/share.h"

namespace vm::testing {
namespace {

const int kProcesses =
    std::getenv("VM_SOAK_PROCESSES") ? std::atoi(std::getenv("VM_SOAK_PROCESSES")) : 4;
constexpr int kSuppliers = 3;
constexpr int kItemsEach = 4;

std::string SupplierRef(int s) { return "S" + std::to_string(s); }
std::string ItemCode(int s, int i) { return "I" + std::to_string(s) + "00" + std::to_string(i); }

// One process's program: the tables open as the order and delivery modules
// open them, and the postings they make, written with the record routines.
struct Poster : ProgramRig<RecordingHandlers> {
  Poster(const std::string& folder, int id, std::ofstream& log)
      : ProgramRig(*engine::Env::Posix(), folder), id_(id), log_(log), rng_(id * 7919 + 1) {
    StartUp();
    data::RegisterData(p);
    data::SetExclusiveOpening(p);
    data::ORHEAD_U(p, false, "YYNNNNNNNNNNNN");
    data::ORTRAN_U(p, false, "YYNNNNNNNNNNNN");
    data::STOCK_U(p, false, "YNNNNNNNNNNNNN");
    data::SUPP_U(p, false, "YNNNNNNNNNNNNN");
  }
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  void NewOrder() {
    program::Settings& s = p.s;
    const int sup = 1 + Pick(kSuppliers);
    const std::string ordno = "P" + std::to_string(id_) + std::to_string(100000 + ++orders_);
    std::ostringstream line;
    line << "O " << ordno;
    data::Posting posting(p, "SOAK", 1);
    if (posting.cancelled()) return;
    data::ORHEAD_I(p);
    s.ORDNO = ordno;
    data::ORHEAD_S(p, 1, "RG");
    if (s.SEEK_STAT == 0) return;  // never: the numbers are this process's own
    data::ORHEAD_I(p);
    double units = 0;
    const int lines = 1 + Pick(3);
    for (int i = 1; i <= lines; ++i) {
      const std::string code = ItemCode(sup, 1 + (Pick(kItemsEach) + i) % kItemsEach);
      bool repeated = line.str().find(code) != std::string::npos;
      if (repeated) continue;
      const double qty = 1 + Pick(9);
      s.CODE = code;
      data::STOCK_S(p, 1, "RG");
      if (s.SEEK_STAT != 0) return;
      s.QTYOO += qty;
      data::STOCK_A(p, false);
      s.TORDNO = ordno;
      s.TORDCODE = code;
      s.TORDPRICE = 1 + Pick(5);
      s.TORDQTY = qty;
      s.TORDQTYDEL = 0;
      data::ORTRAN_A(p, true);
      units += qty;
      line << " " << code << " " << qty;
    }
    s.ORDNO = ordno;
    s.ORDSUP = SupplierRef(sup);
    s.ORDDATE = p.env.Today();
    s.ORDSTATUS = false;
    s.UNITSORD = units;
    s.UNITSDEL = 0;
    data::ORHEAD_A(p, true);
    if (posting.Commit() == data::Committed::kWritten) log_ << line.str() << "\n" << std::flush;
  }

  // A delivery against an order of any process: what is outstanding now, in part.
  void Deliver() {
    program::Settings& s = p.s;
    const std::string ordno = "P" + std::to_string(1 + Pick(kProcesses)) +
                              std::to_string(100001 + Pick(std::max(orders_, 1)));
    data::Posting posting(p, "SOAK", 2);
    if (posting.cancelled()) return;
    s.ORDNO = ordno;
    data::ORHEAD_S(p, 1, "RG");
    if (s.SEEK_STAT != 0) return;
    const int head = s.R_ORHEAD;
    const std::string sup = s.ORDSUP;
    s.TORDNO = ordno;
    s.TORDCODE = "";
    data::ORTRAN_S(p, 1, "RG");
    if (s.SEEK_STAT == 1) data::ORTRAN_S(p, 0, "RR");
    std::vector<int> lines;
    while (s.SEEK_STAT != 4 && engine::ExactEqual(s.TORDNO, ordno)) {
      lines.push_back(s.R_ORTRAN);
      data::ORTRAN_S(p, 1, "RN");
    }
    std::ostringstream line;
    line << "D " << ordno << " " << sup;
    double units = 0, sales = 0;
    for (int recno : lines) {
      s.R_ORTRAN = recno;
      data::ORTRAN_S(p, 0, "RR");
      const double outstanding = s.TORDQTY - s.TORDQTYDEL;
      const double d = outstanding <= 0 ? 0 : Pick(static_cast<int>(outstanding) + 1);
      if (d == 0) continue;
      const std::string code = s.TORDCODE;
      const double price = s.TORDPRICE;
      s.TORDQTYDEL += d;
      data::ORTRAN_A(p, false);
      s.CODE = code;
      data::STOCK_S(p, 1, "RG");
      s.QTYIS += d;
      s.QTYOO -= d;
      data::STOCK_A(p, false);
      units += d;
      sales += d * price;
      line << " " << code << " " << d;
    }
    if (units == 0) return;
    s.R_ORHEAD = head;
    data::ORHEAD_S(p, 0, "RR");
    s.UNITSDEL += units;
    s.ORDSTATUS = s.UNITSDEL == s.UNITSORD;
    data::ORHEAD_A(p, false);
    s.REF = sup;
    data::SUPP_S(p, 1, "RG");
    s.SALES += sales;
    data::SUPP_A(p, false);
    line << " = " << sales;
    if (posting.Commit() == data::Committed::kWritten) log_ << line.str() << "\n" << std::flush;
  }

  // A stock line's description amended, read again under the posting.
  void Amend() {
    program::Settings& s = p.s;
    data::Posting posting(p, "SOAK", 3);
    if (posting.cancelled()) return;
    s.CODE = ItemCode(1 + Pick(kSuppliers), 1 + Pick(kItemsEach));
    data::STOCK_S(p, 1, "RG");
    if (s.SEEK_STAT != 0) return;
    s.DESC = "Item amended by " + std::to_string(id_);
    data::STOCK_A(p, false);
    posting.Commit();
  }

  int id_;
  std::ofstream& log_;
  std::mt19937 rng_;
  int orders_ = 0;
};

double SoakSeconds() {
  const char* v = std::getenv("VM_SOAK_SECONDS");
  return v != nullptr && std::atof(v) > 0 ? std::atof(v) : 45;
}

TEST(SharedFolderSoak, PostersInParallelLoseNothingAndKeepEveryRule) {
  // The test command runs it as an entry of its own, with its time set
  // (tests/data/CMakeLists.txt); a run of the whole binary skips it.
  if (std::getenv("VM_SOAK_SECONDS") == nullptr) {
    GTEST_SKIP() << "set VM_SOAK_SECONDS (45 is the usual run) to run the soak";
  }
  DataDir dir = DataDir::Temporary("vm_soak");
  engine::Env& env = *engine::Env::Posix();
  for (const auto& def : data::Tables()) {
    ASSERT_TRUE(engine::CreateTable(env, dir.path(), def.name, def.fields).ok());
  }
  std::vector<engine::FieldValues> suppliers, items;
  for (int s = 1; s <= kSuppliers; ++s) {
    const std::string ref = SupplierRef(s);
    suppliers.push_back(Supplier(ref.c_str(), "Supplier"));
    for (int i = 1; i <= kItemsEach; ++i) {
      const std::string code = ItemCode(s, i);
      items.push_back(StockLine(code.c_str(), ref.c_str(), 1, 2));
    }
  }
  AddRows(env, dir.path(), "SUPP", suppliers);
  AddRows(env, dir.path(), "STOCK", items);
  ASSERT_TRUE(engine::WriteShareFile(env, dir.path()).ok());

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(SoakSeconds() * 1000));
  std::vector<pid_t> children;
  for (int id = 1; id <= kProcesses; ++id) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child != 0) {
      children.push_back(child);
      continue;
    }
    // A process that waits on a prompt nobody answers ends: a failure, not a hang.
    ::alarm(static_cast<unsigned>(SoakSeconds()) + 60);
    int status = 0;
    {
      std::ofstream log(dir.path() + "/log" + std::to_string(id) + ".txt");
      Poster poster(dir.path(), id, log);
      int n = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        const int what = poster.Pick(10);
        if (what < 5) {
          poster.NewOrder();
        } else if (what < 9) {
          poster.Deliver();
        } else {
          poster.Amend();
        }
        ++n;
      }
      data::CloseAllTables(poster.p);
      for (const std::string& call : poster.handlers.calls) log << "ERROR " << call << "\n";
      if (!poster.handlers.calls.empty()) status = 3;
      log << "END " << n << "\n";
    }
    ::_exit(status);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // What the processes saw confirmed.
  std::map<std::string, std::map<std::string, double>> ordered, delivered;  // order -> code -> qty
  std::map<std::string, double> sales;                                      // supplier -> value
  int orders = 0, deliveries = 0;
  for (int id = 1; id <= kProcesses; ++id) {
    std::ifstream log(dir.path() + "/log" + std::to_string(id) + ".txt");
    bool ended = false;
    for (std::string text; std::getline(log, text);) {
      std::istringstream in(text);
      std::string kind, ordno, code;
      in >> kind;
      if (kind == "END") ended = true;
      EXPECT_NE(kind, "ERROR") << "process " << id << ": " << text;
      if (kind == "O") {
        in >> ordno;
        EXPECT_EQ(ordered.count(ordno), 0u) << ordno;
        ordered[ordno];
        for (double q; in >> code >> q;) ordered[ordno][code] += q;
        ++orders;
      } else if (kind == "D") {
        std::string sup;
        in >> ordno >> sup;
        for (std::string word; in >> word && word != "=";) {
          double d = 0;
          in >> d;
          delivered[ordno][word] += d;
        }
        double value = 0;
        in >> value;
        sales[sup] += value;
        ++deliveries;
      }
    }
    EXPECT_TRUE(ended) << "process " << id << " did not finish";
  }
  EXPECT_GT(orders, 10);
  EXPECT_GT(deliveries, 5);

  // Every rule holds: among them each item's QTYOO is its open order
  // quantity, and each order's totals and status follow its lines.
  ExpectSound(env, dir.path());
  // Every confirmed order is there once with its lines and what was
  // delivered against them; every supplier's SALES is its delivered value.
  engine::Database db(env, dir.path());
  ASSERT_TRUE(db.Use("ORTRAN").ok());
  std::map<std::string, std::map<std::string, std::pair<double, double>>> stored;
  for (uint32_t r = 1; r <= db.current().record_count(); ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    const std::string ordno = engine::TrimRightCopy(db.current().Get("TORDNO")->text());
    const std::string code = engine::TrimRightCopy(db.current().Get("TORDCODE")->text());
    EXPECT_EQ(stored[ordno].count(code), 0u) << ordno << " " << code;
    stored[ordno][code] = {db.current().Get("TORDQTY")->number(),
                           db.current().Get("TORDQTYDEL")->number()};
  }
  EXPECT_EQ(stored.size(), ordered.size());
  for (const auto& [ordno, lines] : ordered) {
    ASSERT_EQ(stored[ordno].size(), lines.size()) << ordno;
    for (const auto& [code, qty] : lines) {
      EXPECT_EQ(stored[ordno][code].first, qty) << ordno << " " << code;
      EXPECT_EQ(stored[ordno][code].second, delivered[ordno][code]) << ordno << " " << code;
    }
  }
  ASSERT_TRUE(db.Use("SUPP").ok());
  for (uint32_t r = 1; r <= db.current().record_count(); ++r) {
    ASSERT_TRUE(db.current().Goto(r).ok());
    const std::string ref = engine::TrimRightCopy(db.current().Get("REF")->text());
    EXPECT_NEAR(db.current().Get("SALES")->number(), sales[ref], 1e-6) << ref;
  }
}

}  // namespace
}  // namespace vm::testing
