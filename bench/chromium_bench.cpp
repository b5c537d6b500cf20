// Reading a browser page on the simulated desktop: a page of about 2,000 elements (1,200 text
// leaves, Hebrew paragraphs with digits and English words among English ones, links, an embedded
// frame).
//   BM_ClickHead        a click near the top until the clicked sentence is handed on; target 10 ms
//   BM_ClickWhole       the same click until the whole answer (walk of at most 800 leaves); 100 ms
//   BM_FilteredClick    the click with a filter that takes the reading, walking to the page's end
//   BM_HoverCold        the sentence under the pointer in a paragraph not yet repaired
//   BM_HoverWarm        the same hover again, the paragraph cached; target 2 ms
//   BM_ClickLong        a click in a long English paragraph of one text node (twenty-one lines), nothing cached,
//                       until the clicked sentence is handed on
//   BM_ClickUnpainted   the same click in its twin whose host gives the node's last two characters
//                       swapped, an order no painting gives, so every place a line could end is tried;
//                       should stay within twice BM_ClickLong
// Counters: leaves visited, elements whose facts were read, automation calls per question.
// Reported, not asserted. Run from the program build (no sanitizers): cmake -DVESK_BENCH=ON.
#include "platform/accessibility.h"
#include "platform/sim/chromium_page.h"
#include "platform/sim/desktop.h"
#include "platform/sim/install.h"
#include "reader/reader_chromium.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace vesk;
using reader::chromium::PointText;
using reader::text_map::TextProvider;

const char* const CALLS[] = {"Clone", "CompareEndpoints", "CurrentAriaRole", "CurrentBoundingRectangle",
                             "CurrentClassName", "CurrentControlType", "CurrentName", "DocumentRange",
                             "ExpandToEnclosingUnit", "GetBoundingRectangles", "GetEnclosingElement",
                             "GetFirstChildElement", "GetLastChildElement", "GetNextSiblingElement", "GetParentElement",
                             "GetPreviousSiblingElement", "GetRuntimeId", "GetText", "MoveEndpointByRange",
                             "MoveEndpointByUnit", "RangeFromChild", "RangeFromPoint"};

struct Page {
  std::shared_ptr<sim::Desktop> desk;
  os::AutomationPtr automation;
  os::Hwnd window = 0;
  std::u16string raw;
  std::vector<std::optional<sim::CharBox>> boxes;
  int elements = 0;

  // The article, or with `twins` a page of two long paragraphs, the second given out of painted order.
  explicit Page(bool twins = false) {
    platform::accessibility::retire_probe(2.0);
    desk = sim::Desktop::create();
    sim::install_desktop(desk);
    desk->add_process({4242, u"C:\\Program Files\\Browser\\browser.exe"});
    sim::WindowSpec w;
    w.process_id = 4242;
    w.thread_id = 7001;
    w.title = u"Browser";
    const int height = twins ? 1100 : 900;
    w.rect = {0, 0, 1200, height};
    window = desk->add_window(w);
    sim::ChromiumPageSpec spec;
    spec.title = u"A long article";
    spec.rect = {0, 0, 1200, height};
    spec.wrap = 60;
    std::vector<sim::PageNode> sections;
    std::vector<sim::PageNode> framed;
    for (int p = 0; p < 300; ++p) {
      const std::u16string n = QString::number(p).toStdU16String();
      sim::PageNode para;
      para.rtl = p % 3 == 1;
      if (para.rtl) {
        para.leaves = {{u"בשנת 20" + n + u" עלה המחיר ב "}, {u"35 אחוז לפי Vesk. "}, {u"זה המשפט השני "}, {u"בפסקה " + n + u"."}};
      } else {
        para.leaves = {{u"Paragraph " + n + u" opens with a sentence. "}, {u"It holds a "}, {u"link to more", p % 2 == 0},
                       {u" and ends here."}};
      }
      sim::PageNode holder = sim::page_container(u"", {para}, u"para-wrap");
      if (p >= 100 && p < 110) {
        framed.push_back(holder);
        if (p == 109) {
          sim::PageNode frame;
          frame.kind = sim::PageNode::Kind::Frame;
          frame.children = framed;
          sections.push_back(frame);
        }
        continue;
      }
      sections.push_back(holder);
    }
    std::vector<sim::PageNode> grouped;
    for (std::size_t i = 0; i < sections.size(); i += 2) {
      std::vector<sim::PageNode> pair(sections.begin() + static_cast<long>(i),
                                      sections.begin() + static_cast<long>(std::min(i + 2, sections.size())));
      grouped.push_back(sim::page_container(u"section", pair, u"story"));
    }
    spec.body = {sim::page_container(u"main", grouped, u"content")};
    if (twins) {
      // A long paragraph and its twin, whose last two characters come swapped. A short paragraph
      // stands between them, as a click repairs the paragraphs on either side of its own too.
      std::u16string long_text;
      for (int k = 0; k < 20; ++k) long_text += u"In 2024 the price rose by 35 percent, the report says again. ";
      long_text += u"The long paragraph ends";
      const sim::PageNode long_para = sim::page_paragraph({long_text});
      spec.body = {sim::page_container(u"main", {long_para, sim::page_paragraph({u"Between."}), long_para})};
    }
    const sim::NodePtr page = sim::add_chromium_page(*desk, desk->window_element(window), spec);
    desk->edit([&] {
      std::u16string& value = page->spec.text->value;
      auto& rects = page->spec.text->char_rects;
      const auto first = value.find(u"paragraph ends");
      const auto twin = first == std::u16string::npos ? first : value.find(u"paragraph ends", first + 1);
      if (twin != std::u16string::npos) {
        std::size_t end = twin;
        while (end < value.size() && value[end] != u'\n') ++end;
        if (end >= 2) {
          std::swap(value[end - 1], value[end - 2]);
          std::swap(rects[end - 1], rects[end - 2]);
        }
      }
      raw = page->spec.text->value;
      boxes = page->spec.text->char_rects;
      std::vector<sim::NodePtr> stack{page};
      while (!stack.empty()) {
        auto node = stack.back();
        stack.pop_back();
        ++elements;
        for (auto& c : node->children) stack.push_back(c);
      }
    });
    automation = platform::accessibility::uia_module()->create_automation();
  }

  TextProvider provider() {
    return reader::text_map::find_text_providers(automation, automation->element_from_handle(window)).front();
  }
  os::Point centre(const char16_t* needle, int k = 0, int occurrence = 0) const {
    std::size_t at = raw.find(needle);
    for (int n = 0; n < occurrence; ++n) at = raw.find(needle, at + 1);
    const auto& b = boxes.at(at + k).value();  // a needle not on the page or off screen throws
    return {static_cast<int>(b.left + b.width / 2), static_cast<int>(b.top + b.height / 2)};
  }
  long calls() const {
    long total = 0;
    for (const char* name : CALLS) total += desk->calls(name);
    return total;
  }
};

Page& page() {
  static Page shared;
  return shared;
}

Page& twins_page() {
  static Page shared(true);
  return shared;
}

struct Taking final : reader::text_map::FilterSink {
  bool taken = false;
  int paragraphs = 0;
  bool clicked(const QString&, const QString&, const QString&, const reader::text_map::RawFacts&) override {
    return taken = true;
  }
  void paragraph(const QString&, const reader::text_map::RawFacts&, bool) override { ++paragraphs; }
  void finished(bool) override {}
  bool stopped() override { return false; }
  bool used() const override { return taken; }
};

void click(benchmark::State& state, bool whole, bool filtered) {
  Page& p = page();
  const os::Point at = p.centre(u"opens with", 2);
  long calls = 0;
  int leaves = 0, facts = 0;
  for (auto _ : state) {
    TextProvider provider = p.provider();  // a fresh reading: nothing cached
    Taking sink;
    const long before = p.calls();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point head_at{};
    const auto answer = reader::text_map::read_from(
        provider, at, [&](const PointText&) { head_at = std::chrono::steady_clock::now(); }, filtered ? &sink : nullptr);
    const auto end = std::chrono::steady_clock::now();
    if (!answer) state.SkipWithError("no answer");
    state.SetIterationTime(std::chrono::duration<double>((whole ? end : head_at) - start).count());
    calls = p.calls() - before;
    leaves = reader::chromium::last_walk_counts().leaves;
    facts = reader::chromium::last_walk_counts().facts_read;
  }
  state.counters["leaves"] = leaves;
  state.counters["facts_read"] = facts;
  state.counters["sim_calls"] = static_cast<double>(calls);
  state.counters["elements"] = p.elements;
}

// A click on the long paragraph's last sentence, or on its twin's, until its sentence is handed on.
void long_click(benchmark::State& state, int occurrence) {
  Page& p = twins_page();
  const os::Point at = p.centre(u"long paragraph", 2, occurrence);
  for (auto _ : state) {
    TextProvider provider = p.provider();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point head_at{};
    const auto answer = reader::text_map::read_from(provider, at,
                                                    [&](const PointText&) { head_at = std::chrono::steady_clock::now(); });
    state.SetIterationTime(std::chrono::duration<double>(head_at - start).count());
    if (!answer || !answer->text.startsWith(QString::fromUtf16(u"The long paragraph ends"))) state.SkipWithError("wrong answer");
  }
}

void BM_ClickHead(benchmark::State& state) { click(state, false, false); }
void BM_ClickLong(benchmark::State& state) { long_click(state, 0); }
void BM_ClickUnpainted(benchmark::State& state) { long_click(state, 1); }
void BM_ClickWhole(benchmark::State& state) { click(state, true, false); }
void BM_FilteredClick(benchmark::State& state) { click(state, true, true); }

void hover(benchmark::State& state, bool warm) {
  Page& p = page();
  const os::Point at = p.centre(u"אחוז");
  TextProvider kept = p.provider();
  if (warm) reader::text_map::sentence_rects(kept, at);
  long calls = 0;
  for (auto _ : state) {
    TextProvider provider = warm ? kept : p.provider();
    const long before = p.calls();
    const auto start = std::chrono::steady_clock::now();
    const auto answer = reader::text_map::sentence_rects(provider, at);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!answer) state.SkipWithError("no marker");
    calls = p.calls() - before;
  }
  state.counters["sim_calls"] = static_cast<double>(calls);
}

void BM_HoverCold(benchmark::State& state) { hover(state, false); }
void BM_HoverWarm(benchmark::State& state) { hover(state, true); }

BENCHMARK(BM_ClickHead)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClickWhole)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredClick)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoverCold)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HoverWarm)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClickLong)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClickUnpainted)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
