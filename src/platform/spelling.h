#pragma once
// The system spell checker, per language tag: `checker_for` gives the checker of a tag, or nothing when
// no dictionary is installed for it. Checkers (and the answer that a tag has none) are kept for the
// life of the object; the process holds one, so a dictionary installed while the program runs is
// seen after a restart. UI thread only, like the COM objects it stands for.

#include "platform/os/spell_checking.h"

#include <QString>

#include <map>
#include <memory>
#include <stdexcept>

namespace vesk::platform::spelling {

// A failing call of the spell checker, with its HRESULT.
class SpellingFailure : public std::runtime_error {
 public:
  explicit SpellingFailure(os::HRESULT code) : std::runtime_error("spell checker call failed"), code_(code) {}
  os::HRESULT code() const noexcept { return code_; }

 private:
  os::HRESULT code_;
};

class Checker {
 public:
  explicit Checker(std::shared_ptr<os::SpellChecker> checker) : checker_(std::move(checker)) {}
  // Whether the checker finds no spelling error in `word`; throws SpellingFailure.
  bool is_word(const QString& word) const;

 private:
  std::shared_ptr<os::SpellChecker> checker_;
};

class Checkers {
 public:
  // `facility` null: the installed spell checking, looked up on first use.
  explicit Checkers(std::shared_ptr<os::SpellChecking> facility = nullptr) : facility_(std::move(facility)) {}

  // The checker of `tag`, or null when its dictionary is not installed; throws SpellingFailure when
  // a call fails (a failure is not remembered, so a later call asks again).
  std::shared_ptr<Checker> checker_for(const QString& tag);

  // The process's checkers.
  static Checkers& process();

 private:
  std::shared_ptr<os::SpellChecking> facility_;
  std::shared_ptr<os::SpellCheckerFactory> factory_;
  std::map<QString, std::shared_ptr<Checker>> by_tag_;  // null: no dictionary
};

}  // namespace vesk::platform::spelling
