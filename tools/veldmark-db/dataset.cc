// Creating the tables, the sample and generated data sets, and index rebuilds.
#include "tools/veldmark-db/dataset.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <set>

#include "data/tables.h"
#include "engine/database.h"
#include "engine/dbf_file.h"
#include "engine/index_builder.h"
#include "tools/veldmark-db/bulk_writer.h"

namespace vm::tool {
namespace {

using engine::Env;
using engine::FieldValues;
using engine::Status;

// Removes, on failure, the files a write created: everything it may write
// that was not there before it began.
class Undo {
 public:
  // Records which of the listed names are on disk already. The object must therefore be built
  // before the first file is created: a file made earlier would count as old and survive a
  // failure. The lookup ignores case, so an existing stock.dbf protects the name STOCK.DBF.
  Undo(Env& env, std::string dir) : env_(env), dir_(std::move(dir)) {
    for (const std::string& n : AllNames()) {
      if (engine::FindFileNoCase(env_, dir_, n).ok()) before_.insert(n);
    }
  }
  // Runs on every way out of the command, including the early returns of VM_RETURN_IF_ERROR, and
  // does nothing once Commit was called. Names found at the start are skipped, so data that was
  // there before is not removed.
  ~Undo() {
    if (committed_) return;
    for (const std::string& n : AllNames()) {
      if (before_.count(n)) continue;
      std::string path = engine::JoinPath(dir_, n);
      // Best effort: the failure that stopped the command is the one reported.
      if (env_.Exists(path)) (void)env_.Remove(path);
    }
  }
  // To be called after the last step that can fail; a return before it makes the destructor remove
  // the new files.
  void Commit() { committed_ = true; }

 private:
  // Derived from the table definitions, so a new table or index is covered without a change here.
  // The .TMP names cover the temporary table and memo files. Constructor and destructor both walk
  // this list, which keeps their names comparable.
  static std::vector<std::string> AllNames() {
    std::vector<std::string> names = TableFileNames();
    for (const data::TableDef& t : data::Tables()) {
      for (const data::IndexDef& ix : t.indexes) names.push_back(engine::IndexFileName(ix.file));
      names.push_back(t.name + ".DBF.TMP");
      if (t.has_memo()) names.push_back(t.name + ".DBT.TMP");
    }
    return names;
  }
  Env& env_;
  std::string dir_;
  // Holds the names as AllNames spells them, not as the disk does, because the destructor looks
  // them up by that spelling.
  std::set<std::string> before_;
  bool committed_ = false;
};

// Appends an empty record and then fills it, so a field missing from `values` keeps its blank
// content. If the second step fails the blank record is already appended; callers pass the error
// up and the whole data set is dropped by Undo.
Status AppendRow(engine::WorkArea& area, const FieldValues& values) {
  VM_RETURN_IF_ERROR(area.AppendBlank());
  return area.ReplaceMany(values);
}

engine::Value Text(std::string s) { return engine::Value(std::move(s)); }
engine::Value Money(int64_t cents) { return engine::Value(static_cast<double>(cents) / 100.0); }
engine::Value Count(int64_t n) { return engine::Value(static_cast<double>(n)); }

// ------------------------------------------------------------------ sample

struct SampleSupplier {
  // The key that kStock and SampleOrders refer to, and under which SampleFigures adds up the
  // turnover.
  const char* ref;
  const char* name;
  // Always four entries, one per SUPADD field; an unused one is "" and not null, since Text builds
  // a string from each.
  const char* address[4];
  const char* type;
  // The row is written in full first and then marked, so it still counts as a supplier in the
  // totals.
  bool deleted;
};

// Text in code page 437: \x81 u-umlaut, \x82 e-acute, \x84 a-umlaut,
// \x94 o-umlaut, \x9C pound sign, \xE1 sharp s.
const SampleSupplier kSuppliers[] = {
    {"ANVIL",
     "Anvil Fixings Ltd",
     {"Unit 4, Forge Lane", "Brackenfield", "Derbyshire", "DE55 7XY"},
     "Hardware",
     false},
    {"BRK",
     "Brackley Tool Supply",
     {"12 Mill Street", "Brackley", "", "NN13 4QT"},
     "Hardware",
     false},
    {"CASTOR",
     "Castor & Wheel Co.",
     {"Riverside Works", "Elmstead Road", "Colchester", "CO7 2PL"},
     "Hardware",
     false},
    {"KUHNE",
     "K\x81hne & S\x94hne Werkzeuge",
     {"Hafenstra\xE1"
      "e 8",
      "28217 Bremen", "Germany", ""},
     "Hardware",
     false},
    {"BYTE",
     "Bytewise Software Ltd",
     {"3 Station Approach", "Harrowgate", "", ""},
     "Software",
     false},
    {"CODEX",
     "Codex Licensing",
     {"Second Floor, Quay House", "Bristol", "BS1 4DJ", ""},
     "Software",
     false},
    {"PIXEL",
     "Pixelgrove Studios",
     {"The Old Bakery", "Church Walk", "Ludlow", "SY8 1AB"},
     "Software",
     false},
    {"QUILL",
     "Quill Office Systems",
     {"Quill House", "88 Kings Road", "Reading", "RG1 3AA"},
     "Software",
     false},
    {"GREEN",
     "Greenfield Packaging",
     {"Greenfield Estate", "Wakefield", "WF2 0XX", ""},
     "Miscellaneous",
     false},
    {"HOLLY",
     "Hollybrook Cleaning Supplies",
     {"7 Hollybrook Parade", "Norwich", "NR3 2QQ", ""},
     "Miscellaneous",
     false},
    {"NORTH",
     "Northgate Stationers",
     {"140 Northgate", "Chester", "CH1 2HT", ""},
     "Miscellaneous",
     false},
    {"OLDCO",
     "Oldcastle Trading (closed)",
     {"PO Box 19", "Oldcastle", "", ""},
     "Miscellaneous",
     true},
};

struct SampleStock {
  const char* code;
  const char* desc;
  const char* ref;
  int64_t pricep, prices;  // pence
  int64_t qty_in_stock;    // before the deliveries below
  const char* info;        // CR LF between lines; "" = no notes
  bool deleted;
};

// Codes must be distinct, as SampleFigures indexes the lines by code. Some strings are split right
// after a hex escape: the escape takes in every hex digit that follows, so \x9C directly before
// 8.50 would be read as one longer escape. The split ends it in time.
const SampleStock kStock[] = {
    {"AN001", "M6 hex bolts, zinc, box of 100", "ANVIL", 320, 595, 40,
     "Sold by the box.\r\nZinc plated, grade 8.8.", false},
    {"AN002", "Wall plugs, brown, box of 200", "ANVIL", 110, 249, 65, "", false},
    {"AN003", "Coach screws 8x80, box of 50", "ANVIL", 475, 850, 12,
     "Box price \x9C"
     "8.50 to trade.",
     false},
    {"AN004", "Brass butt hinge 75mm, pair", "ANVIL", 260, 499, 30,
     "Polished finish.\r\nScrews included.", false},
    {"BR001", "Claw hammer 16oz", "BRK", 640, 1299, 6, "Fibreglass shaft.", false},
    {"BR002", "Tenon saw 250mm", "BRK", 890, 1650, 4, "", false},
    {"BR003", "Chisel set, 4 pieces", "BRK", 1420, 2495, 3,
     "6, 12, 19 and 25mm.\r\nIn a roll-up case.", false},
    {"BR004", "Spirit level 600mm", "BRK", 720, 1350, 9, "", false},
    {"CA001", "Swivel castor 50mm", "CASTOR", 185, 360, 48, "Plate fixing, 4 holes.", false},
    {"CA002", "Braked castor 75mm", "CASTOR", 310, 575, 20, "", false},
    {"CA003", "Sack truck wheel 260mm", "CASTOR", 950, 1700, 5,
     "Pneumatic tyre.\r\n20mm bore.\r\nSold singly.", false},
    {"KU001", "Torque wrench 40-200Nm", "KUHNE", 3800, 6400, 2,
     "Made by K\x81hne & S\x94hne, Bremen.\r\nCalibration certificate included.", false},
    {"KU002", "Socket set 1/2in, 24 pieces", "KUHNE", 2750, 4500, 3, "Metal case.", false},
    {"KU003", "Hex key set, ball end", "KUHNE", 780, 1250, 10,
     "Gr\x94\xE1"
     "en 1.5 to 10mm.",
     false},
    {"BY001", "Stock ledger licence, 1 seat", "BYTE", 4500, 7900, 5, "Licence key sent by post.",
     false},
    {"BY002", "Stock ledger licence, 5 seats", "BYTE", 18000, 29900, 1, "", false},
    {"BY003", "Support contract, 1 year", "BYTE", 6000, 9900, 0,
     "Telephone support,\r\nweekdays 9 to 5.", false},
    {"CD001", "Payroll module upgrade", "CODEX", 12000, 18900, 2, "", false},
    {"CD002", "Report writer add-on", "CODEX", 3500, 5900, 4, "Needs version 2 or later.", false},
    // Sold below cost on purpose: a negative margin key in STOCK2.
    {"CD003", "Data conversion service", "CODEX", 25000, 24000, 0,
     "Priced per table.\r\nBelow cost: agreed with the caf\x82 chain account.", false},
    {"PX001", "Clip-art library, 2 discs", "PIXEL", 1200, 1995, 8, "", false},
    {"PX002", "Font pack, 50 faces", "PIXEL", 1800, 2995, 6, "Includes r\x82sum\x82 templates.",
     false},
    {"PX003", "Drawing tablet driver kit", "PIXEL", 900, 1495, 7, "", false},
    {"QU001", "Word processor, network", "QUILL", 9500, 14900, 1, "Per server.", false},
    {"QU002", "Spreadsheet, single user", "QUILL", 5500, 8900, 3, "", false},
    {"QU003", "Typing tutor", "QUILL", 800, 1250, 11, "School discount available.", false},
    {"QU004", "Label designer", "QUILL", 1100, 1750, 5, "", false},
    {"GR001", "Cardboard boxes 450mm, pack 25", "GREEN", 725, 1199, 14, "Double wall.", false},
    {"GR002", "Bubble wrap 750mm x 50m", "GREEN", 980, 1549, 6, "", false},
    {"GR003", "Parcel tape, brown, 6 rolls", "GREEN", 340, 599, 22, "48mm x 66m.", false},
    {"GR004", "Packing peanuts, 100 litres", "GREEN", 610, 999, 4, "Bulky: store in the loft.",
     false},
    {"HO001", "Floor cleaner, 5 litres", "HOLLY", 420, 749, 10, "", false},
    {"HO002", "Paper towels, 24 rolls", "HOLLY", 860, 1399, 8, "Also used in the caf\x82.", false},
    {"HO003", "Mop and bucket set", "HOLLY", 1150, 1899, 2, "", false},
    {"NO001", "A4 copier paper, 5 reams", "NORTH", 1120, 1795, 25, "80gsm, white.", false},
    {"NO002", "Ballpoint pens, blue, box 50", "NORTH", 410, 750, 18, "", false},
    {"NO003", "Lever arch files, 10 pack", "NORTH", 930, 1495, 9, "Assorted colours.", false},
    {"NO004", "Desk diary 2027", "NORTH", 380, 699, 0, "Week to view.\r\nNew stock in January.",
     false},
    {"NO005", "Fax rolls 210mm, 6 pack", "NORTH", 520, 895, 3, "No longer sold.", true},
    {"PX004", "Icon editor", "PIXEL", 1500, 2400, 2, "", false},
};

struct SampleLine {
  const char* code;
  // `delivered` must lie between 0 and `qty`: the difference is what the stock line shows as on
  // order, and equality over all lines marks the order complete.
  int64_t qty, delivered;
  int64_t price;  // pence; -1 = the stock line's PRICEP
};

struct SampleOrder {
  const char* ordno;
  const char* supplier;
  // Year, month and day as one decimal number: 20261005 is 5 October 2026.
  int32_t date;
  std::vector<SampleLine> lines;
};

// Built once, on the first call, and shared by reference afterwards. SampleFigures and
// WriteSampleOrders both read this list, so stock quantities, turnover and order rows agree with
// each other. Each code must exist in kStock and each supplier in kSuppliers.
const std::vector<SampleOrder>& SampleOrders() {
  static const std::vector<SampleOrder> orders = {
      {"PO1001", "ANVIL", 20261005, {{"AN001", 20, 20, -1}, {"AN002", 30, 30, -1}}},
      {"PO1002", "BRK", 20261012, {{"BR001", 10, 10, -1}, {"BR003", 5, 0, -1}}},
      {"PO1003", "BYTE", 20261020, {{"BY001", 3, 0, -1}}},
      {"PO1004",
       "GREEN",
       20261102,
       {{"GR001", 40, 25, -1}, {"GR002", 10, 10, 950}, {"GR003", 24, 0, -1}}},
      {"PO1005",
       "QUILL",
       20261109,
       {{"QU001", 2, 2, -1}, {"QU002", 4, 4, -1}, {"QU004", 6, 6, 1050}}},
      {"PO1006", "KUHNE", 20261116, {{"KU001", 2, 0, -1}, {"KU002", 3, 0, -1}}},
      {"PO1007", "HOLLY", 20261123, {{"HO001", 12, 12, -1}, {"HO002", 6, 6, -1}}},
      {"PO1008",
       "NORTH",
       20261201,
       {{"NO001", 15, 0, -1}, {"NO002", 10, 0, -1}, {"NO003", 8, 0, -1}, {"NO004", 25, 0, -1}}},
      {"PO1009", "CASTOR", 20261207, {{"CA001", 16, 8, -1}, {"CA002", 8, 0, -1}}},
      {"PO1010", "CODEX", 20261214, {{"CD003", 1, 0, -1}}},
      {"PO1011", "ANVIL", 20261215, {{"AN003", 10, 0, -1}, {"AN004", 6, 0, -1}}},
  };
  return orders;
}

// The figures the sample orders imply for the stock lines and suppliers.
struct SampleFigures {
  // Works out the totals before any row is written, because suppliers and stock lines go to disk
  // ahead of the orders they depend on. For PO1004, GR001 has 40 ordered and 25 delivered, so 15
  // stay on order; the supplier's turnover is 25 * 725 + 10 * 950 = 27625 pence.
  SampleFigures() {
    // This map has to be complete before the loop below, which calls Price and looks codes up in
    // it.
    for (const SampleStock& s : kStock) stock_by_code[s.code] = &s;
    for (const SampleOrder& o : SampleOrders()) {
      for (const SampleLine& l : o.lines) {
        on_order[l.code] += l.qty - l.delivered;
        delivered[l.code] += l.delivered;
        // Only delivered units count as turnover; an order with nothing delivered adds 0.
        sales[o.supplier] += l.delivered * Price(l);
      }
    }
  }
  // A line's price: its own, or its stock line's purchase price.
  int64_t Price(const SampleLine& l) const {
    // A price of 0 counts as the line's own price; only a negative one falls back to PRICEP. The
    // lookup with at() throws for a code that kStock lacks, so a new sample line needs its stock
    // line too.
    return l.price >= 0 ? l.price : stock_by_code.at(l.code)->pricep;
  }
  // The pointers go into kStock, which lives as long as the program, so copies of this map stay
  // valid.
  std::map<std::string, const SampleStock*> stock_by_code;
  // The writers read these with [], which yields 0 for a code or supplier that no order mentions.
  // That is why they take the figures as non-const.
  std::map<std::string, int64_t> on_order, delivered, sales;
};

// Selects the table's own work area and opens the table in it.
engine::Result<engine::WorkArea*> UseTable(engine::Database& db, const char* table) {
  const data::TableDef* def = data::FindTable(table);
  // The area is selected first because Use opens the table in whichever area is current. The
  // pointer returned belongs to the database, and the caller does not free it.
  VM_RETURN_IF_ERROR(db.Select(def->area));
  VM_RETURN_IF_ERROR(db.Use(table));
  return &db.current();
}

Status WriteSampleSuppliers(engine::Database& db, SampleFigures& figures, DataSetCounts* counts) {
  auto area = UseTable(db, "SUPP");
  if (!area.ok()) return area.status();
  for (const SampleSupplier& s : kSuppliers) {
    VM_RETURN_IF_ERROR(AppendRow(**area, {{"REF", Text(s.ref)},
                                          {"SNAME", Text(s.name)},
                                          {"SUPADD1", Text(s.address[0])},
                                          {"SUPADD2", Text(s.address[1])},
                                          {"SUPADD3", Text(s.address[2])},
                                          {"SUPADD4", Text(s.address[3])},
                                          {"TYPE", Text(s.type)},
                                          {"SALES", Money(figures.sales[s.ref])}}));
    if (s.deleted) VM_RETURN_IF_ERROR((*area)->Delete());
    ++counts->suppliers;
  }
  return db.CloseTable();
}

Status WriteSampleStock(engine::Database& db, SampleFigures& figures, DataSetCounts* counts) {
  auto area = UseTable(db, "STOCK");
  if (!area.ok()) return area.status();
  for (const SampleStock& s : kStock) {
    // The opening stock is raised by what the orders delivered, so the rows look as if the
    // deliveries had been booked. AN001 starts at 40, receives 20 and is written with QTYIS 60 and
    // QTYOO 0; GR001 gets 14 + 25 = 39 in stock and 15 on order.
    VM_RETURN_IF_ERROR(
        AppendRow(**area, {{"CODE", Text(s.code)},
                           {"DESC", Text(s.desc)},
                           {"INFO", engine::Value(s.info)},
                           {"REF", Text(s.ref)},
                           {"PRICEP", Money(s.pricep)},
                           {"PRICES", Money(s.prices)},
                           {"QTYIS", Count(s.qty_in_stock + figures.delivered[s.code])},
                           {"QTYOO", Count(figures.on_order[s.code])}}));
    if (s.deleted) VM_RETURN_IF_ERROR((*area)->Delete());
    ++counts->stock_lines;
  }
  return db.CloseTable();
}

Status WriteSampleOrders(engine::Database& db, const SampleFigures& figures,
                         DataSetCounts* counts) {
  auto area = UseTable(db, "ORHEAD");
  if (!area.ok()) return area.status();
  for (const SampleOrder& o : SampleOrders()) {
    // The header's totals are summed from the lines rather than stored with the sample, so they
    // cannot disagree with ORTRAN. PO1002 gives 15 ordered and 10 delivered, hence status false;
    // PO1001 gives 50 and 50, hence true.
    int64_t ordered = 0, done = 0;
    for (const SampleLine& l : o.lines) ordered += l.qty, done += l.delivered;
    VM_RETURN_IF_ERROR(
        AppendRow(**area, {{"ORDNO", Text(o.ordno)},
                           {"ORDSUP", Text(o.supplier)},
                           {"ORDDATE", engine::Value(engine::Date(o.date))},
                           {"ORDSTATUS", engine::Value(ordered > 0 && done == ordered)},
                           {"UNITSORD", Count(ordered)},
                           {"UNITSDEL", Count(done)}}));
    ++counts->orders;
  }
  // ORHEAD is closed before `area` is reused for ORTRAN, the table the second loop fills.
  VM_RETURN_IF_ERROR(db.CloseTable());
  area = UseTable(db, "ORTRAN");
  if (!area.ok()) return area.status();
  for (const SampleOrder& o : SampleOrders()) {
    for (const SampleLine& l : o.lines) {
      VM_RETURN_IF_ERROR(AppendRow(**area, {{"TORDNO", Text(o.ordno)},
                                            {"TORDCODE", Text(l.code)},
                                            {"TORDPRICE", Money(figures.Price(l))},
                                            {"TORDQTY", Count(l.qty)},
                                            {"TORDQTYDEL", Count(l.delivered)}}));
      ++counts->order_lines;
    }
  }
  // ORTRAN is still open here; WriteSampleRows closes it with CloseAll.
  return Status::OK();
}

// Writes rows only: no index is opened here, and WriteSample builds the indexes once all rows are
// in place.
Status WriteSampleRows(Env& env, const std::string& dir, DataSetCounts* counts) {
  SampleFigures figures;
  engine::Database db(env, dir);
  VM_RETURN_IF_ERROR(WriteSampleSuppliers(db, figures, counts));
  VM_RETURN_IF_ERROR(WriteSampleStock(db, figures, counts));
  VM_RETURN_IF_ERROR(WriteSampleOrders(db, figures, counts));
  // The status of closing is the result, so an error that shows up only then still fails the
  // command.
  return db.CloseAll();
}

// Looks for all table files before creating the first one. A single existing file, in any case of
// letters, refuses the whole command, so old and new tables are never mixed.
Status CreateTablesOnly(Env& env, const std::string& dir) {
  std::vector<std::string> existing = ExistingTableFiles(env, dir);
  if (!existing.empty()) {
    std::string list;
    for (const std::string& n : existing) list += (list.empty() ? "" : ", ") + n;
    // An empty directory name means the current one and is shown as "." in the message.
    return Status::InvalidArgument("tables exist already in " + (dir.empty() ? "." : dir) + ": " +
                                   list + " (nothing was written)");
  }
  for (const data::TableDef& t : data::Tables()) {
    VM_RETURN_IF_ERROR(engine::CreateTable(env, dir, t.name, t.fields));
  }
  return Status::OK();
}

// ---------------------------------------------------------------- generate

constexpr uint64_t kCodeSpace = 60466176;  // 36^5
// Digits come before letters, as in ASCII, so strings of equal width sort in the same order as the
// numbers they stand for.
const char kDigits36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A bijection of 0..36^5-1 (the multiplier is prime to 2 and 3), so that
// generated keys are distinct but not in record order.
uint64_t Scramble(uint64_t i, uint64_t salt) { return (i * 16777259 + salt * 7919) % kCodeSpace; }

// Fills from the right and pads with zeros: 36 at width 5 gives 00010. A value of 36^width or more
// would lose its leading digits; the callers pass results of Scramble, which are below 36^5, at
// width 5.
std::string Base36(uint64_t v, int width) {
  std::string s(width, '0');
  for (int i = width - 1; i >= 0; --i, v /= 36) s[i] = kDigits36[v % 36];
  return s;
}

int32_t DateOfDay(uint64_t day) {  // day 0 = 2026-01-01, within 2026
  static const int kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The remainder keeps the month loop inside the table and makes day 365 start again at 1
  // January. Day 31 passes January, leaving d = 0 and m = 1, which gives 20260201.
  int d = static_cast<int>(day % 365), m = 0;
  while (d >= kMonth[m]) d -= kMonth[m++];
  return 2026 * 10000 + (m + 1) * 100 + d + 1;
}

constexpr int64_t kMaxQuantity = 999999;     // N(6,0)
// The largest amount the turnover field holds, 99999.99, in pence.
constexpr int64_t kMaxSalesCents = 9999999;  // N(8,2)

// A pseudo-random permutation of 0..n-1 and its inverse: a four-round
// Feistel network on a square of side ceil(sqrt(n)), walked until it lands
// inside 0..n-1 (rarely more than once, as the square is little larger).
class Shuffle {
 public:
  // Finds the smallest side whose square holds n values: for n = 10 the side is 4 and the square
  // has 16 places, 6 of them outside the range. For n = 0 the side stays 1, so the divisions by it
  // remain valid.
  Shuffle(uint64_t n, uint64_t seed) : n_(n), side_(1) {
    while (side_ * side_ < n_) ++side_;
    // Each round gets its own key, all derived from the seed, so the same n and seed give the same
    // permutation.
    for (uint64_t& k : keys_) k = Mix(seed += 0x9E3779B97F4A7C15ull);
  }
  // Splits x into two digits of base `side_` and mixes them over the rounds, which permutes the
  // square. A result outside 0..n-1 is sent through again. As x starts inside the range, the walk
  // along its cycle must come back inside, and two inputs cannot meet on the same result. x must
  // be below n; with n = 0 no value would end the loop.
  uint64_t Forward(uint64_t x) const {
    do {
      uint64_t l = x / side_, r = x % side_;
      for (uint64_t k : keys_) {
        const uint64_t t = (l + Mix(r ^ k) % side_) % side_;
        l = r;
        r = t;
      }
      x = l * side_ + r;
    } while (x >= n_);
    return x;
  }
  // Undoes Forward: the rounds run with the keys in reverse order, and the walk passes back over
  // the same outside values. Backward(Forward(x)) is x for every x below n, which is what lets the
  // generator go from supplier to lines and from line to supplier.
  uint64_t Backward(uint64_t y) const {
    do {
      uint64_t l = y / side_, r = y % side_;
      for (int i = kRounds - 1; i >= 0; --i) {
        // `side_` is added before subtracting because the numbers are unsigned and would wrap
        // below 0. With side 4, r = 1 and a mixed value of 3 this gives (1 + 4 - 3) % 4 = 2, and
        // the forward step returns (2 + 3) % 4 = 1.
        const uint64_t t = (r + side_ - Mix(l ^ keys_[i]) % side_) % side_;
        r = l;
        l = t;
      }
      y = l * side_ + r;
    } while (y >= n_);
    return y;
  }
  // Also serves outside this class as a hash for a line's figures and a supplier's starting place.
  // Changing a constant changes all generated data for a given seed.
  static uint64_t Mix(uint64_t z) {  // a 64-bit finalizer
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  static constexpr int kRounds = 4;
  uint64_t n_, side_;
  uint64_t keys_[kRounds];
};

// The generator keeps no table in memory. A stock line's prices and opening
// stock are a hash of its record number; its supplier comes from its place
// in a shuffle of the lines (the places of supplier s are one range of it),
// so that each supplier's lines can be found from the supplier. The orders
// take each supplier's live lines in turn, from a point of the range that
// moves on with every order; what they put on order and deliver of each line
// is sorted by line through an unnamed scratch file beside the tables and
// summed while the stock lines
// are written. What it keeps per supplier: its turnover, how many of its
// lines are live and ordered so far, and where its next order starts.
class Generator {
 public:
  // The options are copied, but `p` is kept by reference and must outlive the generator. Random
  // numbers and shuffle both start from the seed, so equal options give equal tables.
  Generator(Env& env, std::string dir, const GenerateOptions& o, const Progress& p)
      : env_(env),
        dir_(std::move(dir)),
        o_(o),
        progress_(p),
        rng_(o.seed),
        shuffle_(o.stock, o.seed),
        quantities_(env_, dir_, kQuantityKey, false,
                    engine::RunEntriesFor(kQuantitySortBytes, {kQuantityKey})) {}

  // The order is fixed by the data. The plan sets the live counts that orders divide by; the
  // orders fill `quantities_` and `sales_`; the stock lines use up the first and the suppliers
  // take the second. Writing stock or suppliers sooner would miss the orders' figures.
  Status Run(DataSetCounts* counts) {
    PlanSuppliers();
    VM_RETURN_IF_ERROR(WriteOrders(counts));
    VM_RETURN_IF_ERROR(WriteStock(counts));
    return WriteSuppliers(counts);
  }

 private:
  // A line's order quantities in the sort: its number (big-endian), what is
  // on order, what was delivered (each at most 20).
  static constexpr int kQuantityKey = 6;
  static constexpr size_t kQuantitySortBytes = 8 << 20;
  // Must stay small enough for one byte, as AppendOrder stores quantities in single key bytes.
  static constexpr int64_t kMaxLineQuantity = 20;
  // Enters the overflow check in PickOrderLines as the worst case, so LineAt must not exceed it.
  static constexpr int64_t kMaxOpeningStock = 499;

  // Gives 0..n-1, and 0 for n = 0 without drawing. All draws share one sequence, so an added,
  // dropped or moved call changes everything drawn after it for the same seed.
  uint64_t Next(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // A stage of `total` records begins; Tick tells how far it is, every 4096th.
  void Say(const std::string& s, uint64_t total = 0) {
    stage_ = s;
    stage_total_ = total;
    if (progress_) progress_(s, 0, total);
  }
  void Tick(uint64_t done) {
    // The mask is true for multiples of 4096, 0 included, and keeps the callback out of most
    // rounds of the loops.
    if (progress_ && (done & 4095) == 0) progress_(stage_, done, stage_total_);
  }
  // Salt 1 here and 2 in Code keep the two key series apart. Supplier 0 scrambles to 7919 and
  // becomes S0063Z. References are distinct as long as the numbers stay below 36^5.
  std::string Ref(uint64_t s) const { return "S" + Base36(Scramble(s, 1), 5); }
  std::string Code(uint64_t i) const { return Base36(Scramble(i, 2), 5); }

  // What a stock line is made of, from its number alone.
  struct Line {
    uint32_t pricep, prices, qty_is;  // pence, pence, units before the orders
  };
  // Depends on the seed and the number alone, so an order and the stock line written later arrive
  // at the same price without any table in memory. Different bits of the one hash feed the three
  // figures.
  Line LineAt(uint64_t i) const {
    const uint64_t h = Shuffle::Mix(o_.seed * 0xD1B54A32D192ED03ull + i);
    Line l;
    l.pricep = static_cast<uint32_t>(50 + h % 2950);                           // 0.50 .. 29.99
    // The percentage runs from 90 to 179 and the division rounds down: 333 pence at 95% gives 316.
    // Some lines therefore sell below cost.
    l.prices = static_cast<uint32_t>(l.pricep * (90 + (h >> 16) % 90) / 100);  // -10% .. +79%
    l.qty_is = static_cast<uint32_t>((h >> 32) % (kMaxOpeningStock + 1));
    return l;
  }
  bool Deleted(uint64_t i) const {
    return o_.deleted_stock_every > 0 && i % o_.deleted_stock_every == o_.deleted_stock_every - 1;
  }
  // The places of supplier s in the shuffle: First(s) .. First(s + 1) - 1.
  uint64_t First(uint64_t s) const { return (s * o_.stock + o_.suppliers - 1) / o_.suppliers; }
  // Rounds down where First rounds up, which makes the two fit. With 10 lines and 3 suppliers the
  // ranges start at 0, 4 and 7: place 3 gives 9 / 10 = 0, place 4 gives 12 / 10 = 1 and place 7
  // gives 21 / 10 = 2. Needs at least one stock line, as it divides by their number.
  uint64_t SupplierOf(uint64_t i) const { return shuffle_.Forward(i) * o_.suppliers / o_.stock; }

  // How many live lines each supplier has, and where its orders start.
  void PlanSuppliers() {
    const uint64_t suppliers = o_.suppliers;
    sales_.assign(suppliers, 0);
    ordered_.assign(suppliers, 0);
    live_.assign(suppliers, 0);
    next_.assign(suppliers, 0);
    for (uint64_t s = 0; s < suppliers; ++s) {
      const uint64_t places = First(s + 1) - First(s);
      live_[s] = static_cast<uint32_t>(places);
      // With more suppliers than stock lines some have no places; the test avoids a remainder by 0
      // for them.
      if (places > 0) next_[s] = static_cast<uint32_t>(Shuffle::Mix(o_.seed ^ s) % places);
    }
    const uint64_t every = o_.deleted_stock_every;
    // Visits only the deleted lines and takes each off its supplier's count. With every = 0 the
    // start value wraps to a huge number, but the condition tests `every` and the loop does not
    // run.
    for (uint64_t i = every - 1; every > 0 && i < o_.stock; i += every) --live_[SupplierOf(i)];
    for (uint64_t s = 0; s < suppliers; ++s) {
      // Orders draw from this list only, which guarantees that live_[s] is at least 1 in
      // PickOrderLines. Without that, its division would fail and its search for a live line would
      // not end.
      if (live_[s] > 0) with_stock_.push_back(static_cast<uint32_t>(s));
    }
  }

  // A line of an order being made: its stock line, price and quantities.
  struct OrderLine {
    uint32_t stock, pricep;
    // `del` starts at 0 and is set by ChooseDeliveries, between 0 and `qty`.
    int64_t qty, del;
  };

  // The two tables an order goes to, and the positions of their fields.
  struct OrderTables {
    explicit OrderTables(BulkAppender& heads, BulkAppender& lines)
        : h(heads),
          l(lines),
          h_ordno(h.FieldIndex("ORDNO")),
          h_sup(h.FieldIndex("ORDSUP")),
          h_date(h.FieldIndex("ORDDATE")),
          h_status(h.FieldIndex("ORDSTATUS")),
          h_ord(h.FieldIndex("UNITSORD")),
          h_del(h.FieldIndex("UNITSDEL")),
          l_no(l.FieldIndex("TORDNO")),
          l_code(l.FieldIndex("TORDCODE")),
          l_price(l.FieldIndex("TORDPRICE")),
          l_qty(l.FieldIndex("TORDQTY")),
          l_del(l.FieldIndex("TORDQTYDEL")),
          blank_head(h.BlankRecord()),
          blank_line(l.BlankRecord()) {}
    // These references must stay declared before the positions and blank records, since members
    // are initialised in declaration order and those use them.
    BulkAppender &h, &l;
    const int h_ordno, h_sup, h_date, h_status, h_ord, h_del;
    const int l_no, l_code, l_price, l_qty, l_del;
    const std::string blank_head, blank_line;
    // One buffer for both tables, overwritten from a blank record before each row so that nothing
    // of the previous row remains.
    std::string rec;
  };

  Status WriteOrders(DataSetCounts* counts) {
    // Without orders the two tables stay empty as created, and the sorter simply has no entries
    // for WriteStock.
    if (o_.orders == 0) return Status::OK();
    if (with_stock_.empty()) {
      return Status::InvalidArgument("orders need stock lines that are not marked deleted");
    }
    Say("writing " + std::to_string(o_.orders) + " orders", o_.orders);
    auto heads = BulkAppender::Open(env_, dir_, "ORHEAD");
    if (!heads.ok()) return heads.status();
    auto lines = BulkAppender::Open(env_, dir_, "ORTRAN");
    if (!lines.ok()) return lines.status();
    OrderTables out(**heads, **lines);
    std::vector<OrderLine> order_lines;
    for (uint64_t j = 0; j < o_.orders; ++j) {
      Tick(j);
      const uint32_t s = with_stock_[Next(with_stock_.size())];
      // Picking moves the supplier's starting place on, ChooseDeliveries then sets `del`, and only
      // AppendOrder adds to the turnover. The three must run in this order for each order.
      VM_RETURN_IF_ERROR(PickOrderLines(s, &order_lines));
      if (!ChooseDeliveries(s, order_lines)) return TooManyOrders();
      VM_RETURN_IF_ERROR(AppendOrder(j, s, order_lines, out, counts));
    }
    VM_RETURN_IF_ERROR(out.l.Finish());
    return out.h.Finish();
  }

  // The lines of an order of supplier s: 1 to 5 of its live stock lines.
  Status PickOrderLines(uint32_t s, std::vector<OrderLine>* order_lines) {
    const uint64_t first = First(s), places = First(s + 1) - first;
    // At most as many lines as the supplier has live ones, so one order cannot hold the same stock
    // line twice: with 3 live lines n is 1 to 3.
    const uint64_t n = 1 + Next(std::min<uint64_t>(5, live_[s]));
    // Each order takes the supplier's next live lines, so that every live
    // line is on at most ceil(ordered / live) order lines: the stock
    // quantities cannot overflow while that many lines of 20 fit them.
    const uint64_t per_line = (ordered_[s] + n + live_[s] - 1) / live_[s];
    // Takes the worst case of full quantities and full opening stock. With 7 lines ordered, 3 more
    // wanted and 4 live, per_line is (7 + 3 + 3) / 4 = 3. The limit is reached at 49975 order
    // lines per stock line: 499 + 49975 * 20 is exactly 999999, and one more is refused.
    if (kMaxOpeningStock + per_line * kMaxLineQuantity > kMaxQuantity) return TooManyOrders();
    order_lines->clear();
    uint64_t place = next_[s];
    while (order_lines->size() < n) {
      // `place` counts within the supplier's range; adding `first` makes it a place in the whole
      // shuffle, and Backward turns that into the stock line's number.
      const uint64_t i = shuffle_.Backward(first + place);
      place = place + 1 == places ? 0 : place + 1;
      // A deleted line is passed over without counting towards n. The loop ends because at least n
      // live lines lie in the range.
      if (Deleted(i)) continue;
      order_lines->push_back({static_cast<uint32_t>(i), LineAt(i).pricep,
                              static_cast<int64_t>(1 + Next(kMaxLineQuantity)), 0});
    }
    // Stored after the last line taken, so the supplier's next order goes on from there and the
    // orders spread evenly over its lines.
    next_[s] = static_cast<uint32_t>(place);
    ordered_[s] += static_cast<uint32_t>(n);
    return Status::OK();
  }

  // Open, part-delivered or complete; when the turnover would overflow its
  // field, the other states are tried in turn. False when none fits.
  bool ChooseDeliveries(uint32_t s, std::vector<OrderLine>& order_lines) {
    // State 0 is open, 1 part-delivered and 2 complete. A negative percentage makes the three
    // equally likely; otherwise that share is complete and the rest is split between the other
    // two. With 60, draws 0 to 59 give complete.
    int wanted = o_.complete_percent < 0                             ? static_cast<int>(Next(3))
                 : static_cast<int>(Next(100)) < o_.complete_percent ? 2
                                                                     : static_cast<int>(Next(2));
    for (int attempt = 0; attempt < 3; ++attempt) {
      int state = (wanted + attempt) % 3;
      // Sums on a copy, because an attempt may be given up; AppendOrder adds to the stored
      // turnover once the state is settled.
      int64_t sales = sales_[s];
      for (size_t k = 0; k < order_lines.size(); ++k) {
        OrderLine& x = order_lines[k];
        // A part delivery covers half of the first line only, rounded down: 7 ordered gives 3, and
        // 1 ordered gives 0. State 0 clears what an earlier attempt set.
        x.del = state == 2 ? x.qty : (state == 1 && k == 0 ? x.qty / 2 : 0);
        sales += x.del * x.pricep;
      }
      if (sales <= kMaxSalesCents) return true;
    }
    return false;
  }

  // Order j's lines and header, and its quantities for the stock lines.
  Status AppendOrder(uint64_t j, uint32_t s, const std::vector<OrderLine>& order_lines,
                     OrderTables& out, DataSetCounts* counts) {
    // Adding 10000000 and cutting off the first digit pads the number with zeros: j = 0 gives
    // 10000001 and then P0000001. This keeps seven digits for up to 9999999 orders.
    const std::string ordno = "P" + std::to_string(10000000 + j + 1).substr(1);
    BulkAppender& l = out.l;
    std::string& rec = out.rec;
    int64_t ordered = 0, delivered = 0;
    for (const OrderLine& x : order_lines) {
      char key[kQuantityKey];
      for (int b = 0; b < 4; ++b) key[b] = static_cast<char>(x.stock >> (24 - 8 * b));
      // Still outstanding, not ordered: 12 ordered with 5 delivered stores 7 here and 5 in the
      // next byte.
      key[4] = static_cast<char>(x.qty - x.del);
      key[5] = static_cast<char>(x.del);
      // Two orders can produce the same six bytes for a line, and both must be counted. The
      // running number differs for each entry; WriteStock reads it back but does not use it.
      VM_RETURN_IF_ERROR(quantities_.Add(key, ++quantity_entries_));
      // The same sum that ChooseDeliveries tested against the limit, so the stored turnover stays
      // within its field.
      sales_[s] += x.del * x.pricep;
      ordered += x.qty;
      delivered += x.del;
      rec = out.blank_line;
      VM_RETURN_IF_ERROR(l.Set(&rec, out.l_no, engine::Value(ordno)));
      VM_RETURN_IF_ERROR(l.Set(&rec, out.l_code, engine::Value(Code(x.stock))));
      VM_RETURN_IF_ERROR(l.Set(&rec, out.l_price, Money(x.pricep)));
      VM_RETURN_IF_ERROR(l.Set(&rec, out.l_qty, Count(x.qty)));
      VM_RETURN_IF_ERROR(l.Set(&rec, out.l_del, Count(x.del)));
      VM_RETURN_IF_ERROR(l.Append(rec));
      ++counts->order_lines;
    }
    BulkAppender& h = out.h;
    rec = out.blank_head;
    VM_RETURN_IF_ERROR(h.Set(&rec, out.h_ordno, engine::Value(ordno)));
    VM_RETURN_IF_ERROR(h.Set(&rec, out.h_sup, engine::Value(Ref(s))));
    VM_RETURN_IF_ERROR(h.Set(&rec, out.h_date, engine::Value(engine::Date(DateOfDay(j)))));
    // An order has at least one line of at least one unit, so equal totals mean a full delivery
    // and not an empty order.
    VM_RETURN_IF_ERROR(h.Set(&rec, out.h_status, engine::Value(delivered == ordered)));
    VM_RETURN_IF_ERROR(h.Set(&rec, out.h_ord, Count(ordered)));
    VM_RETURN_IF_ERROR(h.Set(&rec, out.h_del, Count(delivered)));
    VM_RETURN_IF_ERROR(h.Append(rec));
    ++counts->orders;
    return Status::OK();
  }

  static Status TooManyOrders() {
    return Status::InvalidArgument(
        "too many orders for the stock lines and suppliers: quantities on order or "
        "turnover would overflow their fields (ask for fewer orders)");
  }

  // Merges two sequences in line order: the stock lines, computed from their numbers, and the
  // sorted order quantities. One pass is enough, and only the current entry is looked at.
  Status WriteStock(DataSetCounts* counts) {
    Say("writing " + std::to_string(o_.stock) + " stock lines", o_.stock);
    // The 15 entries must match the remainder taken for DESC below.
    static const char* kWhat[] = {"bolts",   "hinges",  "brackets", "licence", "cable",
                                  "paper",   "boxes",   "tape",     "castors", "labels",
                                  "cleaner", "toolkit", "fonts",    "screws",  "files"};
    auto opened = BulkAppender::Open(env_, dir_, "STOCK");
    if (!opened.ok()) return opened.status();
    BulkAppender& a = **opened;
    const int f_code = a.FieldIndex("CODE"), f_desc = a.FieldIndex("DESC"),
              f_info = a.FieldIndex("INFO"), f_ref = a.FieldIndex("REF"),
              f_pricep = a.FieldIndex("PRICEP"), f_prices = a.FieldIndex("PRICES"),
              f_qtyis = a.FieldIndex("QTYIS"), f_qtyoo = a.FieldIndex("QTYOO");
    const std::string blank = a.BlankRecord();
    // The orders' quantities come in line order.
    VM_RETURN_IF_ERROR(quantities_.Finish());
    const uint8_t* q = nullptr;
    uint32_t unused = 0;
    // Reads one entry ahead; the loop over the lines expects `more` and `q` to describe an entry
    // not yet counted.
    auto more = quantities_.Next(&q, &unused);
    std::string rec;
    for (uint64_t i = 0; i < o_.stock; ++i) {
      Tick(i);
      const Line line = LineAt(i);
      int64_t qty_oo = 0, qty_is = line.qty_is;
      // Has no start step: the entry that ends it belongs to a later line and is kept for that
      // one. Entries (7, 5) and (0, 20) for the same line add 7 to the units on order and 25 to
      // those in stock.
      for (;; more = quantities_.Next(&q, &unused)) {
        if (!more.ok()) return more.status();
        // `more` is tested first, as `q` is meaningful only when an entry was returned. A line
        // without orders stops here at once with its opening figures.
        if (!*more || Load32(q) != i) break;
        qty_oo += q[4];
        qty_is += q[5];
      }
      rec = blank;
      std::string code = Code(i);
      VM_RETURN_IF_ERROR(a.Set(&rec, f_code, engine::Value(code)));
      VM_RETURN_IF_ERROR(
          a.Set(&rec, f_desc, engine::Value("Article " + code + ", " + kWhat[i % 15])));
      if (o_.memo_every > 0 && i % o_.memo_every == 0) {
        VM_RETURN_IF_ERROR(
            a.Set(&rec, f_info,
                  engine::Value("Generated line " + std::to_string(i + 1) +
                                ".\r\nReorder in packs of " + std::to_string(5 + i % 20) + ".")));
      }
      // Agrees with the supplier on the orders, because PickOrderLines found the line through the
      // inverse of this mapping.
      VM_RETURN_IF_ERROR(a.Set(&rec, f_ref, engine::Value(Ref(SupplierOf(i)))));
      VM_RETURN_IF_ERROR(a.Set(&rec, f_pricep, Money(line.pricep)));
      VM_RETURN_IF_ERROR(a.Set(&rec, f_prices, Money(line.prices)));
      VM_RETURN_IF_ERROR(a.Set(&rec, f_qtyis, Count(qty_is)));
      VM_RETURN_IF_ERROR(a.Set(&rec, f_qtyoo, Count(qty_oo)));
      if (Deleted(i)) BulkAppender::SetDeleted(&rec, true);
      VM_RETURN_IF_ERROR(a.Append(rec));
      ++counts->stock_lines;
    }
    // The last entry has been read and `q` is not used again, so the sorter can let go of its
    // storage before the table is finished.
    quantities_.Release();
    return a.Finish();
  }

  // The reverse of the key bytes written in AppendOrder; both must keep the same byte order.
  static uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }

  // Comes last because the turnover is complete only after the orders. Streets change with every
  // supplier and towns with every seventh, so the pair repeats after 56 suppliers; the remainders
  // must match the array lengths.
  Status WriteSuppliers(DataSetCounts* counts) {
    Say("writing " + std::to_string(o_.suppliers) + " suppliers", o_.suppliers);
    static const char* kStreets[] = {"High Street",  "Station Road", "Mill Lane",  "Church Street",
                                     "Market Place", "Park Road",    "Queens Road"};
    static const char* kTowns[] = {"Leicester", "Norwich", "Exeter", "Carlisle",
                                   "Swindon",   "Lincoln", "Bath",   "Dundee"};
    auto opened = BulkAppender::Open(env_, dir_, "SUPP");
    if (!opened.ok()) return opened.status();
    BulkAppender& a = **opened;
    const int f_ref = a.FieldIndex("REF"), f_name = a.FieldIndex("SNAME"),
              f_add1 = a.FieldIndex("SUPADD1"), f_add2 = a.FieldIndex("SUPADD2"),
              f_type = a.FieldIndex("TYPE"), f_sales = a.FieldIndex("SALES");
    const std::string blank = a.BlankRecord();
    std::string rec;
    for (uint64_t s = 0; s < o_.suppliers; ++s) {
      Tick(s);
      rec = blank;
      std::string ref = Ref(s);
      VM_RETURN_IF_ERROR(a.Set(&rec, f_ref, engine::Value(ref)));
      VM_RETURN_IF_ERROR(a.Set(&rec, f_name, engine::Value("Supplier " + ref)));
      VM_RETURN_IF_ERROR(
          a.Set(&rec, f_add1, engine::Value(std::to_string(1 + s % 200) + " " + kStreets[s % 7])));
      VM_RETURN_IF_ERROR(a.Set(&rec, f_add2, engine::Value(kTowns[(s / 7) % 8])));
      // Drawn from the sequence the orders have already used, so the same seed with another number
      // of orders can give a supplier another type.
      VM_RETURN_IF_ERROR(a.Set(
          &rec, f_type,
          engine::Value(std::string(data::kSupplierTypes[Next(data::kSupplierTypes.size())]))));
      VM_RETURN_IF_ERROR(a.Set(&rec, f_sales, Money(sales_[s])));
      VM_RETURN_IF_ERROR(a.Append(rec));
      ++counts->suppliers;
    }
    return a.Finish();
  }

  Env& env_;
  // Must stay declared before `quantities_`, whose initialiser reads it; the constructor's
  // argument has been moved from by then.
  std::string dir_;
  GenerateOptions o_;
  const Progress& progress_;
  std::string stage_;
  uint64_t stage_total_ = 0;
  std::mt19937_64 rng_;
  Shuffle shuffle_;
  engine::EntrySorter quantities_;    // the order lines' quantities, by stock line
  uint32_t quantity_entries_ = 0;     // the entries given it so far
  std::vector<int64_t> sales_;        // per supplier: turnover in pence,
  std::vector<uint32_t> ordered_;     // its lines on orders so far,
  std::vector<uint32_t> live_;        // its lines not marked deleted,
  // Counted from the start of the supplier's own range, not of the whole shuffle.
  std::vector<uint32_t> next_;        // the place its next order starts at
  std::vector<uint32_t> with_stock_;  // suppliers with at least one live stock line
};

}  // namespace

// Memo files are listed only for tables that have a memo field. Undo and ExistingTableFiles both
// build on this list, so what blocks a command and what is cleaned up follow the same definitions.
std::vector<std::string> TableFileNames() {
  std::vector<std::string> names;
  for (const data::TableDef& t : data::Tables()) {
    names.push_back(t.name + ".DBF");
    if (t.has_memo()) names.push_back(t.name + ".DBT");
  }
  return names;
}

std::vector<std::string> ExistingTableFiles(Env& env, const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& n : TableFileNames()) {
    auto f = engine::FindFileNoCase(env, dir, n);
    if (f.ok()) found.push_back(*f);
  }
  return found;
}

// Opens the table in a database of its own and hands over all its indexes in one request, so
// `progress` reports on them together. The rows must be complete and the table closed elsewhere
// before this is called.
Status BuildTableIndexes(Env& env, const std::string& dir, const data::TableDef& def,
                         const engine::BuildProgress& progress) {
  engine::Database db(env, dir);
  VM_RETURN_IF_ERROR(db.Select(def.area));
  VM_RETURN_IF_ERROR(db.Use(def.name));
  std::vector<engine::IndexBuildRequest> specs;
  for (const data::IndexDef& ix : def.indexes) specs.push_back({ix.expression, ix.file, ix.unique});
  VM_RETURN_IF_ERROR(db.BuildIndexes(specs, progress));
  return db.CloseTable();
}

// Goes table by table and stops at the first failure, leaving the indexes of earlier tables
// rebuilt. Callers that create the tables rely on Undo to remove them again.
Status RebuildAllIndexes(Env& env, const std::string& dir, const Progress& progress) {
  for (const data::TableDef& t : data::Tables()) {
    engine::BuildProgress told;
    if (progress) {
      std::string names;
      for (const data::IndexDef& ix : t.indexes) names += (names.empty() ? "" : ", ") + ix.file;
      const std::string what = t.name + ": building " + names;
      // `what` is captured by value, as it goes out of scope before the callback is used;
      // `progress` is captured by reference and outlives the call below. Without a progress
      // function `told` stays empty.
      told = [&progress, what](uint64_t done, uint64_t total) { progress(what, done, total); };
    }
    VM_RETURN_IF_ERROR(BuildTableIndexes(env, dir, t, told));
  }
  return Status::OK();
}

Status CreateTables(Env& env, const std::string& dir) {
  // Must precede CreateTablesOnly. When that refuses because tables exist, Undo has noted them and
  // leaves them alone.
  Undo undo(env, dir);
  VM_RETURN_IF_ERROR(CreateTablesOnly(env, dir));
  // Indexes are built for the empty tables as well, so the new directory has its full set of
  // files.
  VM_RETURN_IF_ERROR(RebuildAllIndexes(env, dir));
  undo.Commit();
  return Status::OK();
}

// Rows first, indexes after, and Commit only when both succeeded. The counts returned include the
// rows marked deleted.
engine::Result<DataSetCounts> WriteSample(Env& env, const std::string& dir) {
  Undo undo(env, dir);
  VM_RETURN_IF_ERROR(CreateTablesOnly(env, dir));
  DataSetCounts counts;
  VM_RETURN_IF_ERROR(WriteSampleRows(env, dir, &counts));
  VM_RETURN_IF_ERROR(RebuildAllIndexes(env, dir));
  undo.Commit();
  return counts;
}

engine::Result<DataSetCounts> Generate(Env& env, const std::string& dir,
                                       const GenerateOptions& options, const Progress& progress) {
  // All limits are checked before anything touches the directory. One supplier is the minimum
  // because the generator divides the stock lines among them; zero would be a division by 0.
  if (options.suppliers < 1 || options.suppliers > GenerateOptions::kMaxSuppliers) {
    return Status::InvalidArgument("--suppliers must be 1 to " +
                                   std::to_string(GenerateOptions::kMaxSuppliers));
  }
  if (options.stock > GenerateOptions::kMaxStock) {
    return Status::InvalidArgument("--stock must be 0 to " +
                                   std::to_string(GenerateOptions::kMaxStock));
  }
  if (options.orders > GenerateOptions::kMaxOrders) {
    return Status::InvalidArgument("--orders must be 0 to " +
                                   std::to_string(GenerateOptions::kMaxOrders));
  }
  Undo undo(env, dir);
  VM_RETURN_IF_ERROR(CreateTablesOnly(env, dir));
  DataSetCounts counts;
  // A refusal for too many orders can come only here, with part of the rows written; Undo then
  // removes the new files.
  VM_RETURN_IF_ERROR(Generator(env, dir, options, progress).Run(&counts));
  VM_RETURN_IF_ERROR(RebuildAllIndexes(env, dir, progress));
  undo.Commit();
  return counts;
}

}  // namespace vm::tool
