// The failures of opening a table, seen by the operator of a whole program:
// which messages come on row 24 in which order, each followed by the
// question "End Program", and whether the operator is back at the main menu
// or the program has ended.
#include <gtest/gtest.h>

#include "data_fixture.h"

namespace vm::testing {
namespace {

// A supplier-maintenance module reduced to its opening: it opens SUPP and
// ORHEAD as the real one does, then shows a form and waits for a key.
void RegisterTestModule(DataSession& session) {
  program::Program& p = session.p;
  p.reg.DefProc("SUPP", [&p] {
    forms::RunModule(p, "B", false, [&p] {
      data::SUPP_I(p);
      data::ORHEAD_I(p);
      // SUPP opens with its one index file, ORHEAD with ORHEAD2 alone. SUPP comes first, so when
      // its failure ends the module neither ORHEAD nor the form is reached.
      data::SUPP_U(p, false, "YNNNNNNNNNNNNN");
      data::ORHEAD_U(p, false, "NYNNNNNNNNNNNN");
      p.con.ClearScreen();
      p.con.Say(0, 0, "SUPPLIER FORM");
      p.con.WaitKey();
      p.Run("Bfinish");
    });
  });
  // Both tables are closed whichever of them was opened; the check of the work areas at the end of
  // the test relies on it.
  p.reg.DefProc("Bfinish", [&p] {
    forms::FinishModule(p, [&p] {
      data::SUPP_C(p);
      data::ORHEAD_C(p);
    });
  });
}

// session.Row has already dropped trailing blanks, so only leading ones are left to strip; a blank
// row gives an empty string.
std::string Trim(const std::string& row) {
  size_t first = row.find_first_not_of(' ');
  return first == std::string::npos ? "" : row.substr(first);
}

struct Outcome {
  std::vector<std::string> messages;  // row 24 at each "End Program", or the handler's lines
  int bells = 0;
  bool form_shown = false;
};

// Chooses the module and answers every question until the program waits
// for something else or ends.
Outcome Drive(DataSession& session) {
  Outcome out;
  // Bells are counted as a difference, so any rung during start-up do not enter the result.
  const int bells_before = session.term.bells();
  session.Keys({'A'});
  // Ten answers are more than any case needs; the limit turns a question that keeps coming back
  // into a failed comparison instead of an endless loop.
  for (int guard = 0; guard < 10 && !session.term.Ended(); ++guard) {
    const std::string row23 = session.Row(23), row24 = session.Row(24);
    if (Trim(row23) == "End Program") {
      out.messages.push_back(Trim(row24));
      session.Keys({console::key::kEnter});
    } else if (Trim(row24) == "Press any key to end program" ||
               Trim(row23).rfind("DB ERROR", 0) == 0) {
      // The handlers' own screens are laid out the other way round: the error stands on row 23 and
      // the prompt on row 24.
      out.messages.push_back(Trim(row23));
      session.Keys({' '});
    } else {
      break;
    }
  }
  out.bells = session.term.bells() - bells_before;
  out.form_shown = !session.term.Ended() && session.Row(0) == "SUPPLIER FORM";
  return out;
}

enum class End { kModuleGoesOn, kMainMenu, kProgramEnds };

TEST(OpenFailures, MessagesAndWhereTheOperatorEnds) {
  struct Case {
    const char* name;
    std::function<void(DataSession&)> setup;
    std::vector<std::string> messages;
    End end;
  };
  // Tables with every index file in place.
  auto complete = [](DataSession& s) {
    for (const auto& def : data::Tables()) s.Create(def.name);
    // A Database separate from the program's builds the index files, so the program finds nothing
    // to rebuild unless the case then removes one.
    engine::Database build(s.env, s.dir.path());
    for (const auto& def : data::Tables()) {
      ASSERT_TRUE(build.Use(def.name).ok());
      for (const auto& ix : def.indexes) {
        ASSERT_TRUE(build.BuildIndexes({{ix.expression, ix.file, ix.unique}}).ok());
      }
      ASSERT_TRUE(build.CloseTable().ok());
    }
  };
  auto remove = [](DataSession& s, const char* file) { std::filesystem::remove(s.Path(file)); };
  // Holds the table open in another program for the session's whole run.
  auto hold = [](DataSession& s, const char* table) {
    // Owned by the session, because a Database local to this lambda would give up the table on
    // return, before the program tried to open it.
    s.others.push_back(std::make_unique<engine::Database>(s.env, s.dir.path()));
    ASSERT_TRUE(s.others.back()->Use(table).ok());
  };
  // The number of questions decides the end: with none the form appears, after one the operator is
  // back at the menu, and a second ends the program. A missing index file whose rebuild fails
  // costs one Database message; the open itself then adds its own message if the program is still
  // running.
  const Case cases[] = {
      {"index file missing, record file present",
       [&](DataSession& s) {
         complete(s);
         remove(s, "SUPP1.NTX");
         remove(s, "ORHEAD1.NTX");
       },
       {},
       End::kModuleGoesOn},
      {"record file missing, its one index file missing",
       [&](DataSession& s) {
         complete(s);
         remove(s, "SUPP.DBF");
         remove(s, "SUPP1.NTX");
       },
       {"Database SUPP not found on disk", "File SUPP not found on disk"},
       End::kProgramEnds},
      {"record file missing, one of two index files missing",
       [&](DataSession& s) {
         complete(s);
         remove(s, "ORHEAD.DBF");
         remove(s, "ORHEAD2.NTX");
       },
       {"Database ORHEAD not found on disk", "File ORHEAD not found on disk"},
       End::kProgramEnds},
      {"record file missing, two index files missing",
       [&](DataSession& s) {
         // Each missing index file brings its own Database message, so the second already ends the
         // program and the File message is never reached.
         complete(s);
         remove(s, "ORHEAD.DBF");
         remove(s, "ORHEAD1.NTX");
         remove(s, "ORHEAD2.NTX");
       },
       {"Database ORHEAD not found on disk", "Database ORHEAD not found on disk"},
       End::kProgramEnds},
      {"record file missing, index files present",
       [&](DataSession& s) {
         complete(s);
         remove(s, "SUPP.DBF");
       },
       {"File SUPP not found on disk"},
       End::kMainMenu},
      {"record file held, its index file missing",
       [&](DataSession& s) {
         complete(s);
         remove(s, "SUPP1.NTX");
         hold(s, "SUPP");
       },
       {"Unable to get exclusive use of Database SUPP", "Unable to open file SUPP"},
       End::kProgramEnds},
      {"record file held, two index files missing",
       [&](DataSession& s) {
         complete(s);
         remove(s, "ORHEAD1.NTX");
         remove(s, "ORHEAD2.NTX");
         hold(s, "ORHEAD");
       },
       {"Unable to get exclusive use of Database ORHEAD",
        "Unable to get exclusive use of Database ORHEAD"},
       End::kProgramEnds},
      {"record file held, index files present",
       [&](DataSession& s) {
         complete(s);
         hold(s, "SUPP");
       },
       {"Unable to open file SUPP"},
       End::kMainMenu},
      {"record file damaged",
       [&](DataSession& s) {
         complete(s);
         // Truncation leaves seven bytes, less than the 32 of a DBF file header, while the index
         // files stay in place.
         std::ofstream(s.Path("ORHEAD.DBF"), std::ios::binary | std::ios::trunc) << "damaged";
       },
       {"OPEN ERROR in ORHEAD_B, line 4. open error " + std::string("{dir}/ORHEAD.DBF (0)")},
       End::kMainMenu},
      {"a field name damaged in the header",
       [&](DataSession& s) {
         complete(s);
         std::fstream f(s.Path("SUPP.DBF"), std::ios::binary | std::ios::in | std::ios::out);
         // A 32-byte file header, a 32-byte descriptor for the first field, then 3 bytes into the
         // name: offset 67 is the M of SNAME, and the X makes it SNAXE.
         f.seekp(32 + 32 + 3);  // the second field, SNAME
         f << 'X';
       },
       {"DB ERROR in SUPP_B, line 4. SUPP.DBF: field SNAXE should be SNAME"},
       End::kMainMenu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataSession session;
    // The files must be in their final state and the module registered before Start, which sets
    // the program running on its own thread.
    c.setup(session);
    RegisterTestModule(session);
    session.Start();
    Outcome out = Drive(session);

    std::vector<std::string> want = c.messages;
    for (std::string& m : want) {
      if (size_t at = m.find("{dir}"); at != std::string::npos) {
        // The directory is known only once the session exists, so its path goes in here; 5 is the
        // length of the placeholder.
        m.replace(at, 5, session.dir.path());
      }
    }
    EXPECT_EQ(out.messages, want);
    EXPECT_EQ(out.bells, static_cast<int>(want.size()));
    switch (c.end) {
      case End::kModuleGoesOn:
        EXPECT_TRUE(out.form_shown);
        // The module still waits at its form; this key lets it go on to Bfinish and back to the
        // menu.
        session.Keys({' '});
        EXPECT_TRUE(session.AtMainMenu());
        break;
      case End::kMainMenu:
        EXPECT_TRUE(session.AtMainMenu());
        break;
      case End::kProgramEnds:
        EXPECT_TRUE(session.term.Ended());
        EXPECT_TRUE(session.term.Cursor().visible);
        EXPECT_EQ(session.term.Cursor().row, 24);
        break;
    }
    // Nothing stays open once the module is over.
    if (!session.term.Ended()) {
      for (int area = 1; area <= engine::Database::kAreaCount; ++area) {
        EXPECT_FALSE(session.db.area(area).used()) << area;
      }
    }
  }
}

}  // namespace
}  // namespace vm::testing
