#pragma once
// The simulated spell checker: dictionaries per language tag that tests (or a scene's "spelling"
// key) fill, failure rules per call, and counts of every call so tests can see what was asked.
//
// Scene form: "spelling": {"dictionaries": {"en-US": ["word", ...], ...},
//                          "failures": {"factory": hr, "is_supported": {tag: hr}, "create": {tag: hr},
//                                       "check": {tag: hr}, "next": {tag: hr}}}
// where hr is an HRESULT as a number or a "0x..." string.

#include "core/json.h"
#include "platform/os/spell_checking.h"

#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace vesk::sim {

class SimSpellChecking : public os::SpellChecking, public std::enable_shared_from_this<SimSpellChecking> {
 public:
  static std::shared_ptr<SimSpellChecking> create() { return std::shared_ptr<SimSpellChecking>(new SimSpellChecking); }

  // Installs a dictionary for `tag` (replacing one it had). A word is found as written, or with a
  // capital first letter or all in capitals when the dictionary holds it in lower case.
  void add_dictionary(const QString& tag, const QStringList& words);
  void remove_dictionary(const QString& tag);

  struct Failures {
    os::HRESULT factory = os::HR_OK;
    std::map<QString, os::HRESULT> is_supported;
    std::map<QString, os::HRESULT> create;
    std::map<QString, os::HRESULT> check;
    std::map<QString, os::HRESULT> next;
  };
  void set_failures(Failures failures);

  struct Calls {
    int factory = 0;
    std::map<QString, int> is_supported;
    std::map<QString, int> create;
    std::map<QString, int> check;
  };
  Calls calls() const;

  // Reads the scene's "spelling" key (nothing when it has none); throws std::runtime_error naming
  // what it cannot read.
  void load_scene(const json::Json& scene);

  os::HRESULT create_factory(std::shared_ptr<os::SpellCheckerFactory>* factory) override;

  // Used by the factory and checkers it made.
  os::HRESULT is_supported(const QString& tag, bool* supported);
  os::HRESULT create_checker(const QString& tag, std::shared_ptr<os::SpellChecker>* checker);
  os::HRESULT check(const QString& tag, const QString& text, std::shared_ptr<os::EnumSpellingError>* errors);
  QStringList tags() const;

 private:
  SimSpellChecking() = default;
  bool knows(const QSet<QString>& words, const QString& word) const;

  mutable std::mutex mutex_;
  std::map<QString, QSet<QString>> dictionaries_;
  Failures failures_;
  Calls calls_;
};

// Installs `checking` (a fresh one when null) as the system's spell checking and answers it.
std::shared_ptr<SimSpellChecking> install_spell_checking(std::shared_ptr<SimSpellChecking> checking = nullptr);

}  // namespace vesk::sim
