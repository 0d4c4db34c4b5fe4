// Several programs on one shared folder, on real terminals: two built
// programs in panes of their own (or one, beside this test holding the
// folder's locks as another program would), a supplier with its stock lines
// made with the engine, the folder shared as `veldmark-db share` leaves it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check/checker.h"
#include "data/tables.h"
#include "engine/database.h"
#include "engine/env.h"
#include "engine/share.h"
#include "pane_test.h"

namespace {

using vm::e2e::RowText;
using vm::e2e::TmuxPane;
using vm::engine::Value;

void Append(vm::engine::Database& db, const vm::engine::FieldValues& values) {
  ASSERT_TRUE(db.current().AppendBlank().ok());
  ASSERT_TRUE(db.current().ReplaceMany(values).ok());
}

// Writes of the files below pass through, but the first write to a file
// whose name ends with `victim` ends the process at once (SIGKILL): a
// program killed in the middle of writing its commit into the tables.
class KillingEnv : public vm::engine::Env {
 public:
  KillingEnv(vm::engine::Env& base, std::string victim) : base_(base), victim_(std::move(victim)) {}
  using FilePtr = std::unique_ptr<vm::engine::File>;
  vm::engine::Result<FilePtr> Open(const std::string& path, vm::engine::OpenMode mode) override {
    return Wrap(path, base_.Open(path, mode));
  }
  vm::engine::Result<FilePtr> Create(const std::string& path, vm::engine::OpenMode mode,
                                     uint32_t perm) override {
    return Wrap(path, base_.Create(path, mode, perm));
  }
  vm::engine::Result<FilePtr> OpenRegularNoFollow(const std::string& path) override {
    return base_.OpenRegularNoFollow(path);
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  vm::engine::Status Remove(const std::string& path) override { return base_.Remove(path); }
  vm::engine::Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  vm::engine::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_.ListDir(dir);
  }
  vm::engine::Result<vm::engine::FileStamp> Stamp(const std::string& path) override {
    return base_.Stamp(path);
  }
  vm::engine::Status SyncDir(const std::string& dir) override { return base_.SyncDir(dir); }
  vm::engine::Date Today() override { return base_.Today(); }

 private:
  class File : public vm::engine::File {
   public:
    File(FilePtr base, bool victim) : base_(std::move(base)), victim_(victim) {}
    vm::engine::Status ReadAt(uint64_t offset, size_t n, char* buf, size_t* got) override {
      return base_->ReadAt(offset, n, buf, got);
    }
    vm::engine::Status WriteAt(uint64_t offset, const char* data, size_t n) override {
      if (victim_) ::kill(::getpid(), SIGKILL);
      return base_->WriteAt(offset, data, n);
    }
    vm::engine::Status Sync() override { return base_->Sync(); }
    vm::engine::Result<uint64_t> Size() override { return base_->Size(); }
    vm::engine::Result<vm::engine::FileStamp> Stamp() override { return base_->Stamp(); }
    vm::engine::Status Truncate(uint64_t size) override { return base_->Truncate(size); }
    vm::engine::Status LockExclusive() override { return base_->LockExclusive(); }
    vm::engine::Status LockShared() override { return base_->LockShared(); }

   private:
    FilePtr base_;
    bool victim_;
  };
  vm::engine::Result<FilePtr> Wrap(const std::string& path, vm::engine::Result<FilePtr> f) {
    if (!f.ok()) return f;
    const bool victim = path.size() >= victim_.size() &&
                        path.compare(path.size() - victim_.size(), victim_.size(), victim_) == 0;
    return FilePtr(std::make_unique<File>(std::move(*f), victim));
  }
  vm::engine::Env& base_;
  std::string victim_;
};

class SharedFolderOnRealTerminals : public vm::e2e::PaneTest {
 protected:
  void SetUp() override {
    MakeFolder("share");
    if (IsSkipped() || HasFatalFailure()) return;
    {
      vm::engine::Database db(env_, dir_);
      ASSERT_TRUE(db.Select(1).ok());
      ASSERT_TRUE(db.Use("SUPP").ok());
      Append(db, {{"REF", Value("ACME")},
                  {"SNAME", Value("Acme Limited")},
                  {"SUPADD1", Value("1 Forge Lane")},
                  {"TYPE", Value("Hardware")},
                  {"SALES", Value(0)}});
      ASSERT_TRUE(db.Select(3).ok());
      ASSERT_TRUE(db.Use("STOCK").ok());
      Append(db, {{"CODE", Value("AC001")},
                  {"DESC", Value("Hammer")},
                  {"REF", Value("ACME")},
                  {"PRICEP", Value(2.0)},
                  {"PRICES", Value(3.0)},
                  {"QTYIS", Value(10)},
                  {"QTYOO", Value(0)}});
      ASSERT_TRUE(db.CloseAll().ok());
    }
    ASSERT_TRUE(vm::engine::WriteShareFile(env_, dir_).ok());
    StartProgram();
  }

  // A second program in a pane of its own, over the same folder.
  TmuxPane& Second() {
    if (!second_) {
      second_ = std::make_unique<TmuxPane>(vm::e2e::Which("tmux"), "share2");
      EXPECT_TRUE(second_->Start(dir_, {VELDMARK_BINARY})) << "tmux did not start";
    }
    return *second_;
  }

  static bool WaitRow(TmuxPane& pane, int row, const std::string& text, bool shown = true) {
    vm::e2e::Pane p;
    return pane.WaitFor(
        [&](const vm::e2e::Pane& now) {
          return (RowText(now, row).find(text) != std::string::npos) == shown;
        },
        &p, std::chrono::seconds(15));
  }

  // In the order screen of `pane`: order `ordno` of ACME, one line of
  // AC001, typed up to F10.
  static void TypeOrder(TmuxPane& pane, const std::string& ordno, const std::string& qty) {
    ASSERT_TRUE(WaitRow(pane, 2, "MAIN MENU"));
    pane.Type("c");
    ASSERT_TRUE(WaitRow(pane, 0, "POST ORDERS"));
    pane.Type("acme");
    pane.Key("Enter");
    ASSERT_TRUE(WaitRow(pane, 4, "Acme Limited"));
    pane.Key("Enter");
    pane.Type(ordno);
    pane.Key("Enter");
    ASSERT_TRUE(WaitRow(pane, 23, "Yes  No  Re-enter"));
    pane.Type("Y");
    ASSERT_TRUE(WaitRow(pane, 9, "Quantity"));
    pane.Type("ac001");
    pane.Key("Enter");
    ASSERT_TRUE(WaitRow(pane, 10, "Hammer"));
    pane.Type(qty);
    pane.Key("Enter");
    pane.Key("Enter");
    ASSERT_TRUE(WaitRow(pane, 23, "Enter stock code"));
  }
  // F10, and back to the main menu and out.
  static void PostAndLeave(TmuxPane& pane) {
    pane.Key("F10");
    ASSERT_TRUE(WaitRow(pane, 4, "Acme Limited", false));
    Leave(pane);
  }
  static void Leave(TmuxPane& pane) {
    pane.Key("Escape");
    ASSERT_TRUE(WaitRow(pane, 2, "MAIN MENU"));
    pane.Type("x");
    ASSERT_TRUE(pane.WaitForOutput("EXIT=0")) << "the program did not end with status 0";
  }

  double QuantityOnOrder() {
    vm::engine::Database db(env_, dir_);
    db.set_exclusive(false);  // beside a program that has it open: read without a lock
    EXPECT_TRUE(db.Use("STOCK").ok());
    auto q = db.current().Get("QTYOO");
    EXPECT_TRUE(q.ok());
    return q.ok() ? q->number() : -1;
  }
  void ExpectSound() {
    const std::vector<std::string> breaches = vm::check::CheckDirectory(env_, dir_);
    EXPECT_TRUE(breaches.empty()) << ::testing::PrintToString(breaches);
  }

  vm::engine::Env& env_ = *vm::engine::Env::Posix();
  std::unique_ptr<TmuxPane> second_;
};

TEST_F(SharedFolderOnRealTerminals, TwoOperatorsOrderingOneItemLoseNeitherOrder) {
  TypeOrder(*pane_, "PO1", "5");
  TypeOrder(Second(), "PO2", "5");
  // Both screens were filled before either posted.
  PostAndLeave(*pane_);
  PostAndLeave(Second());
  EXPECT_EQ(QuantityOnOrder(), 10);
  ExpectSound();
}

TEST_F(SharedFolderOnRealTerminals, ANumberTakenMeanwhileIsRefusedAtF10AndTheOrderKept) {
  TmuxPane& b = Second();
  TypeOrder(*pane_, "PO1", "5");
  TypeOrder(b, "PO1", "3");  // checked before the first operator posts
  PostAndLeave(*pane_);
  b.Key("F10");
  ASSERT_TRUE(WaitRow(b, 24, "Record already on database order header"))
      << ::testing::PrintToString(b.Rows());
  // Back at the order number: another number, confirmed, and the grid is
  // back with the order's line, which then posts.
  b.Type("PO2");
  b.Key("Enter");
  ASSERT_TRUE(WaitRow(b, 23, "Yes  No  Re-enter")) << ::testing::PrintToString(b.Rows());
  b.Type("Y");
  ASSERT_TRUE(WaitRow(b, 23, "Enter stock code")) << ::testing::PrintToString(b.Rows());
  ASSERT_TRUE(WaitRow(b, 10, "Hammer"));
  PostAndLeave(b);
  EXPECT_EQ(QuantityOnOrder(), 8);
  ExpectSound();
}

TEST_F(SharedFolderOnRealTerminals, AmendingARecordAnotherHoldsAsksRetryOrCancel) {
  TmuxPane& b = Second();
  for (TmuxPane* pane : {pane_.get(), &b}) {
    ASSERT_TRUE(WaitRow(*pane, 2, "MAIN MENU"));
    pane->Type("a");
    ASSERT_TRUE(WaitRow(*pane, 4, "Reference"));
    pane->Type("acme");
    pane->Key("Enter");
    ASSERT_TRUE(WaitRow(*pane, 23, "Amend Record"));
    pane->Type("A");
    if (pane == &b) break;
    ASSERT_TRUE(WaitRow(*pane, 23, "Amend Record", false));  // the entry of the first
  }
  ASSERT_TRUE(WaitRow(b, 23, "[R]etry Lock  or  [C]ancel Lock Request"));
  ASSERT_TRUE(WaitRow(b, 24, "Record On Database SUPP Currently Locked"));
  // Cancel: back to the reference, nothing held.
  b.Type("C");
  ASSERT_TRUE(WaitRow(b, 23, "[R]etry Lock", false));
  b.Type("acme");
  b.Key("Enter");
  ASSERT_TRUE(WaitRow(b, 23, "Amend Record"));
  b.Type("A");
  ASSERT_TRUE(WaitRow(b, 23, "[R]etry Lock  or  [C]ancel Lock Request"));
  // The first operator confirms the entry; Retry then takes the record.
  pane_->Key("F2");
  ASSERT_TRUE(WaitRow(*pane_, 23, "Yes  No  Re-enter"));
  pane_->Type("Y");
  ASSERT_TRUE(WaitRow(*pane_, 23, "Yes  No  Re-enter", false));
  b.Type("R");
  ASSERT_TRUE(WaitRow(b, 23, "[R]etry Lock", false));
  b.Key("F2");
  ASSERT_TRUE(WaitRow(b, 23, "Yes  No  Re-enter"));
  b.Type("Y");
  ASSERT_TRUE(WaitRow(b, 23, "Yes  No  Re-enter", false));
  Leave(*pane_);
  Leave(b);
  ExpectSound();
}

TEST_F(SharedFolderOnRealTerminals, RecallingARecordAnotherHoldsAsksRetryOrCancel) {
  // The stock line deleted, and found again: its option bar offers Undo.
  auto find = [&](const char* options) {
    pane_->Type("ac001");
    pane_->Key("Enter");
    return WaitRow(*pane_, 23, options);
  };
  ASSERT_TRUE(WaitRow(*pane_, 2, "MAIN MENU"));
  pane_->Type("b");
  ASSERT_TRUE(WaitRow(*pane_, 0, "Stock Details"));
  ASSERT_TRUE(find("Amend Record"));
  pane_->Type("D");
  ASSERT_TRUE(WaitRow(*pane_, 23, "Yes  No"));
  pane_->Type("Y");
  ASSERT_TRUE(WaitRow(*pane_, 23, "Yes  No", false));
  ASSERT_TRUE(find("Undo Record"));
  // This test holds the record, as another operator's entry does.
  auto other = vm::engine::FolderShare::Join(env_, dir_);
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  const int area = vm::data::FindTable("STOCK")->area;
  ASSERT_TRUE((*other)->TryRecordLock(area, 1).ok());
  pane_->Type("U");
  ASSERT_TRUE(WaitRow(*pane_, 23, "[R]etry Lock  or  [C]ancel Lock Request"));
  ASSERT_TRUE(WaitRow(*pane_, 24, "Record On Database STOCK Currently Locked"));
  // Cancel recalls nothing; once the other lets go, Retry takes the record
  // and recalls it.
  pane_->Type("C");
  ASSERT_TRUE(WaitRow(*pane_, 23, "[R]etry Lock", false));
  ASSERT_TRUE(find("Undo Record"));
  pane_->Type("U");
  ASSERT_TRUE(WaitRow(*pane_, 23, "[R]etry Lock  or  [C]ancel Lock Request"));
  (*other)->EndRecordLock(area, 1);
  pane_->Type("R");
  ASSERT_TRUE(WaitRow(*pane_, 23, "[R]etry Lock", false));
  ASSERT_TRUE(find("Amend Record"));
  pane_->Key("Escape");
  ASSERT_TRUE(WaitRow(*pane_, 23, "Amend Record", false));
  Leave(*pane_);
  ExpectSound();
}

TEST_F(SharedFolderOnRealTerminals, AProgramAtItsMainMenuLeavesTheFolderToWorkThatNeedsItAlone) {
  ASSERT_TRUE(WaitRow(*pane_, 2, "MAIN MENU"));
  // This test takes the folder alone, as a period end does.
  auto other = vm::engine::FolderShare::Join(env_, dir_);
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  ASSERT_TRUE((*other)->TakeAlone().ok());
  (*other)->EndAlone();
  // In a module, the program keeps it out.
  TypeOrder(*pane_, "PO1", "5");
  EXPECT_FALSE((*other)->TakeAlone().ok());
  PostAndLeave(*pane_);
  EXPECT_EQ(QuantityOnOrder(), 5);
}

TEST_F(SharedFolderOnRealTerminals, APostingWaitingForAnotherSaysSoAndCancelKeepsTheGrid) {
  // This test holds the folder's writer, as another program's posting does.
  auto other = vm::engine::FolderShare::Join(env_, dir_);
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  TypeOrder(*pane_, "PO1", "5");
  ASSERT_TRUE((*other)->TryWrite().ok());
  pane_->Key("F10");
  ASSERT_TRUE(WaitRow(*pane_, 24, "Currently Locked - Repeating Lock Request"))
      << ::testing::PrintToString(pane_->Rows());
  ASSERT_TRUE(WaitRow(*pane_, 23, "[R]etry Lock  or  [C]ancel Lock Request"));
  pane_->Type("C");
  // Nothing was written; once the other posting ends, the grid is back with
  // its line (showing it reads the stock line, which waits for that end).
  ASSERT_TRUE(WaitRow(*pane_, 23, "[R]etry Lock", false));
  EXPECT_EQ(QuantityOnOrder(), 0);
  (*other)->EndWrite(false);
  ASSERT_TRUE(WaitRow(*pane_, 23, "Enter stock code")) << ::testing::PrintToString(pane_->Rows());
  ASSERT_TRUE(WaitRow(*pane_, 10, "Hammer"));
  PostAndLeave(*pane_);
  EXPECT_EQ(QuantityOnOrder(), 5);
  ExpectSound();
}

TEST_F(SharedFolderOnRealTerminals, AProgramKilledInItsCommitLeavesTheNextPostingWhole) {
  // The program in the pane has its order typed, its tables open.
  TypeOrder(*pane_, "PO1", "5");
  // A posting of another program, killed as its commit writes STOCK.DBF:
  // its journal is on the disk, the table half written.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KillingEnv killing(env_, "STOCK.DBF");
    vm::engine::Database db(killing, dir_);
    auto share = vm::engine::FolderShare::Join(env_, dir_);
    if (!share.ok()) ::_exit(1);
    db.set_share(std::move(*share));
    bool ok = db.Use("STOCK").ok() && db.share()->TryWrite().ok() &&
              db.PrepareSharedPosting().ok() && db.BeginChanges().ok() &&
              db.current().Goto(1).ok() && db.current().Replace("QTYOO", Value(77)).ok();
    if (ok) (void)db.CommitChanges();
    ::_exit(2);  // not reached when the kill came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // The program in the pane posts: its posting plays the journal back first.
  PostAndLeave(*pane_);
  EXPECT_EQ(QuantityOnOrder(), 5);
  ExpectSound();
}

}  // namespace
