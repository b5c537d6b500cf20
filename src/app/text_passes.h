#pragma once
// The text functions of the running program's per-segment pass and caption: the word list's alias
// corrections, the Exact tidy and Layout.

#include "app/controller.h"
#include "text/formatting.h"

#include <QSet>
#include <QString>

#include <memory>
#include <mutex>

namespace vesk::app {

// The owner's word-list terms, case-folded, that a correction must not rewrite from behind a prefix.
// Written on the UI thread when the list changes, read by the pass on the speech worker's thread.
class ProtectedTerms {
 public:
  void set(QSet<QString> terms);
  QSet<QString> get() const;

 private:
  mutable std::mutex mutex_;
  QSet<QString> terms_;
};

// The pass's functions; `correct` reads `terms` each time it runs. Layout posts through `layout`
// (empty: the process's HTTP client).
TextPasses real_text_passes(std::shared_ptr<ProtectedTerms> terms, text::formatting::LayoutTransport layout = {});

// Fills `terms` from the word list now and again after every change of it (UI thread).
void follow_word_list(text::Vocabulary& vocabulary, const std::shared_ptr<ProtectedTerms>& terms);

}  // namespace vesk::app
