// Changes to the machine, each next to its exact undo, and the journal that applies them
// in order and takes the applied ones back in reverse when a later step fails.
//
// An install run owns one Journal: every machine change of the run (the staging tree, the
// commit record, Setup's kill-switch block, the stopped service, the park and the promote,
// the new service) is a Change beside its undo, defined next to its subsystem, so "what
// was done" and "how to take it back" are recorded in one place and undone the same way
// everywhere. The swap engine's entry-by-entry fallback keeps a journal of its own moves
// inside its park and promote changes.
//
// Invariants:
//   - A Change runs its Do at most once and its Undo at most once, and the Undo only after
//     a Do that succeeded: a change whose Do failed or never ran is never undone.
//     Its states: NotDone -> Done | DoFailed;  Done -> Undone | UndoFailed.
//   - The Journal records a change only when its Do succeeded; Undo takes the recorded
//     changes back from the last applied to the first, goes on past an undo that fails,
//     and reports every step with its outcome. Afterwards the journal holds nothing, so a
//     second Undo does nothing.
//   - Commit runs each applied change's Finalize once, in the order applied (what a change
//     leaves for after the commit: the parked previous install deleted, a block released
//     as healthy), then forgets them: they are never undone by this journal. Changes done
//     after a Commit are recorded and undone as usual.
//   - A failing best-effort change does not stop its caller: Journal::Do reports it as a
//     warning and returns success. A failing required change is returned as an error and
//     the caller decides (usually: Undo and return the error).
//   - The journal never writes a log line and never changes an error's text: callers own
//     their texts and build them from the steps' changes and errors.
//   - The journal keeps nothing on disk; a change that must survive the process (the
//     upgrade's commit record) writes its own state as its Do and Undo.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace journal {

// Whether a change must succeed for the work around it to go on.
enum class Kind {
  Required,    // its failure is the caller's failure
  BestEffort,  // its failure is a warning; the work goes on
};

enum class State {
  NotDone,     // Do has not run
  Done,        // Do succeeded; the change can be undone
  DoFailed,    // Do failed (or threw); nothing to undo
  Undone,      // Undo succeeded
  UndoFailed,  // Undo failed; it is not tried again
};

// "journal: the change has already been run": Do called on a change that is not NotDone.
extern const base::Error ErrAlreadyRun;

// One change to the machine and its exact undo. Subclasses give Describe, Apply and
// Revert; Do and Undo keep the state machine, so an implementation never has to ask
// whether it was applied.
//
//   class StopServiceChange : public journal::Change {
//    public:
//     std::string Describe() const override { return "stop service " + name_; }
//    protected:
//     base::Error Apply() override { return scm_.Stop(name_); }
//     base::Error Revert() override { return scm_.Start(name_); }
//   };
class Change {
 public:
  explicit Change(Kind kind = Kind::Required) : kind_(kind) {}
  virtual ~Change() = default;
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // A short text for logs, e.g. "rename C:\a → C:\b".
  virtual std::string Describe() const = 0;

  Kind kind() const { return kind_; }
  State state() const { return state_; }

  // Runs Apply once: NotDone becomes Done or DoFailed. On any other state it runs nothing
  // and returns ErrAlreadyRun (to retry a failed change, make a new one: the failed one
  // left nothing to undo). An exception from Apply leaves the change DoFailed (its
  // effect is unknown, so it is never undone) and propagates to the task boundary.
  base::Error Do();
  // Runs Revert once, and only on a Done change: Done becomes Undone or UndoFailed. On
  // any other state it does nothing and returns success. An exception from Revert counts
  // as its failure ("undo <description>: unexpected failure: <what>"), so an undo never
  // cuts short the undo of the changes before it.
  base::Error Undo();

 protected:
  // The change itself.
  virtual base::Error Apply() = 0;
  // Takes back exactly what a successful Apply did.
  virtual base::Error Revert() = 0;

 public:
  // What the change leaves for after the commit; runs once, on a Done change, when the
  // journal commits. It must not throw (an exception is contained by Journal::Commit and
  // reported to its callback). Most changes have nothing to finish.
  virtual void Finalize() {}

 private:
 private:
  Kind kind_;
  State state_ = State::NotDone;
};

// The outcome of one change: the change itself (a caller that prints its own texts reads
// the concrete change's fields, e.g. a RenameChange's from() and to()) and the error of
// the Do or Undo that ran, success when it worked.
struct Step {
  std::shared_ptr<const Change> change;
  base::Error err;
  std::string Describe() const { return change->Describe(); }
};

// What Journal::Undo did: every recorded change, in the order undone (the last applied
// first), with its undo's outcome.
struct UndoReport {
  std::vector<Step> steps;
  // The steps whose undo failed, in the order undone.
  std::vector<Step> Failed() const;
  // No undo failed (also true when there was nothing to undo).
  bool Complete() const;
  // Every failed undo's error joined (base::Join) in the order undone; success when
  // Complete. Each member stays reachable for base::Is and base::As.
  base::Error Err() const;
};

// Applies changes in order and records the ones that succeeded, so that Undo can take them
// back in reverse. Not thread-safe: one task fills and undoes a journal.
//
//   journal::Journal j;
//   for (const auto& [from, to] : moves) {
//     if (auto err = j.Do(std::make_unique<journal::RenameChange>(fs, from, to))) {
//       journal::UndoReport r = j.Undo();
//       if (!r.Complete()) return base::Errorf("%w (undo incomplete: %v)", err, r.Err());
//       return err;
//     }
//   }
//   j.Commit();
class Journal {
 public:
  // Called for each failed best-effort change as it fails, with the change and its
  // error (for the caller's own warning line).
  using WarnFunc = std::function<void(const Change& change, const base::Error& err)>;
  // Called after each undo, in the order undone, before the next one runs (for a caller
  // that logs each step as it happens). It must not throw: the changes not yet undone
  // would be forgotten without their undo.
  using StepFunc = std::function<void(const Step& step)>;

  explicit Journal(WarnFunc onWarning = {}) : onWarning_(std::move(onWarning)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Forgets whatever it still holds: undoing is always asked for (Undo, ScopedUndo).
  ~Journal() = default;

  // Does the change (which must not be null). Success: the change is recorded and success
  // returned. A required change that fails: nothing is recorded and its error is returned
  // unchanged. A best-effort change that fails: nothing is recorded, the failure goes to
  // the warning function and Warnings(), and success is returned. A change that has
  // already run is refused with ErrAlreadyRun (even when best-effort).
  base::Error Do(std::unique_ptr<Change> change);

  // Undoes every recorded change, the last applied first, going on past failures, and
  // forgets them. A second Undo (or an Undo after Commit) does nothing and reports no steps.
  UndoReport Undo(const StepFunc& onStep = {});

  // Runs every recorded change's Finalize in the order applied, then forgets them: they
  // stay done and this journal will not undo them. onFailure receives a change whose
  // Finalize threw, with the exception's text; the others still run.
  using FinalizeFailureFunc = std::function<void(const Change& change, const std::string& what)>;
  void Commit(const FinalizeFailureFunc& onFailure = {});

  // The recorded changes, in the order applied.
  const std::vector<std::shared_ptr<Change>>& Applied() const { return applied_; }
  bool Empty() const { return applied_.empty(); }
  // The best-effort changes that failed, in the order run, with their errors.
  const std::vector<Step>& Warnings() const { return warnings_; }

 private:
  WarnFunc onWarning_;
  std::vector<std::shared_ptr<Change>> applied_;
  std::vector<Step> warnings_;
};

// Undoes what a journal still holds when the scope ends, for work that must not outlive a
// failure or an exception (staging clean-up): commit the journal when the work has
// succeeded, and the guard has nothing left to undo. onUndo receives the report when there
// was something to undo; it must not throw (it runs in a destructor).
//
//   journal::Journal j;
//   journal::ScopedUndo guard(j, [&](const journal::UndoReport& r) { logUndo(r); });
//   if (auto err = j.Do(std::make_unique<journal::MkdirChange>(fs, staging))) return err;
//   if (auto err = fill(staging)) return err;  // the guard removes staging
//   j.Commit();
class ScopedUndo {
 public:
  using ReportFunc = std::function<void(const UndoReport& report)>;
  explicit ScopedUndo(Journal& j, ReportFunc onUndo = {}) : j_(j), onUndo_(std::move(onUndo)) {}
  ScopedUndo(const ScopedUndo&) = delete;
  ScopedUndo& operator=(const ScopedUndo&) = delete;
  ~ScopedUndo();

 private:
  Journal& j_;
  ReportFunc onUndo_;
};

// A change given as two functions, for the kinds of change that have no class of their
// own (a service stopped, a filter added, a registry value written). An empty function
// does nothing and succeeds: a step with nothing to take back (an uninstall step) has an
// empty undo.
//
//   j.Do(std::make_unique<journal::FuncChange>(
//       "stop service kestrovad", [&] { return svc.Stop(); }, [&] { return svc.Start(); }));
class FuncChange : public Change {
 public:
  FuncChange(std::string description, std::function<base::Error()> doFn, std::function<base::Error()> undoFn,
             Kind kind = Kind::Required, std::function<void()> finalizeFn = {})
      : Change(kind),
        description_(std::move(description)),
        do_(std::move(doFn)),
        undo_(std::move(undoFn)),
        finalize_(std::move(finalizeFn)) {}
  std::string Describe() const override { return description_; }
  void Finalize() override {
    if (finalize_) finalize_();
  }

 protected:
  base::Error Apply() override { return do_ ? do_() : base::Error::success(); }
  base::Error Revert() override { return undo_ ? undo_() : base::Error::success(); }

 private:
  std::string description_;
  std::function<base::Error()> do_;
  std::function<base::Error()> undo_;
  std::function<void()> finalize_;
};

}  // namespace journal
