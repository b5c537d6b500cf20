/*
 * Builds the set of text functions that the controller calls, and keeps the protected word-list
 * terms they consult up to date. follow_word_list writes a folded copy of the list into
 * ProtectedTerms, and the correction reads it back on another thread, with the mutex there as the
 * meeting point.
 */
#include "app/text_passes.h"

#include "core/unicode.h"
#include "text/corrections.h"
#include "text/formatting.h"
#include "text/tidy.h"

namespace vesk::app {

void ProtectedTerms::set(QSet<QString> terms) {
  std::lock_guard lock(mutex_);
  terms_ = std::move(terms);
}

QSet<QString> ProtectedTerms::get() const {
  std::lock_guard lock(mutex_);
  return terms_;
}

TextPasses real_text_passes(std::shared_ptr<ProtectedTerms> terms, text::formatting::LayoutTransport layout) {
  if (!layout) layout = text::formatting::post;
  TextPasses p;
  p.correct = [terms](const QString& text, const text::vocabulary::Aliases& aliases) {
    // get() returns a copy made under the lock, so the correction runs without holding it, and a
    // change of the list counts from the next run.
    const QSet<QString> kept = terms ? terms->get() : QSet<QString>{};
    return text::corrections::correct(text, aliases, kept);
  };
  p.tidy = [](const QString& text, const QString& language) { return text::tidy(text, language); };
  p.format_layout = [layout](const QString& text, const QString& language, const QString& url,
                             const std::function<service::Headers()>& headers) {
    const text::formatting::LayoutResult attempt =
        text::formatting::format_layout(text, language, url, headers, layout);
    LayoutResult r;
    r.status = attempt.status;
    r.request_id = attempt.request_id;
    r.text = attempt.text;
    r.accepted = attempt.accepted;
    r.input_tokens = static_cast<double>(attempt.input_tokens);
    r.output_tokens = static_cast<double>(attempt.output_tokens);
    return r;
  };
  return p;
}

void follow_word_list(text::Vocabulary& vocabulary, const std::shared_ptr<ProtectedTerms>& terms) {
  // The weak pointer keeps the stored callback from prolonging the life of the terms; once they
  // are gone it does nothing.
  auto refresh = [&vocabulary, weak = std::weak_ptr<ProtectedTerms>(terms)] {
    const std::shared_ptr<ProtectedTerms> target = weak.lock();
    if (!target) return;
    QSet<QString> folded;
    for (const text::vocabulary::Entry& entry : vocabulary.entries()) folded.insert(unicode::fold(entry.term));
    target->set(std::move(folded));
  };
  refresh();
  vocabulary.on_change(refresh);
}

}  // namespace vesk::app
