/*
 * Turns the state of a dictation into what is shown: titles, a subtitle, transcript markup and the
 * movement of the notch mark. For the transcript, transcript_html() trims the words, splits them
 * into lines, asks base_direction() about each and escapes the text as it builds the paragraphs.
 * For the mark, voice_energy() reduces the level bars to one number, which voice_amps() turns into
 * two swinging amplitudes. These functions keep no state between calls; the wordmark widget is
 * separate and reads its drawing once, on construction.
 */
#include "surfaces/visuals.h"

#include "core/unicode.h"
#include "records/languages.h"
#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"

#include <QFile>
#include <QPainter>
#include <QStringList>
#include <QSvgRenderer>

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

namespace vesk::surfaces::visuals {

const QString CONFIRMED = theme::TEXT;
const QString INTERIM = theme::MUTED;

const QHash<QString, QString> LABELS = {
    {QStringLiteral("idle"), QStringLiteral("Ready")},
    {QStringLiteral("recording"), QStringLiteral("Listening")},
    {QStringLiteral("transcribing"), QStringLiteral("Finishing")},
    {QStringLiteral("inserting"), QStringLiteral("Placing")},
    {QStringLiteral("success"), QStringLiteral("Done")},
    {QStringLiteral("error"), QStringLiteral("Stopped")},
};

const QHash<QString, QString> WAITING = {
    {QStringLiteral("en-US"), QStringLiteral("Listening… your words will appear when you finish")},
    {QStringLiteral("he-IL"), QStringLiteral("מקשיב… המילים יופיעו כשתסיים")},
};

QString subtitle_text(const QString& language, const QString& phase, double elapsed) {
  const QString label = records::languages::display_name(language);
  if (phase != QLatin1String("recording")) return label;
  // A negative or unknown running time shows as 0:00.
  const long long seconds = std::isfinite(elapsed) && elapsed > 0 ? static_cast<long long>(elapsed) : 0;
  // Minutes are not carried into hours: 75.9 seconds gives 1:15 and 3725 gives 62:05.
  const QString time = QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
  // The isolate keeps digits and colon in order next to a right-to-left language name.
  return label + QStringLiteral("  \u00B7  \u2066") + time + QStringLiteral("\u2069");
}

// One right-to-left letter decides for the whole text wherever it stands, even after Latin words.
// Digits and punctuation do not count, so "123" takes the fallback.
QString base_direction(const QString& text, const QString& fallback) {
  bool left_to_right = false;
  for (const char32_t cp : unicode::to_u32(text)) {
    const auto direction = u_charDirection(static_cast<UChar32>(cp));
    if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC) return QStringLiteral("rtl");
    if (direction == U_LEFT_TO_RIGHT) left_to_right = true;
  }
  return left_to_right ? QStringLiteral("ltr") : fallback;
}

namespace {

QString strip_end(const QString& text) {
  std::u32string cps = unicode::to_u32(text);
  while (!cps.empty() && unicode::is_space(cps.back())) cps.pop_back();
  return unicode::from_u32(cps);
}

// Goes through the input once, so the ampersand of an entity just written is not escaped again.
QString escaped(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QStringLiteral("&amp;"); break;
      case '<': out += QStringLiteral("&lt;"); break;
      case '>': out += QStringLiteral("&gt;"); break;
      case '"': out += QStringLiteral("&quot;"); break;
      case '\'': out += QStringLiteral("&#x27;"); break;
      default: out += c;
    }
  }
  return out;
}

struct Piece {
  QString text;
  QString color;
};

}  // namespace

QString transcript_html(const std::optional<QString>& committed, const QString& partial, const QString& fallback) {
  const QString confirmed = strip_end(committed.value_or(QString()));
  const QString interim = unicode::strip(partial);
  if (confirmed.isEmpty() && interim.isEmpty()) return {};

  std::vector<Piece> runs;
  // The joining space is added here because both runs were trimmed where they meet.
  if (!confirmed.isEmpty()) runs.push_back({interim.isEmpty() ? confirmed : confirmed + QLatin1Char(' '), CONFIRMED});
  if (!interim.isEmpty()) runs.push_back({interim, INTERIM});

  // A run's first piece continues the current paragraph and only a line break opens another:
  // confirmed "a\nb" with partial "c" gives "a", then "b c" in two inks.
  std::vector<std::vector<Piece>> paragraphs(1);
  for (const auto& run : runs) {
    const QStringList pieces = run.text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < pieces.size(); ++i) {
      if (i > 0) paragraphs.emplace_back();
      if (!pieces[i].isEmpty()) paragraphs.back().push_back({pieces[i], run.color});
    }
  }

  QString html;
  for (const auto& paragraph : paragraphs) {
    QString joined, content;
    for (const auto& piece : paragraph) {
      joined += piece.text;
      // The two-argument arg() fills both places in one pass, so a "%1" within the words stays as
      // it is.
      content += QStringLiteral("<span style=\"color:%1\">%2</span>").arg(piece.color, escaped(piece.text));
    }
    // A zero-width space gives a blank line something to lay out, so it keeps its height.
    if (paragraph.empty()) content = QStringLiteral("&#8203;");
    // Judged on the bare text, because the Latin letters of tags and entities would count as
    // left-to-right.
    const QString direction = base_direction(joined, fallback);
    const QString align = direction == QLatin1String("rtl") ? QStringLiteral("right") : QStringLiteral("left");
    html += QStringLiteral("<p dir=\"%1\" style=\"text-align:%2;margin:0 0 6px 0\">%3</p>").arg(direction, align, content);
  }
  return html;
}

double voice_energy(const std::vector<double>& bars) {
  if (bars.empty()) return 0.0;
  double top = 0.0;
  bool any = false;
  for (const double b : bars) {
    if (std::isnan(b)) continue;
    top = any ? std::max(top, b) : b;
    any = true;
  }
  if (!any) return 0.0;
  // The loudest bar counts: 0.08 or less gives 0, 0.38 gives 0.5, and 0.68 or more gives 1.
  return std::clamp((top - 0.08) / 0.6, 0.0, 1.0);
}

branding::Amps voice_amps(double energy, double t) {
  const double e = std::isnan(energy) ? 0.0 : std::clamp(energy, 0.0, 1.0);
  if (e <= 0.02 || !std::isfinite(t)) return {1.0, 1.0};
  const double phi = 5 * t;
  // The second hump trails the first by 0.6 radians. Each swings between 1 and 1 - 2e, so at e =
  // 0.5 the lowest point is 0.
  return {1 - e * (1 - std::cos(phi)), 1 - e * (1 - std::cos(phi - 0.6))};
}

Wordmark::Wordmark(QWidget* parent, const QString& logo_path) : QWidget(parent) {
  setFixedSize(105, 37);
  setAccessibleName(QStringLiteral("Vesk"));
  renderer_ = new QSvgRenderer(this);
  QFile file(logo_path);
  // A file that is absent, too large or cannot be opened leaves the renderer empty, and
  // paintEvent() then draws nothing.
  if (file.exists() && file.size() <= branding::LOGO_SIZE_LIMIT && file.open(QIODevice::ReadOnly)) {
    renderer_->load(file.read(branding::LOGO_SIZE_LIMIT));
  }
}

Wordmark::~Wordmark() = default;

bool Wordmark::has_logo() const { return renderer_ != nullptr && renderer_->isValid(); }

void Wordmark::paintEvent(QPaintEvent*) {
  guarded_paint("Wordmark", [this] {
    if (!has_logo()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    // The logo's proportions set the height: a width of 105 gives about 28.3, centred in the 37 px
    // box.
    const double h = w * 187.0 / 694.0;
    renderer_->render(&p, QRectF(0, (height() - h) / 2, w, h));
  });
}

}  // namespace vesk::surfaces::visuals
