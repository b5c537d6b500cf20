// The Qt-thread services on the simulated desktop: the visible bounds and occlusion walk, the screen
// of a physical rectangle, the capture of a window's pixels through the monitor grab, the clipboard
// lease over the session's clipboard, and the outline's segments across a 100 % and a 150 % screen.
#include "assistant/accessibility.h"
#include "assistant/input.h"
#include "assistant/ui/capture.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/compositor.h"
#include "platform/sim/install.h"
#include "platform/sim/monitor_painter.h"
#include "platform/sim/own_windows.h"
#include "platform/sim/session.h"
#include "support/screen_set.h"
#include "support/sim_screens.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include <thread>

namespace vesk::assistant {
namespace {

const QString D1 = QStringLiteral("\\\\.\\DISPLAY1");
const QString D2 = QStringLiteral("\\\\.\\DISPLAY2");

std::vector<QScreen*> screens() {
  const QList<QScreen*> list = QGuiApplication::screens();
  return {list.begin(), list.end()};
}

MonitorMap standard_monitors() {
  MonitorMap map;
  for (const test::ScreenSpec& s : test::standard_screens()) map[s.name] = s.physical();
  return map;
}

std::string code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AssistantError& failure) {
    return failure.code().toStdString();
  } catch (const Cancelled&) {
    return "cancelled";
  }
  return "";
}

// Pumps the Qt event loop until `ready` or two seconds have passed.
void pump_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 400 && !ready(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct DesktopFixture : ::testing::Test {
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  sim::Session session;
  std::shared_ptr<sim::SimCompositor> compositor;
  os::Hwnd window = 0;
  std::optional<Target> target;

  void SetUp() override {
    session = sim::install_session(desk);
    compositor = sim::install_compositor(desk);
    test::sync_monitors(*desk, test::standard_screens());
    desk->add_process({900, u"C:\\Apps\\Ledger.exe"});
    desk->add_process({700, u"C:\\Apps\\Clock.exe"});
    window = open(900, {100, 100, 900, 700}, u"Ledger");
    desk->set_foreground(window);
    target = WindowsAccessibility::identity(window);
    set_transparent_overlays({});
    set_capture_overlays({});
  }
  void TearDown() override {
    set_transparent_overlays({});
    set_capture_overlays({});
  }
  os::Hwnd open(os::Dword pid, os::Rect rect, std::u16string title, os::Dword ex_style = 0) {
    sim::WindowSpec w;
    w.process_id = pid;
    w.thread_id = pid + 1;
    w.title = std::move(title);
    w.rect = rect;
    w.ex_style = ex_style;
    w.dpi = pid == 900 ? 144 : 96;
    return desk->add_window(w);
  }
};

using GeometryTest = DesktopFixture;

TEST_F(GeometryTest, TheVisibleBoundsAreTheFrameInsetByOnePixelWithTheWindowsDpi) {
  compositor->set_frame_bounds(window, os::Rect{107, 100, 893, 693});  // invisible resize borders
  const auto [bounds, dpi] = visible_geometry(*target);
  EXPECT_EQ(bounds, (Bounds{108, 101, 892, 692}));
  EXPECT_EQ(dpi, 144);
}

TEST_F(GeometryTest, EveryShownWindowAboveThatOverlapsByAPixelOccludesButOverlaysAndHiddenOnesDoNot) {
  // Windows above the foreground target are the always-on-top ones; an ordinary window lies below.
  constexpr os::Dword TOP = os::WS_EX_TOPMOST;
  struct Row {
    const char* what;
    os::Rect rect;
    os::Dword ex_style;
    int skip;  // 0 none, 1 an outline segment, 2 a capture overlay, 3 minimised
    const char* expected;
  };
  const Row rows[] = {
      {"one pixel over the inset bounds", {898, 698, 1000, 800}, TOP, 0, "capture_occluded"},
      {"touching the inset bounds only", {899, 699, 1000, 800}, TOP, 0, ""},
      {"over the top-left corner", {0, 0, 102, 102}, TOP, 0, "capture_occluded"},
      {"an ordinary window below", {0, 0, 500, 500}, 0, 0, ""},
      {"the outline's own segment", {90, 90, 910, 710}, TOP, 1, ""},
      {"the assistant card over the bottom", {300, 600, 700, 690}, TOP, 2, ""},
      {"a minimised window", {0, 0, 500, 500}, TOP, 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const os::Hwnd other = open(700, row.rect, u"Other", row.ex_style);
    if (row.skip == 1) set_transparent_overlays({other});
    if (row.skip == 2) set_capture_overlays({other});
    if (row.skip == 3) desk->set_minimized(other, true);
    desk->set_foreground(window);
    EXPECT_EQ(code_of([&] { visible_geometry(*target); }), row.expected);
    set_transparent_overlays({});
    set_capture_overlays({});
    desk->close_window(other);
  }
}

TEST_F(GeometryTest, TheTargetMustBeItselfForegroundAndReadable) {
  EXPECT_EQ(code_of([&] { visible_geometry(Target(std::int64_t(window), 900, target->process_started() + 1)); }),
            "capture_identity_changed");
  const os::Hwnd other = open(700, {1000, 100, 1200, 300}, u"Other");
  desk->set_foreground(other);
  EXPECT_EQ(code_of([&] { visible_geometry(*target); }), "capture_not_foreground");
  desk->set_foreground(window);
  compositor->set_frame_unreadable(window, true);
  EXPECT_EQ(code_of([&] { visible_geometry(*target); }), "capture_bounds_unavailable");
  compositor->set_frame_unreadable(window, false);
  compositor->set_frame_bounds(window, os::Rect{100, 100, 102, 300});  // empty once inset
  EXPECT_EQ(code_of([&] { visible_geometry(*target); }), "capture_bounds_unavailable");
  compositor->set_frame_bounds(window, std::nullopt);
  // The outline's reader gives the frame itself, and nothing for a cloaked window.
  EXPECT_EQ(target_bounds(*target), (os::Rect{100, 100, 900, 700}));
  compositor->set_cloaked(window, true);
  EXPECT_EQ(target_bounds(*target), std::nullopt);
}

TEST(ScreenForBoundsTest, ExactlyOneScreensMonitorMustHoldTheRectangle) {
  const MonitorMap named = standard_monitors();
  EXPECT_EQ(screen_for_bounds(screens(), named, {100, 100, 900, 700}).first->name(), D1);
  const auto [second, rect] = screen_for_bounds(screens(), named, {1920, 0, 3840, 1080});
  EXPECT_EQ(second->name(), D2);
  EXPECT_EQ(rect, (os::Rect{1920, 0, 3840, 1080}));
  EXPECT_EQ(code_of([&] { screen_for_bounds(screens(), named, {1800, 100, 2100, 700}); }), "capture_spans_monitors");
  EXPECT_EQ(code_of([&] { screen_for_bounds(screens(), named, {100, 100, 100, 700}); }), "capture_spans_monitors");
  // Monitors under other names are matched by the one equal rectangle; two equal ones match neither.
  const MonitorMap renamed{{"A", {0, 0, 1920, 1080}}, {"B", {1920, 0, 3840, 1080}}};
  EXPECT_EQ(screen_for_bounds(screens(), renamed, {2000, 10, 2100, 20}).first->name(), D2);
  const MonitorMap doubled{{"A", {0, 0, 1920, 1080}}, {"B", {0, 0, 1920, 1080}}};
  EXPECT_EQ(code_of([&] { screen_for_bounds(screens(), doubled, {10, 10, 20, 20}); }), "capture_spans_monitors");
}

TEST(OutlineSegmentsTest, AWindowAcrossTwoScreensGetsOneSegmentOnEachWithItsOwnOriginAndScale) {
  const std::vector<OutlineLayout> layouts = outline_segments({1500, 200, 2400, 800}, screens(), standard_monitors());
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(layouts[0].screen->name(), D1);
  EXPECT_EQ(layouts[0].geometry, QRect(1500, 200, 420, 600));
  EXPECT_EQ(layouts[0].border, QRectF(0, 0, 900, 600));
  EXPECT_EQ(layouts[1].screen->name(), D2);
  // 480 physical pixels at 150 % are 320 logical; the border starts 420 physical (280 logical) to the left.
  EXPECT_EQ(layouts[1].geometry, QRect(1920, 133, 320, 400));
  EXPECT_EQ(layouts[1].border, QRectF(-280, 0, 600, 400));
  EXPECT_TRUE(outline_segments({10, 10, 10, 50}, screens(), standard_monitors()).empty());
}

// ---- capture ----

struct CaptureFixture : DesktopFixture {
  ScreenGrab grab = [this](QScreen* screen) { return sim::paint_monitor(*desk, test::device_name(screen->name())); };
};

TEST_F(CaptureFixture, AFrameIsThePngOfTheVisibleBoundsWithTheOverlaysHiddenMeanwhile) {
  QWidget card;
  card.setGeometry(200, 650, 300, 40);
  card.show();
  bool card_shown_during_grab = true;
  int flushes_before_grab = -1;
  CaptureService service(
      [&](QScreen* screen) {
        card_shown_during_grab = card.isVisible();
        flushes_before_grab = compositor->flushes();
        return grab(screen);
      },
      [&] { return std::vector<QWidget*>{&card}; });
  const Frame frame = service(*target, CancelToken::make());
  EXPECT_FALSE(card_shown_during_grab);
  EXPECT_EQ(flushes_before_grab, 1);
  EXPECT_TRUE(card.isVisible());
  EXPECT_EQ(frame.bounds, (Bounds{101, 101, 899, 699}));
  EXPECT_EQ(frame.dpi, 144);
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(frame.png, "PNG"));
  EXPECT_EQ(decoded.size(), QSize(798, 598));
  const QImage monitor = sim::paint_monitor(*desk, u"\\\\.\\DISPLAY1");
  EXPECT_EQ(decoded.pixel(10, 10), monitor.pixel(111, 111));
  EXPECT_EQ(frame.digest.size(), 64u);
  EXPECT_EQ(frame.digest, make_frame(*target, frame.bounds, frame.dpi, frame.png).digest);
  // Without an overlay to hide, nothing is flushed.
  card.hide();
  service(*target, CancelToken::make());
  EXPECT_EQ(compositor->flushes(), 1);
}

// Given no grab, the service grabs the screen through the toolkit, which sees the screen at its
// physical size, so the capture is a frame of the window and not "capture_pixel_scale".
TEST_F(CaptureFixture, WithoutAGrabOfItsOwnTheToolkitsGrabOfTheScreenIsTaken) {
  CaptureService service({});
  std::optional<Frame> frame;
  ASSERT_EQ(code_of([&] { frame = service(*target, CancelToken::make()); }), "");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bounds, (Bounds{101, 101, 899, 699}));
  QImage decoded;
  ASSERT_TRUE(decoded.loadFromData(frame->png, "PNG"));
  EXPECT_EQ(decoded.size(), QSize(798, 598));
}

TEST_F(CaptureFixture, FailuresCarryTheirOwnCodesAndOverlaysComeBack) {
  QWidget card;
  card.show();
  CaptureService service(grab, [&] { return std::vector<QWidget*>{&card}; });
  desk->set_window_rect(window, {1800, 100, 2100, 700});
  EXPECT_EQ(code_of([&] { service(*target, CancelToken::make()); }), "capture_spans_monitors");
  EXPECT_TRUE(card.isVisible());
  desk->set_window_rect(window, {100, 100, 900, 700});
  CaptureService wrong_size([](QScreen*) { return QImage(1280, 720, QImage::Format_RGB32); });
  EXPECT_EQ(code_of([&] { wrong_size(*target, CancelToken::make()); }), "capture_pixel_scale");
  // The window moves between the two looks.
  CaptureService moving([&](QScreen* screen) {
    desk->set_window_rect(window, {110, 100, 910, 700});
    return grab(screen);
  });
  EXPECT_EQ(code_of([&] { moving(*target, CancelToken::make()); }), "capture_changed");
  auto cancel = CancelToken::make();
  cancel->cancel();
  EXPECT_EQ(code_of([&] { service(*target, cancel); }), "cancelled");
}

TEST_F(CaptureFixture, AWorkerWaitsThroughTheQueuedSignalAndAnAbandonedRequestKeepsNoFrame) {
  CaptureService service(grab);
  std::optional<Frame> frame;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    frame = service(*target, CancelToken::make());
    finished = true;
  });
  pump_until([&] { return finished.load(); });
  worker.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bounds, (Bounds{101, 101, 899, 699}));

  // Nobody serves the signal while the worker polls: it gives up, and the late capture drops its frame.
  service.set_polls(3);
  CaptureRequestPtr seen;
  QObject::connect(&service, &CaptureService::requested, &service, [&](const CaptureRequestPtr& r) { seen = r; });
  std::string code;
  std::thread late([&] { code = code_of([&] { service(*target, CancelToken::make()); }); });
  late.join();
  EXPECT_EQ(code, "capture_unavailable");
  pump_until([&] { return seen != nullptr; });
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->abandoned.is_set());
  EXPECT_TRUE(seen->done.is_set());
  EXPECT_FALSE(seen->frame);
}

TEST(CaptureThreadTest, TheServicesMustBeMadeOnTheQtThread) {
  std::string capture, outline;
  std::thread other([&] {
    capture = code_of([] { CaptureService service({}); });
    outline = code_of([] { WindowOutline outline; });
  });
  other.join();
  EXPECT_EQ(capture, "capture_requires_qt_thread");
  EXPECT_EQ(outline, "outline_requires_qt_thread");
}

// ---- clipboard ----

struct ClipboardFixture : ::testing::Test {
  std::shared_ptr<sim::Desktop> desk = sim::Desktop::create();
  sim::Session session = sim::install_session(desk);
  ClipboardLease lease{std::make_shared<SystemClipboard>()};
};

TEST_F(ClipboardFixture, ALeaseHoldsTheTextAndGivesEveryEarlierFormatBack) {
  const os::ClipFormat html = session.clipboard->format_of(u"HTML Format");
  session.clipboard->copy_formats({{os::CF_UNICODETEXT, {'o', 0, 'k', 0, 0, 0}}, {html, {1, 2, 3}}});
  const auto before = session.clipboard->contents();
  const std::string identity = lease.begin(QStringLiteral("pasted ✓"));
  EXPECT_EQ(identity.size(), 32u);
  EXPECT_EQ(session.clipboard->text(), u"pasted ✓");
  EXPECT_EQ(code_of([&] { lease.begin(QStringLiteral("again")); }), "clipboard_busy");
  lease.restore("00000000000000000000000000000000");  // a stale identity does nothing
  EXPECT_EQ(session.clipboard->text(), u"pasted ✓");
  lease.restore(identity);
  EXPECT_EQ(session.clipboard->contents(), before);
  EXPECT_FALSE(lease.active());
  EXPECT_EQ(code_of([&] { lease.begin(QString(16001, QLatin1Char('x'))); }), "clipboard_text_limit");
}

TEST_F(ClipboardFixture, AnotherProgramsWriteDuringTheLeaseStays) {
  session.clipboard->copy_text(u"mine");
  const std::string identity = lease.begin(QStringLiteral("leased"));
  session.clipboard->copy_text(u"theirs");
  lease.restore(identity);
  EXPECT_EQ(session.clipboard->text(), u"theirs");
}

TEST_F(ClipboardFixture, TheServiceServesWorkersAndGivesBackALeaseTakenAfterTheyGaveUp) {
  ClipboardService service;
  session.clipboard->copy_text(u"mine");
  std::string identity;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    identity = service.begin(QStringLiteral("leased"), CancelToken::make());
    finished = true;
  });
  pump_until([&] { return finished.load(); });
  worker.join();
  EXPECT_EQ(session.clipboard->text(), u"leased");
  service.restore(identity);  // on the service's thread: at once
  EXPECT_EQ(session.clipboard->text(), u"mine");

  // The worker stops waiting before the Qt thread runs its begin: the abandon queued after it gives
  // the late lease back.
  service.set_polls(2);
  std::string code;
  std::thread late([&] { code = code_of([&] { service.begin(QStringLiteral("late"), CancelToken::make()); }); });
  late.join();
  EXPECT_EQ(code, "clipboard_timeout");
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(session.clipboard->text(), u"mine");
  service.set_polls(ClipboardService::POLLS);
  const std::string next = service.begin(QStringLiteral("free again"), CancelToken::make());
  service.restore(next);
}

TEST_F(ClipboardFixture, ContentBeyondTheSnapshotLimitCannotBeLeased) {
  ClipboardService service;
  session.clipboard->copy_formats({{os::CF_DIB, os::Blob(SNAPSHOT_LIMIT + 1, 7)}});
  EXPECT_EQ(code_of([&] { service.begin(QStringLiteral("x"), CancelToken::make()); }), "clipboard_unavailable");
  EXPECT_EQ(session.clipboard->contents().front().second.size(), SNAPSHOT_LIMIT + 1);
}

// ---- outline ----

struct OutlineFixture : DesktopFixture {
  std::unique_ptr<WindowOutline> outline = std::make_unique<WindowOutline>();
  int shown() const {
    int count = 0;
    for (const auto& s : outline->segments()) count += s && s->isVisible() ? 1 : 0;
    return count;
  }
};

TEST_F(OutlineFixture, TheOutlineFollowsItsTargetAndRegistersItsSegmentsAsTransparent) {
  outline->set_target(*target);
  EXPECT_EQ(shown(), 1);
  EXPECT_TRUE(outline->timer_active());
  const auto handles = outline->native_handles();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(transparent_overlays(), std::set<std::uintptr_t>(handles.begin(), handles.end()));
  OutlineSegment* segment = outline->segments()[0];
  EXPECT_TRUE(segment->windowFlags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(segment->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_EQ(segment->geometry(), QRect(100, 100, 800, 600));

  desk->set_window_rect(window, {1500, 200, 2400, 800});
  outline->refresh();
  EXPECT_EQ(shown(), 2);
  desk->set_minimized(window, true);
  outline->refresh();  // what the 150 ms timer runs
  EXPECT_EQ(shown(), 0);
  desk->set_minimized(window, false);
  desk->set_foreground(window);
  outline->refresh();
  EXPECT_EQ(shown(), 2);

  outline->close();
  EXPECT_TRUE(transparent_overlays().empty());
  outline->set_target(*target);
  EXPECT_EQ(shown(), 0);
  EXPECT_FALSE(outline->timer_active());
}

// The desktop knows the program's own windows, as in the running program: showing the outline
// around the window in front leaves that window in front, so its captures and inputs still pass.
TEST_F(OutlineFixture, ShowingTheOutlineNeverTakesTheForegroundFromItsTarget) {
  sim::OwnWindowFilter own(desk);
  outline->set_target(*target);
  ASSERT_EQ(shown(), 1);
  const auto segment = static_cast<os::Hwnd>(outline->native_handles().at(0));
  EXPECT_TRUE(desk->is_window_visible(segment));
  EXPECT_NE(static_cast<os::Dword>(desk->window_long_ptr(segment, os::GWL_EXSTYLE)) & os::WS_EX_NOACTIVATE, 0u);
  EXPECT_EQ(desk->foreground_window(), window);
  EXPECT_EQ(code_of([&] { visible_geometry(*target); }), "");
  outline->clear();
  outline->set_target(*target);  // shown again
  EXPECT_EQ(desk->foreground_window(), window);
}

// The outline is transparent for input, and the desktop is told so: a click in the middle of its
// window goes through the outline shown over it (as after an action review, when the outline comes
// back in front of the window that was just brought back), and its guards find the window itself.
TEST_F(OutlineFixture, AClickGoesThroughTheOutlineShownOverItsWindow) {
  sim::OwnWindowFilter own(desk);
  outline->set_target(*target);
  ASSERT_EQ(shown(), 1);
  const auto segment = static_cast<os::Hwnd>(outline->native_handles().at(0));
  const std::vector<os::Hwnd> order = compositor->enum_windows();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), segment) << "the outline lies over its window";
  EXPECT_EQ(desk->window_from_point({500, 400}), window);
  const Bounds bounds = visible_geometry(*target).first;
  EXPECT_EQ(code_of([&] {
              input::mouse_action("screen.click", *target, bounds, {500, 400}, {500, 400}, nullptr, visible_bounds());
            }),
            "");
  EXPECT_EQ(desk->send_input_calls().size(), 3u);

  // A window of the program's own that takes input is still what the point finds.
  QWidget card(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  card.setGeometry(450, 350, 100, 100);
  card.show();
  EXPECT_EQ(desk->window_from_point({500, 400}), static_cast<os::Hwnd>(card.winId()));
}

// The picture of both monitors as the grab sees them, with the outline's segments drawn where they lie.
TEST_F(OutlineFixture, RendersTheOutlineOverAWindowAcrossA100And150PercentScreen) {
  desk->set_window_rect(window, {1500, 200, 2400, 800});
  outline->set_target(*target);
  ASSERT_EQ(shown(), 2);
  QImage picture(3840, 1080, QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&picture);
  painter.drawImage(0, 0, sim::paint_monitor(*desk, u"\\\\.\\DISPLAY1"));
  painter.drawImage(1920, 0, sim::paint_monitor(*desk, u"\\\\.\\DISPLAY2"));
  const MonitorMap monitors = standard_monitors();
  for (const auto& segment : outline->segments()) {
    QScreen* screen = segment->windowHandle()->screen();
    const double scale = screen->devicePixelRatio();
    const os::Rect monitor = monitors.at(screen->name());
    QImage piece(qRound(segment->width() * scale), qRound(segment->height() * scale), QImage::Format_ARGB32_Premultiplied);
    piece.setDevicePixelRatio(scale);
    piece.fill(Qt::transparent);
    segment->render(&piece, QPoint(), QRegion(), QWidget::DrawChildren);
    const QPoint at(monitor.left + qRound((segment->x() - screen->geometry().x()) * scale),
                    monitor.top + qRound((segment->y() - screen->geometry().y()) * scale));
    piece.setDevicePixelRatio(1.0);
    painter.drawImage(at, piece);
  }
  painter.setPen(QPen(Qt::white, 1, Qt::DashLine));
  painter.drawLine(1920, 0, 1920, 1080);  // the seam, for the eye
  painter.end();
  QDir().mkpath(QStringLiteral(VESK_ARTEFACTS_DIR));
  ASSERT_TRUE(picture.save(QStringLiteral(VESK_ARTEFACTS_DIR "/outline_across_100_and_150_percent.png")));
  // The cyan ring's top edge sits on both sides of the seam at the same physical row.
  const QColor left = picture.pixelColor(1700, 201);
  const QColor right = picture.pixelColor(2100, 201);
  EXPECT_GT(left.blue(), 150);
  EXPECT_GT(right.blue(), 150);
}

}  // namespace
}  // namespace vesk::assistant
