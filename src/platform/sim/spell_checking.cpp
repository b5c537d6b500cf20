/*
 * Answers spell-checking calls from word lists held in memory, counting calls and returning chosen
 * failures. Control runs from create_factory to a Factory, from there to a Checker for one tag,
 * and from its check to an Errors list that next walks. Factory and Checker forward to the shared
 * SimSpellChecking, whose mutex guards the dictionaries, failure rules and counts. Tests can set
 * these directly or through load_scene. The objects keep their owner alive through
 * shared_from_this, so the SimSpellChecking must already be held by a shared_ptr when a factory or
 * checker is made.
 */
#include "platform/sim/spell_checking.h"

#include "core/unicode.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::sim {

namespace {

// Owns its errors and its failure code, both fixed when check ran, so later changes to
// dictionaries or rules do not reach a list already handed out.
class Errors : public os::EnumSpellingError {
 public:
  Errors(std::vector<os::SpellingError> errors, os::HRESULT failure)
      : errors_(std::move(errors)), failure_(failure) {}
  os::HRESULT next(std::optional<os::SpellingError>* error) override {
    if (error == nullptr) return os::HR_E_POINTER;
    *error = std::nullopt;
    // A set failure comes back on every call and hides the errors found. The output has already
    // been cleared, so the caller never sees a stale error.
    if (os::failed(failure_)) return failure_;
    // The end of the list is HR_FALSE with an empty output, and further calls repeat it because
    // at_ no longer moves.
    if (at_ >= errors_.size()) return os::HR_FALSE;
    *error = errors_[at_++];
    return os::HR_OK;
  }

 private:
  std::vector<os::SpellingError> errors_;
  os::HRESULT failure_;
  size_t at_ = 0;
};

// Keeps the tag rather than the words, so a dictionary replaced after the checker was made takes
// effect at its next check.
class Checker : public os::SpellChecker {
 public:
  Checker(std::shared_ptr<SimSpellChecking> owner, QString tag) : owner_(std::move(owner)), tag_(std::move(tag)) {}
  os::HRESULT language_tag(QString* tag) override {
    if (tag == nullptr) return os::HR_E_POINTER;
    *tag = tag_;
    return os::HR_OK;
  }
  os::HRESULT check(const QString& text, std::shared_ptr<os::EnumSpellingError>* errors) override {
    return owner_->check(tag_, text, errors);
  }

 private:
  std::shared_ptr<SimSpellChecking> owner_;
  QString tag_;
};

class Factory : public os::SpellCheckerFactory {
 public:
  explicit Factory(std::shared_ptr<SimSpellChecking> owner) : owner_(std::move(owner)) {}
  os::HRESULT supported_languages(QStringList* tags) override {
    if (tags == nullptr) return os::HR_E_POINTER;
    *tags = owner_->tags();
    return os::HR_OK;
  }
  os::HRESULT is_supported(const QString& tag, bool* supported) override { return owner_->is_supported(tag, supported); }
  os::HRESULT create_spell_checker(const QString& tag, std::shared_ptr<os::SpellChecker>* checker) override {
    return owner_->create_checker(tag, checker);
  }

 private:
  std::shared_ptr<SimSpellChecking> owner_;
};

// A tag without a rule gives HR_OK. Callers act only on codes that os::failed accepts, so a rule
// holding a success code changes nothing.
os::HRESULT failure_for(const std::map<QString, os::HRESULT>& rules, const QString& tag) {
  const auto it = rules.find(tag);
  return it == rules.end() ? os::HR_OK : it->second;
}

// Accepts a number or a string and keeps the low 32 bits, so 2147942405 and -2147024891 both
// become 0x80070005.
os::HRESULT hresult_of(const json::Json& value, const std::string& where) {
  if (value.is_number_integer()) return static_cast<os::HRESULT>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    try {
      size_t used = 0;
      // Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is ten.
      const unsigned long parsed = std::stoul(text, &used, 0);
      // The whole string must be used up. "16 " parses two of its three characters, so it falls
      // through to the throw below, as does text that stoul rejects.
      if (used == text.size()) return static_cast<os::HRESULT>(static_cast<std::uint32_t>(parsed));
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error("spelling: " + where + ": expected an HRESULT");
}

std::map<QString, os::HRESULT> rules_of(const json::Json& value, const std::string& where) {
  if (!value.is_object()) throw std::runtime_error("spelling: " + where + ": expected an object");
  std::map<QString, os::HRESULT> out;
  for (auto it = value.begin(); it != value.end(); ++it)
    out[json::qstr(it.key())] = hresult_of(*it, where + "." + it.key());
  return out;
}

}  // namespace

// Replaces the tag's whole list instead of adding to it; repeated words collapse in the set.
void SimSpellChecking::add_dictionary(const QString& tag, const QStringList& words) {
  std::lock_guard lock(mutex_);
  dictionaries_[tag] = QSet<QString>(words.begin(), words.end());
}

void SimSpellChecking::remove_dictionary(const QString& tag) {
  std::lock_guard lock(mutex_);
  dictionaries_.erase(tag);
}

void SimSpellChecking::set_failures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

SimSpellChecking::Calls SimSpellChecking::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

QStringList SimSpellChecking::tags() const {
  std::lock_guard lock(mutex_);
  QStringList out;
  for (const auto& [tag, words] : dictionaries_) out << tag;
  return out;
}

// A scene without "spelling" changes nothing. Key names are checked first, so an unknown one
// throws before any dictionary is added.
void SimSpellChecking::load_scene(const json::Json& scene) {
  if (!scene.is_object() || !scene.contains("spelling")) return;
  const json::Json& spelling = scene["spelling"];
  if (!spelling.is_object()) throw std::runtime_error("spelling: expected an object");
  for (auto it = spelling.begin(); it != spelling.end(); ++it) {
    if (it.key() != "dictionaries" && it.key() != "failures" && it.key() != "comment")
      throw std::runtime_error("spelling: unknown key \"" + it.key() + "\"");
  }
  if (spelling.contains("dictionaries")) {
    const json::Json& dictionaries = spelling["dictionaries"];
    if (!dictionaries.is_object()) throw std::runtime_error("spelling: dictionaries: expected an object");
    for (auto it = dictionaries.begin(); it != dictionaries.end(); ++it) {
      if (!it->is_array()) throw std::runtime_error("spelling: dictionaries." + it.key() + ": expected a list");
      QStringList words;
      for (const json::Json& word : *it) {
        if (!word.is_string()) throw std::runtime_error("spelling: dictionaries." + it.key() + ": expected words");
        words << json::qstr(word.get<std::string>());
      }
      // add_dictionary locks the mutex itself, so load_scene must not hold it here. Each list
      // takes effect at once and stays if a later part of the scene throws.
      add_dictionary(json::qstr(it.key()), words);
    }
  }
  if (spelling.contains("failures")) {
    const json::Json& f = spelling["failures"];
    if (!f.is_object()) throw std::runtime_error("spelling: failures: expected an object");
    // Starts from a default Failures and is stored only after every key has been read, so the
    // scene's rules replace the earlier ones as a whole and a bad key leaves those in force.
    Failures failures;
    for (auto it = f.begin(); it != f.end(); ++it) {
      const std::string where = "failures." + it.key();
      if (it.key() == "factory") failures.factory = hresult_of(*it, where);
      else if (it.key() == "is_supported") failures.is_supported = rules_of(*it, where);
      else if (it.key() == "create") failures.create = rules_of(*it, where);
      else if (it.key() == "check") failures.check = rules_of(*it, where);
      else if (it.key() == "next") failures.next = rules_of(*it, where);
      else throw std::runtime_error("spelling: unknown key \"" + where + "\"");
    }
    set_failures(std::move(failures));
  }
}

os::HRESULT SimSpellChecking::create_factory(std::shared_ptr<os::SpellCheckerFactory>* factory) {
  if (factory == nullptr) return os::HR_E_POINTER;
  {
    std::lock_guard lock(mutex_);
    // Counted before the failure test, so refused attempts show up in calls too. The other counted
    // operations keep the same order.
    ++calls_.factory;
    if (os::failed(failures_.factory)) return failures_.factory;
  }
  *factory = std::make_shared<Factory>(shared_from_this());
  return os::HR_OK;
}

os::HRESULT SimSpellChecking::is_supported(const QString& tag, bool* supported) {
  if (supported == nullptr) return os::HR_E_POINTER;
  std::lock_guard lock(mutex_);
  ++calls_.is_supported[tag];
  // On failure the caller's flag is left as it was.
  if (const os::HRESULT hr = failure_for(failures_.is_supported, tag); os::failed(hr)) return hr;
  *supported = dictionaries_.count(tag) != 0;
  return os::HR_OK;
}

os::HRESULT SimSpellChecking::create_checker(const QString& tag, std::shared_ptr<os::SpellChecker>* checker) {
  if (checker == nullptr) return os::HR_E_POINTER;
  {
    std::lock_guard lock(mutex_);
    ++calls_.create[tag];
    if (const os::HRESULT hr = failure_for(failures_.create, tag); os::failed(hr)) return hr;
    // An unknown tag is refused only after the failure rule, so a rule for a tag without a
    // dictionary still decides the code.
    if (dictionaries_.count(tag) == 0) return os::HR_E_INVALIDARG;
  }
  *checker = std::make_shared<Checker>(shared_from_this(), tag);
  return os::HR_OK;
}

// Takes no lock, since check calls it with the mutex held. A lower-case entry "cat" also accepts
// "Cat" and "CAT" but not "cAt"; an entry "Paris" accepts only that spelling, because "paris" is
// not in the set.
bool SimSpellChecking::knows(const QSet<QString>& words, const QString& word) const {
  if (words.contains(word)) return true;
  const QString lowered = unicode::lower(word);
  if (!words.contains(lowered)) return false;
  const QString capitalised = unicode::upper(unicode::left(lowered, 1)) + unicode::slice(lowered, 1);
  return word == capitalised || word == unicode::upper(lowered);
}

os::HRESULT SimSpellChecking::check(const QString& tag, const QString& text, std::shared_ptr<os::EnumSpellingError>* errors) {
  if (errors == nullptr) return os::HR_E_POINTER;
  std::lock_guard lock(mutex_);
  ++calls_.check[tag];
  if (const os::HRESULT hr = failure_for(failures_.check, tag); os::failed(hr)) return hr;
  const auto dictionary = dictionaries_.find(tag);
  std::vector<os::SpellingError> found;
  // Words are the runs between white space, without the punctuation around them.
  qsizetype i = 0;
  const qsizetype n = text.size();
  // With only "cat" known, "(teh) cat," first gives the run 0 to 5, trimmed to 1 to 4, so "teh" is
  // reported at start 1, length 3; "cat" then passes without its comma. Punctuation inside a word
  // stays, and a run of nothing but punctuation is skipped.
  while (i < n) {
    while (i < n && text.at(i).isSpace()) ++i;
    qsizetype end = i;
    while (end < n && !text.at(end).isSpace()) ++end;
    qsizetype b = i;
    qsizetype e = end;
    while (b < e && text.at(b).isPunct()) ++b;
    while (e > b && text.at(e - 1).isPunct()) --e;
    if (e > b) {
      const QString word = text.mid(b, e - b);
      // If the dictionary was removed after the checker was made, every word counts as an error.
      if (dictionary == dictionaries_.end() || !knows(dictionary->second, word))
        found.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b)});
    }
    i = end;
  }
  *errors = std::make_shared<Errors>(std::move(found), failure_for(failures_.next, tag));
  return os::HR_OK;
}

// A null argument installs a new SimSpellChecking. The installed object is returned so the caller
// can go on to set its dictionaries and failures.
std::shared_ptr<SimSpellChecking> install_spell_checking(std::shared_ptr<SimSpellChecking> checking) {
  if (!checking) checking = SimSpellChecking::create();
  os::install<os::SpellChecking>(checking);
  return checking;
}

}  // namespace vesk::sim
