#pragma once
// The small self-painting pieces of the tour window: instruction lines with key caps, the progress
// strip, the breathing waiting dot, the check mark that draws itself, the tile glyphs and the night
// background. They hold no tour logic; the window sets their view and accent.

#include "core/clock.h"
#include "tour/tour.h"

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QTimer;
class QVariantAnimation;
class QHBoxLayout;

namespace vesk::tour {

using Reduced = std::function<bool()>;

// A token with its alpha channel replaced.
QColor token(const QString& name, int alpha = 255);

// One key cap per key name, with "+" labels between them, added to `row`.
void add_key_caps(QHBoxLayout* row, const QStringList& chord, QWidget* parent);

// Words, or a chord drawn as key caps.
using InstructionPart = std::variant<QString, QStringList>;

class Number : public QWidget {
 public:
  Number(int number, const QString& accent, QWidget* parent = nullptr);
  int number;
  QString accent;

 protected:
  void paintEvent(QPaintEvent*) override;
};

class Instruction : public QWidget {
 public:
  Instruction(int number, std::vector<InstructionPart> parts, const QString& accent, QWidget* parent = nullptr);
  int number;
  std::vector<InstructionPart> parts;
  QString accent;
};

// The accessible name of an instruction: the parts joined by spaces, a chord's keys joined by " plus ".
QString instruction_name(const std::vector<InstructionPart>& parts);

class ProgressSegments : public QWidget {
 public:
  ProgressSegments(Reduced reduced, std::shared_ptr<const Clock> clock, QWidget* parent = nullptr);
  void set_view(const std::optional<TourView>& view, const QString& accent);
  // One of "current", "done", "skipped", "ahead" per step.
  QStringList states() const;
  bool animating() const;
  double glow() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  Reduced reduced_;
  std::shared_ptr<const Clock> clock_;
  double birth_;
  std::optional<TourView> view_;
  QString accent_;
  QTimer* timer_;
};

class Breath : public QWidget {
 public:
  Breath(Reduced reduced, std::shared_ptr<const Clock> clock, QWidget* parent = nullptr);
  void set_accent(const QString& accent);
  double breath() const;
  bool animating() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  Reduced reduced_;
  std::shared_ptr<const Clock> clock_;
  double birth_;
  QString accent_;
  QTimer* timer_;
};

class Check : public QWidget {
 public:
  Check(Reduced reduced, QWidget* parent = nullptr);
  void set_accent(const QString& accent);
  void play();
  // Sets the drawing's progress (the animation does, and tests).
  void set_progress(double progress);
  double progress() const { return progress_; }
  int plays() const { return plays_; }
  static double ring(double p);
  static double tick(double p);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Reduced reduced_;
  QString accent_;
  double progress_ = 1.0;
  int plays_ = 0;
  QVariantAnimation* animation_ = nullptr;
};

class Glyph : public QWidget {
 public:
  Glyph(const QString& kind, const QString& accent, QWidget* parent = nullptr);
  QString kind;
  QString accent;

 protected:
  void paintEvent(QPaintEvent*) override;
};

class Background : public QWidget {
 public:
  explicit Background(QWidget* parent = nullptr);
  void set_accent(const QString& accent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString accent_;
};

}  // namespace vesk::tour
