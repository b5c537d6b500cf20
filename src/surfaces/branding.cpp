/*
 * Reads one closed contour out of an SVG file, holds it, and turns it into a painter path of a
 * wanted size. `first_path_data` finds the path text, `read_mark` checks it and pairs its numbers
 * into points, and a `MarkSource` keeps the points after the first read that succeeds. Callers
 * reach the shared source either through `points()`, which throws while the file fails, or through
 * `points_for_painting()`, which returns null and waits between attempts. `mark_outline` needs
 * just points, so it also works on a contour that came from elsewhere.
 */
#include "surfaces/branding.h"

#include "core/log.h"
#include "core/program_files.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>

#include <algorithm>

namespace vesk::surfaces::branding {

namespace {

const QString SVG_NS = QStringLiteral("http://www.w3.org/2000/svg");

[[noreturn]] void unsupported() { throw LogoError(QStringLiteral("logo_unsupported_contour"), "Unsupported Vesk logo contour"); }

// Stops at the first matching element, so XML errors further down the file do not matter. Each
// refusal carries its own code, which ends up in the log.
QString first_path_data(const QString& path) {
  QFile file(path);
  if (!file.exists()) throw LogoError(QStringLiteral("logo_missing"), "Vesk logo not found");
  if (file.size() > LOGO_SIZE_LIMIT) throw LogoError(QStringLiteral("logo_too_large"), "Vesk logo too large");
  if (!file.open(QIODevice::ReadOnly)) throw LogoError(QStringLiteral("logo_unreadable"), "Vesk logo unreadable");
  // One byte more than the limit is asked for, so a file that grew after the size check shows up
  // as too large instead of being cut off unnoticed.
  const QByteArray bytes = file.read(LOGO_SIZE_LIMIT + 1);
  if (bytes.size() > LOGO_SIZE_LIMIT) throw LogoError(QStringLiteral("logo_too_large"), "Vesk logo too large");

  QXmlStreamReader xml(bytes);
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement() && xml.name() == QLatin1String("path") && xml.namespaceUri() == SVG_NS) {
      const auto attributes = xml.attributes();
      if (!attributes.hasAttribute(QStringLiteral("d"))) {
        throw LogoError(QStringLiteral("logo_no_contour"), "Vesk logo path has no contour");
      }
      return attributes.value(QStringLiteral("d")).toString();
    }
  }
  // Malformed XML also ends the loop, so the error must be asked for here to tell a broken file
  // from a well-formed one without a path.
  if (xml.hasError()) throw LogoError(QStringLiteral("logo_not_xml"), "Vesk logo is not XML");
  throw LogoError(QStringLiteral("logo_no_path"), "Vesk logo has no path");
}

}  // namespace

QString asset_path(const QString& name) { return program_files::asset_path(name); }

Points read_mark(const QString& path) {
  const QString d = first_path_data(path);
  const qsizetype close = d.indexOf(QLatin1Char('Z'));
  if (close < 0) unsupported();  // the contour must be closed by an upper-case Z
  const QString contour = d.left(close);
  // Commas, curves and lower-case (relative) commands fail this test, because the pairing below
  // treats the numbers as absolute corner points.
  static const QRegularExpression allowed(QStringLiteral("^[ML\\s0-9.\\-]*$"));
  if (!allowed.match(contour).hasMatch()) unsupported();

  // A minus sign starts a new number, so "M0 0L10-5" gives 0, 0, 10, -5 and the points (0, 0) and
  // (10, -5).
  static const QRegularExpression number(QStringLiteral("-?\\d+(?:\\.\\d+)?"));
  std::vector<double> numbers;
  for (auto it = number.globalMatch(contour); it.hasNext();) numbers.push_back(it.next().captured(0).toDouble());
  Points points;
  for (std::size_t i = 0; i + 1 < numbers.size(); i += 2) points.emplace_back(numbers[i], numbers[i + 1]);

  // The outline divides by the mark's width, and a contour needs three distinct corners to enclose anything.
  QSet<QPair<double, double>> distinct;
  double left = 0, right = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    distinct.insert({points[i].x(), points[i].y()});
    left = i == 0 ? points[i].x() : std::min(left, points[i].x());
    right = i == 0 ? points[i].x() : std::max(right, points[i].x());
  }
  // Both tests are needed: (5, 0), (5, 3), (5, 9) are three distinct points but have no width.
  if (distinct.size() < 3 || !(right > left)) unsupported();
  return points;
}

MarkSource::MarkSource(QString path) : path_(std::move(path)) {}

// A throw leaves `held_` empty, so the next call reads the file again. Once filled it is not
// replaced, so the reference stays good as long as the source lives.
const Points& MarkSource::points() {
  if (!held_) held_ = read_mark(path_);
  return *held_;
}

const Points* MarkSource::points_for_painting(const Clock& clock) noexcept {
  if (held_) return &*held_;
  try {
    const double now = clock.monotonic();
    // With a failure at 10.0 s, a call at 14.9 s returns null without touching the file, and one
    // at 15.0 s reads it again.
    if (failed_at_ && now - *failed_at_ < MARK_RETRY_SECONDS) return nullptr;
    try {
      held_ = read_mark(path_);
      failed_at_.reset();
      return &*held_;
    } catch (const LogoError& failure) {
      failed_at_ = now;
      if (!logged_) {
        // Set before logging, so if the warning itself throws, the outer handler does not log a
        // second time.
        logged_ = true;
        log::warning(QStringLiteral("glass mark unavailable ") + failure.code());
      }
    }
  } catch (...) {
    if (!logged_) {
      logged_ = true;
      log::warning(QStringLiteral("glass mark unavailable logo_unreadable"));
    }
  }
  return nullptr;
}

MarkSource& logo_mark() {
  static MarkSource source(asset_path(QStringLiteral("vesk-logo.svg")));
  return source;
}

const Points& mark_points() { return logo_mark().points(); }

QPainterPath mark_outline(const Points& points, QPointF center, double size, double stretch, Amps amps) {
  QPainterPath path;
  if (points.empty()) return path;
  double left = points.front().x(), right = left, top = points.front().y(), bottom = top;
  for (const auto& p : points) {
    left = std::min(left, p.x());
    right = std::max(right, p.x());
    top = std::min(top, p.y());
    bottom = std::max(bottom, p.y());
  }
  const double width = right - left;
  if (!(width > 0)) return path;  // read_mark refuses such contours; never divide by zero
  // The same scale serves both axes, which keeps the proportions at stretch 1: a mark 200 units
  // wide with size 100 gets 0.25 and comes out 50 wide.
  const double scale = size * 0.5 / width;
  const double mid_x = (left + right) / 2, mid_y = (top + bottom) / 2;
  bool first = true;
  for (const auto& p : points) {
    const double fraction = (p.x() - left) / width;
    // Blends the two amps by the point's place from left to right: with amps {1, 0}, a point a
    // quarter of the way along keeps 0.75 of its height.
    const double amp = amps.first * (1 - fraction) + amps.second * fraction;
    const QPointF placed(center.x() + (p.x() - mid_x) * scale * stretch, center.y() + (p.y() - mid_y) * scale * amp);
    if (first) {
      path.moveTo(placed);
      first = false;
    } else {
      path.lineTo(placed);
    }
  }
  path.closeSubpath();
  return path;
}

QPainterPath mark_outline(QPointF center, double size, double stretch, Amps amps) {
  return mark_outline(mark_points(), center, size, stretch, amps);
}

}  // namespace vesk::surfaces::branding
