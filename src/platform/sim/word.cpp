/*
 * Plays a running Word in memory, with documents as strings and selections and ranges as positions
 * in them. A caller gets an Application from active_object(), from it a Document or Selection, and
 * from those Ranges, all sharing one SimWord and its mutex. Their calls first go through enter(),
 * which counts the call and throws if a failure was set for it; they lock only afterwards, since
 * enter() takes the lock itself. Edits go through replace_locked(), which moves the selection and
 * the other ranges along with the text.
 */
#include "platform/sim/word.h"

#include "platform/os/installed.h"

#include <algorithm>

namespace vesk::sim {

namespace {

// The text's length is itself a valid position, the one after the last character: in "hello", 99
// becomes 5 and -3 becomes 0.
int clamp_to(const SimWord::Story& story, int position) {
  return std::clamp(position, 0, static_cast<int>(story.text.size()));
}

// A live span of one document. The range owns its anchor while the story lists it weakly, so edits
// made elsewhere move the span without the list keeping it alive.
class Range final : public os::WordRange {
 public:
  Range(std::shared_ptr<SimWord> word, std::shared_ptr<SimWord::Story> story, std::shared_ptr<SimWord::Anchor> anchor)
      : word_(std::move(word)), story_(std::move(story)), anchor_(std::move(anchor)) {}

  int start() override {
    word_->enter("Range.Start");
    std::lock_guard lock(word_->mutex());
    return anchor_->start;
  }
  int end() override {
    word_->enter("Range.End");
    std::lock_guard lock(word_->mutex());
    return anchor_->end;
  }
  void set_start(int position) override {
    word_->enter("Range.SetStart");
    std::lock_guard lock(word_->mutex());
    anchor_->start = clamp_to(*story_, position);
    // The end follows a start set past it: 2 to 5 with a start of 7 becomes 7 to 7. set_end()
    // mirrors this, so start never exceeds end.
    anchor_->end = std::max(anchor_->end, anchor_->start);
  }
  void set_end(int position) override {
    word_->enter("Range.SetEnd");
    std::lock_guard lock(word_->mutex());
    anchor_->end = clamp_to(*story_, position);
    anchor_->start = std::min(anchor_->start, anchor_->end);
  }
  std::optional<std::u16string> text() override {
    word_->enter("Range.Text");
    std::lock_guard lock(word_->mutex());
    if (anchor_->end <= anchor_->start) return std::nullopt;
    return story_->text.substr(static_cast<size_t>(anchor_->start), static_cast<size_t>(anchor_->end - anchor_->start));
  }
  void set_text(const std::u16string& text) override {
    word_->enter("Range.SetText");
    std::lock_guard lock(word_->mutex());
    const int start = anchor_->start;
    // This range's own anchor is left out of the shifting because it must cover the new text:
    // writing "ab" into an empty range at 3 gives 3 to 5, where shifting would leave 3 to 3.
    word_->replace_locked(*story_, start, anchor_->end, text, anchor_.get(), true);
    anchor_->start = start;
    anchor_->end = start + static_cast<int>(text.size());
  }

 private:
  std::shared_ptr<SimWord> word_;
  std::shared_ptr<SimWord::Story> story_;
  std::shared_ptr<SimWord::Anchor> anchor_;
};

// The caller holds the mutex. An end before the start closes up to it: 4 and 2 give 4 to 4.
// Listing the anchor in the story is what lets replace_locked() find and move it.
std::shared_ptr<SimWord::Anchor> anchor_in(SimWord::Story& story, int start, int end) {
  auto anchor = std::make_shared<SimWord::Anchor>();
  anchor->start = clamp_to(story, start);
  anchor->end = std::max(anchor->start, clamp_to(story, end));
  story.anchors.push_back(anchor);
  return anchor;
}

class Document final : public os::WordDocument {
 public:
  Document(std::shared_ptr<SimWord> word, std::shared_ptr<SimWord::Story> story)
      : word_(std::move(word)), story_(std::move(story)) {}
  std::u16string full_name() override {
    word_->enter("FullName");
    std::lock_guard lock(word_->mutex());
    return story_->full_name;
  }
  os::WordRangePtr content() override {
    word_->enter("Content");
    std::lock_guard lock(word_->mutex());
    return std::make_shared<Range>(word_, story_, anchor_in(*story_, 0, static_cast<int>(story_->text.size())));
  }
  os::WordRangePtr range(int start, int end) override {
    word_->enter("Range");
    std::lock_guard lock(word_->mutex());
    return std::make_shared<Range>(word_, story_, anchor_in(*story_, start, end));
  }

 private:
  std::shared_ptr<SimWord> word_;
  std::shared_ptr<SimWord::Story> story_;
};

// Reads and sets the selection kept in the story, so Selections of the same document share it.
// range() instead hands out an anchor of its own, which a later set_range() does not move.
class Selection final : public os::WordSelection {
 public:
  Selection(std::shared_ptr<SimWord> word, std::shared_ptr<SimWord::Story> story)
      : word_(std::move(word)), story_(std::move(story)) {}
  int start() override {
    word_->enter("Selection.Start");
    std::lock_guard lock(word_->mutex());
    return story_->selection->start;
  }
  int end() override {
    word_->enter("Selection.End");
    std::lock_guard lock(word_->mutex());
    return story_->selection->end;
  }
  std::optional<std::u16string> text() override {
    word_->enter("Selection.Text");
    std::lock_guard lock(word_->mutex());
    const auto& s = *story_->selection;
    if (s.end <= s.start) return std::nullopt;
    return story_->text.substr(static_cast<size_t>(s.start), static_cast<size_t>(s.end - s.start));
  }
  os::WordRangePtr range() override {
    word_->enter("Selection.Range");
    std::lock_guard lock(word_->mutex());
    return std::make_shared<Range>(word_, story_,
                                   anchor_in(*story_, story_->selection->start, story_->selection->end));
  }
  void set_range(int start, int end) override {
    word_->enter("Selection.SetRange");
    std::lock_guard lock(word_->mutex());
    story_->selection->start = clamp_to(*story_, start);
    story_->selection->end = std::max(story_->selection->start, clamp_to(*story_, end));
  }

 private:
  std::shared_ptr<SimWord> word_;
  std::shared_ptr<SimWord::Story> story_;
};

// Holds the handle read when it was made; a later set_active_window() does not change it.
class Window final : public os::WordWindow {
 public:
  explicit Window(os::Hwnd hwnd) : hwnd_(hwnd) {}
  os::Hwnd hwnd() override { return hwnd_; }

 private:
  os::Hwnd hwnd_;
};

class Application final : public os::WordApplication {
 public:
  explicit Application(std::shared_ptr<SimWord> word) : word_(std::move(word)) {}
  os::WordWindowPtr active_window() override;
  os::WordDocumentPtr active_document() override {
    word_->enter("ActiveDocument");
    auto story = active();
    return std::make_shared<Document>(word_, story);
  }
  os::WordSelectionPtr selection() override {
    word_->enter("Selection");
    auto story = active();
    return std::make_shared<Selection>(word_, story);
  }

 private:
  // The document is looked up at the call, so a Document or Selection made from it stays on that
  // document after another is activated.
  std::shared_ptr<SimWord::Story> active() {
    std::lock_guard lock(word_->mutex());
    auto story = word_->active_story_locked();
    // No document open: Word reports the command unavailable.
    if (!story) throw os::ComError(os::E_FAIL);
    return story;
  }
  std::shared_ptr<SimWord> word_;
};

}  // namespace

// active_object() uses shared_from_this(), which needs a shared_ptr to own the object already.
std::shared_ptr<SimWord> SimWord::create() { return std::shared_ptr<SimWord>(new SimWord()); }

void SimWord::set_running(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

void SimWord::set_active_window(os::Hwnd window) {
  std::lock_guard lock(mutex_);
  active_window_ = window;
}

int SimWord::open_document(const std::u16string& full_name, const std::u16string& text) {
  std::lock_guard lock(mutex_);
  auto story = std::make_shared<Story>();
  story->full_name = full_name;
  story->text = text;
  story->selection->start = story->selection->end = static_cast<int>(text.size());
  stories_.push_back(story);
  active_ = static_cast<int>(stories_.size()) - 1;
  return active_;
}

void SimWord::activate_document(int index) {
  std::lock_guard lock(mutex_);
  if (index >= 0 && index < static_cast<int>(stories_.size())) active_ = index;
}

void SimWord::set_selection(int start, int end) {
  std::lock_guard lock(mutex_);
  auto story = active_story_locked();
  if (!story) return;
  story->selection->start = clamp_to(*story, start);
  story->selection->end = std::max(story->selection->start, clamp_to(*story, end));
}

std::pair<int, int> SimWord::selection() const {
  std::lock_guard lock(mutex_);
  auto story = active_story_locked();
  if (!story) return {0, 0};
  return {story->selection->start, story->selection->end};
}

std::u16string SimWord::document_text(int index) const {
  std::lock_guard lock(mutex_);
  // A negative index asks for the active document. An index that fits none gives an empty string,
  // the same as an empty document.
  if (index < 0) index = active_;
  if (index < 0 || index >= static_cast<int>(stories_.size())) return {};
  return stories_[static_cast<size_t>(index)]->text;
}

// An edit made from outside the automation calls: it is neither counted by enter() nor listed in
// writes(), yet it shifts ranges and selection like any other.
void SimWord::owner_edit(int start, int end, const std::u16string& text) {
  std::lock_guard lock(mutex_);
  auto story = active_story_locked();
  if (!story) return;
  start = clamp_to(*story, start);
  end = std::max(start, clamp_to(*story, end));
  replace_locked(*story, start, end, text, nullptr, false);
}

// Needs the mutex held and 0 <= start <= end <= the text's length. A recorded write keeps the
// positions from before the edit.
void SimWord::replace_locked(Story& story, int start, int end, const std::u16string& text, const Anchor* except,
                             bool record) {
  if (record) writes_.push_back(WordWrite{story.full_name, start, end, text});
  story.text.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), text);
  const int delta = static_cast<int>(text.size()) - (end - start);
  // Replacing 2 to 5 with one character gives a delta of -2: 1 stays and 7 becomes 5, while an
  // anchor at 3 to 4, inside the replaced text, becomes 2 to 3 and covers the new character. An
  // insertion at 3 leaves a position of 3 in front of the new text.
  auto shift = [&](int p, bool is_end) {
    if (p < start || (p == start && !is_end) || (p == start && start == end)) return p;
    if (p >= end) return p + delta;
    return is_end ? start + static_cast<int>(text.size()) : start;
  };
  auto move = [&](Anchor& a) {
    a.start = shift(a.start, false);
    a.end = std::max(a.start, shift(a.end, true));
  };
  // Anchors whose range is gone drop out of the list during this pass.
  std::vector<std::weak_ptr<Anchor>> alive;
  for (auto& weak : story.anchors) {
    auto a = weak.lock();
    if (!a) continue;
    alive.push_back(a);
    if (a.get() != except) move(*a);
  }
  story.anchors = std::move(alive);
  move(*story.selection);
}

std::vector<WordWrite> SimWord::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// Replaces an earlier rule for the same call. With times 2 the next two calls throw and the third
// goes through; a negative count never runs out, and 0 turns the rule off.
void SimWord::fail(const std::string& call, os::HResult code, int times) {
  std::lock_guard lock(mutex_);
  rules_[call] = Rule{code, times};
}

int SimWord::calls(const std::string& call) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

// Counting comes before the rule, so failed calls count too. Names match whole: "Range" is the
// document's range() and does not cover "Range.Start".
void SimWord::enter(const std::string& call) {
  os::HResult code = 0;
  {
    std::lock_guard lock(mutex_);
    calls_[call] += 1;
    auto it = rules_.find(call);
    if (it != rules_.end() && it->second.remaining != 0) {
      code = it->second.code;
      if (it->second.remaining > 0) it->second.remaining -= 1;
    }
  }
  if (code != 0) throw os::ComError(code);
}

std::shared_ptr<SimWord::Story> SimWord::active_story_locked() const {
  if (active_ < 0 || active_ >= static_cast<int>(stories_.size())) return nullptr;
  return stories_[static_cast<size_t>(active_)];
}

// The attempt is counted even when Word is not running. An Application handed out earlier keeps
// working after set_running(false).
os::WordApplicationPtr SimWord::active_object(const std::u16string& prog_id) {
  enter("ActiveObject");
  std::lock_guard lock(mutex_);
  if (!running_ || prog_id != u"Word.Application") throw os::ComError(os::MK_E_UNAVAILABLE);
  return std::make_shared<Application>(shared_from_this());
}

os::Hwnd SimWord::active_window_handle() const {
  std::lock_guard lock(mutex_);
  return active_window_;
}

os::WordWindowPtr Application::active_window() {
  word_->enter("ActiveWindow");
  bool has_document = false;
  {
    // The lock ends with this block because active_window_handle() takes it again.
    std::lock_guard lock(word_->mutex());
    has_document = word_->active_story_locked() != nullptr;
  }
  // Without a document Word has no window to report.
  if (!has_document) throw os::ComError(os::E_FAIL);
  return std::make_shared<Window>(word_->active_window_handle());
}

// The same object comes back, so a test can go on driving the Word that was installed.
std::shared_ptr<SimWord> install_word(std::shared_ptr<SimWord> word) {
  os::install<os::WordAutomation>(word);
  return word;
}

}  // namespace vesk::sim
