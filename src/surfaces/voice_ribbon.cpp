/*
 * Shows the state of a dictation as a compact pill or as a card with the transcript, and turns
 * presses into cancel and stop signals. Setters store what they are given; in card form a change
 * of text goes through build_document() to resize_to_content(), which may move a floating window
 * by reposition(). A timer started on show and stopped on hide calls advance(), which eases the
 * level and bars that the next paint reads. Painting the header also records where the title ends,
 * which close_rect() uses both to draw the × and to test presses. dismiss() fades a floating
 * ribbon before hiding it.
 */
#include "surfaces/voice_ribbon.h"

#include "platform/placement.h"
#include "records/languages.h"
#include "surfaces/glass.h"
#include "surfaces/handler_guard.h"
#include "surfaces/paint_guard.h"
#include "surfaces/theme.h"
#include "surfaces/visuals.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace vesk::surfaces::visuals {

// header_only_width() measures the titles of these phases. A title outside the list has no room
// reserved and is elided by paint_header() when too long.
const QStringList VoiceRibbon::HEADER_ONLY_PHASES = {QStringLiteral("recording"), QStringLiteral("transcribing"),
                                                     QStringLiteral("inserting"), QStringLiteral("success")};
const QString VoiceRibbon::TOOLTIP = QStringLiteral("Click the waveform to finish. Click × or press Escape to cancel.");

namespace {

// Used both to measure and to draw, so the width worked out in header_only_width() fits what
// paint_header() writes.
QFont title_font() {
  QFont f(QStringLiteral("Segoe UI"));
  f.setPointSizeF(12);
  f.setWeight(QFont::DemiBold);
  return f;
}

QFont small_font() {
  QFont f(QStringLiteral("Segoe UI"));
  f.setPointSizeF(9);
  return f;
}

QColor ink(const QString& token) { return QColor::fromString(token); }

// The work area of a screen with its last pixel column and row as right and bottom.
platform::placement::Area work_area(const QScreen& screen) {
  // An area that starts at 0 and is 1920 wide ends at 1919.
  const QRect a = screen.availableGeometry();
  return {double(a.left()), double(a.top()), double(a.left() + a.width() - 1), double(a.top() + a.height() - 1)};
}

}  // namespace

VoiceRibbon::VoiceRibbon(QWidget* parent, bool floating_form, bool card_form, std::shared_ptr<Clock> clock)
    : QWidget(parent), floating(floating_form), card(card_form), clock_(clock ? std::move(clock) : SystemClock::shared()) {
  born = now();
  phase_start = born;
  if (card) {
    setFixedSize(CARD_BASE_WIDTH, CARD_BASE_HEIGHT);
  } else {
    setFixedSize(COMPACT_WIDTH, COMPACT_HEIGHT);
  }
  // Not the virtual setter: a subclass is not built yet.
  write_level(0.0);

  setAccessibleName(QStringLiteral("Dictation status"));
  setToolTip(TOOLTIP);
  setCursor(Qt::PointingHandCursor);

  tick.setInterval(16);
  connect(&tick, &QTimer::timeout, this, [this] { guarded("voice ribbon tick", [this] { advance(); }); });

  departure = new QPropertyAnimation(this, "windowOpacity", this);
  departure->setDuration(160);
  departure->setStartValue(1.0);
  departure->setEndValue(0.0);
  departure->setEasingCurve(QEasingCurve::OutCubic);
  // stop() does not emit finished before the end is reached, so a fade that is broken off leaves
  // the window shown.
  connect(departure, &QPropertyAnimation::finished, this, [this] { hide(); });

  if (floating) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    // The native window exists from here on, so its extended style is set before the first show.
    platform::make_no_activate(static_cast<platform::Handle>(winId()));
  }
}

VoiceRibbon::~VoiceRibbon() {
  // Stopped first, so that no tick or fade reaches a ribbon that is partly destroyed.
  tick.stop();
  if (departure) departure->stop();
}

void VoiceRibbon::write_level(double value) {
  // NaN needs its own test, because clamp would pass it through and it would then stay in the
  // smoothed level.
  const double clean = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
  level_ = clean;
  meter.push(clean, now());
}

void VoiceRibbon::set_level(double value) { write_level(value); }

void VoiceRibbon::set_state(const QString& new_phase, const std::optional<QString>& new_language) {
  if (new_phase == QLatin1String("recording")) {
    // A recording can begin while the last ribbon is still fading; without this the fade would run
    // on and hide the new one. The words are left alone here, as set_transcript() replaces them.
    departure->stop();
    setWindowOpacity(1.0);
    meter.reset();
    waiting = false;
    notice.clear();
    if (card) build_document();
  }
  phase = new_phase;
  if (new_language) language = *new_language;
  // Restarted on each call, even for the same phase. The success check mark is timed from here.
  phase_start = now();
  setAccessibleName(phase + QStringLiteral(", ") + records::languages::english_name(language));
  // The language supplies the direction for lines without letters, so words already shown are laid
  // out again.
  if (card && new_language && (!committed.isEmpty() || !partial.isEmpty())) build_document();
  update();
}

void VoiceRibbon::set_transcript(const std::optional<QString>& new_committed, const std::optional<QString>& new_partial,
                                 const std::optional<QString>& new_language) {
  // A missing text means empty, not unchanged, while a missing language keeps the present one.
  committed = new_committed.value_or(QString());
  partial = new_partial.value_or(QString());
  if (new_language) language = *new_language;
  if (card) build_document();
  update();
}

void VoiceRibbon::set_waiting(bool value) {
  waiting = value;
  if (card) build_document();
  update();
}

void VoiceRibbon::set_notice(const std::optional<QString>& text) {
  notice = text.value_or(QString());
  if (card) build_document();
  update();
}

void VoiceRibbon::set_transcript_visible(bool visible) {
  show_transcript = visible;
  if (card) build_document();
  update();
}

// Chooses one text for the card and then sizes the card to it. A notice comes first and shows even
// when the transcript is hidden; then come the words, and the waiting line only when there are
// none.
void VoiceRibbon::build_document() {
  const QString fallback = records::languages::is_rtl(language) ? QStringLiteral("rtl") : QStringLiteral("ltr");
  QString html = show_transcript ? transcript_html(committed, partial, fallback) : QString();
  if (!notice.isEmpty()) {
    html = transcript_html(notice, QString(), QStringLiteral("ltr"));
  } else if (html.isEmpty() && waiting && show_transcript) {
    const QString code = records::languages::normalize(language).value_or(QStringLiteral("en-US"));
    const QString line = WAITING.value(code, WAITING.value(QStringLiteral("en-US")));
    // Passed as the partial text so that it appears in the muted ink.
    html = transcript_html(QString(), line, fallback);
  }
  if (html.isEmpty()) {
    document.reset();
  } else {
    auto doc = std::make_unique<QTextDocument>();
    QFont f(QStringLiteral("Segoe UI"));
    f.setPointSizeF(11);
    doc->setDefaultFont(f);
    QTextOption option = doc->defaultTextOption();
    // Breaks inside a word that is longer than a line, so long unbroken text stays within the
    // card.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    doc->setDefaultTextOption(option);
    doc->setHtml(QStringLiteral("<div style=\"line-height:145%\">") + html + QStringLiteral("</div>"));
    document = std::move(doc);
  }
  resize_to_content();
}

// Works out one width that fits the widest title and subtitle, so a card without transcript keeps
// its width as the phase changes.
int VoiceRibbon::header_only_width() {
  const QFontMetricsF title(title_font());
  double title_width = 0;
  for (const QString& p : HEADER_ONLY_PHASES) title_width = std::max(title_width, title.horizontalAdvance(LABELS.value(p)));
  const QFontMetricsF small(small_font());
  double subtitle_width = 0;
  for (const QString& code : {QStringLiteral("en-US"), QStringLiteral("he-IL")}) {
    // 599 seconds reads 9:59, so the room is measured for a one-digit minute.
    subtitle_width = std::max(subtitle_width, small.horizontalAdvance(visuals::subtitle_text(code, QStringLiteral("recording"), 599)));
  }
  const QRectF pill(0, 0, 320, 76);
  // Taken at full growth, so the notch does not swell into the title when the voice is loud.
  const double grown = theme::notch_depth(pill) * (1 + NOTCH_GROWTH);
  // The wider of two rows wins. With a title of 80 and a notch half width of 30 the first needs 44
  // + 80 + 10 + 60 + 34 = 228; a subtitle of 120 needs 44 + 120 + 10 + 18 + 22 = 214. The result
  // is then 228 + 32 = 260, under the cap of 320.
  const double glass = std::max(44 + title_width + 10 + 2 * theme::notch_half_width(pill, grown) + 34,
                                44 + subtitle_width + 10 + 18 + 22);
  return std::min(320, static_cast<int>(std::ceil(glass + 32)));
}

void VoiceRibbon::resize_to_content() {
  if (!card) return;
  const int base_width = show_transcript ? CARD_BASE_WIDTH : header_only_width();
  QSize size(base_width, CARD_BASE_HEIGHT);
  if (document) {
    const int pad = 2 * (CARD_MARGIN_SIDE + CARD_TEXT_PAD);
    // Laid out at the greatest width first, to learn how much the text would use; the height is
    // read only after the final width is set below.
    document->setTextWidth(CARD_MAX_WIDTH - pad);
    const double ideal = document->idealWidth();
    int w = static_cast<int>(std::ceil(ideal)) + pad;
    w = std::clamp(w, base_width, CARD_MAX_WIDTH);
    // While there is text the card only grows, here in width and below in height, so it does not
    // jump as partial words come and go. Without a document it returns to its base size.
    w = std::max(w, width());
    document->setTextWidth(w - pad);
    // Text taller than the limit does not raise the card further; paint_body() shows its end.
    const int body = static_cast<int>(std::floor(std::min<double>(CARD_MAX_BODY, document->size().height() + 8)));
    const int h = std::max(body + CARD_MARGIN_TOP + CARD_HEADER_HEIGHT + CARD_DIVIDER_GAP + CARD_HINT_HEIGHT + CARD_MARGIN_BOTTOM,
                           height());
    size = QSize(w, h);
  }
  // The position depends on the size, so a floating card is placed again whenever its size
  // changes.
  if (size != this->size()) {
    setFixedSize(size);
    reposition();
  }
  update();
}

std::optional<std::pair<QScreen*, QPoint>> VoiceRibbon::target_screen(const platform::Target& target,
                                                                       const std::optional<platform::Caret>& caret) {
  // A caret may be on another monitor than most of its window, so it decides when there is one.
  const std::optional<platform::Monitor> monitor =
      caret ? platform::monitor_nearest_point({caret->x, caret->y}) : platform::monitor_nearest_window(target.hwnd);
  if (!monitor) return std::nullopt;
  const QList<QScreen*> screens = QGuiApplication::screens();
  QScreen* chosen = nullptr;
  for (QScreen* s : screens) {
    if (s->name().compare(monitor->device, Qt::CaseInsensitive) == 0) {
      chosen = s;
      break;
    }
  }
  if (chosen == nullptr) {
    // When no name matches, the screen whose corner lies nearest is taken, adding horizontal and
    // vertical distance. For a monitor at (1920, 0), screens at (0, 0) and (1536, 0) are 1920 and
    // 384 away, so the second is chosen. On a tie the earlier screen stays.
    long long best = 0;
    for (QScreen* s : screens) {
      const QPoint o = s->geometry().topLeft();
      const long long d = std::llabs(static_cast<long long>(o.x()) - monitor->rect.left) +
                          std::llabs(static_cast<long long>(o.y()) - monitor->rect.top);
      if (chosen == nullptr || d < best) {
        chosen = s;
        best = d;
      }
    }
  }
  if (chosen == nullptr) return std::nullopt;
  // The monitor's own origin goes back with the screen, because place() passes both it and Qt's
  // origin to the position calculation.
  return std::make_pair(chosen, QPoint(monitor->rect.left, monitor->rect.top));
}

void VoiceRibbon::place(const platform::Target& target, const QString& mode, std::optional<QSize> popup_size) {
  // Remembered before any early return, so reposition() can try again even if no screen is found
  // this time.
  placed_target = target;
  placed_mode = mode;
  std::optional<platform::Caret> caret;
  // An unusable caret is dropped, and the target window alone then decides the monitor.
  if (mode == QLatin1String("caret") && platform::placement::valid_caret(target.caret, target.rect)) caret = target.caret;
  const auto found = target_screen(target, caret);
  if (!found || found->first == nullptr) return;
  QScreen* screen = found->first;
  placed_screen = screen;
  const QRect g = screen->geometry();
  // A given popup size replaces the present one both in the calculation and in the geometry set at
  // the end.
  const QSize size = popup_size.value_or(this->size());
  const auto [x, y] = platform::placement::position(
      caret, target.rect, {double(found->second.x()), double(found->second.y())}, {double(g.x()), double(g.y())},
      work_area(*screen), screen->devicePixelRatio(), {double(size.width()), double(size.height())},
      platform::placement::dock_anchor(mode));
  if (popup_size) {
    setGeometry(x, y, popup_size->width(), popup_size->height());
  } else {
    move(x, y);
  }
}

void VoiceRibbon::reposition() {
  // A ribbon inside another widget, or one that was never placed, stays where it is.
  if (floating && placed_target) place(*placed_target, placed_mode);
}

void VoiceRibbon::dismiss() {
  // Window opacity works only on top-level windows, so an embedded ribbon is hidden at once, as it
  // is under reduced motion.
  if (reduced || !floating) {
    departure->stop();
    hide();
    return;
  }
  // A second call during a fade starts it again from full opacity.
  departure->stop();
  departure->setStartValue(1.0);
  departure->setEndValue(0.0);
  departure->start();
}

void VoiceRibbon::advance(std::optional<double> at) {
  const double t = at.value_or(now());
  // Each call closes 24% of the gap whatever time has passed: from 0 towards 1 the steps are 0.24,
  // then 0.4224.
  smoothed += (level_ - smoothed) * 0.24;
  // The first call has nothing to measure from and moves no bar. A time earlier than the last
  // counts as zero rather than driving the bars away from their goals.
  const double dt = _bar_tick ? std::max(0.0, t - *_bar_tick) : 0.0;
  _bar_tick = t;
  // In other phases the bars keep their last heights, but paint_ribbon() then takes the energy as
  // 0.
  if (phase == QLatin1String("recording")) {
    const std::vector<double> goals = meter.heights(5);
    for (std::size_t i = 0; i < displayed_bars.size() && i < goals.size(); ++i) {
      const double current = displayed_bars[i];
      const double goal = goals[i];
      const double tau = goal >= current ? theme::METER_ATTACK : theme::METER_RELEASE;
      // Unlike the level above, this depends on the time passed, so uneven ticks do not change the
      // speed: after one tau about 37% of the gap is left. Rising and falling bars have separate
      // time constants.
      displayed_bars[i] = goal + (current - goal) * std::exp(-dt / tau);
    }
  }
  update();
}

QString VoiceRibbon::header_text() const {
  return LABELS.contains(phase) ? LABELS.value(phase) : QStringLiteral("Preparing");
}

QString VoiceRibbon::subtitle_text() const { return visuals::subtitle_text(language, phase, elapsed); }

QString VoiceRibbon::body_hint() const {
  // A language that cannot be normalised compares unequal and gets the English hint.
  if (records::languages::normalize(language) == QStringLiteral("he-IL")) return QStringLiteral("הקש לסיום · Esc לביטול");
  return QStringLiteral("Tap to finish · Esc to cancel");
}

QRectF VoiceRibbon::glass_rect() const {
  if (card) {
    return QRectF(CARD_MARGIN_SIDE, CARD_MARGIN_TOP, width() - 2 * CARD_MARGIN_SIDE,
                  height() - CARD_MARGIN_TOP - CARD_MARGIN_BOTTOM);
  }
  return QRectF(COMPACT_MARGIN_SIDE, COMPACT_MARGIN_TOP, width() - 2 * COMPACT_MARGIN_SIDE,
                height() - COMPACT_MARGIN_TOP - COMPACT_MARGIN_BOTTOM);
}

QRectF VoiceRibbon::close_rect() const {
  const QRectF rect = glass_rect();
  // The × stands 22 px in from the right edge, or 14 px past the title if that is further right.
  // On a glass from 0 to 300 with a title ending at 200 this is max(278, 232) = 278, and the box
  // runs from 260 to 278. The title's end comes from the last paint.
  const double right = std::max(rect.left() + rect.width() - 22, _bars_right + 14 + 18);
  return QRectF(right - 18, rect.top() + 38 - 9, 18, 18);
}

void VoiceRibbon::paint_header(QPainter& p, const QRectF& rect, double t, bool show_close) {
  const QColor color = ink(phase == QLatin1String("error") ? theme::CORAL : theme::CYAN);
  const QPointF point(rect.left() + 24, rect.top() + 30);
  if (phase == QLatin1String("success")) {
    // The short stroke is there from the start and the long one grows for 0.18 s; reduced motion
    // shows it complete.
    const double progress = reduced ? 1.0 : std::clamp((now() - phase_start) / 0.18, 0.0, 1.0);
    QPen pen(ink(theme::CYAN), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.save();
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    QPainterPath check(point + QPointF(-5, 0.5));
    check.lineTo(point + QPointF(-1.5, 4));
    check.lineTo(point + QPointF(-1.5 + 7 * progress, 4 - 9 * progress));
    p.drawPath(check);
    p.restore();
  } else {
    double glow = 0.3;
    if (reduced) {
      glow = 0.45;
    } else if (phase == QLatin1String("recording")) {
      // Runs from 0.35 in silence to 1 at full level, following the smoothed level so that the dot
      // does not flicker.
      glow = std::clamp(0.35 + 0.65 * smoothed, 0.0, 1.0);
    } else if (phase == QLatin1String("transcribing")) {
      // Swings between 0.2 and 0.8 while there is no voice to follow.
      glow = 0.5 + 0.3 * std::sin(2.2 * t);
    } else if (phase == QLatin1String("inserting")) {
      glow = 0.55;
    }
    theme::paint_dot(p, point, 6.5, color, glow);
  }

  // The title, cut short with an ellipsis where it would push the × off the glass.
  const QFont tf = title_font();
  const QFontMetricsF title_metrics(tf);
  // Sets aside 44 before the title and 40 after it for the ×, with its gap and a little spare: a
  // glass of 300 leaves 216.
  const double room = std::max(0.0, rect.width() - 44 - 14 - 18 - 8);
  const QString title = title_metrics.elidedText(header_text(), Qt::ElideRight, room);
  const double advance = title_metrics.horizontalAdvance(title);
  p.save();
  p.setFont(tf);
  p.setPen(ink(theme::TEXT));
  p.drawText(QRectF(rect.left() + 44, rect.top() + 15, std::max(150.0, std::ceil(advance)), 22),
             Qt::AlignVCenter | Qt::AlignLeft, title);
  // Has to be set before close_rect() is called below, or the × would be placed by the previous
  // title.
  _bars_right = rect.left() + 44 + advance;

  p.setFont(small_font());
  p.setPen(ink(theme::MUTED));
  p.drawText(QRectF(rect.left() + 44, rect.top() + 42, 220, 20), Qt::AlignVCenter | Qt::AlignLeft, subtitle_text());
  p.restore();

  if (show_close) {
    const QPointF c = close_rect().center();
    p.save();
    p.setPen(QPen(ink(theme::MUTED), 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
    p.drawLine(c + QPointF(4, -4), c + QPointF(-4, 4));
    p.restore();
  }
}

void VoiceRibbon::paint_body(QPainter& p, const QRectF& rect) {
  // A card no taller than its header gets neither divider nor hint.
  if (rect.height() <= CARD_HEADER_HEIGHT + 6) return;
  p.save();
  const double divider = rect.top() + CARD_HEADER_HEIGHT;
  p.setPen(QPen(theme::tint(theme::OUTLINE, 70), 1));
  p.drawLine(QPointF(rect.left() + CARD_TEXT_PAD, divider), QPointF(rect.left() + rect.width() - CARD_TEXT_PAD, divider));

  const QRectF area(rect.left() + CARD_TEXT_PAD, divider + CARD_DIVIDER_GAP, rect.width() - 2 * CARD_TEXT_PAD,
                    std::max(0.0, rect.top() + rect.height() - CARD_HINT_HEIGHT - (divider + CARD_DIVIDER_GAP)));
  if (document) {
    // Text that does not fit is moved up so that its end, with the newest words, stays in view:
    // 200 px of text in an area of 120 is lifted by 80.
    const double lift = std::max(0.0, document->size().height() - area.height());
    p.save();
    p.setClipRect(area);
    p.translate(area.left(), area.top() - lift);
    QAbstractTextDocumentLayout::PaintContext context;
    // Given in the document's own coordinates, where the visible part begins at lift.
    context.clip = QRectF(0, lift, area.width(), area.height());
    context.palette.setColor(QPalette::Text, ink(theme::TEXT));
    document->documentLayout()->draw(&p, context);
    p.restore();
  }

  p.setFont(small_font());
  p.setPen(ink(theme::FAINT));
  p.drawText(QRectF(rect.left(), rect.top() + rect.height() - CARD_HINT_HEIGHT + 4, rect.width(), 18), Qt::AlignCenter,
             body_hint());
  p.restore();
}

void VoiceRibbon::paint_ribbon(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  const double at = now();
  const double t = reduced ? 0.0 : at - born;
  // A cubic ease over the first 0.2 s after showing. At 0.1 s it is 1 - 0.5³ = 0.875, so a card is
  // nearly opaque and 1.25 px below its place. Reduced motion starts at the end.
  const double e = reduced ? 1.0 : 1 - std::pow(1 - std::min(1.0, std::max(0.0, at - born) / 0.2), 3);
  p.setOpacity(e);
  p.translate(0, (1 - e) * (card ? 10 : 6));

  const QRectF rect = glass_rect();
  const double corner = std::min(rect.height() / 2, 34.0);
  const double r0 = theme::notch_depth(rect);
  const double energy = phase == QLatin1String("recording") ? voice_energy(displayed_bars) : 0.0;
  // Worked out for the fully grown notch, so its centre stays still while the radius below follows
  // the voice.
  const double notch_x = theme::notch_center(rect, std::nullopt, r0 * (1 + NOTCH_GROWTH), corner).x();
  theme::Glass glass;
  glass.radius = corner;
  glass.notch = true;
  glass.shadow = card;
  glass.notch_x = notch_x;
  glass.notch_radius = r0 * (1 + NOTCH_GROWTH * energy);
  glass.mark_amps = voice_amps(energy, std::max(0.0, at - born));
  glass.clock = clock_.get();
  glass.over_clear = floating;  // the first thing painted on the translucent window's cleared backing
  theme::paint_glass(p, rect, glass);

  paint_header(p, rect, t, true);
  if (card) paint_body(p, rect);
}

void VoiceRibbon::paintEvent(QPaintEvent*) {
  guarded_paint("voice ribbon", [this] {
    QPainter p(this);
    paint_ribbon(p);
  });
}

void VoiceRibbon::mousePressEvent(QMouseEvent* event) {
  guarded("voice ribbon press", [&] {
    // Tested first, because the × lies inside the ribbon, where a press would otherwise finish the
    // dictation.
    if (close_rect().contains(event->position())) {
      emit cancel_requested();
    } else if (phase == QLatin1String("recording") || phase == QLatin1String("transcribing")) {
      emit stop_requested();
    }
  });
  // Accepted in each case, so a press does not travel on to a parent widget.
  event->accept();
}

void VoiceRibbon::showEvent(QShowEvent* event) {
  // A fade still running would hide the ribbon again at its end.
  departure->stop();
  setWindowOpacity(1.0);
  // Starts the entry animation afresh on each show.
  born = now();
  tick.start(16);
  QWidget::showEvent(event);
}

void VoiceRibbon::hideEvent(QHideEvent* event) {
  // A hidden ribbon needs no repaints. The next advance() then sees the whole pause as its time
  // step, which takes the bars almost straight to their goals.
  tick.stop();
  QWidget::hideEvent(event);
}

}  // namespace vesk::surfaces::visuals
