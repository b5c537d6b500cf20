#pragma once
// The spell checker the operating system ships: one dictionary per installed language, checked
// locally. Shaped after the facility reached through COM: a factory created once, which tells
// whether a language tag has a dictionary and makes a checker for it; a checker's Check gives an
// enumeration of spelling errors. Methods return HRESULT-style codes (negative = failure) and hand
// objects out through out-parameters.

#include "platform/os/audio_endpoints.h"
#include "platform/os/installed.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>

namespace vesk::os {

inline constexpr Guid CLSID_SPELL_CHECKER_FACTORY = {0x7AB36653, 0x1796, 0x484B, {0xBD, 0xFA, 0xE7, 0x4F, 0x1D, 0xB7, 0xC1, 0xDC}};
inline constexpr Guid IID_SPELL_CHECKER_FACTORY = {0x8E018A9D, 0x2415, 0x4677, {0xBF, 0x08, 0x79, 0x4E, 0xA6, 0x1F, 0x94, 0xBB}};
inline constexpr Guid IID_SPELL_CHECKER = {0xB6FD0B71, 0xE2BC, 0x4653, {0x8D, 0x05, 0xF1, 0x97, 0xE4, 0x12, 0x77, 0x0B}};
inline constexpr Guid IID_ENUM_SPELLING_ERROR = {0x803E3BD4, 0x2828, 0x4410, {0x82, 0x90, 0x41, 0x8D, 0x1D, 0x73, 0xC7, 0x62}};

// What the checker proposes for an error.
enum class CorrectiveAction { none = 0, get_suggestions = 1, replace = 2, delete_ = 3 };

struct SpellingError {
  std::uint32_t start_index = 0;  // UTF-16 units into the checked text
  std::uint32_t length = 0;
  CorrectiveAction action = CorrectiveAction::get_suggestions;
  QString replacement;
};

class EnumSpellingError {
 public:
  virtual ~EnumSpellingError() = default;
  // HR_OK with the next error, or HR_FALSE (and nothing) at the end.
  virtual HRESULT next(std::optional<SpellingError>* error) = 0;
};

class SpellChecker {
 public:
  virtual ~SpellChecker() = default;
  virtual HRESULT language_tag(QString* tag) = 0;
  virtual HRESULT check(const QString& text, std::shared_ptr<EnumSpellingError>* errors) = 0;
};

class SpellCheckerFactory {
 public:
  virtual ~SpellCheckerFactory() = default;
  virtual HRESULT supported_languages(QStringList* tags) = 0;
  virtual HRESULT is_supported(const QString& tag, bool* supported) = 0;
  // Fails (HR_E_INVALIDARG) for a tag without a dictionary.
  virtual HRESULT create_spell_checker(const QString& tag, std::shared_ptr<SpellChecker>* checker) = 0;
};

class SpellChecking {
 public:
  virtual ~SpellChecking() = default;
  // Creates the factory class (all class contexts); HR_CLASS_NOT_REGISTERED where the system has none.
  virtual HRESULT create_factory(std::shared_ptr<SpellCheckerFactory>* factory) = 0;
};

// The installed spell checking, or null when none is installed.
inline std::shared_ptr<SpellChecking> spell_checking() { return get<SpellChecking>(); }

}  // namespace vesk::os
