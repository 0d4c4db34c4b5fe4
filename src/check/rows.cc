// The rows of each table for the rules across tables, with the rules on
// single values (I2, I3) checked as they are taken.
#include <cmath>
#include <cstdio>
#include <vector>

#include "check/cross.h"

namespace vm::check {
namespace {

using engine::DbfFile;

// The supplier types for a message: "Hardware, Software or Miscellaneous".
std::string SupplierTypeList() {
  std::string out;
  for (size_t i = 0; i < data::kSupplierTypes.size(); ++i) {
    // The separator goes before item i, so the last item is the one that gets " or ": of three,
    // item 0 gets none, item 1 a comma and item 2 the " or ".
    if (i > 0) out += i + 1 == data::kSupplierTypes.size() ? " or " : ", ";
    out += data::kSupplierTypes[i];
  }
  return out;
}

// `field` is a position in the table's definition, the same index that Values uses, not a position
// in the file.
const std::string& Name(const LoadedTable& t, int field) { return t.def->fields[field].name; }
// Rounds to the nearest whole number, halves away from zero, so a double just under 12 gives 12
// where a cast would give 11.
int64_t Whole(const Values& v, int field) { return std::llround(v[field].number); }

}  // namespace

RowStream::RowStream(engine::Env& env, const std::string& scratch_dir, size_t key_bytes,
                     size_t payload_bytes, size_t run_entries, bool by_key_and_record)
    : k_(key_bytes),
      p_(payload_bytes),
      sorter_(env, scratch_dir, static_cast<int>(key_bytes + 4 + payload_bytes), false,
              run_entries) {
  // The payload never takes part in the ordering. With a key of 6 bytes and a payload of 16, an
  // entry is 26 bytes and sorts on its first 6, or on its first 10 when the record number is to
  // break ties.
  sorter_.SortOnPrefix(by_key_and_record ? k_ + 4 : k_);
  entry_.resize(k_ + 4 + p_);
}

// Has to run before CrossRules::Begin and Take, which choose by t.kind and read fields through
// t.at. A table with another name keeps kOther and positions of -1, and so yields no rows.
void ResolveRuleFields(LoadedTable& t) {
  const data::TableDef& def = *t.def;
  // Finds a field by its exact name, case included, and gives its position in the definition or
  // -1.
  auto at = [&](const char* name) {
    for (size_t i = 0; i < def.fields.size(); ++i) {
      if (def.fields[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  RuleFields& f = t.at;
  if (def.name == "SUPP") {
    t.kind = TableKind::kSupp;
    f.ref = at("REF"), f.sname = at("SNAME"), f.supadd1 = at("SUPADD1"), f.type = at("TYPE");
  } else if (def.name == "STOCK") {
    t.kind = TableKind::kStock;
    f.code = at("CODE"), f.desc = at("DESC"), f.ref = at("REF");
    f.pricep = at("PRICEP"), f.prices = at("PRICES"), f.qtyis = at("QTYIS"), f.qtyoo = at("QTYOO");
  } else if (def.name == "ORHEAD") {
    t.kind = TableKind::kHead;
    f.ordno = at("ORDNO"), f.ordsup = at("ORDSUP"), f.ordstatus = at("ORDSTATUS");
    f.unitsord = at("UNITSORD"), f.unitsdel = at("UNITSDEL");
  } else if (def.name == "ORTRAN") {
    t.kind = TableKind::kLine;
    f.tordno = at("TORDNO"), f.tordcode = at("TORDCODE"), f.tordprice = at("TORDPRICE");
    f.tordqty = at("TORDQTY"), f.tordqtydel = at("TORDQTYDEL");
  }
}

std::unique_ptr<RowStream> CrossRules::MakeStream(size_t key_bytes, size_t payload_bytes,
                                                  size_t run_entries, uint32_t records,
                                                  bool by_key_and_record) const {
  auto s = std::make_unique<RowStream>(ctx_.env, ctx_.scratch_dir, key_bytes, payload_bytes,
                                       run_entries, by_key_and_record);
  if (records > 0) s->Reserve(records);
  s->SetMergeReadBytes(ctx_.limits.merge_read_bytes);
  return s;
}

// Creates the streams that Take fills for this kind of table, so it must come before the table's
// first row. `records` is the full record count, deleted ones included.
void CrossRules::Begin(const LoadedTable& t, uint32_t records) {
  auto run = [this](std::vector<int> entry_bytes) {
    return engine::RunEntriesFor(ctx_.limits.row_sort_bytes, entry_bytes);
  };
  using E = RowStream;
  if (t.kind == TableKind::kSupp) {
    const size_t r = run({E::EntryBytes(data::kRefWidth, sizeof(SuppPayload))});
    supp_by_ref_ = MakeStream(data::kRefWidth, sizeof(SuppPayload), r, records);
  } else if (t.kind == TableKind::kStock) {
    // A stock row can go to two streams that fill side by side, so both entry sizes go into one
    // calculation and the two share a run length. Order headers do the same.
    const size_t r = run({E::EntryBytes(data::kCodeWidth, sizeof(StockPayload)),
                          E::EntryBytes(data::kRefWidth, sizeof(StockRefPayload))});
    stock_by_code_ = MakeStream(data::kCodeWidth, sizeof(StockPayload), r, records);
    stock_by_ref_ = MakeStream(data::kRefWidth, sizeof(StockRefPayload), r, records);
  } else if (t.kind == TableKind::kHead) {
    const size_t r = run({E::EntryBytes(data::kOrdnoWidth, sizeof(HeadPayload)),
                          E::EntryBytes(data::kRefWidth, sizeof(HeadSupPayload))});
    head_by_ordno_ = MakeStream(data::kOrdnoWidth, sizeof(HeadPayload), r, records);
    head_by_ordsup_ = MakeStream(data::kRefWidth, sizeof(HeadSupPayload), r, records);
  } else if (t.kind == TableKind::kLine) {
    // The key is the order number followed by the stock code, so the lines of an order sort next
    // to each other and, within it, by code.
    const size_t r =
        run({E::EntryBytes(data::kOrdnoWidth + data::kCodeWidth, sizeof(LinePayload))});
    line_by_order_ =
        MakeStream(data::kOrdnoWidth + data::kCodeWidth, sizeof(LinePayload), r, records);
  }
}

// Cuts the rows held in memory to held_rows_bytes by parking the largest streams first, which
// parks as few as possible. With a limit of 100 and streams holding 80, 50 and 10, the total of
// 140 falls to 60 after the first, and the other two stay in memory.
void CrossRules::Park() {
  std::vector<RowStream*> held;
  uint64_t bytes = 0;
  for (auto* s : {&supp_by_ref_, &stock_by_code_, &stock_by_ref_, &head_by_ordno_, &head_by_ordsup_,
                  &line_by_order_}) {
    // Streams of tables not begun yet are null.
    if (*s == nullptr) continue;
    held.push_back(s->get());
    bytes += (*s)->held_bytes();
  }
  std::sort(held.begin(), held.end(), [](const RowStream* a, const RowStream* b) {
    return a->held_bytes() > b->held_bytes();
  });
  for (RowStream* s : held) {
    if (bytes <= ctx_.limits.held_rows_bytes) break;
    // The size is taken off before Park is called, while held_bytes() still tells what the stream
    // held.
    bytes -= s->held_bytes();
    s->Park();
  }
}

// I2: a field that may not be empty.
void CrossRules::Required(const LoadedTable& t, uint32_t recno, const Values& v, int field) {
  if (v[field].text.empty()) {
    ctx_.Add(BreachKind::kFieldRule, Where(t, recno) + ": " + Name(t, field) + " is empty");
  }
}

// I2: a field that holds upper-case text.
void CrossRules::Upper(const LoadedTable& t, uint32_t recno, const Values& v, int field) {
  const std::string_view s = v[field].text;
  // Only the ASCII letters a to z count; accented letters of the code page pass.
  if (std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    ctx_.Add(BreachKind::kFieldRule, Where(t, recno) + ": " + Name(t, field) + " " + Quote(s) +
                                         " holds lower-case letters");
  }
}

// I3: a price or quantity that may not be negative.
void CrossRules::NotNegative(const LoadedTable& t, uint32_t recno, const Values& v,
                             std::initializer_list<int> fields) {
  for (int field : fields) {
    const double x = v[field].number;
    // Zero passes, negative zero too.
    if (x >= 0) continue;
    char shown[64];
    // Shown with the decimals of the field's definition, so -1.5 in a field with two decimals
    // reads -1.50.
    std::snprintf(shown, sizeof shown, "%.*f", t.def->fields[field].decimals, x);
    ctx_.Add(BreachKind::kNegative,
             Where(t, recno) + ": " + Name(t, field) + " is negative (" + shown + ")");
  }
}

// Called once for each record read, in record order. Deleted rows are checked against the
// single-value rules like live ones; the flag goes along so that the streams can tell them apart.
void CrossRules::Take(const LoadedTable& t, std::string_view rec, uint32_t recno, const Values& v) {
  const bool deleted = DbfFile::IsDeleted(rec);
  switch (t.kind) {
    case TableKind::kSupp:
      TakeSupplier(t, recno, v, deleted);
      break;
    case TableKind::kStock:
      TakeStockLine(t, recno, v, deleted);
      break;
    case TableKind::kHead:
      TakeOrderHeader(t, recno, v, deleted);
      break;
    case TableKind::kLine:
      TakeOrderLine(t, recno, v, deleted);
      break;
    case TableKind::kOther:
      break;
  }
}

void CrossRules::TakeSupplier(const LoadedTable& t, uint32_t recno, const Values& v, bool deleted) {
  // The positions below are used unchecked, so the table's definition must have these fields: a -1
  // is no valid index into v.
  const RuleFields& f = t.at;
  Required(t, recno, v, f.ref);
  Required(t, recno, v, f.sname);
  Required(t, recno, v, f.supadd1);
  Upper(t, recno, v, f.ref);
  const std::string_view type = v[f.type].text;
  // The comparison is exact, so a type in the wrong case is reported as well.
  if (std::find(data::kSupplierTypes.begin(), data::kSupplierTypes.end(), type) ==
      data::kSupplierTypes.end()) {
    ctx_.Add(BreachKind::kFieldRule,
             Where(t, recno) + ": TYPE " + Quote(type) + " is not " + SupplierTypeList());
  }
  auto p = Blank<SuppPayload>();
  p.deleted = deleted;
  // Deleted suppliers are added too, marked in the payload. The key is a temporary whose bytes
  // stay valid until this call ends.
  supp_by_ref_->Add(MakeKey<data::kRefWidth>(v[f.ref].text).data(), recno, p);
}

void CrossRules::TakeStockLine(const LoadedTable& t, uint32_t recno, const Values& v,
                               bool deleted) {
  const RuleFields& f = t.at;
  const std::string_view code = v[f.code].text;
  // Here the length must match exactly, so an empty code is reported by this test and needs no
  // call to Required.
  if (code.size() != static_cast<size_t>(data::kCodeWidth)) {
    ctx_.Add(BreachKind::kFieldRule, Where(t, recno) + ": CODE " + Quote(code) + " is not " +
                                         std::to_string(data::kCodeWidth) + " characters");
  }
  Upper(t, recno, v, f.code);
  Required(t, recno, v, f.desc);
  Upper(t, recno, v, f.ref);
  NotNegative(t, recno, v, {f.pricep, f.prices, f.qtyis, f.qtyoo});
  auto p = Blank<StockPayload>();
  p.qtyoo = Whole(v, f.qtyoo);
  p.ref = MakeKey<data::kRefWidth>(v[f.ref].text);
  p.deleted = deleted;
  stock_by_code_->Add(MakeKey<data::kCodeWidth>(code).data(), recno, p);
  // stock_by_code_ gets every row, stock_by_ref_ only the live ones: 100 records with 5 deleted
  // give 100 entries and 95.
  if (!deleted) {
    auto r = Blank<StockRefPayload>();
    r.code = MakeKey<data::kCodeWidth>(code);
    stock_by_ref_->Add(p.ref.data(), recno, r);
  }
}

void CrossRules::TakeOrderHeader(const LoadedTable& t, uint32_t recno, const Values& v,
                                 bool deleted) {
  const RuleFields& f = t.at;
  Upper(t, recno, v, f.ordsup);
  NotNegative(t, recno, v, {f.unitsord, f.unitsdel});
  auto p = Blank<HeadPayload>();
  p.units_ord = Whole(v, f.unitsord);
  p.units_del = Whole(v, f.unitsdel);
  // Cut to the same width as the key of supp_by_ref_, so the two can be compared byte for byte.
  p.ordsup = MakeKey<data::kRefWidth>(v[f.ordsup].text);
  p.deleted = deleted;
  // An unknown (blank) ORDSTATUS reads as false, as the program reads it.
  p.status = v[f.ordstatus].logical;
  // Kept in a variable because it serves twice: as the key of the first stream and as the payload
  // of the second.
  const Key<data::kOrdnoWidth> ordno = MakeKey<data::kOrdnoWidth>(v[f.ordno].text);
  head_by_ordno_->Add(ordno.data(), recno, p);
  // As with stock, only live headers are listed under their supplier.
  if (!deleted) {
    auto r = Blank<HeadSupPayload>();
    r.ordno = ordno;
    head_by_ordsup_->Add(p.ordsup.data(), recno, r);
  }
}

void CrossRules::TakeOrderLine(const LoadedTable& t, uint32_t recno, const Values& v,
                               bool deleted) {
  const RuleFields& f = t.at;
  Upper(t, recno, v, f.tordcode);
  NotNegative(t, recno, v, {f.tordprice, f.tordqty, f.tordqtydel});
  auto p = Blank<LinePayload>();
  p.qty = Whole(v, f.tordqty);
  p.qty_del = Whole(v, f.tordqtydel);
  p.deleted = deleted;
  // Two parts of fixed width with no terminator: the code starts at byte kOrdnoWidth however short
  // the order number is, which keeps the order number first in the sort.
  char key[data::kOrdnoWidth + data::kCodeWidth];
  std::memcpy(key, MakeKey<data::kOrdnoWidth>(v[f.tordno].text).data(), data::kOrdnoWidth);
  std::memcpy(key + data::kOrdnoWidth, MakeKey<data::kCodeWidth>(v[f.tordcode].text).data(),
              data::kCodeWidth);
  // Deleted lines are added as well, so a reader of the stream has to look at the payload's flag
  // before counting quantities.
  line_by_order_->Add(key, recno, p);
}

}  // namespace vm::check
