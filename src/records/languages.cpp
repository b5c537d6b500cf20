/*
 * Maps language tags, keyboard layouts and the scripts of text onto one fixed table of languages.
 * table() turns the raw rows into Language objects on first use, and normalize() brings a tag to a
 * code of that table; the name, direction and script lookups go through it by way of row_of().
 * Layout identifiers are looked up in two maps, exact first and then by primary language. For
 * text, count_scripts() tallies the non-Latin letters, and heard_script() and language_of_text()
 * pick a script or language from the tally, while mismatch_message() words a script for the user.
 */
#include "records/languages.h"

#include "core/unicode.h"

#include <QHash>

#include <algorithm>
#include <map>

namespace vesk::records::languages {

namespace {

// Plain pointers to UTF-8 literals let the table be constexpr; build_rows() turns them into
// QStrings.
struct RawRow {
  const char* code;
  const char* name;
  const char* native;
  const char* scripts;  // script words besides Latin, space separated; CJK is the two ideograph prefixes
  bool rtl;
};

// Order matters where a primary subtag has several rows, because the first is its default: "en"
// means en-US, "pt" means pt-BR and "zh" means zh-CN. A new regional row belongs after the one
// that should stay the default. Codes must be unique, as find() stops at the first match.
constexpr RawRow RAW_ROWS[] = {
    {"af-ZA", "Afrikaans", "Afrikaans", "", false},
    {"am-ET", "Amharic", "አማርኛ", "ETHIOPIC", false},
    {"ar-SA", "Arabic", "العربية", "ARABIC", true},
    {"ar-EG", "Arabic (Egypt)", "العربية (مصر)", "ARABIC", true},
    {"az-AZ", "Azerbaijani", "Azərbaycan dili", "CYRILLIC", false},
    {"be-BY", "Belarusian", "Беларуская", "CYRILLIC", false},
    {"bg-BG", "Bulgarian", "Български", "CYRILLIC", false},
    {"bn-BD", "Bengali", "বাংলা", "BENGALI", false},
    {"bs-BA", "Bosnian", "Bosanski", "CYRILLIC", false},
    {"ca-ES", "Catalan", "Català", "", false},
    {"cs-CZ", "Czech", "Čeština", "", false},
    {"cy-GB", "Welsh", "Cymraeg", "", false},
    {"da-DK", "Danish", "Dansk", "", false},
    {"de-DE", "German", "Deutsch", "", false},
    {"el-GR", "Greek", "Ελληνικά", "GREEK", false},
    {"en-US", "English (US)", "English", "", false},
    {"en-GB", "English (UK)", "English (UK)", "", false},
    {"en-AU", "English (Australia)", "English (Australia)", "", false},
    {"en-IN", "English (India)", "English (India)", "", false},
    {"es-ES", "Spanish (Spain)", "Español", "", false},
    {"es-MX", "Spanish (Latin America)", "Español (Latinoamérica)", "", false},
    {"et-EE", "Estonian", "Eesti", "", false},
    {"eu-ES", "Basque", "Euskara", "", false},
    {"fa-IR", "Persian", "فارسی", "ARABIC", true},
    {"fi-FI", "Finnish", "Suomi", "", false},
    {"fil-PH", "Filipino", "Filipino", "", false},
    {"fr-FR", "French", "Français", "", false},
    {"fr-CA", "French (Canada)", "Français (Canada)", "", false},
    {"ga-IE", "Irish", "Gaeilge", "", false},
    {"gl-ES", "Galician", "Galego", "", false},
    {"gu-IN", "Gujarati", "ગુજરાતી", "GUJARATI", false},
    {"he-IL", "Hebrew", "עברית", "HEBREW", true},
    {"hi-IN", "Hindi", "हिन्दी", "DEVANAGARI", false},
    {"hr-HR", "Croatian", "Hrvatski", "", false},
    {"hu-HU", "Hungarian", "Magyar", "", false},
    {"hy-AM", "Armenian", "Հայերեն", "ARMENIAN", false},
    {"id-ID", "Indonesian", "Bahasa Indonesia", "", false},
    {"is-IS", "Icelandic", "Íslenska", "", false},
    {"it-IT", "Italian", "Italiano", "", false},
    {"ja-JP", "Japanese", "日本語", "CJK HIRAGANA KATAKANA", false},
    {"ka-GE", "Georgian", "ქართული", "GEORGIAN", false},
    {"kk-KZ", "Kazakh", "Қазақ тілі", "CYRILLIC", false},
    {"km-KH", "Khmer", "ខ្មែរ", "KHMER", false},
    {"kn-IN", "Kannada", "ಕನ್ನಡ", "KANNADA", false},
    {"ko-KR", "Korean", "한국어", "HANGUL CJK", false},
    {"ky-KG", "Kyrgyz", "Кыргызча", "CYRILLIC", false},
    {"lo-LA", "Lao", "ລາວ", "LAO", false},
    {"lt-LT", "Lithuanian", "Lietuvių", "", false},
    {"lv-LV", "Latvian", "Latviešu", "", false},
    {"mk-MK", "Macedonian", "Македонски", "CYRILLIC", false},
    {"ml-IN", "Malayalam", "മലയാളം", "MALAYALAM", false},
    {"mn-MN", "Mongolian", "Монгол", "CYRILLIC MONGOLIAN", false},
    {"mr-IN", "Marathi", "मराठी", "DEVANAGARI", false},
    {"ms-MY", "Malay", "Bahasa Melayu", "", false},
    {"mt-MT", "Maltese", "Malti", "", false},
    {"my-MM", "Burmese", "မြန်မာ", "MYANMAR", false},
    {"ne-NP", "Nepali", "नेपाली", "DEVANAGARI", false},
    {"nl-NL", "Dutch", "Nederlands", "", false},
    {"nb-NO", "Norwegian", "Norsk", "", false},
    {"pa-IN", "Punjabi", "ਪੰਜਾਬੀ", "GURMUKHI", false},
    {"pl-PL", "Polish", "Polski", "", false},
    {"ps-AF", "Pashto", "پښتو", "ARABIC", true},
    {"pt-BR", "Portuguese (Brazil)", "Português (Brasil)", "", false},
    {"pt-PT", "Portuguese (Portugal)", "Português (Portugal)", "", false},
    {"ro-RO", "Romanian", "Română", "", false},
    {"ru-RU", "Russian", "Русский", "CYRILLIC", false},
    {"si-LK", "Sinhala", "සිංහල", "SINHALA", false},
    {"sk-SK", "Slovak", "Slovenčina", "", false},
    {"sl-SI", "Slovenian", "Slovenščina", "", false},
    {"sq-AL", "Albanian", "Shqip", "", false},
    {"sr-RS", "Serbian", "Српски", "CYRILLIC", false},
    {"sv-SE", "Swedish", "Svenska", "", false},
    {"sw-KE", "Swahili", "Kiswahili", "", false},
    {"ta-IN", "Tamil", "தமிழ்", "TAMIL", false},
    {"te-IN", "Telugu", "తెలుగు", "TELUGU", false},
    {"th-TH", "Thai", "ไทย", "THAI", false},
    {"tr-TR", "Turkish", "Türkçe", "", false},
    {"uk-UA", "Ukrainian", "Українська", "CYRILLIC", false},
    {"ur-PK", "Urdu", "اردو", "ARABIC", true},
    {"uz-UZ", "Uzbek", "Oʻzbek", "CYRILLIC", false},
    {"vi-VN", "Vietnamese", "Tiếng Việt", "", false},
    {"zh-CN", "Chinese (Simplified)", "中文（简体）", "CJK BOPOMOFO", false},
    {"zh-TW", "Chinese (Traditional)", "中文（繁體）", "CJK BOPOMOFO", false},
    {"zh-HK", "Chinese (Hong Kong)", "中文（香港）", "CJK BOPOMOFO", false},
};

std::vector<Language> build_rows() {
  std::vector<Language> rows;
  rows.reserve(std::size(RAW_ROWS));
  for (const RawRow& raw : RAW_ROWS) {
    Language row;
    row.code = QString::fromUtf8(raw.code);
    row.name = QString::fromUtf8(raw.name);
    row.native = QString::fromUtf8(raw.native);
    row.rtl = raw.rtl;
    // For Japanese, "CJK HIRAGANA KATAKANA" gives the CJK prefixes followed by "HIRAGANA " and
    // "KATAKANA ". An empty string gives an empty list, which language_of_text() takes to mean
    // Latin script alone.
    for (const QString& word : QString::fromUtf8(raw.scripts).split(u' ', Qt::SkipEmptyParts)) {
      if (word == u"CJK") {
        row.scripts += CJK;
      } else {
        // The trailing space makes the word a prefix of Unicode character names that ends at a
        // word boundary: "LAO " fits "LAO LETTER KO" but no longer word that begins with the same
        // letters.
        row.scripts.append(word + u' ');
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Built on the first call and not changed afterwards, so the row pointers that find() and row_of()
// return stay valid while the program runs.
const LanguageMap& table() {
  static const LanguageMap map(build_rows());
  return map;
}

// The first row of each primary subtag, in table order.
const QHash<QString, QString>& primary_default() {
  static const QHash<QString, QString> map = [] {
    QHash<QString, QString> out;
    for (const Language& row : table())
      if (!out.contains(row.primary())) out.insert(row.primary(), row.code);
    return out;
  }();
  return map;
}

// Exact Windows language identifiers (the low 16 bits of a layout handle) that pick a regional row.
const std::map<unsigned, const char*> LAYOUTS = {
    {0x0809, "en-GB"},  // en-GB
    {0x0C09, "en-AU"},  // en-AU
    {0x1409, "en-AU"},  // en-NZ
    {0x4009, "en-IN"},  // en-IN
    {0x1809, "en-GB"},  // en-IE
    {0x1C09, "en-GB"},  // en-ZA
    {0x1009, "en-US"},  // en-CA
    {0x080A, "es-MX"},  // es-MX
    {0x540A, "es-MX"},  // es-US
    {0x2C0A, "es-MX"},  // es-AR
    {0x340A, "es-MX"},  // es-CL
    {0x240A, "es-MX"},  // es-CO
    {0x0C0C, "fr-CA"},  // fr-CA
    {0x0416, "pt-BR"},  // pt-BR
    {0x0816, "pt-PT"},  // pt-PT
    {0x0404, "zh-TW"},  // zh-TW
    {0x0C04, "zh-HK"},  // zh-HK
    {0x1404, "zh-HK"},  // zh-MO
    {0x1004, "zh-CN"},  // zh-SG
    {0x0C01, "ar-EG"},  // ar-EG
    {0x0814, "nb-NO"},  // nn-NO
    {0x0414, "nb-NO"},  // nb-NO
    {0x7C1A, "sr-RS"},  // sr
    {0x081A, "sr-RS"},  // sr-Latn-CS
    {0x0C1A, "sr-RS"},  // sr-Cyrl-CS
    {0x181A, "bs-BA"},  // sr-Latn-BA
    {0x141A, "bs-BA"},  // bs-Latn-BA
    {0x0843, "uz-UZ"},  // uz-Cyrl-UZ
    {0x0850, "mn-MN"},  // mn-Mong-CN
};

// Windows primary language identifiers (the low 10 bits), each to its language's default row.
// 26 is shared by Croatian, Serbian and Bosnian and gives Croatian; the others come through LAYOUTS.
const std::map<unsigned, const char*> PRIMARY_LAYOUTS = {
    {1, "ar-SA"}, {2, "bg-BG"}, {3, "ca-ES"}, {4, "zh-CN"}, {5, "cs-CZ"}, {6, "da-DK"}, {7, "de-DE"}, {8, "el-GR"},
    {9, "en-US"}, {10, "es-ES"}, {11, "fi-FI"}, {12, "fr-FR"}, {13, "he-IL"}, {14, "hu-HU"}, {15, "is-IS"}, {16, "it-IT"},
    {17, "ja-JP"}, {18, "ko-KR"}, {19, "nl-NL"}, {20, "nb-NO"}, {21, "pl-PL"}, {22, "pt-BR"}, {24, "ro-RO"}, {25, "ru-RU"},
    {26, "hr-HR"}, {27, "sk-SK"}, {28, "sq-AL"}, {29, "sv-SE"}, {30, "th-TH"}, {31, "tr-TR"}, {32, "ur-PK"}, {33, "id-ID"},
    {34, "uk-UA"}, {35, "be-BY"}, {36, "sl-SI"}, {37, "et-EE"}, {38, "lv-LV"}, {39, "lt-LT"}, {41, "fa-IR"}, {42, "vi-VN"},
    {43, "hy-AM"}, {44, "az-AZ"}, {45, "eu-ES"}, {47, "mk-MK"}, {54, "af-ZA"}, {55, "ka-GE"}, {57, "hi-IN"}, {58, "mt-MT"},
    {60, "ga-IE"}, {62, "ms-MY"}, {63, "kk-KZ"}, {64, "ky-KG"}, {65, "sw-KE"}, {67, "uz-UZ"}, {69, "bn-BD"}, {70, "pa-IN"},
    {71, "gu-IN"}, {73, "ta-IN"}, {74, "te-IN"}, {75, "kn-IN"}, {76, "ml-IN"}, {78, "mr-IN"}, {80, "mn-MN"}, {82, "cy-GB"},
    {83, "km-KH"}, {84, "lo-LA"}, {85, "my-MM"}, {86, "gl-ES"}, {91, "si-LK"}, {94, "am-ET"}, {97, "ne-NP"}, {99, "ps-AF"},
    {100, "fil-PH"}, {140, "fa-IR"},
};

// The language a text in a script is read in.
const std::map<QString, QString>& script_language() {
  // Keys are the bare words that script_of() returns, without the trailing space found in
  // Language::scripts. A script shared by several languages gets one representative, such as ru-RU
  // for CYRILLIC. A script left out, such as BOPOMOFO, makes language_of_text() try the next one.
  static const std::map<QString, QString> map = {
      {QStringLiteral("HEBREW"), QStringLiteral("he-IL")},     {QStringLiteral("ARABIC"), QStringLiteral("ar-SA")},
      {QStringLiteral("CYRILLIC"), QStringLiteral("ru-RU")},   {QStringLiteral("GREEK"), QStringLiteral("el-GR")},
      {QStringLiteral("HIRAGANA"), QStringLiteral("ja-JP")},   {QStringLiteral("KATAKANA"), QStringLiteral("ja-JP")},
      {QStringLiteral("HANGUL"), QStringLiteral("ko-KR")},     {QStringLiteral("CJK"), QStringLiteral("zh-CN")},
      {QStringLiteral("DEVANAGARI"), QStringLiteral("hi-IN")}, {QStringLiteral("BENGALI"), QStringLiteral("bn-BD")},
      {QStringLiteral("GURMUKHI"), QStringLiteral("pa-IN")},   {QStringLiteral("GUJARATI"), QStringLiteral("gu-IN")},
      {QStringLiteral("TAMIL"), QStringLiteral("ta-IN")},      {QStringLiteral("TELUGU"), QStringLiteral("te-IN")},
      {QStringLiteral("KANNADA"), QStringLiteral("kn-IN")},    {QStringLiteral("MALAYALAM"), QStringLiteral("ml-IN")},
      {QStringLiteral("SINHALA"), QStringLiteral("si-LK")},    {QStringLiteral("THAI"), QStringLiteral("th-TH")},
      {QStringLiteral("LAO"), QStringLiteral("lo-LA")},        {QStringLiteral("KHMER"), QStringLiteral("km-KH")},
      {QStringLiteral("MYANMAR"), QStringLiteral("my-MM")},    {QStringLiteral("ARMENIAN"), QStringLiteral("hy-AM")},
      {QStringLiteral("GEORGIAN"), QStringLiteral("ka-GE")},   {QStringLiteral("ETHIOPIC"), QStringLiteral("am-ET")},
      {QStringLiteral("MONGOLIAN"), QStringLiteral("mn-MN")},
  };
  return map;
}

// How a script is named when it cannot be tied to one language.
QString letters_name(const QString& script) {
  if (script == u"CJK") return QStringLiteral("Chinese characters");
  if (script == u"ARABIC") return QStringLiteral("Arabic script");
  if (script == u"DEVANAGARI") return QStringLiteral("Devanagari script");
  if (script == u"BENGALI") return QStringLiteral("Bengali script");
  // Title case: each run of letters starts with a capital, the rest lower case.
  const std::u32string chars = unicode::to_u32(script);
  // "GREEK" becomes "Greek letters": in_word is false at the start and after a non-letter, so the
  // letter that follows is the capital one.
  QString out;
  bool in_word = false;
  for (char32_t c : chars) {
    const QString piece = unicode::from_code_point(c);
    if (unicode::is_letter(c)) {
      out += in_word ? unicode::lower(piece) : unicode::upper(piece);
      in_word = true;
    } else {
      out += piece;
      in_word = false;
    }
  }
  return out + QStringLiteral(" letters");
}

// The English name of the one language that writes in a script, up to its first " (".
std::optional<QString> only_language(const QString& script) {
  QString primary;
  QString name;
  for (const Language& row : table()) {
    // The words stored by build_rows() carry a trailing space, so the stored prefix is tested
    // against the bare script word and not the reverse.
    const bool has = std::any_of(row.scripts.begin(), row.scripts.end(),
                                 [&](const QString& prefix) { return prefix.startsWith(script); });
    if (!has) continue;
    // Regional rows of one language agree: BOPOMOFO occurs in the three zh rows, so "Chinese
    // (Simplified)" is kept and cut to "Chinese" below. CYRILLIC meets az and then be, so it has
    // no single language.
    if (primary.isEmpty()) {
      primary = row.primary();
      name = row.name;
    } else if (row.primary() != primary) {
      return std::nullopt;
    }
  }
  if (primary.isEmpty()) return std::nullopt;
  const qsizetype cut = name.indexOf(QStringLiteral(" ("));
  return cut < 0 ? name : name.left(cut);
}

// The non-Latin script words of a text's letters with their counts, in order of first appearance.
std::vector<std::pair<QString, int>> count_scripts(const QString& text) {
  std::vector<std::pair<QString, int>> counts;
  for (char32_t c : unicode::to_u32(text)) {
    // Digits, spaces and punctuation carry no script here, and Latin letters are dropped below:
    // "Привет, world 5" gives one entry, CYRILLIC with 6.
    if (!unicode::is_letter(c)) continue;
    const QString word = script_of(c);
    if (word == u"LATIN") continue;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == word; });
    if (it == counts.end()) {
      counts.emplace_back(word, 1);
    } else {
      ++it->second;
    }
  }
  return counts;
}

bool counted(const std::vector<std::pair<QString, int>>& counts, const char16_t* word) {
  return std::any_of(counts.begin(), counts.end(), [&](const auto& entry) { return entry.first == word; });
}

// Most frequent first; ties keep the order of first appearance.
std::vector<std::pair<QString, int>> by_frequency(std::vector<std::pair<QString, int>> counts) {
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return counts;
}

const Language* row_of(const QString& code) {
  // A tag whose region is not in the table still finds a row: "de" and "de-CH" both end at de-DE.
  // nullptr means that not even the primary subtag is known.
  const auto normal = normalize(code);
  return normal ? table().find(*normal) : nullptr;
}

}  // namespace

QString Language::primary() const {
  // "fil-PH" gives "fil"; a code without a dash is its own primary.
  const qsizetype dash = code.indexOf(u'-');
  return dash < 0 ? code : code.left(dash);
}

LanguageMap::LanguageMap(std::vector<Language> rows) : rows_(std::move(rows)) {}

// Exact and case-sensitive, so a tag from outside the table has to go through normalize() first.
const Language* LanguageMap::find(const QString& code) const {
  for (const Language& row : rows_)
    if (row.code == code) return &row;
  return nullptr;
}

const LanguageMap& LANGUAGES = table();

std::optional<QString> normalize(const QString& code) {
  if (code.isEmpty()) return std::nullopt;
  // A code of the table keeps its region; otherwise the region is given up: "en-GB" stays, "en-NZ"
  // becomes "en-US", and a tag with an unlisted primary gives nothing. Case counts, and the dash
  // is the one separator known.
  if (table().contains(code)) return code;
  const qsizetype dash = code.indexOf(u'-');
  const QString primary = dash < 0 ? code : code.left(dash);
  const auto it = primary_default().constFind(primary);
  if (it == primary_default().constEnd()) return std::nullopt;
  return *it;
}

std::optional<QString> normalize(const json::Json& value) {
  // A stored value that is not text counts as no language instead of making get() throw.
  if (!value.is_string()) return std::nullopt;
  return normalize(json::qstr(value.get<std::string>()));
}

QString language_for_layout(std::uint64_t layout, const QString& override_) {
  // "auto" leaves the choice to the layout, and so does an override that normalize() does not
  // know, rather than ending in DEFAULT.
  if (override_ != u"auto") {
    if (const auto forced = normalize(override_)) return *forced;
  }
  const unsigned language_id = static_cast<unsigned>(layout & 0xFFFFu);
  // Regional entries must be tried before the primary language, which would lose them: 0x0809 is
  // en-GB here, but its low 10 bits are 9, which gives en-US. 0x0807 has no entry here; its low 10
  // bits are 7, so it becomes de-DE.
  if (const auto it = LAYOUTS.find(language_id); it != LAYOUTS.end()) return QString::fromLatin1(it->second);
  if (const auto it = PRIMARY_LAYOUTS.find(language_id & 0x3FFu); it != PRIMARY_LAYOUTS.end()) {
    // The codes in both maps are returned as they stand, so they must be codes of the table.
    return QString::fromLatin1(it->second);
  }
  return DEFAULT;
}

bool is_rtl(const QString& code) {
  const Language* row = row_of(code);
  return row != nullptr && row->rtl;
}

QString display_name(const QString& code) {
  const Language* row = row_of(code);
  return row != nullptr ? row->native : QStringLiteral("Unknown");
}

QString english_name(const QString& code) {
  const Language* row = row_of(code);
  return row != nullptr ? row->name : QStringLiteral("Unknown");
}

QString chip(const QString& code) {
  const Language* row = row_of(code);
  // The region does not show: pt-BR and pt-PT both give "PT".
  return row != nullptr ? row->primary().left(2).toUpper() : QStringLiteral("??");
}

QStringList scripts_for(const QString& code) {
  // Latin comes first whatever the language and is the single entry for an unknown code; "el-GR"
  // gives Latin and then "GREEK ".
  QStringList out{LATIN};
  if (const Language* row = row_of(code)) out += row->scripts;
  return out;
}

std::vector<std::pair<QString, QString>> choices() {
  std::vector<const Language*> rows;
  for (const Language& row : table()) rows.push_back(&row);
  // Sorts by the English name although the label may begin with the native one. The code settles
  // equal names, so the order is fully determined.
  std::sort(rows.begin(), rows.end(), [](const Language* a, const Language* b) {
    const QString la = unicode::lower(a->name);
    const QString lb = unicode::lower(b->name);
    if (la != lb) return la < lb;
    return a->code < b->code;
  });
  std::vector<std::pair<QString, QString>> out;
  out.reserve(rows.size());
  for (const Language* row : rows) {
    // Avoids saying a name twice: "English (US)" starts with "English" and stands alone, while
    // de-DE becomes "Deutsch — German".
    const QString label = row->name.startsWith(row->native)
                              ? row->name
                              : row->native + QStringLiteral(" \u2014 ") + row->name;
    out.emplace_back(row->code, label);
  }
  return out;
}

QString script_of(char32_t character) {
  // The first word of a Unicode name serves as the script: "GREEK SMALL LETTER ALPHA" gives
  // "GREEK". A character without a name gives "UNKNOWN", which is then counted like a script of
  // its own.
  const QString name = unicode::char_name(character);
  if (name.isEmpty()) return QStringLiteral("UNKNOWN");
  const qsizetype space = name.indexOf(u' ');
  return space < 0 ? name : name.left(space);
}

std::optional<QString> heard_script(const QString& text) {
  const auto counts = count_scripts(text);
  if (counts.empty()) return std::nullopt;
  // Japanese and Korean text can mix in ideographs, so their own scripts win over the counts:
  // "日本語です" has 3 CJK and 2 HIRAGANA letters and still gives HIRAGANA.
  for (const char16_t* word : {u"HIRAGANA", u"KATAKANA", u"HANGUL"})
    if (counted(counts, word)) return QString::fromUtf16(word);
  return by_frequency(counts).front().first;
}

QString mismatch_message(const QString& keyboard, const std::optional<QString>& script) {
  const QString expected = english_name(keyboard);
  const auto advice = [](const QString& language) {
    // The non-breaking spaces keep the key combination on one line.
    return QStringLiteral("Switch the keyboard to %1 (Win\u00A0+\u00A0Space) and try again.").arg(language);
  };
  const QString speaking = QStringLiteral("the language you are speaking");
  if (!script || script->isEmpty()) {
    return QStringLiteral("That did not sound like %1. %2").arg(expected, advice(speaking));
  }
  // HANGUL belongs to Korean alone, so the message can name that language and advise switching to
  // it. CYRILLIC is shared, so the message below speaks of "Cyrillic letters" and gives general
  // advice.
  if (const auto language = only_language(*script)) {
    // Passing the strings in one arg() call fills the places in a single pass, so text already put
    // in is not searched for place markers.
    return QStringLiteral("That sounded like %1, but the keyboard is set to %2. %3")
        .arg(*language, expected, advice(*language));
  }
  return QStringLiteral("Vesk heard %1, but the keyboard is set to %2. %3")
      .arg(letters_name(*script), expected, advice(speaking));
}

QString language_of_text(const QString& text, const QString& fallback) {
  const auto counts = count_scripts(text);
  if (!counts.empty()) {
    if (counted(counts, u"HIRAGANA") || counted(counts, u"KATAKANA")) return QStringLiteral("ja-JP");
    if (counted(counts, u"HANGUL")) return QStringLiteral("ko-KR");
    // Takes the most frequent script that has a language, passing over those without an entry,
    // such as UNKNOWN.
    for (const auto& [word, count] : by_frequency(counts)) {
      const auto it = script_language().find(word);
      if (it != script_language().end()) return it->second;
    }
  }
  // Reached for Latin text, text without letters and scripts without an entry. The fallback counts
  // if its language uses no script besides Latin: "de" gives de-DE, but "ru-RU" gives DEFAULT, so
  // Latin text is not read as Russian.
  if (const Language* row = row_of(fallback); row != nullptr && row->scripts.isEmpty()) return row->code;
  return DEFAULT;
}

}  // namespace vesk::records::languages
