// Table filters around the browse list: whatever filter the list's start
// procedure sets, the table has the filter it had before once the list has
// closed, with its test in force.
#include <gtest/gtest.h>

#include "data/filter.h"
#include "data_fixture.h"
#include "forms/display.h"

namespace vm::testing {
namespace {

constexpr const char* kSuppKey = "YNNNNNNNNNNNNN";

// Suppliers ABC, MID, MNO, XYZ; the list is module B's list 1 over SUPP.
struct FilterRig : DataRig {
  FilterRig() {
    CreateAll();
    Add("SUPP", {Supplier("MID", "Middle"), Supplier("XYZ", "Last"), Supplier("ABC", "Alpha"),
                 Supplier("MNO", "Next")});
    data::SUPP_U(p, false, kSuppKey);
    data::SUPP_I(p);
    p.s.PROGRAM_ID = "B";
    p.reg.DefProc("Bprt_1", [] {});
    p.reg.DefLine("Blsay_1", [this](int) { listed.push_back(p.s.REF); });
    p.reg.DefProc("Bbls_1", [this] {
      p.s.REF = "";
      if (in_list) in_list();
    });
  }

  void Browse() {
    term.Push(console::key::kEsc);
    forms::SYBROWSE(p, 1, "SUPP", 1, false, true, false, 18, 5, 20, 8, 40, 1);
  }

  // The references the table shows in its order, filter applied.
  std::vector<std::string> Visible() {
    engine::WorkArea& a = *db.FindArea("SUPP");
    std::vector<std::string> refs;
    EXPECT_TRUE(a.GoTop().ok());
    while (!a.eof()) {
      refs.push_back(engine::TrimRightCopy(a.Get("REF").value().text()));
      EXPECT_TRUE(a.Skip(1).ok());
    }
    return refs;
  }

  std::function<void()> in_list;
  std::vector<std::string> listed;
};

bool StartsWithM(engine::WorkArea& a) { return a.Get("REF").value().text()[0] == 'M'; }
bool NotX(engine::WorkArea& a) { return a.Get("REF").value().text()[0] != 'X'; }

using Refs = std::vector<std::string>;

TEST(TableFilter, BrowseListPutsBackTheFilterItFound) {
  enum class Before { kNone, kSet, kOnEngine };
  enum class During { kNothing, kOnlyM, kClear, kOnlyMThenStop };
  struct Case {
    const char* name;
    Before before;
    During during;
    Refs listed;
    const char* text_after;
    Refs visible_after;
  };
  const Refs all{"ABC", "MID", "MNO", "XYZ"}, not_x{"ABC", "MID", "MNO"}, only_m{"MID", "MNO"};
  const Case cases[] = {
      {"no filter; the list's filter is lifted", Before::kNone, During::kOnlyM, only_m, "", all},
      {"a filter; the list's own replaced it", Before::kSet, During::kOnlyM, only_m, "not X",
       not_x},
      {"a filter; the list cleared it", Before::kSet, During::kClear, all, "not X", not_x},
      {"a filter; the list stopped before showing anything",
       Before::kSet,
       During::kOnlyMThenStop,
       {},
       "not X",
       not_x},
      {"a filter set on the engine directly stays", Before::kOnEngine, During::kNothing, not_x,
       "not X", not_x},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRig rig;
    if (c.before == Before::kSet) data::SetTableFilter(rig.p, "supp", "not X", NotX);
    if (c.before == Before::kOnEngine) rig.db.FindArea("SUPP")->SetFilter("not X", NotX);
    (void)rig.db.Select(3);  // another area is selected when the list opens
    rig.in_list = [&] {
      // The start procedure works on the list's table.
      EXPECT_EQ(rig.db.current().alias(), "SUPP");
      if (c.during == During::kOnlyM || c.during == During::kOnlyMThenStop)
        data::SetTableFilter(rig.p, "SUPP", "only M", StartsWithM);
      if (c.during == During::kClear) data::SetTableFilter(rig.p, "SUPP", "", nullptr);
      if (c.during == During::kOnlyMThenStop) rig.p.s.STOP_LIST = true;
    };
    rig.Browse();
    EXPECT_EQ(rig.listed, c.listed);
    EXPECT_EQ(rig.db.current().alias(), "SUPP");
    EXPECT_EQ(rig.db.FindArea("SUPP")->filter_text(), c.text_after);
    EXPECT_EQ(rig.Visible(), c.visible_after);
    EXPECT_TRUE(rig.handlers.calls.empty()) << ::testing::PrintToString(rig.handlers.calls);
  }
}

TEST(TableFilter, SetOnATableThatIsNotOpenDoesNothing) {
  FilterRig rig;
  data::SetTableFilter(rig.p, "STOCK", "only M", StartsWithM);
  EXPECT_EQ(rig.db.FindArea("STOCK"), nullptr);
  data::SetTableFilter(rig.p, "SUPP", "only M", StartsWithM);
  EXPECT_EQ(rig.Visible(), Refs({"MID", "MNO"}));
  data::SetTableFilter(rig.p, "SUPP", "", StartsWithM);  // an empty text clears
  EXPECT_EQ(rig.db.FindArea("SUPP")->filter_text(), "");
  EXPECT_EQ(rig.Visible().size(), 4u);
}

}  // namespace
}  // namespace vm::testing
