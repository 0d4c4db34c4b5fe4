// The rules across tables: three walks over the tables' rows in key order
// (cross.h), each breach listed where a walk in listing order would list it.
#include "check/cross.h"

#include "engine/codepage.h"

namespace vm::check {
namespace {

// The smallest key of the first `bytes` of the streams' current entries.
std::string NextKey(std::initializer_list<RowStream*> streams, size_t bytes) {
  // The key is copied into a string of its own, so callers can go on comparing with it while the
  // streams it came from advance.
  std::string least;
  bool any = false;
  for (RowStream* s : streams) {
    if (s == nullptr || !s->has()) continue;
    // The cut lets a stream with a longer key take part: a TORDNO + TORDCODE key counts here by
    // its TORDNO alone, next to headers keyed by ORDNO.
    std::string_view k = s->key().substr(0, bytes);
    // Without `any` the empty start value would sort below the keys and none of them would ever
    // replace it.
    if (!any || k < least) least.assign(k);
    any = true;
  }
  return least;
}

bool More(std::initializer_list<RowStream*> streams) {
  // A stream stopped by an error has no entry either, so it looks ended here; the error comes to
  // light when Drop reads its status.
  return std::any_of(streams.begin(), streams.end(),
                     [](RowStream* s) { return s != nullptr && s->has(); });
}

// Compares as many bytes as `key` has, so an order number matches each line of that order whatever
// its code. False for a null or ended stream, so loops over it need no guard.
bool At(RowStream* s, std::string_view key) {
  return s != nullptr && s->has() && s->key().substr(0, key.size()) == key;
}

// Takes the stream's rows with `key`: each after the first is a duplicate
// of `field` (I1).
template <class Payload>
FirstOfKey<Payload> TakeFirstOfKey(const LoadedTable& t, RowStream* s, const std::string& key,
                                   const char* field, Section& dups) {
  // If no row has the key, found stays false, count 0 and the row zeroed: callers look at found
  // before they use the row.
  FirstOfKey<Payload> k;
  for (; At(s, key); s->Advance()) {
    // With records 4, 7 and 9 on one key, 4 fills the result, 7 and 9 are each reported against 4,
    // and count ends at 3.
    if (k.count++ > 0) {
      dups.Append(BreachKind::kDuplicateKey, Where(t, s->recno()) + ": " + field + " " +
                                                 Quote(key) + " is already the key of record " +
                                                 std::to_string(k.first));
      continue;
    }
    k.found = true;
    k.first = s->recno();
    k.row = s->payload<Payload>();
  }
  return k;
}

}  // namespace

// The tables of the walk by CODE.
struct CrossRules::CodeTables {
  const LoadedTable &stock, &head, &line;
};

// The stream of a table whose rules apply (null otherwise), started.
RowStream* CrossRules::Use(const LoadedTable& t, const std::unique_ptr<RowStream>& s, bool also) {
  // More, NextKey and At skip a null stream, so the walks run the same with a table left out.
  if (!t.usable || !also || s == nullptr) return nullptr;
  s->Start();
  return s.get();
}

// Done with a stream: its first error, if any, stops the rules across
// tables; its memory and scratch file go.
void CrossRules::Drop(std::unique_ptr<RowStream>& s) {
  // The status is read before the reset destroys it, and an earlier error is kept over a later
  // one.
  if (s != nullptr && !s->status().ok() && cross_error_.ok()) cross_error_ = s->status();
  s.reset();
}

void CrossRules::WalkReferences(const LoadedTables& tables, CrossSections& out) {
  const LoadedTable& supp = tables.at("SUPP");
  const LoadedTable& stock = tables.at("STOCK");
  const LoadedTable& head = tables.at("ORHEAD");
  RowStream* sp = Use(supp, supp_by_ref_);
  // Stock lines and order headers are walked here only if SUPP is usable: with no suppliers to
  // find, each of their references would be reported as dangling.
  RowStream* st = Use(stock, stock_by_ref_, supp.usable);
  RowStream* hd = Use(head, head_by_ordsup_, supp.usable);
  while (More({sp, st, hd})) {
    // Each round takes the rows of one REF from all three streams. Suppliers A and C with stock
    // lines A and B give the rounds A, B, C, and in round B no supplier is found.
    const std::string ref = NextKey({sp, st, hd}, data::kRefWidth);
    const auto sup = TakeFirstOfKey<SuppPayload>(supp, sp, ref, "REF", out.supp_dups);
    // The rows are passed over even when the supplier exists: one left behind would bring up the
    // same REF in the next round, when its supplier is already consumed.
    for (; At(st, ref); st->Advance()) {
      if (sup.found) continue;
      const auto p = st->payload<StockRefPayload>();
      out.stock_refs.Add(st->recno(), 0, BreachKind::kDanglingReference,
                         Where(stock, st->recno()) + " (CODE " + Quote(View(p.code)) + "): REF " +
                             Quote(ref) + " names no supplier");
    }
    for (; At(hd, ref); hd->Advance()) {
      const auto p = hd->payload<HeadSupPayload>();
      if (!sup.found) {
        out.head_refs.Add(hd->recno(), 0, BreachKind::kDanglingReference,
                          Where(head, hd->recno()) + " (ORDNO " + Quote(View(p.ordno)) +
                              "): ORDSUP " + Quote(ref) + " names no supplier");
      } else if (sup.row.deleted) {
        // Filed under the order header's record although the text opens with the supplier's, so a
        // deleted supplier is listed once for each live order naming it.
        out.head_refs.Add(hd->recno(), 0, BreachKind::kDeletedReferenced,
                          Where(supp, sup.first) + " (REF " + Quote(ref) +
                              ") is marked for deletion but order " + Quote(View(p.ordno)) +
                              " names it");
      }
    }
  }
  Drop(supp_by_ref_);
  Drop(stock_by_ref_);
  Drop(head_by_ordsup_);
}

// The order lines of one number: duplicates of TORDNO + TORDCODE, the sums
// for its header, and each line by TORDCODE with its order's ORDSUP.
LineSums CrossRules::TakeOrderLines(const LoadedTable& line, RowStream* ln,
                                    const std::string& ordno, const FirstOfKey<HeadPayload>& h,
                                    Section& dups) {
  LineSums sums;
  std::string last_key;  // TORDNO + TORDCODE of the line before, and its first record
  uint32_t key_first = 0;
  // The stream is sorted on number and code together, so the lines of one order are adjacent, and
  // within them those that share a code.
  for (; At(ln, ordno); ln->Advance()) {
    const auto l = ln->payload<LinePayload>();
    const std::string_view key = ln->key();
    const std::string_view code = key.substr(data::kOrdnoWidth, data::kCodeWidth);
    if (key == last_key) {
      dups.Append(BreachKind::kDuplicateKey,
                  Where(line, ln->recno()) + ": TORDNO+TORDCODE " + Quote(ordno) + " + " +
                      Quote(code) + " is already the key of record " + std::to_string(key_first));
    } else {
      // Moves on only at a new key, so a third line with the same key is still reported against
      // the first record, not the second.
      last_key.assign(key);
      key_first = ln->recno();
    }
    // Duplicate and deleted lines count in the sums too.
    sums.ordered += l.qty;
    sums.delivered += l.qty_del;
    auto c = Blank<LineCodePayload>();
    c.qty = l.qty;
    c.qty_del = l.qty_del;
    std::memcpy(c.tordno.data(), ordno.data(), data::kOrdnoWidth);
    // Without a header this copies zero bytes; has_order, set below, keeps CheckLineOfCode from
    // comparing them with a supplier.
    c.ordsup = h.row.ordsup;
    c.deleted = l.deleted;
    c.has_order = h.found;
    // The stream exists whenever this loop runs: WalkOrders makes it if ORTRAN's own stream is in
    // use, and without that one there are no lines to take.
    line_by_code_->Add(code.data(), ln->recno(), c);
  }
  return sums;
}

// I7, I8: the header's totals and status against its lines (null when
// ORTRAN could not be read).
void CrossRules::CheckOrderTotals(const LoadedTable& head, const std::string& ordno,
                                  const FirstOfKey<HeadPayload>& h, const LineSums* lines,
                                  Section& totals) {
  auto where = [&] { return Where(head, h.first) + " (ORDNO " + Quote(ordno) + ")"; };
  // The header's own totals stand in for the status rule until the line sums, if there are any,
  // replace them below.
  int64_t ordered = h.row.units_ord, delivered = h.row.units_del;
  if (lines != nullptr) {
    if (h.row.units_ord != lines->ordered) {
      totals.Add(h.first, 0, BreachKind::kUnitsOrdered,
                 where() + ": UNITSORD is " + std::to_string(h.row.units_ord) +
                     ", its lines' TORDQTY sum to " + std::to_string(lines->ordered));
    }
    if (h.row.units_del != lines->delivered) {
      totals.Add(h.first, 1, BreachKind::kUnitsDelivered,
                 where() + ": UNITSDEL is " + std::to_string(h.row.units_del) +
                     ", its lines' TORDQTYDEL sum to " + std::to_string(lines->delivered));
    }
    ordered = lines->ordered;
    delivered = lines->delivered;
  }
  // A header saying 10 of 10 with status true, whose lines sum to 8 of 10, breaks both the
  // delivered total and the status rule. Delivering 12 of 10 breaks the status rule as well.
  if (h.row.status && delivered != ordered) {
    totals.Add(h.first, 2, BreachKind::kOrderStatus,
               where() + ": ORDSTATUS is true but " + std::to_string(delivered) + " of " +
                   std::to_string(ordered) + " units are delivered");
  } else if (!h.row.status && ordered > 0 && delivered == ordered) {
    // An order of 0 units reaches neither branch: 0 equals 0 above, and here ordered must be over
    // 0.
    totals.Add(h.first, 2, BreachKind::kOrderStatus,
               where() + ": ORDSTATUS is false but all " + std::to_string(ordered) +
                   " units are delivered");
  }
}

void CrossRules::WalkOrders(const LoadedTables& tables, CrossSections& out) {
  const LoadedTable& head = tables.at("ORHEAD");
  const LoadedTable& line = tables.at("ORTRAN");
  RowStream* hd = Use(head, head_by_ordno_);
  RowStream* ln = Use(line, line_by_order_);
  if (ln != nullptr) {
    const size_t run =
        engine::RunEntriesFor(ctx_.limits.row_sort_bytes,
                              {RowStream::EntryBytes(data::kCodeWidth, sizeof(LineCodePayload))});
    // Lines arrive here by order number, so their record numbers are out of order: a code may come
    // from record 9 of one order, then record 2 of the next. The last argument therefore asks for
    // sorting on the record number too.
    line_by_code_ = MakeStream(data::kCodeWidth, sizeof(LineCodePayload), run, 0, true);
  }
  while (More({hd, ln})) {
    const std::string ordno = NextKey({hd, ln}, data::kOrdnoWidth);
    const auto h = TakeFirstOfKey<HeadPayload>(head, hd, ordno, "ORDNO", out.head_dups);
    // Runs before the test below, since lines without a header, or with a shared number, must
    // still be consumed and passed on to the walk by CODE. An order without lines gets sums of 0.
    const LineSums sums = TakeOrderLines(line, ln, ordno, h, out.line_dups);
    if (!h.found || h.count > 1) continue;  // I1 reported a shared number
    CheckOrderTotals(head, ordno, h, ln != nullptr ? &sums : nullptr, out.totals);
  }
  Drop(head_by_ordno_);
  Drop(line_by_order_);
}

// I4, I5, I6 and I10 for one live order line of the code.
void CrossRules::CheckLineOfCode(const CodeTables& tables, const LineCodePayload& l, uint32_t recno,
                                 const std::string& code, const FirstOfKey<StockPayload>& s,
                                 Section& line_refs) {
  const LoadedTable& stock = tables.stock;
  auto where = [&] {
    return Where(tables.line, recno) + " (order " + Quote(View(l.tordno)) + ", code " +
           Quote(code) + ")";
  };
  // When ORHEAD is unusable no line has an order, which says nothing about the line, so nothing is
  // reported.
  if (tables.head.usable && !l.has_order) {
    line_refs.Add(recno, 0, BreachKind::kDanglingReference,
                  where() + ": TORDNO names no order header");
  }
  if (stock.usable && !s.found) {
    line_refs.Add(recno, 1, BreachKind::kDanglingReference,
                  where() + ": TORDCODE names no stock line");
  } else if (s.found && s.row.deleted) {
    line_refs.Add(recno, 1, BreachKind::kDeletedReferenced,
                  Where(stock, s.first) + " (CODE " + Quote(code) +
                      ") is marked for deletion but order " + Quote(View(l.tordno)) + " names it");
  }
  // I6: the stock line's supplier is the order's.
  if (l.has_order && s.found && s.row.ref != l.ordsup) {
    // Needs both the order and the stock line; where records share the CODE, the first one's REF
    // is compared.
    line_refs.Add(recno, 2, BreachKind::kOrderSupplier,
                  where() + ": the stock line's REF " + Quote(View(s.row.ref)) +
                      " is not the order's ORDSUP " + Quote(View(l.ordsup)),
                  true);
  }
  // I10: never more delivered than ordered.
  if (l.qty_del > l.qty) {
    line_refs.Add(recno, 3, BreachKind::kOverDelivered,
                  where() + ": TORDQTYDEL " + std::to_string(l.qty_del) + " is more than TORDQTY " +
                      std::to_string(l.qty));
  }
}

void CrossRules::WalkCodes(const LoadedTables& all, CrossSections& out) {
  // The three members have one type, so this order must match the declaration in CodeTables; a
  // swap would still compile.
  const CodeTables tables{all.at("STOCK"), all.at("ORHEAD"), all.at("ORTRAN")};
  const LoadedTable& stock = tables.stock;
  RowStream* sk = Use(stock, stock_by_code_);
  // WalkOrders must have run before this: it fills the stream that is started here.
  RowStream* lc = Use(tables.line, line_by_code_);
  while (More({sk, lc})) {
    const std::string code = NextKey({sk, lc}, data::kCodeWidth);
    const auto s = TakeFirstOfKey<StockPayload>(stock, sk, code, "CODE", out.stock_dups);
    int64_t ordered = 0, delivered = 0;
    for (; At(lc, code); lc->Advance()) {
      const auto l = lc->payload<LineCodePayload>();
      ordered += l.qty;
      delivered += l.qty_del;
      // Deleted lines skip the rules on single lines but have already been added to the sums
      // above.
      if (!l.deleted) CheckLineOfCode(tables, l, lc->recno(), code, s, out.line_refs);
    }
    // I9: quantity on order = what the stock line's order lines still await.
    if (s.found && s.count == 1 && lc != nullptr && s.row.qtyoo != ordered - delivered) {
      // Lines of 10 ordered with 4 delivered and 5 with 5 leave 15 - 9 = 6 as the expected QTYOO.
      // A stock line without order lines must have 0; a CODE shared by several records is not
      // judged.
      out.on_order.Add(s.first, 0, BreachKind::kQuantityOnOrder,
                       Where(stock, s.first) + " (CODE " + Quote(code) + "): QTYOO is " +
                           std::to_string(s.row.qtyoo) + ", its open order quantities sum to " +
                           std::to_string(ordered - delivered));
    }
  }
  Drop(stock_by_code_);
  Drop(line_by_code_);
}

void CrossRules::Run(const LoadedTables& tables) {
  // Breaches collect here and reach the report at the end, so an error in the last walk can still
  // discard what the earlier ones found.
  CrossSections out;
  WalkReferences(tables, out);
  WalkOrders(tables, out);
  WalkCodes(tables, out);
  if (!cross_error_.ok()) {
    // Rules over a part of the rows would report false breaches.
    ctx_.Add(BreachKind::kTable, "the rules across tables were not checked: " +
                                     engine::Cp437ToUtf8(cross_error_.ToString()));
    return;
  }
  // A section missing from this list would be filled by the walks but never reported.
  for (Section* s : {&out.supp_dups, &out.stock_dups, &out.head_dups, &out.line_dups,
                     &out.stock_refs, &out.head_refs, &out.line_refs, &out.totals, &out.on_order}) {
    s->HandOver(ctx_);
  }
}

}  // namespace vm::check
