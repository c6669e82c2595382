// The change state machine, the journal's apply and reverse undo, and the scope guard.
#include "journal/journal.h"

#include "base/contain.h"

#include <exception>
#include <stdexcept>

#include "base/fmt.h"

namespace journal {

const base::Error ErrAlreadyRun = base::New("journal: the change has already been run");

base::Error Change::Do() {
  if (state_ != State::NotDone) return ErrAlreadyRun;
  // Marked failed first: if Apply throws, part of it may have happened, and a change
  // whose effect is unknown must never be "undone".
  state_ = State::DoFailed;
  base::Error err = Apply();
  if (!err) state_ = State::Done;
  return err;
}

base::Error Change::Undo() {
  if (state_ != State::Done) return base::Error::success();
  state_ = State::UndoFailed;
  base::Error err;
  try {
    err = Revert();
  } catch (const std::exception& e) {
    err = base::Errorf("undo %s: unexpected failure: %s", Describe(), e.what());
  } catch (...) {
    err = base::Errorf("undo %s: unexpected failure", Describe());
  }
  if (!err) state_ = State::Undone;
  return err;
}

std::vector<Step> UndoReport::Failed() const {
  std::vector<Step> out;
  for (const Step& s : steps) {
    if (s.err) out.push_back(s);
  }
  return out;
}

bool UndoReport::Complete() const {
  for (const Step& s : steps) {
    if (s.err) return false;
  }
  return true;
}

base::Error UndoReport::Err() const {
  std::vector<base::Error> errs;
  for (const Step& s : steps) errs.push_back(s.err);
  return base::Join(std::move(errs));
}

base::Error Journal::Do(std::unique_ptr<Change> change) {
  if (!change) throw std::invalid_argument("journal::Journal::Do: null change");
  std::shared_ptr<Change> c = std::move(change);
  base::Error err = c->Do();
  if (!err) {
    applied_.push_back(std::move(c));
    return err;
  }
  if (c->kind() == Kind::Required || base::Is(err, ErrAlreadyRun)) return err;
  warnings_.push_back(Step{c, err});
  if (onWarning_) onWarning_(*c, err);
  return base::Error::success();
}

UndoReport Journal::Undo(const StepFunc& onStep) {
  // Taken out first, so the journal is empty whatever a callback does, and a step is
  // never offered for undo twice.
  std::vector<std::shared_ptr<Change>> applied;
  applied.swap(applied_);
  UndoReport report;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    report.steps.push_back(Step{*it, (*it)->Undo()});
    if (onStep) onStep(report.steps.back());
  }
  return report;
}

void Journal::Commit(const FinalizeFailureFunc& onFailure) {
  std::vector<std::shared_ptr<Change>> applied;
  applied.swap(applied_);
  for (const auto& c : applied) {
    try {
      c->Finalize();
    } catch (...) {
      if (onFailure) onFailure(*c, base::CurrentException("finalize").message());
    }
  }
}

ScopedUndo::~ScopedUndo() {
  if (j_.Empty()) return;
  UndoReport r = j_.Undo();
  if (onUndo_) onUndo_(r);
}

}  // namespace journal
