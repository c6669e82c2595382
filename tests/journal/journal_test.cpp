// The journal's order of doing and undoing, its reports and its state machine, with a
// change that records every call.
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fmt.h"

namespace {

using journal::Kind;
using journal::State;

// Writes "do N" / "undo N" to a shared record and fails or throws where told.
class RecordingChange : public journal::Change {
 public:
  // All flags default to false, so an empty Script gives a change that succeeds both ways. Flags
  // may be combined, but throwUndo is tested before failUndo and wins if both are set.
  struct Script {
    bool failDo = false;
    bool failUndo = false;
    bool throwUndo = false;
  };
  // The record is held by reference and shared by all changes of a test, which is what makes their
  // relative order visible. It must outlive them, so the tests declare it before the journal that
  // takes ownership of the changes.
  RecordingChange(std::vector<std::string>& rec, int n, Kind kind, Script s)
      : Change(kind), rec_(rec), name_(std::to_string(n)), s_(s) {}
  std::string Describe() const override { return "step " + name_; }
  // The errors this change fails with, fixed so tests can find them with base::Is.
  base::Error doErr = base::New("do failed");
  base::Error undoErr = base::New("undo failed");

 protected:
  base::Error Apply() override {
    // The call is recorded before the outcome is decided, so a failing step still leaves its "do
    // N". That is why FailAtFirstUndoesNothing expects the record "do 1" although nothing was
    // done.
    rec_.push_back("do " + name_);
    return s_.failDo ? doErr : base::Error::success();
  }
  base::Error Revert() override {
    // Recorded before throwing or failing, so the record shows that an undo was attempted and not
    // that it succeeded.
    rec_.push_back("undo " + name_);
    if (s_.throwUndo) throw std::runtime_error("boom");
    return s_.failUndo ? undoErr : base::Error::success();
  }

 private:
  std::vector<std::string>& rec_;
  std::string name_;
  Script s_;
};

// Reduces steps to their descriptions, so that reports and warnings can be compared with the plain
// string lists of a case, order included.
std::vector<std::string> Describe(const std::vector<journal::Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.Describe());
  return out;
}

// The driver: steps 1..n are done in order until one returns an error (a required
// failure), the journal is committed after step commitAfter, then undone twice.
struct JournalCase {
  const char* name;
  int n;
  // Step numbers counted from 1. A step in failDo stops the run unless it is also in bestEffort.
  // List a step in failUndo only if it really gets undone, since the test expects its error inside
  // the report's joined error.
  std::set<int> failDo, bestEffort, failUndo, throwUndo;
  // The loop counts from 1, so 0 matches no step.
  int commitAfter;                      // 0: no commit
  std::vector<std::string> record;      // every Do and Undo in the order they ran
  std::vector<std::string> undone;      // the report's steps, in order
  std::vector<std::string> undoFailed;  // the report's failed steps
  std::vector<std::string> warnings;    // best-effort failures
  bool stopped;                         // Do returned an error
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.name; }

class JournalTable : public testing::TestWithParam<JournalCase> {};

TEST_P(JournalTable, DoesInOrderAndUndoesInReverse) {
  const JournalCase& c = GetParam();
  std::vector<std::string> rec;
  std::vector<std::string> warned;
  // The journal calls this for a best-effort failure. The text it builds, such as "step 2: do
  // failed", is compared below with the case's warnings.
  journal::Journal j([&](const journal::Change& ch, const base::Error& err) {
    warned.push_back(ch.Describe() + ": " + err.message());
  });
  // One entry for each change that is told to fail its undo, gathered while the test still holds
  // the change.
  std::vector<base::Error> undoErrs;  // the errors the failing undos return
  bool stopped = false;
  // Stopping at the first returned error imitates a caller that gives up after a required failure,
  // so later steps are not even constructed. With n = 4 and failDo = {3}, step 4 never appears in
  // the record.
  for (int i = 1; i <= c.n && !stopped; ++i) {
    RecordingChange::Script s{c.failDo.count(i) > 0, c.failUndo.count(i) > 0, c.throwUndo.count(i) > 0};
    auto ch = std::make_unique<RecordingChange>(rec, i,
                                                c.bestEffort.count(i) ? Kind::BestEffort : Kind::Required, s);
    if (s.failUndo) undoErrs.push_back(ch->undoErr);
    // Copied out now because the move in the next statement leaves ch null.
    base::Error doErr = ch->doErr;
    base::Error err = j.Do(std::move(ch));
    if (err) {
      EXPECT_EQ(err, doErr) << "a required failure comes back unchanged";
      stopped = true;
    }
    // The commit comes after step i has run, so that step is covered by it. With commitAfter = 2
    // and n = 3, steps 1 and 2 stay and only step 3 is undone.
    if (i == c.commitAfter) j.Commit();
  }
  EXPECT_EQ(stopped, c.stopped);

  std::vector<std::string> seen;
  // The callback collects steps as the undo goes along, separately from the returned report, so
  // the two can be checked against each other.
  journal::UndoReport r = j.Undo([&](const journal::Step& s) { seen.push_back(s.Describe()); });
  EXPECT_EQ(Describe(r.steps), c.undone);
  EXPECT_EQ(seen, c.undone) << "each step is reported as it is undone";
  // Failed steps keep the undo order, not the order of doing: with failUndo = {1, 3} the expected
  // list is "step 3", "step 1".
  EXPECT_EQ(Describe(r.Failed()), c.undoFailed);
  EXPECT_EQ(r.Complete(), c.undoFailed.empty());
  EXPECT_EQ(bool(r.Err()), !c.undoFailed.empty());
  // Each undo error must be findable in the joined one, so a report that kept just the first or
  // the last would fail when two undos fail.
  for (const base::Error& e : undoErrs) EXPECT_TRUE(base::Is(r.Err(), e)) << r.Err().message();
  for (const auto& s : r.steps) {
    // The steps still give access to their changes after the undo, so the final state can be
    // compared with the error. A throwing undo has to end as UndoFailed too, with an error set on
    // its step.
    EXPECT_EQ(s.change->state(), s.err ? State::UndoFailed : State::Undone) << s.Describe();
  }
  EXPECT_EQ(Describe(j.Warnings()), c.warnings);
  // A case lists just the step names; the suffix is the fixed message of doErr, which the warning
  // callback appended.
  std::vector<std::string> wantWarned;
  for (const auto& w : c.warnings) wantWarned.push_back(w + ": do failed");
  EXPECT_EQ(warned, wantWarned);

  // The journal is empty even when some undos failed: a failed undo is reported once and is not
  // kept for another attempt.
  EXPECT_TRUE(j.Empty());
  EXPECT_TRUE(j.Undo().steps.empty()) << "a second undo undoes nothing";
  // Compared last, after the second undo, so a change that was reverted twice would show up as an
  // extra entry.
  EXPECT_EQ(rec, c.record);
}

// The braces follow the field order of JournalCase: failDo, bestEffort, failUndo, throwUndo, then
// commitAfter and the expected results. In BestEffortFailureDoesNotStop, step 2 is in both failDo
// and bestEffort, so Do returns no error and step 3 runs; the undo then skips step 2, giving "undo
// 3", "undo 1" and the warning "step 2". In RequiredFailureAfterBestEffortOne, step 1 merely
// warns, step 2 succeeds and step 3 stops the run, which leaves step 2 alone to undo.
INSTANTIATE_TEST_SUITE_P(
    Journal, JournalTable,
    testing::Values(JournalCase{"AllDoneUndoneOnRequest",
                                3,
                                {},
                                {},
                                {},
                                {},
                                0,
                                {"do 1", "do 2", "do 3", "undo 3", "undo 2", "undo 1"},
                                {"step 3", "step 2", "step 1"},
                                {},
                                {},
                                false},
                    JournalCase{
                        "FailAtFirstUndoesNothing", 3, {1}, {}, {}, {}, 0, {"do 1"}, {}, {}, {}, true},
                    JournalCase{"FailAtThirdOfFourUndoesSecondThenFirst",
                                4,
                                {3},
                                {},
                                {},
                                {},
                                0,
                                {"do 1", "do 2", "do 3", "undo 2", "undo 1"},
                                {"step 2", "step 1"},
                                {},
                                {},
                                true},
                    JournalCase{"FailingUndoIsReportedAndTheRestStillRun",
                                4,
                                {4},
                                {},
                                {2},
                                {},
                                0,
                                {"do 1", "do 2", "do 3", "do 4", "undo 3", "undo 2", "undo 1"},
                                {"step 3", "step 2", "step 1"},
                                {"step 2"},
                                {},
                                true},
                    JournalCase{"EveryFailingUndoIsJoined",
                                3,
                                {},
                                {},
                                {1, 3},
                                {},
                                0,
                                {"do 1", "do 2", "do 3", "undo 3", "undo 2", "undo 1"},
                                {"step 3", "step 2", "step 1"},
                                {"step 3", "step 1"},
                                {},
                                false},
                    JournalCase{"ThrowingUndoCountsAsFailed",
                                3,
                                {},
                                {},
                                {},
                                {2},
                                0,
                                {"do 1", "do 2", "do 3", "undo 3", "undo 2", "undo 1"},
                                {"step 3", "step 2", "step 1"},
                                {"step 2"},
                                {},
                                false},
                    JournalCase{"BestEffortFailureDoesNotStop",
                                3,
                                {2},
                                {1, 2},
                                {},
                                {},
                                0,
                                {"do 1", "do 2", "do 3", "undo 3", "undo 1"},
                                {"step 3", "step 1"},
                                {},
                                {"step 2"},
                                false},
                    JournalCase{"RequiredFailureAfterBestEffortOne",
                                4,
                                {1, 3},
                                {1},
                                {},
                                {},
                                0,
                                {"do 1", "do 2", "do 3", "undo 2"},
                                {"step 2"},
                                {},
                                {"step 1"},
                                true},
                    JournalCase{"CommittedJournalUndoesNothing",
                                3,
                                {},
                                {},
                                {},
                                {},
                                3,
                                {"do 1", "do 2", "do 3"},
                                {},
                                {},
                                {},
                                false},
                    JournalCase{"ChangesAfterCommitAreUndone",
                                3,
                                {},
                                {},
                                {},
                                {},
                                2,
                                {"do 1", "do 2", "do 3", "undo 3"},
                                {"step 3"},
                                {},
                                {},
                                false}),
    [](const testing::TestParamInfo<JournalCase>& i) { return std::string(i.param.name); });

TEST(Journal, ThrowingUndoNamesTheStep) {
  std::vector<std::string> rec;
  journal::Journal j;
  ASSERT_FALSE(j.Do(std::make_unique<RecordingChange>(rec, 1, Kind::Required,
                                                      RecordingChange::Script{false, false, true})));
  // The exception is turned into an error and does not escape Undo. The message joins the step's
  // description with the exception's what() text, so a log line tells which step threw.
  EXPECT_EQ(j.Undo().Err().message(), "undo step 1: unexpected failure: boom");
}

// The state machine on its own: Do once, Undo only after a successful Do, and at most once.
TEST(Change, RunsDoOnceAndUndoOnlyAfterASuccessfulDo) {
  std::vector<std::string> rec;
  // Undoing a change that never ran counts as success and leaves its state alone, so a caller
  // needs no check of its own first. These changes are driven directly, without a journal.
  RecordingChange never(rec, 1, Kind::Required, {});
  EXPECT_FALSE(never.Undo());
  EXPECT_EQ(never.state(), State::NotDone);

  RecordingChange failed(rec, 2, Kind::Required, {.failDo = true});
  EXPECT_TRUE(failed.Do());
  // A failed Do leaves nothing to revert, so Undo returns success without calling Revert, and the
  // state stays DoFailed.
  EXPECT_FALSE(failed.Undo());
  EXPECT_EQ(failed.state(), State::DoFailed);
  EXPECT_TRUE(base::Is(failed.Do(), journal::ErrAlreadyRun)) << "a failed change is not retried";

  RecordingChange once(rec, 3, Kind::Required, {.failUndo = true});
  EXPECT_FALSE(once.Do());
  EXPECT_TRUE(base::Is(once.Do(), journal::ErrAlreadyRun));
  // The first undo returns the scripted error. The second one, below, returns success because it
  // does nothing, so a success from Undo alone doesn't prove that the change was reverted; state()
  // does.
  EXPECT_TRUE(once.Undo());
  EXPECT_EQ(once.state(), State::UndoFailed);
  EXPECT_FALSE(once.Undo()) << "a failed undo is not tried again";

  // The refused calls left no trace: there is no "undo 1", no "undo 2" and no second "do 2" or "do
  // 3", so they were stopped before Apply or Revert.
  EXPECT_EQ(rec, (std::vector<std::string>{"do 2", "do 3", "undo 3"}));
}

TEST(Journal, RefusesAChangeThatHasAlreadyRunEvenBestEffort) {
  std::vector<std::string> rec;
  auto ch = std::make_unique<RecordingChange>(rec, 1, Kind::BestEffort, RecordingChange::Script{});
  // The change is run outside the journal first, so the journal receives one that is already done.
  ASSERT_FALSE(ch->Do());
  journal::Journal j;
  // An ordinary best-effort failure would become a warning and Do would return success. Handing
  // over a used change is a mistake by the caller, so its error comes back whatever the kind, and
  // the change is neither kept nor listed as a warning.
  EXPECT_TRUE(base::Is(j.Do(std::move(ch)), journal::ErrAlreadyRun));
  EXPECT_TRUE(j.Empty());
  EXPECT_TRUE(j.Warnings().empty());
}

TEST(ScopedUndo, UndoesAtScopeEndUnlessCommitted) {
  for (bool commit : {false, true}) {
    std::vector<std::string> rec;
    std::vector<std::string> reported;
    {
      journal::Journal j;
      // The guard must be declared after the journal it refers to. Locals are destroyed in reverse
      // order, so its destructor undoes while j is still alive.
      journal::ScopedUndo guard(j, [&](const journal::UndoReport& r) { reported = Describe(r.steps); });
      ASSERT_FALSE(
          j.Do(std::make_unique<RecordingChange>(rec, 1, Kind::Required, RecordingChange::Script{})));
      ASSERT_FALSE(
          j.Do(std::make_unique<RecordingChange>(rec, 2, Kind::Required, RecordingChange::Script{})));
      // After the commit the journal has nothing left to undo, so the guard's destructor reverts
      // neither change.
      if (commit) j.Commit();
    }
    if (commit) {
      EXPECT_EQ(rec, (std::vector<std::string>{"do 1", "do 2"}));
      // This holds whether the callback is skipped or receives a report without steps; the test
      // doesn't tell the two apart.
      EXPECT_TRUE(reported.empty());
    } else {
      EXPECT_EQ(rec, (std::vector<std::string>{"do 1", "do 2", "undo 2", "undo 1"}));
      EXPECT_EQ(reported, (std::vector<std::string>{"step 2", "step 1"}));
    }
  }
}

TEST(FuncChange, RunsItsFunctionsAndAnEmptyUndoSucceeds) {
  std::vector<std::string> rec;
  journal::Journal j;
  ASSERT_FALSE(j.Do(std::make_unique<journal::FuncChange>(
      "add filter",
      [&] {
        rec.push_back("add");
        return base::Error::success();
      },
      [&] {
        rec.push_back("remove");
        return base::Error::success();
      })));
  // The null undo function stands for a change that can't or needn't be reverted. Its undo must
  // count as a success, not be called.
  ASSERT_FALSE(j.Do(std::make_unique<journal::FuncChange>(
      "delete shortcut",
      [&] {
        rec.push_back("delete");
        return base::Error::success();
      },
      nullptr)));
  journal::UndoReport r = j.Undo();
  EXPECT_TRUE(r.Complete());
  // Both steps are in the report, yet the record has just one undo entry, "remove": the step with
  // no undo function is reported as undone without running anything.
  EXPECT_EQ(Describe(r.steps), (std::vector<std::string>{"delete shortcut", "add filter"}));
  EXPECT_EQ(rec, (std::vector<std::string>{"add", "delete", "remove"}));
}

}  // namespace
