#pragma once
// The render mode, a developer tool: every surface of the program drawn in fixed states with sample
// content and saved as PNG files into one folder. Nothing but surfaces is built (no Controller,
// backend, speech, reader engine, shortcut listener or tray icon), and it stays away from the
// owner's data: default settings that are never loaded or saved, an empty history that is never
// read or written, and a sample word list in a temporary file of the output folder.

#include "reader/reader_capture.h"

#include <QFontMetricsF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QApplication;
class QCheckBox;
class QWidget;

namespace vesk::surfaces::visuals {
class VoiceRibbon;
}
namespace vesk::surfaces {
class DictationPopup;
}
namespace vesk::window {
class MainWindow;
}
namespace vesk::tour {
struct TourView;
}

namespace vesk::app::render_mode {

// The synthetic article page the picker pictures stand on.
inline constexpr int ARTICLE_WIDTH = 960;
inline constexpr int ARTICLE_HEIGHT = 540;
inline constexpr char ARTICLE_FILL[] = "#F4F7FA";
// The right edge of the right-aligned Hebrew lines, in image pixels.
inline constexpr double HEBREW_RIGHT_EDGE = 840;

extern const QStringList ARTICLE;
extern const QStringList HEBREW_ARTICLE;
extern const QString HEBREW_SENTENCE_PREFIX;
extern const QString HEBREW_SENTENCE;

// The 86 files of a run, in the order they are drawn.
QStringList file_names();

// Draws every picture into `folder` (made with its parents when missing; files in it are replaced)
// and answers the event loop's exit code: 0, or 1 when a picture could not be drawn or saved.
int render(QApplication& app, const QString& folder);

// The output folder of one run and whether every picture so far was drawn and saved.
class Pictures {
 public:
  explicit Pictures(QString folder) : folder_(std::move(folder)) {}
  const QString& folder() const { return folder_; }
  QString path(const QString& file) const;
  // Draws one picture: `pose` sets the state and answers the widget to grab, which is saved as `file`.
  // A pose that fails, a null grab or a failed save gives one stderr line naming the file; the run
  // goes on and ends with 1.
  void take(const QString& file, const std::function<QWidget*()>& pose);
  bool failed() const { return failed_; }

 private:
  QString folder_;
  bool failed_ = false;
};

// The tour's pictures: the eight steps, the translate step with a problem, the guide card.
void render_tour(QApplication& app, Pictures& pictures);
// The tour as its pictures pose step `index` (counted from 0): pending, the step not yet completed,
// every earlier step done, no history choice made.
tour::TourView tour_view(int index);
// The Polish pictures; afterwards the window's Polish switch and scroll position are put back.
void render_polish(QApplication& app, window::MainWindow& window, surfaces::DictationPopup& card, Pictures& pictures);

// Fills the card's level meter with an uneven history and shows its bars at once, so a recording
// picture has uneven bars although no animation tick runs before the grab.
void seed_recording_bars(surfaces::visuals::VoiceRibbon& card);

struct Article {
  reader::capture::MonitorSnapshot snapshot;
  std::vector<QRectF> lines;         // the ARTICLE lines' boxes
  QFontMetricsF metrics;             // the body font's
  std::vector<QRectF> hebrew_lines;  // the HEBREW_ARTICLE lines' boxes, each 720 px wide
};
// The synthetic article page: a title, the six English lines and the two right-aligned Hebrew lines.
Article article_snapshot();

// A rectangle on ARTICLE line `line` (counted from 1): from the first occurrence of `start` to the end
// of the first occurrence of `end`, or to the line's end without one.
QRectF line_span(const std::vector<QRectF>& boxes, const QFontMetricsF& metrics, int line, const QString& start,
                 const std::optional<QString>& end = std::nullopt);
// The rectangle of `sentence` after `prefix` on the right-aligned right-to-left Hebrew line `line`
// (counted from 1): the prefix takes the right part of the line, the sentence ends where it begins.
QRectF hebrew_sentence_span(const std::vector<QRectF>& boxes, const QFontMetricsF& metrics, int line,
                            const QString& prefix, const QString& sentence, double right_edge = HEBREW_RIGHT_EDGE);

// Sets a switch with its signals blocked, so no handler can save the settings.
void set_quietly(QCheckBox* control, bool on);

}  // namespace vesk::app::render_mode
