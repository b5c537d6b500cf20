/*
 * Finds where a target window really lies on the screen, turns it into a PNG frame, lends the
 * clipboard for pasting, and draws an outline around it. Captures and clipboard calls may start on
 * another thread: a shared request goes by signal to the thread owning the service, while the
 * caller waits on the request's event in short polls. The geometry checks refuse a target that is
 * covered, but pass over windows in two shared sets of overlay handles, one filled by the outline
 * and one by each capture. The outline itself works on the Qt thread alone.
 */
#include "assistant/ui/capture.h"

#include "assistant/accessibility.h"
#include "platform/os/compositor.h"
#include "platform/os/installed.h"
#include "platform/win32.h"
#include "surfaces/theme.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QUuid>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vesk::assistant {

namespace {

AssistantError error(const char* code) { return AssistantError(QString::fromLatin1(code)); }

bool on_qt_thread() {
  return QCoreApplication::instance() != nullptr && QThread::currentThread() == QCoreApplication::instance()->thread();
}

int nearest(double value) { return static_cast<int>(std::nearbyint(value)); }

// The two ignored sets are replaced whole under this lock, so a reader sees one set or the other.
std::mutex& overlay_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const std::set<std::uintptr_t>>& outline_overlays() {
  static std::shared_ptr<const std::set<std::uintptr_t>> s = std::make_shared<const std::set<std::uintptr_t>>();
  return s;
}
std::shared_ptr<const std::set<std::uintptr_t>>& card_overlays() {
  static std::shared_ptr<const std::set<std::uintptr_t>> s = std::make_shared<const std::set<std::uintptr_t>>();
  return s;
}

// Throws instead of returning null, so callers may use the result unchecked.
std::shared_ptr<os::WindowSystem> window_system() {
  auto w = os::get<os::WindowSystem>();
  if (!w) throw error("capture_unavailable");
  return w;
}

// A handle alone does not prove the window is still the same one, because the system can reuse
// handles. The identity read now must equal the one stored in the target, and a standard exception
// while reading it counts as a mismatch.
bool same_identity(const Target& target) {
  try {
    return WindowsAccessibility::identity(static_cast<std::uintptr_t>(target.hwnd())) == target.window();
  } catch (const std::exception&) {
    return false;
  }
}

// Widened to 64 bits so the differences cannot overflow. Rectangles that merely touch do not
// overlap: a right edge of 100 against a left edge of 100 gives a width of 0.
bool overlaps(const os::Rect& a, const Bounds& b) {
  const std::int64_t w = std::min<std::int64_t>(a.right, b.right) - std::max<std::int64_t>(a.left, b.left);
  const std::int64_t h = std::min<std::int64_t>(a.bottom, b.bottom) - std::max<std::int64_t>(a.top, b.top);
  return w > 0 && h > 0;
}

}  // namespace

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

// Returns at once if the event is already set, and the predicate keeps a spurious wake-up from
// ending the wait early. False means the time ran out.
bool Event::wait(int milliseconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return set_; });
}

// ---- geometry ----

void set_transparent_overlays(std::set<std::uintptr_t> handles) {
  // The new set is built before the lock is taken, so the lock covers little more than the
  // exchange of pointers. A reader that copied the old pointer keeps that set alive until it is
  // done with it.
  auto fresh = std::make_shared<const std::set<std::uintptr_t>>(std::move(handles));
  std::lock_guard lock(overlay_mutex());
  outline_overlays() = std::move(fresh);
}

void set_capture_overlays(std::set<std::uintptr_t> handles) {
  auto fresh = std::make_shared<const std::set<std::uintptr_t>>(std::move(handles));
  std::lock_guard lock(overlay_mutex());
  card_overlays() = std::move(fresh);
}

std::set<std::uintptr_t> transparent_overlays() {
  std::lock_guard lock(overlay_mutex());
  return *outline_overlays();
}

// Gives the target's bounds in physical pixels with its DPI, or throws a code naming the first
// check that failed. Identity and foreground come first, since bounds and stacking mean nothing
// for the wrong window.
std::pair<Bounds, std::int64_t> visible_geometry(const Target& target) {
  auto windows = window_system();
  const auto hwnd = static_cast<os::Hwnd>(target.hwnd());
  if (!same_identity(target)) throw error("capture_identity_changed");
  if (windows->foreground_window() != hwnd || windows->is_iconic(hwnd)) throw error("capture_not_foreground");
  auto compositor = os::get<os::Compositor>();
  os::Rect frame{};
  if (!compositor || compositor->extended_frame_bounds(hwnd, &frame) != os::S_OK)
    throw error("capture_bounds_unavailable");
  // Takes one pixel off each side, so a frame from 100 to 500 becomes 101 to 499. A neighbour that
  // covers just the outermost pixel therefore does not count as covering the target. Each edge is
  // widened before the arithmetic, which keeps extreme coordinates from overflowing.
  const Bounds bounds{std::int64_t{frame.left} + 1, std::int64_t{frame.top} + 1, std::int64_t{frame.right} - 1,
                      std::int64_t{frame.bottom} - 1};
  // A frame two pixels wide or less has nothing left after the trim: 100 to 102 becomes 101 to
  // 101.
  if (bounds.right <= bounds.left || bounds.bottom <= bounds.top) throw error("capture_bounds_unavailable");
  const std::vector<os::Hwnd> order = compositor->enum_windows();
  const auto at = std::find(order.begin(), order.end(), hwnd);
  if (at == order.end()) throw error("capture_window_missing");
  std::shared_ptr<const std::set<std::uintptr_t>> outline, card;
  {
    // Copying the two pointers is enough; the loop below then reads the sets without holding the
    // lock during its window calls.
    std::lock_guard lock(overlay_mutex());
    outline = outline_overlays();
    card = card_overlays();
  }
  // Windows listed ahead of the target are taken as lying above it, so the walk stops at the
  // target. Own overlays, hidden windows and minimised ones cannot cover it.
  for (auto it = order.begin(); it != at; ++it) {
    if (outline->count(*it) || card->count(*it)) continue;
    if (!windows->is_window_visible(*it) || windows->is_iconic(*it)) continue;
    os::Rect rect{};
    if (windows->window_rect(*it, &rect) && overlaps(rect, bounds)) throw error("capture_occluded");
  }
  return {bounds, static_cast<std::int64_t>(windows->dpi_for_window(hwnd))};
}

input::VisibleGeometry visible_bounds() {
  return [](const Target& target) { return visible_geometry(target).first; };
}

// The gentler counterpart of visible_geometry for the outline: a failed check gives nothing
// instead of an exception, the frame is not trimmed, and windows lying above are not considered.
std::optional<os::Rect> target_bounds(const Target& target) {
  auto windows = os::get<os::WindowSystem>();
  auto compositor = os::get<os::Compositor>();
  if (!windows || !compositor) return std::nullopt;
  const auto hwnd = static_cast<os::Hwnd>(target.hwnd());
  if (!windows->is_window(hwnd) || !windows->is_window_visible(hwnd) || windows->is_iconic(hwnd)) return std::nullopt;
  if (windows->foreground_window() != hwnd || !same_identity(target)) return std::nullopt;
  // Starts as cloaked, so the window passes only if the call succeeds and writes a zero.
  os::Dword cloaked = 1;
  if (compositor->cloaked(hwnd, &cloaked) != os::S_OK || cloaked != 0) return std::nullopt;
  os::Rect frame{};
  if (compositor->extended_frame_bounds(hwnd, &frame) != os::S_OK) return std::nullopt;
  // Checked a second time because the handle could have passed to another window while the frame
  // was being read.
  if (!same_identity(target)) return std::nullopt;
  return frame;
}

// The origin is taken as it stands and only the size is scaled. A screen of 1536 by 864 at a ratio
// of 1.25 gives 1920 by 1080 physical pixels.
os::Rect physical_rect(QScreen* screen) {
  const QRect g = screen->geometry();
  const double r = screen->devicePixelRatio();
  return os::Rect{g.x(), g.y(), g.x() + nearest(g.width() * r), g.y() + nearest(g.height() * r)};
}

// Pairs the bounds with the one screen whose monitor contains them entirely. Empty bounds, bounds
// crossing a monitor edge and bounds that fit several screens all end in the same exception.
std::pair<QScreen*, os::Rect> screen_for_bounds(const std::vector<QScreen*>& screens, const MonitorMap& monitors,
                                                const os::Rect& bounds) {
  std::optional<std::pair<QScreen*, os::Rect>> found;
  int matches = 0;
  for (QScreen* screen : screens) {
    if (screen == nullptr) continue;
    std::optional<os::Rect> monitor;
    if (auto it = monitors.find(screen->name()); it != monitors.end()) {
      monitor = it->second;
    } else {
      // Without a monitor of the same name, the screen is recognised by its physical rectangle,
      // but only if exactly one monitor has it. Two monitors with equal rectangles leave the
      // choice open, so the screen is skipped.
      const os::Rect physical = physical_rect(screen);
      int equal = 0;
      for (const auto& [name, rect] : monitors)
        if (rect == physical) {
          ++equal;
          monitor = rect;
        }
      if (equal != 1) monitor.reset();
    }
    if (!monitor) continue;
    if (bounds.left >= monitor->left && bounds.top >= monitor->top && bounds.right <= monitor->right &&
        bounds.bottom <= monitor->bottom && bounds.left < bounds.right && bounds.top < bounds.bottom) {
      ++matches;
      found = std::make_pair(screen, *monitor);
    }
  }
  if (matches != 1) throw error("capture_spans_monitors");
  return *found;
}

// Cuts the bounds into one piece per monitor. With monitors at 0 to 1920 and 1920 to 3840, bounds
// from 1800 to 2100 give pieces from 1800 to 1920 and from 1920 to 2100. Each piece lies inside a
// single monitor, as screen_for_bounds demands.
std::vector<OutlineLayout> outline_segments(const os::Rect& bounds, const std::vector<QScreen*>& screens,
                                            const MonitorMap& monitors) {
  std::vector<OutlineLayout> layouts;
  if (bounds.right <= bounds.left || bounds.bottom <= bounds.top) return layouts;
  for (const auto& [name, monitor] : monitors) {
    const os::Rect clip{std::max(bounds.left, monitor.left), std::max(bounds.top, monitor.top),
                        std::min(bounds.right, monitor.right), std::min(bounds.bottom, monitor.bottom)};
    if (clip.right <= clip.left || clip.bottom <= clip.top) continue;
    const auto [screen, rect] = screen_for_bounds(screens, monitors, clip);
    const double scale = screen->devicePixelRatio();
    const QPoint origin = screen->geometry().topLeft();
    // Converts physical pixels to the toolkit's units, measured from the screen's origin. With
    // origin and monitor both at 1920 and a scale of 1.5, a piece starting at 2220 lands at 1920 +
    // 300 / 1.5 = 2120.
    const QRect geometry(nearest(origin.x() + (clip.left - rect.left) / scale),
                         nearest(origin.y() + (clip.top - rect.top) / scale),
                         nearest((clip.right - clip.left) / scale), nearest((clip.bottom - clip.top) / scale));
    // The border describes the whole outline in the piece's own coordinates, so it may reach
    // beyond the widget. In the example of two monitors at scale 1, the second piece gets a left
    // edge of -120 and a width of 300; the widget clips the rest, and no false edge appears at the
    // seam.
    const QRectF border((bounds.left - clip.left) / scale, (bounds.top - clip.top) / scale,
                        (bounds.right - bounds.left) / scale, (bounds.bottom - bounds.top) / scale);
    layouts.push_back(OutlineLayout{screen, geometry, border});
  }
  return layouts;
}

// ---- capture ----

CaptureService::CaptureService(ScreenGrab grab, Overlays overlays, QObject* parent)
    : QObject(parent), grab_(std::move(grab)), overlays_(std::move(overlays)) {
  // The service belongs to the thread that creates it, and its queued captures run there. They
  // touch widgets and screens, so that has to be the Qt thread.
  if (!on_qt_thread()) throw error("capture_requires_qt_thread");
  // Without a grab of its own, the toolkit's grab of the whole screen.
  if (!grab_) grab_ = [](QScreen* screen) { return screen != nullptr ? screen->grabWindow(0).toImage() : QImage(); };
  qRegisterMetaType<CaptureRequestPtr>();
  connect(this, &CaptureService::requested, this, [this](const CaptureRequestPtr& request) { capture(request); });
}

// Returns the frame or throws the request's reason. The wait is bounded by polls_ rounds of
// POLL_MS, and cancellation is looked at before each round.
Frame CaptureService::operator()(const Target& target, const CancelTokenPtr& cancel) {
  auto request = std::make_shared<CaptureRequest>(target, cancel);
  // Marks the request as abandoned on every way out, exceptions included. A capture still in the
  // queue then ends without hiding overlays or grabbing the screen.
  struct Abandon {
    CaptureRequest& request;
    ~Abandon() { request.abandoned.set(); }
  } abandon{*request};
  // On the Qt thread the capture must run directly: waiting here for a queued one would block the
  // event loop that has to deliver it.
  if (on_qt_thread()) capture(request);
  else emit requested(request);
  for (int poll = 0; poll < polls_; ++poll) {
    if (cancel) cancel->check();
    if (request->done.wait(POLL_MS)) break;
  }
  // The done flag is tested first because the other fields may still be changing until it is set.
  // After a timeout the reason is therefore not read, and the general code is thrown.
  if (!request->done.is_set() || request->failed || !request->frame)
    throw AssistantError(request->done.is_set() && !request->reason.isEmpty() ? request->reason
                                                                              : QStringLiteral("capture_unavailable"));
  if (cancel) cancel->check();
  return *request->frame;
}

// Hides the overlays, measures, grabs, crops and measures again before encoding. Failures are
// stored in the request rather than thrown, since the caller may be waiting on another thread.
void CaptureService::capture(const CaptureRequestPtr& request) {
  std::vector<QPointer<QWidget>> hidden;
  try {
    if (request->cancel) request->cancel->check();
    if (request->abandoned.is_set()) {
      request->done.set();
      return;
    }
    std::set<std::uintptr_t> handles;
    for (QWidget* widget : overlays_ ? overlays_() : std::vector<QWidget*>{}) {
      if (widget == nullptr) continue;
      // Asking a widget without a native window for its id would create one, hence the test first.
      if (widget->windowHandle() != nullptr) handles.insert(static_cast<std::uintptr_t>(widget->winId()));
      // Only widgets that were visible are remembered, so the end of the capture does not show one
      // that was already hidden.
      if (widget->isVisible()) {
        widget->hide();
        hidden.emplace_back(widget);
      }
    }
    set_capture_overlays(std::move(handles));
    // The hiding must reach the screen before the grab, or the overlays could still be in the
    // picture.
    if (!hidden.empty()) {
      if (auto compositor = os::get<os::Compositor>()) compositor->flush();
    }
    const auto [bounds, dpi] = visible_geometry(request->target);
    const MonitorMap monitors = platform::monitor_rectangles();
    const QList<QScreen*> list = QGuiApplication::screens();
    const auto [screen, monitor] = screen_for_bounds(std::vector<QScreen*>(list.begin(), list.end()), monitors,
                                                     os::Rect{static_cast<std::int32_t>(bounds.left),
                                                              static_cast<std::int32_t>(bounds.top),
                                                              static_cast<std::int32_t>(bounds.right),
                                                              static_cast<std::int32_t>(bounds.bottom)});
    const QImage whole = grab_(screen);
    // The crop below counts in physical pixels, so the image must match the monitor pixel for
    // pixel. An image of 1536 by 864 for a monitor of 1920 by 1080 is refused, because its offsets
    // would cut out the wrong area.
    if (whole.width() != monitor.right - monitor.left || whole.height() != monitor.bottom - monitor.top)
      throw error("capture_pixel_scale");
    // The image starts at the monitor's corner: bounds starting at 2020 on a monitor starting at
    // 1920 are cut from column 100.
    const QImage crop = whole.copy(static_cast<int>(bounds.left - monitor.left), static_cast<int>(bounds.top - monitor.top),
                                   static_cast<int>(bounds.right - bounds.left), static_cast<int>(bounds.bottom - bounds.top));
    // Measuring again shows whether the window moved, changed its DPI, lost the foreground or was
    // covered around the grab. The pixels are used only if both measurements agree.
    if (visible_geometry(request->target) != std::make_pair(bounds, dpi)) throw error("capture_changed");
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !crop.save(&buffer, "PNG")) throw error("capture_encoding");
    if (request->cancel) request->cancel->check();
    if (!request->abandoned.is_set()) request->frame = make_frame(request->target, bounds, dpi, std::move(png));
  } catch (const AssistantError& failure) {
    request->failed = true;
    const QString code = failure.code();
    // Only codes listed in CAPTURE_CODES reach the caller; others are folded into the general one.
    request->reason = CAPTURE_CODES.contains(code) ? code : QStringLiteral("capture_unavailable");
  } catch (...) {
    request->failed = true;
    request->reason = QStringLiteral("capture_unavailable");
  }
  // The overlays return before done is set, so a waiting caller resumes with them restored. A
  // widget destroyed in the meantime reads as null and is skipped.
  for (const QPointer<QWidget>& widget : hidden)
    if (widget) widget->show();
  request->done.set();
}

// ---- clipboard ----

namespace {

// Opens the clipboard for one use and always closes it again.
class OpenClipboard {
 public:
  // If opening fails, the constructor throws and the destructor does not run, so a clipboard that
  // was not opened is not closed either.
  OpenClipboard() : clipboard_(os::get<os::Clipboard>()) {
    if (!clipboard_ || !clipboard_->open_clipboard(0)) throw error("clipboard_unavailable");
  }
  ~OpenClipboard() { clipboard_->close_clipboard(); }
  os::Clipboard& operator*() const { return *clipboard_; }
  os::Clipboard* operator->() const { return clipboard_.get(); }

 private:
  std::shared_ptr<os::Clipboard> clipboard_;
};

}  // namespace

std::uint32_t SystemClipboard::sequence() {
  auto clipboard = os::get<os::Clipboard>();
  if (!clipboard) throw error("clipboard_unavailable");
  return clipboard->clipboard_sequence_number();
}

// Copies the formats in the order they are listed, leaving out those that yield no data. The limit
// applies to the sum of all sizes, and passing it throws instead of returning a partial copy.
ClipboardContent SystemClipboard::snapshot() {
  OpenClipboard clipboard;
  ClipboardContent content;
  std::size_t total = 0;
  for (os::ClipFormat format = clipboard->enum_clipboard_formats(0); format != 0;
       format = clipboard->enum_clipboard_formats(format)) {
    std::optional<os::Blob> data = clipboard->get_clipboard_data(format);
    if (!data) continue;
    total += data->size();
    if (total > SNAPSHOT_LIMIT) throw error("clipboard_snapshot_limit");
    content.emplace_back(format, std::move(*data));
  }
  return content;
}

void SystemClipboard::text(const QString& text) {
  OpenClipboard clipboard;
  // Holds UTF-16 with the low byte first, plus two zero bytes as terminator. The single character
  // U+20AC takes four bytes: AC, 20, 00, 00.
  os::Blob data(static_cast<std::size_t>(text.size() + 1) * 2, 0);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text.at(i).unicode();
    data[static_cast<std::size_t>(i) * 2] = static_cast<std::uint8_t>(unit & 0xFF);
    data[static_cast<std::size_t>(i) * 2 + 1] = static_cast<std::uint8_t>(unit >> 8);
  }
  if (!clipboard->empty_clipboard() || !clipboard->set_clipboard_data(os::CF_UNICODETEXT, data))
    throw error("clipboard_unavailable");
}

void SystemClipboard::restore(const ClipboardContent& saved) {
  OpenClipboard clipboard;
  if (!clipboard->empty_clipboard()) throw error("clipboard_unavailable");
  for (const auto& [format, data] : saved)
    if (!clipboard->set_clipboard_data(format, data)) throw error("clipboard_unavailable");
}

// Saves the clipboard, puts the text there and returns the key needed to undo it. Only one lease
// can be active, because a second would save the first one's text as if it were the owner's
// content.
std::string ClipboardLease::begin(const QString& text) {
  if (active_) throw error("clipboard_busy");
  if (code_points(text.toStdString()) > static_cast<std::size_t>(LEASE_TEXT_LIMIT)) throw error("clipboard_text_limit");
  const std::uint32_t before = backend_->sequence();
  ClipboardContent saved = backend_->snapshot();
  // A different number means the clipboard changed while it was being copied, so the snapshot may
  // mix two states. Nothing has been written at this point.
  if (backend_->sequence() != before) throw error("clipboard_changed");
  backend_->text(text);
  std::string identity = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
  // The number is read after the lease's own write, so restore can tell whether anyone has written
  // since.
  active_ = Active{identity, backend_->sequence(), std::move(saved)};
  return identity;
}

// An unknown or already used identity is ignored, so a repeated restore does nothing. The saved
// content goes back only if the sequence number is unchanged; otherwise the newer content stays.
// The lease is cleared first, so a failing restore does not block the next begin.
void ClipboardLease::restore(const std::string& identity) {
  if (!active_ || active_->identity != identity) return;
  Active lease = std::move(*active_);
  active_.reset();
  if (backend_->sequence() == lease.sequence) backend_->restore(lease.saved);
}

ClipboardService::ClipboardService(std::shared_ptr<ClipboardBackend> backend, QObject* parent)
    : QObject(parent), lease_(std::move(backend)) {
  qRegisterMetaType<ClipboardCallPtr>();
  // Queued delivery runs the calls on the service's thread in the order each sender posted them.
  // The abandon operation depends on that order.
  connect(this, &ClipboardService::requested, this, &ClipboardService::execute, Qt::QueuedConnection);
}

void ClipboardService::execute(const ClipboardCallPtr& call) {
  try {
    if (call->operation == "begin") {
      call->result = lease_.begin(call->text);
    } else if (call->operation == "restore") {
      lease_.restore(call->identity);
    } else if (call->operation == "abandon") {
      // The abandoned begin may not have run yet: this call is queued after it, so by now it has.
      if (call->abandoned && call->abandoned->done.is_set() && !call->abandoned->result.empty())
        lease_.restore(call->abandoned->result);
    } else {
      throw error("clipboard_operation");
    }
  } catch (...) {
    call->failed = true;
  }
  call->done.set();
}

void ClipboardService::send(const ClipboardCallPtr& call) {
  // On the service's own thread the call runs at once, as begin would otherwise wait for an event
  // loop it is itself blocking.
  if (QThread::currentThread() == thread()) execute(call);
  else emit requested(call);
}

// Waits for a lease in bounded polls. The first cancellation check comes before anything is sent,
// so there is nothing to undo if it throws.
std::string ClipboardService::begin(const QString& text, const CancelTokenPtr& cancel) {
  if (cancel) cancel->check();
  auto call = std::make_shared<ClipboardCall>();
  call->operation = "begin";
  call->text = text;
  send(call);
  try {
    for (int poll = 0; poll < polls_; ++poll) {
      if (cancel) cancel->check();
      if (call->done.wait(POLL_MS)) {
        if (call->failed) throw error("clipboard_unavailable");
        if (cancel) cancel->check();
        return call->result;
      }
    }
    throw error("clipboard_timeout");
  } catch (...) {
    // A timeout or cancellation can come before the queued begin has run, when no identity is
    // known yet. The abandon call therefore carries the whole begin call and reads its result
    // later.
    auto abandon = std::make_shared<ClipboardCall>();
    abandon->operation = "abandon";
    abandon->abandoned = call;
    send(abandon);
    throw;
  }
}

// Does not wait for the outcome, and a failure stays in the call object without reaching the
// caller.
void ClipboardService::restore(const std::string& identity) {
  auto call = std::make_shared<ClipboardCall>();
  call->operation = "restore";
  call->identity = identity;
  send(call);
}

// The returned function holds a plain pointer to the service, so the service must outlive it.
// Until it is called the lease stays active and another begin fails.
std::function<void()> ClipboardService::lease(const std::string& text, const CancelTokenPtr& cancel) {
  const std::string identity = begin(QString::fromStdString(text), cancel);
  return [this, identity] { restore(identity); };
}

VisualKeyboard keyboard_with_clipboard(ClipboardService& service) {
  return [&service](const std::string& tool, const Target& target, const Bounds& bounds, const std::string& value,
                    const CancelTokenPtr& cancel) -> std::function<void()> {
    const QString text = QString::fromStdString(value);
    // Line breaks and characters above U+FFFF go through the clipboard; the rest is typed. So "ab"
    // is typed, while "a", a newline and "b" are pasted as one text.
    bool needs_paste = false;
    for (const char32_t c : text.toUcs4())
      if (c == U'\r' || c == U'\n' || c > 0xFFFF) needs_paste = true;
    if (tool != "screen.type_text" || !needs_paste) {
      input::screen_keyboard(tool, target, bounds, value, cancel, visible_bounds());
      return {};
    }
    // The target must still be in front, uncovered and at the same bounds. This runs before the
    // clipboard is touched and is also handed to the key chord.
    const input::Check check = [target, bounds, cancel] {
      if (cancel) cancel->check();
      if (!(visible_geometry(target).first == bounds)) throw error("keyboard_target_changed");
    };
    check();
    const std::string identity = service.begin(text, cancel);
    try {
      input::key_chord("CTRL+V", check);
    } catch (...) {
      service.restore(identity);
      throw;
    }
    // Restoring is left to the caller, because the target window reads the clipboard only after
    // the keys were sent.
    return [&service, identity] { service.restore(identity); };
  };
}

// ---- outline ----

OutlineSegment::OutlineSegment()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void OutlineSegment::set_border(const QRectF& border) { border_ = border; }

void OutlineSegment::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor colour(surfaces::theme::CYAN);
  colour.setAlpha(220);
  painter.setPen(QPen(colour, 2));
  painter.setBrush(Qt::NoBrush);
  // A pen two units wide reaches one unit to either side of its line, so moving the line in by one
  // keeps the stroke inside the border.
  painter.drawRoundedRect(border_.adjusted(1, 1, -1, -1), 7, 7);
}

WindowOutline::WindowOutline(QObject* parent, GeometryReader geometry_reader, Screens screens, Monitors monitors)
    : QObject(parent),
      geometry_reader_(geometry_reader ? std::move(geometry_reader) : GeometryReader(target_bounds)),
      screens_(screens ? std::move(screens)
                       : Screens([] {
                           const QList<QScreen*> list = QGuiApplication::screens();
                           return std::vector<QScreen*>(list.begin(), list.end());
                         })),
      monitors_(monitors ? std::move(monitors) : Monitors(platform::monitor_rectangles)) {
  require_thread();
  timer_.setInterval(INTERVAL_MS);
  connect(&timer_, &QTimer::timeout, this, &WindowOutline::refresh);
}

WindowOutline::~WindowOutline() {
  // The segments are created without a parent, so nothing else deletes them. Deleting a null
  // pointer is harmless if one is already gone.
  for (const QPointer<OutlineSegment>& segment : segments_) delete segment.data();
}

void WindowOutline::require_thread() const {
  if (!on_qt_thread()) throw error("outline_requires_qt_thread");
}

void WindowOutline::set_target(const std::optional<Target>& target) {
  require_thread();
  if (closed_) return;
  if (!target) {
    clear();
    return;
  }
  target_ = target;
  // Draws at once rather than after the first timer interval.
  refresh();
  timer_.start();
}

// Brings the segments in line with the target's present position. Existing segments are reused and
// surplus ones hidden. If the bounds cannot be read, the outline disappears while the timer runs
// on, so it comes back once they can.
void WindowOutline::refresh() {
  require_thread();
  if (closed_ || !target_) return;
  std::vector<OutlineLayout> layouts;
  try {
    if (const std::optional<os::Rect> bounds = geometry_reader_(*target_))
      layouts = outline_segments(*bounds, screens_(), monitors_());
  } catch (...) {
    layouts.clear();
  }
  while (segments_.size() < layouts.size()) segments_.emplace_back(new OutlineSegment());
  for (std::size_t i = layouts.size(); i < segments_.size(); ++i)
    if (segments_[i]) segments_[i]->hide();
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    OutlineSegment* segment = segments_[i];
    if (segment == nullptr) continue;
    // The native window exists from here on; it carries the no-activate styles before it is shown,
    // so showing the outline never takes the foreground from the window it surrounds.
    platform::make_no_activate(static_cast<platform::Handle>(segment->winId()));
    if (QWindow* window = segment->windowHandle()) window->setScreen(layouts[i].screen);
    segment->setGeometry(layouts[i].geometry);
    segment->set_border(layouts[i].border);
    segment->update();
    segment->show();
  }
  // Registers the hidden segments too, so that visible_geometry does not take the outline for a
  // window covering the target.
  const std::vector<std::uintptr_t> handles = native_handles();
  set_transparent_overlays(std::set<std::uintptr_t>(handles.begin(), handles.end()));
}

// Keeps the segments and their registered handles, ready for the next target.
void WindowOutline::clear() {
  require_thread();
  timer_.stop();
  target_.reset();
  for (const QPointer<OutlineSegment>& segment : segments_)
    if (segment) segment->hide();
}

std::vector<std::uintptr_t> WindowOutline::native_handles() const {
  std::vector<std::uintptr_t> handles;
  for (const QPointer<OutlineSegment>& segment : segments_)
    if (segment && segment->windowHandle() != nullptr) handles.push_back(static_cast<std::uintptr_t>(segment->winId()));
  return handles;
}

// Final: set_target and refresh do nothing afterwards. The segments are handed to deleteLater and
// dropped from the list, so the destructor finds none, and the registered handles are emptied
// because the system may reuse them for other windows.
void WindowOutline::close() {
  require_thread();
  clear();
  closed_ = true;
  for (const QPointer<OutlineSegment>& segment : segments_) {
    if (!segment) continue;
    segment->close();
    segment->deleteLater();
  }
  segments_.clear();
  set_transparent_overlays({});
}

}  // namespace vesk::assistant
