// The rules across tables: the rows each table gives them (with the rules on
// single values, checked as the rows are taken), sorted by key in bounded
// memory, and the walks that merge them. Not for use outside src/check.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "check/internal.h"

namespace vm::check {

template <size_t N>
using Key = std::array<char, N>;

// A character field's text padded with blanks to N bytes (NUL padding read as blanks).
template <size_t N>
Key<N> MakeKey(std::string_view text) {
  Key<N> k;
  k.fill(' ');
  std::memcpy(k.data(), text.data(), std::min(text.size(), N));
  return k;
}

template <size_t N>
std::string_view View(const Key<N>& k) {
  return std::string_view(k.data(), N);
}

// The rows of one table in the order of one key, for the rules across tables:
// each entry is the key, the record number (big-endian, so that equal keys
// order by it) and a payload of what the rules need of the row. The entries
// are sorted in bounded runs, spilled to a scratch file beyond the budget
// (CheckLimits) and merged as they are read (engine::EntrySorter), so no rule
// holds more than a budget of a table's keys in memory.
class RowStream {
 public:
  // `by_key_and_record` false: entries are added in record order, and the
  // runs need only be sorted on the key (equal keys keep the order added).
  RowStream(engine::Env& env, const std::string& scratch_dir, size_t key_bytes,
            size_t payload_bytes, size_t run_entries, bool by_key_and_record = false);

  // Memory for this many entries is taken at the start (at most a run's worth).
  void Reserve(size_t entries) { sorter_.Reserve(entries); }
  // The memory its merge's read buffers share.
  void SetMergeReadBytes(size_t bytes) { sorter_.SetMergeReadBytes(bytes); }

  // Bytes of an entry, for the run sizes (engine::RunEntriesFor).
  static int EntryBytes(size_t key_bytes, size_t payload_bytes) {
    return static_cast<int>(key_bytes + 4 + payload_bytes);
  }

  template <class Payload>
  void Add(const char* key, uint32_t recno, const Payload& payload) {
    static_assert(std::is_trivially_copyable_v<Payload>);
    assert(sizeof payload == p_);
    if (!status_.ok()) return;
    std::memcpy(entry_.data(), key, k_);
    for (int i = 0; i < 4; ++i) entry_[k_ + i] = static_cast<char>(recno >> (24 - 8 * i));
    std::memcpy(entry_.data() + k_ + 4, &payload, p_);
    status_ = sorter_.Add(entry_.data(), ++added_);
  }
  // The bytes of the entries held in memory.
  uint64_t held_bytes() const { return uint64_t{sorter_.held()} * entry_.size(); }
  // Moves the entries held in memory to the scratch file until Start.
  void Park() {
    if (status_.ok()) status_ = sorter_.SpillRun();
  }
  // Ends the input (if not parked) and reads the first entry.
  void Start() {
    if (status_.ok()) status_ = sorter_.Finish();
    Advance();
  }
  void Advance() {
    has_ = false;
    if (!status_.ok()) return;
    uint32_t slot = 0;
    auto more = sorter_.Next(&at_, &slot);
    if (!more.ok()) {
      status_ = more.status();
      return;
    }
    has_ = *more;
  }

  bool has() const { return has_; }
  std::string_view key() const { return std::string_view(reinterpret_cast<const char*>(at_), k_); }
  uint32_t recno() const {
    const uint8_t* r = at_ + k_;
    return uint32_t{r[0]} << 24 | uint32_t{r[1]} << 16 | uint32_t{r[2]} << 8 | r[3];
  }
  template <class Payload>
  Payload payload() const {
    Payload p;
    std::memcpy(&p, at_ + k_ + 4, sizeof p);
    return p;
  }
  const engine::Status& status() const { return status_; }

 private:
  const size_t k_, p_;
  engine::EntrySorter sorter_;
  std::string entry_;
  uint32_t added_ = 0;
  const uint8_t* at_ = nullptr;
  bool has_ = false;
  engine::Status status_;
};

// What the rules across tables keep of each row, after its key and record number.
struct SuppPayload {
  bool deleted;
};
struct StockPayload {  // by CODE
  int64_t qtyoo;
  Key<data::kRefWidth> ref;
  bool deleted;
};
struct StockRefPayload {  // live stock lines by REF
  Key<data::kCodeWidth> code;
};
struct HeadPayload {  // by ORDNO
  int64_t units_ord, units_del;
  Key<data::kRefWidth> ordsup;
  bool deleted, status;
};
struct HeadSupPayload {  // live order headers by ORDSUP
  Key<data::kOrdnoWidth> ordno;
};
struct LinePayload {  // by TORDNO + TORDCODE
  int64_t qty, qty_del;
  bool deleted;
};
struct LineCodePayload {  // by TORDCODE, with what the order header gave the line
  int64_t qty, qty_del;
  Key<data::kOrdnoWidth> tordno;
  Key<data::kRefWidth> ordsup;
  bool deleted, has_order;
};

// Payloads are copied as bytes: every byte set, so that two runs of the same
// data write the same scratch files.
template <class Payload>
Payload Blank() {
  Payload p;
  std::memset(&p, 0, sizeof p);
  return p;
}

// The rows of one key in a stream: the first (lowest record number), which
// lookups find, and how many share the key.
template <class Payload>
struct FirstOfKey {
  bool found = false;
  uint32_t first = 0, count = 0;
  Payload row = Blank<Payload>();
};

// The sums over the order lines of one order number.
struct LineSums {
  int64_t ordered = 0, delivered = 0;
};

// The breaches of the rules across tables, one section per group, handed
// over in this order: duplicates per table in key order, then each rule
// group in record order.
struct CrossSections {
  Section supp_dups, stock_dups, head_dups, line_dups;
  Section stock_refs, head_refs, line_refs, totals, on_order;
};

// Three walks, each merging the streams of one key in key order:
//   REF    suppliers, live stock lines by REF, live order headers by
//          ORDSUP (I1 of SUPP, I4, I5 of suppliers)
//   ORDNO  order headers, order lines by TORDNO + TORDCODE (I1 of ORHEAD
//          and ORTRAN, I7, I8); it also gives every order line its
//          order's ORDSUP in a new stream by TORDCODE, for the next walk
//   CODE   stock lines, order lines by TORDCODE (I1 of STOCK, I4, I5 of
//          stock lines, I6, I9, I10)
class CrossRules {
 public:
  explicit CrossRules(Context& ctx) : ctx_(ctx) {}

  // The streams of one table, made before its records are read.
  void Begin(const LoadedTable& t, uint32_t records);
  // One record of the table: the rules on its single values (I2, I3), then
  // what the rules across tables keep of it.
  void Take(const LoadedTable& t, std::string_view rec, uint32_t recno, const Values& v);
  // Before the next table is read: the streams held in memory beyond their
  // budget wait on disk meanwhile, the largest first.
  void Park();
  // The three walks, once every table is read; lists what they found.
  void Run(const LoadedTables& tables);

 private:
  // rows.cc: the rows taken, per table.
  void Required(const LoadedTable& t, uint32_t recno, const Values& v, int field);
  void Upper(const LoadedTable& t, uint32_t recno, const Values& v, int field);
  void NotNegative(const LoadedTable& t, uint32_t recno, const Values& v,
                   std::initializer_list<int> fields);
  void TakeSupplier(const LoadedTable& t, uint32_t recno, const Values& v, bool deleted);
  void TakeStockLine(const LoadedTable& t, uint32_t recno, const Values& v, bool deleted);
  void TakeOrderHeader(const LoadedTable& t, uint32_t recno, const Values& v, bool deleted);
  void TakeOrderLine(const LoadedTable& t, uint32_t recno, const Values& v, bool deleted);
  std::unique_ptr<RowStream> MakeStream(size_t key_bytes, size_t payload_bytes, size_t run_entries,
                                        uint32_t records, bool by_key_and_record = false) const;

  // cross.cc: the walks.
  struct CodeTables;
  void WalkReferences(const LoadedTables& tables, CrossSections& out);
  void WalkOrders(const LoadedTables& tables, CrossSections& out);
  LineSums TakeOrderLines(const LoadedTable& line, RowStream* ln, const std::string& ordno,
                          const FirstOfKey<HeadPayload>& h, Section& dups);
  void CheckOrderTotals(const LoadedTable& head, const std::string& ordno,
                        const FirstOfKey<HeadPayload>& h, const LineSums* lines, Section& totals);
  void WalkCodes(const LoadedTables& tables, CrossSections& out);
  void CheckLineOfCode(const CodeTables& tables, const LineCodePayload& l, uint32_t recno,
                       const std::string& code, const FirstOfKey<StockPayload>& s,
                       Section& line_refs);
  RowStream* Use(const LoadedTable& t, const std::unique_ptr<RowStream>& s, bool also = true);
  void Drop(std::unique_ptr<RowStream>& s);

  Context& ctx_;
  // The rows of the tables in key order, for the rules across tables.
  std::unique_ptr<RowStream> supp_by_ref_, stock_by_code_, stock_by_ref_, head_by_ordno_,
      head_by_ordsup_, line_by_order_, line_by_code_;
  engine::Status cross_error_;  // what stopped a stream, if anything
};

}  // namespace vm::check
