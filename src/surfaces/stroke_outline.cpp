#include "surfaces/stroke_outline.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

namespace vesk::surfaces {

namespace {

// The simplification's tolerance for equal points and for a crossing at a segment's very end.
constexpr double FUZZ = 1e-12;
// Twice the area under which the simplification merges a face away. Where one lies on the outline,
// the caller's simplification decides the shape; the margin covers rounding in the two sums.
constexpr double SLIVER = 1e-10;

bool fuzzy_zero(double v) { return std::abs(v) <= FUZZ; }

// The simplification's test for one point (QPointF's own == is relative).
bool fuzzy_same(QPointF a, QPointF b) { return fuzzy_zero(a.x() - b.x()) && fuzzy_zero(a.y() - b.y()); }

QPointF bezier_point(QPointF a, QPointF b, QPointF c, QPointF d, double t) {
  // de Casteljau's steps: steadier than the expanded polynomial
  const double m = 1.0 - t;
  double x1 = a.x() * m + b.x() * t, x2 = b.x() * m + c.x() * t;
  const double x3 = c.x() * m + d.x() * t;
  double y1 = a.y() * m + b.y() * t, y2 = b.y() * m + c.y() * t;
  const double y3 = c.y() * m + d.y() * t;
  x1 = x1 * m + x2 * t;
  x2 = x2 * m + x3 * t;
  y1 = y1 * m + y2 * t;
  y2 = y2 * m + y3 * t;
  return {x1 * m + x2 * t, y1 * m + y2 * t};
}

// A flattened path: its points, and for the segment from each point the run it belongs to. A run is
// a flattened curve that turns one way through less than a half turn, so no two of its segments
// cross; -1 marks a segment of no run.
struct Polygon {
  std::vector<QPointF> points;
  std::vector<int> run;
};

// Whether points[from..to] turn one way only, through less than a half turn.
bool turns_one_way(const std::vector<QPointF>& points, std::size_t from, std::size_t to) {
  if (to < from + 2) return true;
  const QPointF first = points[from + 1] - points[from];
  double sign = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    const QPointF in = points[i] - points[i - 1];
    const QPointF out = points[i + 1] - points[i];
    const double turn = in.x() * out.y() - in.y() * out.x();
    const double so_far = first.x() * out.y() - first.y() * out.x();
    if (turn == 0 || so_far == 0) return false;
    if (sign == 0) sign = turn;
    if ((turn > 0) != (sign > 0) || (so_far > 0) != (sign > 0)) return false;
  }
  return true;
}

// The path as one closed polygon. A curve becomes evenly spaced points in its parameter, as many as
// its control points' extent asks (3 to 64), which is how the simplification flattens it.
bool flatten(const QPainterPath& path, Polygon& polygon) {
  std::vector<QPointF>& out = polygon.points;
  std::vector<int>& run = polygon.run;
  const int count = path.elementCount();
  out.reserve(static_cast<std::size_t>(count) * 4);
  run.reserve(static_cast<std::size_t>(count) * 4);
  int runs = 0;
  for (int i = 0; i < count; ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    switch (e.type) {
      case QPainterPath::MoveToElement:
        if (i != 0) return false;  // a second subpath
        out.emplace_back(e.x, e.y);
        break;
      case QPainterPath::LineToElement:
        if (out.empty()) return false;
        run.push_back(-1);
        out.emplace_back(e.x, e.y);
        break;
      case QPainterPath::CurveToElement: {
        if (out.empty() || i + 2 >= count) return false;
        const std::size_t start = out.size() - 1;
        const QPointF a = out.back();
        const QPointF b(e.x, e.y);
        const QPointF c = path.elementAt(i + 1);
        const QPointF d = path.elementAt(i + 2);
        const double w = std::max({a.x(), b.x(), c.x(), d.x()}) - std::min({a.x(), b.x(), c.x(), d.x()});
        const double h = std::max({a.y(), b.y(), c.y(), d.y()}) - std::min({a.y(), b.y(), c.y(), d.y()});
        int steps = static_cast<int>(std::min<float>(64.0F, static_cast<float>(std::max(w, h) * (2 * 3.14 / 6))));
        if (steps < 3) steps = 3;
        const double unit = 1.0 / (steps - 1);
        for (int k = 1; k < steps - 1; ++k) out.push_back(bezier_point(a, b, c, d, k * unit));
        out.push_back(d);
        const int id = turns_one_way(out, start, out.size() - 1) ? runs++ : -1;
        run.resize(out.size() - 1, id);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  run.push_back(-1);  // the closing segment
  if (out.size() > 1 && fuzzy_same(out.back(), out.front())) {
    out.pop_back();
    run.pop_back();
  }
  return out.size() >= 3;
}

struct Segment {
  QPointF a, b;
  int from = 0, to = 0;  // polygon vertices, later nodes
  int run = -1;
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
};

struct Cut {
  int segment = 0;
  double t = 0;
  int node = 0;
};

double cross(QPointF a, QPointF b) { return a.x() * b.y() - a.y() * b.x(); }

// A number that orders directions by angle counter-clockwise from +x, like atan2, without it.
double pseudo_angle(QPointF d) {
  const double p = d.x() / (std::abs(d.x()) + std::abs(d.y()));
  return d.y() < 0 ? 3 + p : 1 - p;
}

class Arrangement {
 public:
  Arrangement(const Polygon& polygon, Qt::FillRule rule) : points_(polygon.points), run_(polygon.run), rule_(rule) {}

  std::optional<std::vector<QPointF>> outline() {
    if (!make_segments() || !cut() || !link() || !find_faces() || !wind()) return std::nullopt;
    return trace();
  }

 private:
  const std::vector<QPointF>& points_;
  const std::vector<int>& run_;
  Qt::FillRule rule_;
  std::vector<int> parent_;  // vertices at one place share a node
  std::vector<QPointF> nodes_;
  std::vector<Segment> segments_;  // in the polygon's order
  std::vector<Cut> cuts_;
  // Half-edge 2k runs along the polygon, 2k + 1 against it.
  std::vector<int> tail_, head_;
  std::vector<int> first_out_, out_, rank_;  // each node's outgoing half-edges by angle
  std::vector<int> turn_;  // the next half-edge of the face on the left
  std::vector<int> face_, face_edge_;
  std::vector<double> face_area_;
  std::vector<int> winding_;
  std::vector<char> boundary_;
  int outside_ = -1;

  int root(int v) {
    while (parent_[v] != v) v = parent_[v] = parent_[parent_[v]];
    return v;
  }
  void join(int a, int b) {
    a = root(a);
    b = root(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

  bool make_segments() {
    const int n = static_cast<int>(points_.size());
    parent_.resize(static_cast<std::size_t>(n));
    std::iota(parent_.begin(), parent_.end(), 0);
    segments_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const int j = i + 1 == n ? 0 : i + 1;
      const QPointF& a = points_[i];
      const QPointF& b = points_[j];
      if (fuzzy_same(a, b)) {  // the simplification takes these for one point
        join(i, j);
        continue;
      }
      Segment s;
      s.a = a;
      s.b = b;
      s.from = i;
      s.to = j;
      s.run = run_[i];
      s.min_x = std::min(a.x(), b.x());
      s.max_x = std::max(a.x(), b.x());
      s.min_y = std::min(a.y(), b.y());
      s.max_y = std::max(a.y(), b.y());
      segments_.push_back(s);
    }
    return segments_.size() >= 3;
  }

  // Whether two segments whose boxes overlap leave the shape certain; their crossing, if any, is noted.
  bool meet(int ia, int ib, std::vector<Cut>& crossings) {
    const Segment& a = segments_[ia];
    const Segment& b = segments_[ib];
    // Ends within the simplification's tolerance are one point.
    bool shared = false;
    const auto touch = [&](QPointF p, int vp, QPointF q, int vq) {
      if (!fuzzy_same(p, q)) return;
      join(vp, vq);
      shared = true;
    };
    touch(a.a, a.from, b.a, b.from);
    touch(a.a, a.from, b.b, b.to);
    touch(a.b, a.to, b.a, b.from);
    touch(a.b, a.to, b.b, b.to);
    const QPointF r = a.b - a.a;
    const QPointF s = b.b - b.a;
    const QPointF q = b.a - a.a;
    const double par = cross(r, s);
    if (fuzzy_zero(par)) {
      if (!fuzzy_zero(cross(r, q))) return true;  // parallel, apart
      // On one line: harmless only where one segment simply carries on from the other.
      return (fuzzy_same(a.b, b.a) || fuzzy_same(b.b, a.a)) && r.x() * s.x() + r.y() * s.y() > 0;
    }
    if (shared) return true;  // two straight segments from one point meet nowhere else
    const double inv = 1 / par;
    const double t = (s.y() * q.x() - s.x() * q.y()) * inv;
    if (t < 0 || t > 1) return true;
    const double u = (r.y() * q.x() - r.x() * q.y()) * inv;
    if (u < 0 || u > 1) return true;
    const bool t_end = fuzzy_zero(t) || fuzzy_zero(t - 1);
    const bool u_end = fuzzy_zero(u) || fuzzy_zero(u - 1);
    if (t_end || u_end) return false;  // a vertex on, or at, another segment
    const int node = static_cast<int>(nodes_.size());
    nodes_.push_back(b.a + s * u);
    crossings.push_back({ia, t, node});
    crossings.push_back({ib, u, node});
    return true;
  }

  // Every crossing of two segments becomes a node of both, and ends at one place become one node.
  // A sweep in x keeps the pairs few.
  bool cut() {
    const int m = static_cast<int>(segments_.size());
    // The boxes in a compact array of their own, in order of their left edge.
    struct Box {
      double min_x, max_x, min_y, max_y;
      int segment, run;
    };
    std::vector<Box> boxes;
    boxes.reserve(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) {
      const Segment& seg = segments_[i];
      boxes.push_back({seg.min_x, seg.max_x + FUZZ, seg.min_y - FUZZ, seg.max_y + FUZZ, i, seg.run});
    }
    std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.min_x < b.min_x; });
    std::vector<Cut> crossings;
    for (int i = 0; i < m; ++i) {
      const Box& box = boxes[i];
      for (int j = i + 1; j < m; ++j) {
        const Box& other = boxes[j];
        if (other.min_x > box.max_x) break;
        if (other.max_y < box.min_y || other.min_y > box.max_y) continue;
        if (box.run >= 0 && box.run == other.run) continue;  // one run's segments never cross
        if (!meet(box.segment, other.segment, crossings)) return false;
      }
    }
    // Vertices first, one node for each place, then the crossings.
    const int n = static_cast<int>(points_.size());
    std::vector<int> node_of(static_cast<std::size_t>(n), -1);
    std::vector<QPointF> nodes;
    nodes.reserve(static_cast<std::size_t>(n) + nodes_.size());
    for (int v = 0; v < n; ++v) {
      const int r0 = root(v);
      if (node_of[r0] < 0) {
        node_of[r0] = static_cast<int>(nodes.size());
        nodes.push_back(points_[r0]);
      }
      node_of[v] = node_of[r0];
    }
    const int vertex_nodes = static_cast<int>(nodes.size());
    nodes.insert(nodes.end(), nodes_.begin(), nodes_.end());
    nodes_.swap(nodes);
    for (Segment& seg : segments_) {
      seg.from = node_of[seg.from];
      seg.to = node_of[seg.to];
      if (seg.from == seg.to) return false;
    }
    for (Cut& c : crossings) c.node += vertex_nodes;
    std::sort(crossings.begin(), crossings.end(),
              [](const Cut& x, const Cut& y) { return x.segment < y.segment || (x.segment == y.segment && x.t < y.t); });
    cuts_.swap(crossings);
    return true;
  }

  // The pieces between nodes as pairs of half-edges, each node's half-edges in angular order, and
  // each half-edge's successor around the face on its left: at its head, the next half-edge
  // clockwise from the way back.
  bool link() {
    const std::size_t pieces = segments_.size() + cuts_.size();
    tail_.reserve(2 * pieces);
    head_.reserve(2 * pieces);
    std::size_t c = 0;
    const auto add = [&](int from, int to) {
      tail_.push_back(from);
      head_.push_back(to);
      tail_.push_back(to);
      head_.push_back(from);
    };
    for (int i = 0; i < static_cast<int>(segments_.size()); ++i) {
      int at = segments_[i].from;
      for (; c < cuts_.size() && cuts_[c].segment == i; ++c) {
        if (fuzzy_same(nodes_[cuts_[c].node], nodes_[at])) return false;  // crossings at one place
        add(at, cuts_[c].node);
        at = cuts_[c].node;
      }
      if (fuzzy_same(nodes_[segments_[i].to], nodes_[at])) return false;
      add(at, segments_[i].to);
    }
    const int nodes = static_cast<int>(nodes_.size());
    const int edges = static_cast<int>(tail_.size());
    first_out_.assign(static_cast<std::size_t>(nodes) + 1, 0);
    for (int h = 0; h < edges; ++h) ++first_out_[tail_[h] + 1];
    for (int v = 0; v < nodes; ++v) first_out_[v + 1] += first_out_[v];
    out_.resize(static_cast<std::size_t>(edges));
    std::vector<int> fill(first_out_.begin(), first_out_.end() - 1);
    for (int h = 0; h < edges; ++h) out_[fill[tail_[h]]++] = h;
    rank_.resize(static_cast<std::size_t>(edges));
    std::vector<std::pair<double, int>> around;
    for (int v = 0; v < nodes; ++v) {
      const int begin = first_out_[v];
      const int end = first_out_[v + 1];
      if (end - begin > 2) {
        around.clear();
        for (int k = begin; k < end; ++k) {
          // Few edges meet at a node: sorting by insertion is the quickest.
          const std::pair<double, int> edge(pseudo_angle(nodes_[head_[out_[k]]] - nodes_[v]), out_[k]);
          auto at = around.end();
          while (at != around.begin() && (at - 1)->first > edge.first) --at;
          if (at != around.begin() && (at - 1)->first == edge.first) return false;  // two edges leave one way
          around.insert(at, edge);
        }
        for (std::size_t k = 0; k < around.size(); ++k) out_[begin + static_cast<int>(k)] = around[k].second;
      }
      for (int k = begin; k < end; ++k) rank_[out_[k]] = k - begin;
    }
    turn_.resize(static_cast<std::size_t>(edges));
    for (int h = 0; h < edges; ++h) {
      const int v = head_[h];
      const int begin = first_out_[v];
      const int degree = first_out_[v + 1] - begin;
      const int k = rank_[h ^ 1];
      turn_[h] = out_[begin + (k == 0 ? degree - 1 : k - 1)];
    }
    return true;
  }

  // Each face, walked with it on the left; twice its signed area, the outer face's negative.
  bool find_faces() {
    const int edges = static_cast<int>(tail_.size());
    face_.assign(static_cast<std::size_t>(edges), -1);
    for (int h = 0; h < edges; ++h) {
      if (face_[h] >= 0) continue;
      const int f = static_cast<int>(face_area_.size());
      const QPointF origin = nodes_[tail_[h]];
      double area = 0;
      int g = h;
      do {
        if (face_[g] >= 0) return false;
        face_[g] = f;
        area += cross(nodes_[tail_[g]] - origin, nodes_[head_[g]] - origin);
        g = turn_[g];
      } while (g != h);
      face_area_.push_back(area);
      face_edge_.push_back(h);
    }
    outside_ = static_cast<int>(std::min_element(face_area_.begin(), face_area_.end()) - face_area_.begin());
    return face_area_[outside_] < -SLIVER;
  }

  // Winding numbers from the outside in: across a half-edge along the polygon the number drops by one.
  bool wind() {
    const int faces = static_cast<int>(face_area_.size());
    constexpr int UNSET = -1'000'000;
    winding_.assign(static_cast<std::size_t>(faces), UNSET);
    winding_[outside_] = 0;
    std::vector<int> queue{outside_};
    queue.reserve(static_cast<std::size_t>(faces));
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const int f = queue[q];
      const int start = face_edge_[f];
      int h = start;
      do {
        const int other = face_[h ^ 1];
        const int expected = winding_[f] + ((h & 1) == 0 ? -1 : 1);
        if (winding_[other] == UNSET) {
          winding_[other] = expected;
          queue.push_back(other);
        } else if (winding_[other] != expected) {
          return false;
        }
        h = turn_[h];
      } while (h != start);
    }
    const int edges = static_cast<int>(tail_.size());
    boundary_.assign(static_cast<std::size_t>(edges), 0);
    const auto filled = [this](int w) { return rule_ == Qt::WindingFill ? w != 0 : w % 2 != 0; };
    for (int h = 0; h < edges; ++h) {
      if (winding_[face_[h]] == UNSET) return false;
      boundary_[h] = filled(winding_[face_[h]]) && !filled(winding_[face_[h ^ 1]]);
    }
    // A sliver beside the outline is where the simplification would have merged faces.
    for (int h = 0; h < edges; ++h) {
      if (!boundary_[h]) continue;
      if (std::abs(face_area_[face_[h]]) <= SLIVER) return false;
      if (face_[h ^ 1] != outside_ && std::abs(face_area_[face_[h ^ 1]]) <= SLIVER) return false;
    }
    return true;
  }

  // The outline's loops, taking at every node the sharpest left turn that stays on the outline, as
  // the simplification does where the outline meets itself. The largest is the answer.
  std::optional<std::vector<QPointF>> trace() {
    const int edges = static_cast<int>(tail_.size());
    std::vector<char> used(static_cast<std::size_t>(edges), 0);
    std::vector<QPointF> best;
    bool tie = false;
    std::vector<QPointF> loop;
    for (int h = 0; h < edges; ++h) {
      if (!boundary_[h] || used[h]) continue;
      loop.clear();
      int g = h;
      do {
        used[g] = 1;
        loop.push_back(nodes_[tail_[g]]);
        // Clockwise from the way back, one outgoing half-edge after another.
        int next = turn_[g];
        const int degree = first_out_[head_[g] + 1] - first_out_[head_[g]];
        for (int s = 1; s < degree && !boundary_[next]; ++s) next = turn_[next ^ 1];
        if (!boundary_[next] || loop.size() > static_cast<std::size_t>(edges)) return std::nullopt;
        g = next;
        if (g != h && used[g]) return std::nullopt;  // a walk that closes somewhere else
      } while (g != h);
      if (loop.size() > best.size()) {
        best.swap(loop);
        tie = false;
      } else if (loop.size() == best.size()) {
        tie = true;
      }
    }
    if (best.size() < 3 || tie) return std::nullopt;
    return best;
  }
};

}  // namespace

std::optional<std::vector<QPointF>> covered_outline(const QPainterPath& path) {
  Polygon polygon;
  if (!flatten(path, polygon)) return std::nullopt;
  return Arrangement(polygon, path.fillRule()).outline();
}

}  // namespace vesk::surfaces
