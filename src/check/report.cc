// The report of a check: the names of the kinds of breach, the lines and the
// summary, and the listing of breaches (a cap per kind, and the breaches
// found out of listing order put back in it).
#include <algorithm>

#include "check/internal.h"
#include "engine/codepage.h"
#include "engine/value.h"

namespace vm::check {

// Gives the label that Breach::ToString prints before the text. The switch has no default, so a
// compiler that warns about unhandled enumerators can point to a new kind that has no name here.
const char* BreachKindName(BreachKind kind) {
  switch (kind) {
    case BreachKind::kTable:
      return "table";
    case BreachKind::kRecordCount:
      return "record-count";
    case BreachKind::kUnfinishedAppend:
      return "unfinished-append";
    case BreachKind::kVersion:
      return "version";
    case BreachKind::kPartialRecord:
      return "partial-record";
    case BreachKind::kMemoHeader:
      return "memo-header";
    case BreachKind::kUnfinishedPack:
      return "unfinished-pack";
    case BreachKind::kRefusedJournal:
      return "refused-journal";
    case BreachKind::kMemo:
      return "memo";
    case BreachKind::kValue:
      return "value";
    case BreachKind::kIndexMissing:
      return "index-missing";
    case BreachKind::kIndexDamaged:
      return "index-damaged";
    case BreachKind::kIndexStale:
      return "index-stale";
    case BreachKind::kIndexEntries:
      return "index-entries";
    case BreachKind::kDuplicateKey:
      return "duplicate-key";
    case BreachKind::kFieldRule:
      return "field";
    case BreachKind::kNegative:
      return "negative";
    case BreachKind::kDanglingReference:
      return "dangling-reference";
    case BreachKind::kDeletedReferenced:
      return "deleted-referenced";
    case BreachKind::kOrderSupplier:
      return "order-supplier";
    case BreachKind::kUnitsOrdered:
      return "unitsord";
    case BreachKind::kUnitsDelivered:
      return "unitsdel";
    case BreachKind::kOrderStatus:
      return "ordstatus";
    case BreachKind::kQuantityOnOrder:
      return "qtyoo";
    case BreachKind::kOverDelivered:
      return "over-delivered";
  }
  // Reached only by a value outside the enumerators above; ToString builds a std::string from the
  // result, so it must not be null.
  return "?";
}

std::string Breach::ToString() const { return std::string(BreachKindName(kind)) + ": " + text; }

bool CheckReport::ok() const {
  // Both Add functions leave notes out of the unlisted count, so a non-zero count means real
  // breaches even if every listed entry is a note.
  return unlisted == 0 &&
         std::none_of(breaches.begin(), breaches.end(), [](const Breach& b) { return !b.note; });
}

std::vector<std::string> CheckReport::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(breaches.size() + 1);
  for (const Breach& b : breaches) lines.push_back((b.note ? "note: " : "") + b.ToString());
  if (unlisted > 0)
    lines.push_back("... and " + std::to_string(unlisted) + " more breaches not listed");
  return lines;
}

std::string CheckReport::Summary() const {
  std::string s = std::to_string(tables_read) + " tables, " + std::to_string(records) +
                  " records, " + std::to_string(indexes_checked) + " index files: ";
  const auto notes =
      std::count_if(breaches.begin(), breaches.end(), [](const Breach& b) { return b.note; });
  // Notes sit in the same vector as breaches, so they are taken off before the unlisted breaches
  // are added. With 1002 entries of which 2 are notes, and 5 unlisted, this gives 1002 - 2 + 5 =
  // 1005.
  const uint64_t n = breaches.size() - notes + unlisted;
  s += n == 0 ? "no breaches" : std::to_string(n) + (n == 1 ? " breach" : " breaches");
  if (notes > 0) s += ", " + std::to_string(notes) + (notes == 1 ? " note" : " notes");
  return s;
}

bool CheckReport::Has(BreachKind kind) const {
  return std::any_of(breaches.begin(), breaches.end(),
                     [&](const Breach& b) { return b.kind == kind; });
}

std::string Quote(std::string_view raw) {
  return "\"" + engine::Cp437ToUtf8(engine::TrimPaddingRight(raw)) + "\"";
}

std::string Where(const LoadedTable& t, uint32_t recno) {
  return t.def->name + " record " + std::to_string(recno);
}

void Context::Add(BreachKind kind, std::string text, bool note) {
  // A kind seen for the first time starts at zero. Notes and breaches of one kind draw on the same
  // allowance.
  size_t& n = per_kind_[kind];
  if (n >= CheckReport::kMaxListedPerKind) {
    // A note past the cap leaves no trace; counting it would make ok() false for data that has
    // only notes.
    if (!note) ++report.unlisted;
    return;
  }
  ++n;
  report.breaches.push_back(Breach{kind, std::move(text), note});
}

void Section::Add(uint64_t record, int nth, BreachKind kind, std::string text, bool note) {
  // Each kind has its own heap, so many breaches of one kind cannot push out those of another.
  std::vector<Item>& kept = kept_[kind];
  Item item{record, nth, std::move(text), note, kind};
  auto before = [](const Item& a, const Item& b) { return a.Place() < b.Place(); };
  if (kept.size() == CheckReport::kMaxListedPerKind) {
    // A max-heap by place: the latest kept goes when an earlier one comes.
    if (!before(item, kept.front())) {
      if (!note) ++unlisted_;
      return;
    }
    // pop_heap moves the latest item to the back, where it can be overwritten; push_heap then
    // restores the heap around the new item. The size stays at the cap.
    std::pop_heap(kept.begin(), kept.end(), before);
    // The evicted item will not be listed, so it is counted here, before it is overwritten.
    if (!kept.back().note) ++unlisted_;
    kept.back() = std::move(item);
    std::push_heap(kept.begin(), kept.end(), before);
    return;
  }
  kept.push_back(std::move(item));
  // The heap order is kept from the first item on, so that front() is already the latest place
  // when the cap is reached.
  std::push_heap(kept.begin(), kept.end(), before);
}

void Section::HandOver(Context& ctx) {
  std::vector<Item> all;
  for (auto& entry : kept_) {
    for (Item& i : entry.second) all.push_back(std::move(i));
  }
  // The kinds are merged into one listing order. std::sort does not keep the order of equal
  // places, so breaches of one record need different `nth` values to come out in a fixed order.
  std::sort(all.begin(), all.end(),
            [](const Item& a, const Item& b) { return a.Place() < b.Place(); });
  // Context::Add applies the cap again, against what the whole check has listed of that kind, so
  // several sections share one allowance.
  for (Item& i : all) ctx.Add(i.kind, std::move(i.text), i.note);
  ctx.report.unlisted += unlisted_;
  // A second call hands over nothing twice. next_ runs on, so later Append calls still get rising
  // places.
  kept_.clear();
  unlisted_ = 0;
}

}  // namespace vm::check
