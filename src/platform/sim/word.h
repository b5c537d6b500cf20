#pragma once
// A simulated Word: running or not, its active window's handle, open documents with their main
// story as UTF-16 text (paragraph marks as carriage returns), the active document, the selection and
// live ranges that move with edits the way Word's do. Tests script it, act as the owner (edit a
// document, move the selection) and read back every write; any call can be made to fail with a COM
// error code.

#include "platform/os/word.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::sim {

// One Range.Text write as Word received it.
struct WordWrite {
  std::u16string document;
  int start = 0;
  int end = 0;
  std::u16string text;
};

class SimWord final : public os::WordAutomation, public std::enable_shared_from_this<SimWord> {
 public:
  static std::shared_ptr<SimWord> create();

  // ---- scripting ----
  void set_running(bool running);
  void set_active_window(os::Hwnd window);
  // Opens a document, which becomes the active one; answers its index.
  int open_document(const std::u16string& full_name, const std::u16string& text);
  void activate_document(int index);
  void set_selection(int start, int end);
  std::pair<int, int> selection() const;
  std::u16string document_text(int index = -1) const;  // -1: the active document
  // The owner types or deletes: replaces [start, end) of the active document, moving live ranges.
  void owner_edit(int start, int end, const std::u16string& text);
  std::vector<WordWrite> writes() const;

  // ---- failures: the next `times` calls of `call` ("ActiveObject", "ActiveWindow", "ActiveDocument",
  // "Selection", "Content", "Range", "Range.Text", "Range.SetText", "Range.SetStart", "Selection.SetRange",
  // "FullName", ...) fail with `code` (-1: every call).
  void fail(const std::string& call, os::HResult code, int times = -1);
  int calls(const std::string& call) const;

  // ---- os::WordAutomation ----
  os::WordApplicationPtr active_object(const std::u16string& prog_id) override;

  // ---- for the simulated objects ----
  struct Story;
  struct Anchor {
    int start = 0;
    int end = 0;
  };
  void enter(const std::string& call);
  std::mutex& mutex() const { return mutex_; }
  std::shared_ptr<Story> active_story_locked() const;
  // Replaces [start, end) and moves every live range but `except`; `record` lists it among the writes.
  void replace_locked(Story& story, int start, int end, const std::u16string& text, const Anchor* except, bool record);
  os::Hwnd active_window_handle() const;

  struct Story {
    std::u16string full_name;
    std::u16string text;
    std::vector<std::weak_ptr<Anchor>> anchors;  // live ranges of this story
    std::shared_ptr<Anchor> selection = std::make_shared<Anchor>();
  };

 private:
  SimWord() = default;
  struct Rule {
    os::HResult code = 0;
    int remaining = -1;
  };
  mutable std::mutex mutex_;
  bool running_ = true;
  os::Hwnd active_window_ = 0;
  std::vector<std::shared_ptr<Story>> stories_;
  int active_ = -1;
  std::vector<WordWrite> writes_;
  std::map<std::string, Rule> rules_;
  std::map<std::string, int> calls_;
};

// Installs the simulated Word as the session's Word automation; answers it.
std::shared_ptr<SimWord> install_word(std::shared_ptr<SimWord> word);

}  // namespace vesk::sim
