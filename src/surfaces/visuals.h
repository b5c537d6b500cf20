#pragma once
// What the voice ribbon shows, as pure rules (phase titles, the waiting line, the subtitle with the
// running time, the live transcript laid out paragraph by paragraph in its own reading direction, the
// two numbers that move the notch mark with the voice), and the wordmark widget.

#include "surfaces/branding.h"

#include <QHash>
#include <QString>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QSvgRenderer;

namespace vesk::surfaces::visuals {

// Ink of the confirmed words and of the not-yet-final tail (theme TEXT and MUTED).
extern const QString CONFIRMED;
extern const QString INTERIM;

// The title of each dictation phase.
extern const QHash<QString, QString> LABELS;
// The line shown while a voice is heard and no words have come back, by language code; other
// languages use "en-US".
extern const QHash<QString, QString> WAITING;
// The share by which the notch radius grows at full voice energy.
inline constexpr double NOTCH_GROWTH = 0.28;

// The language's own name; while recording, then two blanks, "·", two blanks and the running time
// M:SS inside a left-to-right isolate.
QString subtitle_text(const QString& language, const QString& phase, double elapsed);
// "rtl" at the first code point of bidirectional class R or AL; else "ltr" when any is L; else `fallback`.
QString base_direction(const QString& text, const QString& fallback = QStringLiteral("ltr"));
// The rich text of a transcript (empty when there is nothing to show): one <p> per line, each in its
// own direction, the confirmed words in CONFIRMED and the partial tail, continuing the last confirmed
// line, in INTERIM. Text is escaped, never read as markup.
QString transcript_html(const std::optional<QString>& committed, const QString& partial,
                        const QString& fallback = QStringLiteral("ltr"));
// Loudness 0..1 from the displayed level bars.
double voice_energy(const std::vector<double>& bars);
// The notch mark's two hump amplitudes at `t` seconds; (1, 1) at rest.
branding::Amps voice_amps(double energy, double t);

// The whole logo, lettering and dot included, in a fixed 105 × 37 box; blank when the logo cannot be read.
class Wordmark : public QWidget {
  Q_OBJECT
 public:
  explicit Wordmark(QWidget* parent = nullptr,
                    const QString& logo_path = branding::asset_path(QStringLiteral("vesk-logo.svg")));
  ~Wordmark() override;
  // Whether the logo was read.
  bool has_logo() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSvgRenderer* renderer_ = nullptr;
};

}  // namespace vesk::surfaces::visuals
