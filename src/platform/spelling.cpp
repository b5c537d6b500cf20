/*
 * Turns failing HRESULTs and null results into SpellingFailure, and builds what a lookup needs
 * step by step: facility, factory, then a checker for the tag. Each step is stored once obtained,
 * so after a failure the next call resumes from there.
 */
#include "platform/spelling.h"

namespace vesk::platform::spelling {

namespace {
void check_hr(os::HRESULT hr) {
  if (os::failed(hr)) throw SpellingFailure(hr);
}
}  // namespace

bool Checker::is_word(const QString& word) const {
  std::shared_ptr<os::EnumSpellingError> errors;
  check_hr(checker_->check(word, &errors));
  if (!errors) throw SpellingFailure(os::HR_E_POINTER);
  std::optional<os::SpellingError> first;
  check_hr(errors->next(&first));
  // One error is enough to reject the word, so only the first is fetched.
  return !first.has_value();
}

std::shared_ptr<Checker> Checkers::checker_for(const QString& tag) {
  if (const auto it = by_tag_.find(tag); it != by_tag_.end()) return it->second;
  if (!factory_) {
    if (!facility_) facility_ = os::spell_checking();
    if (!facility_) throw SpellingFailure(os::HR_CLASS_NOT_REGISTERED);
    std::shared_ptr<os::SpellCheckerFactory> factory;
    check_hr(facility_->create_factory(&factory));
    if (!factory) throw SpellingFailure(os::HR_E_POINTER);
    factory_ = std::move(factory);
  }
  bool supported = false;
  check_hr(factory_->is_supported(tag, &supported));
  std::shared_ptr<Checker> checker;
  if (supported) {
    std::shared_ptr<os::SpellChecker> made;
    check_hr(factory_->create_spell_checker(tag, &made));
    if (!made) throw SpellingFailure(os::HR_E_POINTER);
    checker = std::make_shared<Checker>(std::move(made));
  }
  // Reached only when no call failed, so a null stored here means "unsupported", and later lookups
  // of the tag return it without asking the factory.
  by_tag_[tag] = checker;
  return checker;
}

Checkers& Checkers::process() {
  static Checkers checkers;
  return checkers;
}

}  // namespace vesk::platform::spelling
