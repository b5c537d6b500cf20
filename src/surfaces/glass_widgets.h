#pragma once
// The small widgets the windows are built from: a night-glass container, a flat slate card, a painted
// pill switch and a combo box with its own chevron that lets the mouse wheel pass. Each keeps the whole
// behaviour of the toolkit widget it extends; only painting, hit testing and wheel handling change.

#include "core/clock.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QRectF>
#include <QString>

#include <memory>
#include <optional>

namespace vesk::surfaces::theme {

class GlassPanel : public QFrame {
  Q_OBJECT
 public:
  // Room above the glass for the mark that floats over a notched top edge.
  static constexpr int MARK_ROOM = 17;

  explicit GlassPanel(QWidget* parent = nullptr, bool notch = false, double radius = 22, bool shadow = false,
                      std::shared_ptr<const Clock> clock = SystemClock::shared());
  // The widget inset by 1 px, and on top by MARK_ROOM when notched.
  QRectF glass_rect() const;

  bool notch;
  double radius;
  bool shadow;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<const Clock> clock_;
};

class SurfacePanel : public QFrame {
  Q_OBJECT
 public:
  static constexpr double RADIUS = 8;
  // Takes GlassPanel's arguments so either can stand in for the other; only `parent` is used.
  explicit SurfacePanel(QWidget* parent = nullptr, bool notch = false, double radius = 22, bool shadow = false);

  const double radius = RADIUS;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

class GlassSwitch : public QCheckBox {
  Q_OBJECT
 public:
  static constexpr int TRACK_WIDTH = 36;
  static constexpr int TRACK_HEIGHT = 20;

  explicit GlassSwitch(const QString& text = QString(), QWidget* parent = nullptr);
  // The on track's colour (a token or colour name); CYAN while unset.
  void set_accent(const std::optional<QString>& color);
  const std::optional<QString>& accent() const { return accent_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool hitButton(const QPoint& pos) const override;
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  std::optional<QString> accent_;
};

// A combo box often has a fixed width: a current text wider than its field is shown cut at a whole
// character with "…", and the whole text becomes the box's tooltip while it is cut.
class GlassCombo : public QComboBox {
  Q_OBJECT
 public:
  explicit GlassCombo(QWidget* parent = nullptr);

  // The current text as the box shows it: whole when it fits its field, else elided at the right.
  QString shown_text() const;

  // The toolkit's measure of the box, widened where its field would be narrower than its widest
  // entry: a box sized to its contents shows every entry whole beside the chevron. Only a box held
  // to a width (a fixed width) cuts its text.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // Declined, so a scrolling page keeps scrolling and the choice never changes under a passing wheel.
  void wheelEvent(QWheelEvent* event) override;

 private:
  // The width the style gives the current text: its edit field, less the icon when there is one.
  int text_room() const;
  // `measured` (a toolkit size hint) widened until its field holds the widest entry.
  QSize with_label_room(QSize measured) const;
  // Shows the whole current text as the tooltip while it is cut; takes back a tooltip it set once the
  // text fits again, and leaves alone a tooltip someone else gave the box.
  void refresh_tip();

  QString tip_;  // the tooltip this box set itself, empty when none
};

}  // namespace vesk::surfaces::theme
