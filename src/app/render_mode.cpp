// The render mode: the main window, the word list, the voice and dictation cards, the choosers, Polish,
// the tour, the landing line, the picker and the reader card, each posed through its public state
// and grabbed with the toolkit's widget grab into the output folder.
#include "app/render_mode.h"

#include "core/features.h"
#include "reader/reader_state.h"
#include "reader/ui/picker.h"
#include "reader/ui/reader_card.h"
#include "reader/ui/voice_picker.h"
#include "records/languages.h"
#include "records/storage.h"
#include "surfaces/chooser_rows.h"
#include "surfaces/dictation_popup.h"
#include "surfaces/glass_widgets.h"
#include "surfaces/landing.h"
#include "surfaces/polish_ui.h"
#include "surfaces/translation_ui.h"
#include "surfaces/voice_ribbon.h"
#include "text/vocabulary.h"
#include "tour/tour.h"
#include "tour/tour_coach.h"
#include "tour/tour_steps.h"
#include "tour/tour_window.h"
#include "window/main_window.h"
#include "window/pages.h"
#include "window/status_card.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>
#include <memory>

namespace vesk::app::render_mode {

// article_snapshot() draws these lines, and picker() finds words in them through line_span() by a
// line number counted from 1. A reworded line needs its spans checked: a start word that is no
// longer found silently moves the box to the beginning of the line.
const QStringList ARTICLE = {
    QStringLiteral("The team shipped the new reader this week. Early feedback has been"),
    QStringLiteral("warm, and most requests ask for faster starts. Next quarter we will"),
    QStringLiteral("focus on reliability across browsers and long documents. Hebrew and"),
    QStringLiteral("English passages stay in their original order when they are read."),
    QStringLiteral("Point to read starts at a sentence and continues until you stop it."),
    QStringLiteral("Nothing on the page is clicked, scrolled, or selected while it reads."),
};
const QStringList HEBREW_ARTICLE = {
    QStringLiteral("זאת פסקה בעברית לבדיקת הקורא. המשפט השני מתחיל באמצע השורה וממשיך הלאה."),
    QStringLiteral("המשפט השלישי קצר."),
};
// The prefix and the sentence together must equal the first line of HEBREW_ARTICLE, letter for
// letter. hebrew_sentence_span() measures the two strings and does not search the line, so a
// difference would shift the hover box away from the drawn words.
const QString HEBREW_SENTENCE_PREFIX = QStringLiteral("זאת פסקה בעברית לבדיקת הקורא. ");
const QString HEBREW_SENTENCE = QStringLiteral("המשפט השני מתחיל באמצע השורה וממשיך הלאה.");

namespace {

// ---- Sample content --------------------------------------------------------------------------------

const QString LAST_DICTATION =
    QStringLiteral("Could you ask Priya to send the signed contract to legal before our three o'clock review?");

// One caption picture of the dictation card. The name becomes the file card-<name>.png and also
// picks the language; the phase goes to the card's state; the committed and partial texts are
// passed on separately.
struct Transcript {
  QString name;
  QString phase;
  QString committed;
  QString partial;
};
// file_names() walks this list too, so a new entry gets both its picture and its place among the
// names. The partial texts bring their own leading space, since nothing here adds one between them
// and the committed text.
const std::vector<Transcript> TRANSCRIPTS = {
    {QStringLiteral("en"), QStringLiteral("recording"), QStringLiteral("Hi Daniel, thanks for the call this morning."),
     QStringLiteral(" I'll send the figures over tonight")},
    {QStringLiteral("he"), QStringLiteral("recording"), QStringLiteral("היי דניאל, תודה על השיחה הבוקר."),
     QStringLiteral(" אשלח לך את המספרים הערב")},
    {QStringLiteral("mixed"), QStringLiteral("recording"),
     QStringLiteral("צריך לעדכן את ה-interface לפני ה-deployment ל-production,"),
     QStringLiteral(" ואז לעשות code review")},
    {QStringLiteral("done"), QStringLiteral("success"),
     QStringLiteral("הפגישה נדחתה ליום חמישי בעשר. אשלח לכולם את סדר היום מחר בבוקר."), QString()},
};

const QString SHORT_ENGLISH = QStringLiteral("Please send me the slides before lunch.");
const QString LONG_ENGLISH = QStringLiteral(
    "The launch moved to next Tuesday. Please update the client and share the new timeline with the whole team.");
const QString LONG_HEBREW =
    QStringLiteral("ההשקה נדחתה ליום שלישי הבא. נא לעדכן את הלקוח ולשתף את לוח הזמנים החדש עם כל הצוות.");

const QString SAMPLE_EMAIL = QStringLiteral("dana@example.com");
const QString TOUR_PROBLEM =
    QStringLiteral("Vesk couldn't reach the translation service. Check your connection, then try again.");

const QString VOCABULARY_FILE = QStringLiteral("_render-vocabulary.json");
const QString EMPTY_VOCABULARY_FILE = QStringLiteral("_render-empty.json");

// The sample real-word test: exactly "fold" and "fault" are real words.
std::optional<bool> sample_is_real(const QString& text) {
  // Trimming and case folding make " Fold " count as "fold". Other words answer false, so the
  // empty "unknown" value of the return type does not occur with this sample.
  const QString folded = text.trimmed().toCaseFolded();
  return folded == QStringLiteral("fold") || folded == QStringLiteral("fault");
}

// The sample list, in its order: products, three replacements (one a real word), a contact, learned names.
void fill_sample_list(text::vocabulary::Vocabulary& list) {
  list.extend({QStringLiteral("Kubernetes"), QStringLiteral("PostgreSQL"), QStringLiteral("GitHub")},
              QStringLiteral("manual"));
  list.add(QStringLiteral("Kubernetes"), QStringLiteral("fix"), QStringLiteral("Kubernetis"));
  list.add(QStringLiteral("GitHub"), QStringLiteral("fix"), QStringLiteral("git hub"));
  // Both sides of this pair pass sample_is_real(), while "Kubernetis" and "git hub" do not, so the
  // list holds replacements of both kinds.
  list.add(QStringLiteral("fault"), QStringLiteral("fix"), QStringLiteral("fold"));
  list.add(QStringLiteral("Maya Levinson"), QStringLiteral("contact"));
  list.extend({QStringLiteral("Figma"), QStringLiteral("Salesforce"), QStringLiteral("Atlassian")},
              QStringLiteral("learned"));
}

// Handles the events that are already pending, such as the layout and paint requests a pose has
// just caused, so that the grab sees their result. It does not wait for timers that are not yet
// due, which is why animated poses set their progress by hand.
void process() { QApplication::processEvents(); }

void print_line(const QString& line) {
  // The line and its end go out in one write, as bytes in the local encoding. fwrite takes the
  // text as it is, so a percent sign in a path or an error message has no special meaning.
  const QByteArray bytes = (line + QLatin1Char('\n')).toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

// The body layout of a page of the window's stack.
QVBoxLayout* page_body(window::MainWindow& w, const QString& title) {
  // An unknown title gives index -1 and a null holder, and each later step passes the null on. The
  // single check at the end therefore covers a missing page, scroll area, content widget or
  // layout, and also a layout of another kind.
  const int index = window::PAGES.indexOf(title);
  QWidget* holder = index >= 0 ? w.pages->widget(index) : nullptr;
  auto* scroll = holder != nullptr ? holder->findChild<QScrollArea*>() : nullptr;
  QWidget* content = scroll != nullptr ? scroll->widget() : nullptr;
  auto* body = content != nullptr ? qobject_cast<QVBoxLayout*>(content->layout()) : nullptr;
  // Inside a pose this is caught by Pictures::take() and costs one picture; called outside a pose
  // it reaches guard() and ends the group.
  if (body == nullptr) throw std::runtime_error("the page has no body");
  return body;
}

QScrollArea* page_scroll(window::MainWindow& w, const QString& title) {
  // The same walk as page_body(), stopped at the scroll area. voice_settings() calls it inside a
  // pose, render_polish() outside one, so a failure there skips the rest of the Polish group.
  const int index = window::PAGES.indexOf(title);
  QWidget* holder = index >= 0 ? w.pages->widget(index) : nullptr;
  auto* scroll = holder != nullptr ? holder->findChild<QScrollArea*>() : nullptr;
  if (scroll == nullptr) throw std::runtime_error("the page has no scroll area");
  return scroll;
}

// The file of a page: its first word, lower-cased, with "screen" named "reader-settings".
QString page_file(const QString& page) {
  // "Privacy & usage" becomes privacy.png and "Screen reader" becomes reader-settings.png. Since
  // just the first word counts, two listed pages that begin with the same word would write to the
  // same file.
  QString word = page.section(QLatin1Char(' '), 0, 0).toLower();
  if (word == QStringLiteral("screen")) word = QStringLiteral("reader-settings");
  return word + QStringLiteral(".png");
}

// Used by main_window() for the pictures and by file_names() for the names, so a page added here
// appears in both.
const QStringList LISTED_PAGES = {QStringLiteral("Screen reader"), QStringLiteral("Appearance"),
                                  QStringLiteral("Insights"), QStringLiteral("History"),
                                  QStringLiteral("Privacy & usage")};
const QStringList MODES = {QStringLiteral("smart"), QStringLiteral("exact"), QStringLiteral("raw")};
const QStringList VOICE_PHASES = {QStringLiteral("idle"), QStringLiteral("recording"), QStringLiteral("transcribing"),
                                  QStringLiteral("success"), QStringLiteral("error")};
// Paired by position with the notices in dictation_card(): the entry at index 1, "stopped-copy",
// gets the notice at index 1, the one that offers Copy. Both lists must keep the same length and
// order.
const QStringList STOPPED = {QStringLiteral("stopped-language"), QStringLiteral("stopped-copy"),
                             QStringLiteral("stopped-letters")};
// Paired by position with the times in landing(), so a new name here needs a time there.
const QStringList LANDINGS = {QStringLiteral("drawing"), QStringLiteral("landed"), QStringLiteral("lifting")};

// ---- The run ---------------------------------------------------------------------------------------

class Run {
 public:
  // Keeps references. Both objects must outlive the Run, which holds in render(): the pictures are
  // declared before it and so are destroyed after it.
  Run(QApplication& app, Pictures& pictures) : app_(app), pictures_(pictures) {}

  // Builds the window on default settings and an unstored empty history, sets it ready and shows it.
  void start() {
    window::WindowServices services;
    services.pages.voice_chooser = [](const QString& voice, const QString& language,
                                      std::function<bool()> reduced_motion) -> window::VoiceChooser* {
      // The factory returns a bare pointer and keeps no hold on the picker, so its lifetime is in
      // the hands of the receiver.
      return new reader::ui::VoicePicker(voice, language, {}, nullptr, std::move(reduced_motion));
    };
    window_ = std::make_unique<window::MainWindow>(settings_, history_, nullptr, nullptr, nullptr, nullptr,
                                                   std::move(services));
    window_->refresh_ready(true);
    window_->show();
  }

  // The capture, run once the window has laid itself out and painted; ends the loop.
  void capture() {
    // The groups run in this order on shared widgets. main_window(), word_list() and
    // render_polish() put back the page or card state they changed, because later groups start
    // from it.
    guard(QStringLiteral("the main window"), [&] { main_window(); });
    guard(QStringLiteral("the word list"), [&] { word_list(); });
    guard(QStringLiteral("the voice card"), [&] { voice_card(); });
    guard(QStringLiteral("the dictation card"), [&] { dictation_card(); });
    guard(QStringLiteral("the language chooser"), [&] { choosers(); });
    // card() is the same popup that dictation_card() posed. It is asked for inside the step, so if
    // that group failed before building it, it is built here, and a failure to build it is still
    // caught by guard().
    guard(QStringLiteral("Polish"), [&] { render_polish(app_, *window_, card(), pictures_); });
    guard(QStringLiteral("the tour"), [&] { render_tour(app_, pictures_); });
    guard(QStringLiteral("the landing line"), [&] { landing(); });
    guard(QStringLiteral("the picker"), [&] { picker(); });
    guard(QStringLiteral("the reader card"), [&] { reader_card(); });
    guard(QStringLiteral("the voice settings"), [&] { voice_settings(); });
    window_->quitting = true;  // closing now really closes it
    window_->close();
    // One unsaved picture or one failed group is enough for exit code 1, even though the other
    // pictures are already in the folder. The code comes back from app.exec() in render().
    app_.exit(pictures_.failed() || failed_group_ ? 1 : 0);
  }

 private:
  // A group of pictures whose shared set-up fails: one line, and the run goes on with the next group.
  void guard(const QString& what, const std::function<void()>& step) {
    // capture() runs from a timer inside the event loop, and Qt does not support exceptions
    // passing through its event handling, so they end here.
    try {
      step();
    } catch (const std::exception& failure) {
      fail(what, QString::fromUtf8(failure.what()));
    } catch (...) {
      fail(what, QStringLiteral("unknown failure"));
    }
  }
  // Covers what goes wrong between pictures. A failure within a picture is noted by
  // Pictures::take() in its own flag, and capture() looks at both.
  void fail(const QString& what, const QString& why) {
    print_line(QStringLiteral("vesk: render: %1 could not be drawn: %2").arg(what, why));
    failed_group_ = true;
  }

  // Valid once start() has built the window; before that there is nothing to dereference.
  window::MainWindow& w() { return *window_; }

  // The pictures build on each other: a pose changes what it needs and inherits the rest from the
  // one before. Moving or removing a pose can therefore change the pictures after it.
  void main_window() {
    window::MainWindow& win = w();
    // The window just as start() left it, with no change of page.
    pictures_.take(QStringLiteral("general.png"), [&] { return &win; });
    pictures_.take(QStringLiteral("dictation.png"), [&] {
      win.navigate(QStringLiteral("Dictation"));
      process();
      return &win;
    });
    for (const QString& mode : MODES) {
      pictures_.take(QStringLiteral("words-%1.png").arg(mode), [&] {
        win.words->set_mode(mode);
        process();
        // The grab takes the word panel alone, without the window around it.
        return static_cast<QWidget*>(win.words);
      });
    }
    // Back to the mode of the settings, so that the narrow picture does not show the last mode of
    // the loop. It stands outside the pose and runs even if a picture failed.
    win.words->set_mode(settings_.cleanup_mode);
    pictures_.take(QStringLiteral("dictation-narrow.png"), [&] {
      // Holds the size before the narrowing, despite its name, so that the window can be widened
      // again afterwards.
      narrow_size_ = win.size();
      win.resize(640, win.height());  // the minimum size still applies
      // Handling one resize can post further layout requests, for example when text wraps anew, so
      // the queue is run several times before the grab.
      for (int i = 0; i < 4; ++i) process();
      return &win;
    });
    // A default QSize is invalid, so the window keeps its size if none was recorded.
    if (narrow_size_.isValid()) win.resize(narrow_size_);
    process();
    pictures_.take(QStringLiteral("listening.png"), [&] {
      win.show_progress(QStringLiteral("Listening. Press the shortcut again to finish, or Escape to cancel."));
      win.status_card->settle();
      return &win;
    });
    pictures_.take(QStringLiteral("rail-last-dictation.png"), [&] {
      // The buttons and the last text stay set for the next two rail pictures and are taken back
      // after them.
      win.copy_last->setEnabled(true);
      win.set_last_text(LAST_DICTATION);
      win.fix_last->setEnabled(true);
      win.show_progress(QStringLiteral("Done. Your words are in place."));
      win.status_card->settle();
      return &win;
    });
    pictures_.take(QStringLiteral("rail-held.png"), [&] {
      win.message->setText(QStringLiteral("The field changed, so nothing was written. Your words are kept for Copy."));
      win.hold_status();
      win.status_card->settle();
      return &win;
    });
    pictures_.take(QStringLiteral("rail-message.png"), [&] {
      // The pose before held the status; the hold is released before the new message is put in.
      win.status_card->release();
      // Written out by hand in the wording that Controller::on_contacts_ready() uses, with 42
      // names of which 5 are new. A change of that sentence has to be repeated here.
      win.message->setText(QStringLiteral("Imported 42 names (5 new)."));
      win.status_card->settle();
      return &win;
    });
    // Clears the status card, the last text and its copy button, so that they do not carry over
    // into the page pictures below.
    win.status_card->close_card();
    win.copy_last->setEnabled(false);
    win.set_last_text(std::nullopt);
    // Set before the loop because "Screen reader" is its first page. It is not taken back, so
    // voice-settings.png, which shows the same page at the end of the run, has it too.
    win.set_reader_filter_available(true);
    for (const QString& page : LISTED_PAGES) {
      pictures_.take(page_file(page), [&] {
        win.navigate(page);
        process();
        return &win;
      });
    }
    pictures_.take(QStringLiteral("first-run.png"), [&] {
      // Shows the window as not ready. The next pose sets it ready again before it shows the
      // signed-in account.
      win.refresh_ready(false);
      win.navigate(QStringLiteral("General"));
      process();
      return &win;
    });
    pictures_.take(QStringLiteral("account.png"), [&] {
      win.refresh_ready(true);
      win.show_account(SAMPLE_EMAIL);
      process();
      return &win;
    });
    // The sign-in pictures below need a window without an account, so the sample address is
    // removed first.
    win.show_account(std::nullopt);
    // The name gives the file; the state and the message go to set_sign_in_state() as they are.
    // The two recovery entries share the state "password" and differ in the message alone.
    struct SignIn {
      QString name;
      QString state;
      QString message;
    };
    const std::vector<SignIn> sign_ins = {
        {QStringLiteral("account-code"), QStringLiteral("code"), QString()},
        {QStringLiteral("account-recovery"), QStringLiteral("password"), QString()},
        {QStringLiteral("account-recovery-error"), QStringLiteral("password"),
         QStringLiteral("The passwords do not match.")},
    };
    for (const SignIn& s : sign_ins) {
      pictures_.take(s.name + QStringLiteral(".png"), [&] {
        win.set_sign_in_state(s.state, s.message);
        process();
        return &win;
      });
    }
    win.set_sign_in_state(QStringLiteral("idle"));
    pictures_.take(QStringLiteral("assistant-settings.png"), [&] {
      win.navigate(QStringLiteral("Assistant"));
      process();
      return &win;
    });
    // Leaves a known page for the groups that follow.
    win.navigate(QStringLiteral("General"));
  }

  void word_list() {
    window::MainWindow& win = w();
    // The sample list is backed by a file in the output folder, next to the pictures, and that
    // file is deleted at the end of this group.
    const QString sample_path = pictures_.path(VOCABULARY_FILE);
    // A sample file left by an interrupted run is read and merged into the sample list.
    text::vocabulary::Vocabulary sample(sample_path, SystemClock::shared(), /*keep_candidates=*/false);
    fill_sample_list(sample);
    text::vocabulary::Vocabulary empty(pictures_.path(EMPTY_VOCABULARY_FILE), SystemClock::shared(),
                                       /*keep_candidates=*/false);
    // Pointers to the two local lists. They stay valid because each panel built on a list is
    // destroyed before its turn of the loop ends.
    const std::vector<std::pair<QString, text::vocabulary::Vocabulary*>> lists = {
        {QStringLiteral("words"), &sample}, {QStringLiteral("words-empty"), &empty}};
    for (const auto& [name, list] : lists) {
      // Owned outside the pose because take() grabs after the pose has returned; a panel local to
      // the pose would be gone by then.
      std::unique_ptr<window::WordsPanel> panel;
      pictures_.take(name + QStringLiteral(".png"), [&] {
        panel = std::make_unique<window::WordsPanel>(*list, sample_is_real);
        // Inserting into the layout gives the panel the page's content widget as its Qt parent,
        // although the unique_ptr still owns it. The panel must be destroyed before the page, or
        // it would be deleted twice.
        page_body(win, QStringLiteral("Words"))->insertWidget(3, panel.get());
        win.navigate(QStringLiteral("Words"));
        process();
        return static_cast<QWidget*>(&win);
      });
      // Empty if the panel could not be constructed; then there is nothing to take out of the
      // page.
      if (panel) {
        page_body(win, QStringLiteral("Words"))->removeWidget(panel.get());
        panel->hide();
        // Deleting a child widget removes it from its parent, so the page keeps no pointer to it
        // and the second list gets its own panel at the same place.
        panel.reset();
      }
    }
    win.navigate(QStringLiteral("General"));
    QFile::remove(sample_path);  // a missing file is no error
  }

  void voice_card() {
    ribbon_ = std::make_unique<surfaces::visuals::VoiceRibbon>();
    surfaces::visuals::VoiceRibbon& r = *ribbon_;
    // Reduced motion is set before the ribbon is shown, ahead of the first pose.
    r.reduced = true;
    r.show();
    for (const QString& phase : VOICE_PHASES) {
      pictures_.take(QStringLiteral("overlay-%1.png").arg(phase), [&] {
        r.set_state(phase, QStringLiteral("he"));
        r.set_level(0.65);
        // The smoothed level is written along with the level, so both stand at 0.65 in the grab
        // without any tick in between.
        r.smoothed = 0.65;
        if (phase == QStringLiteral("recording")) seed_recording_bars(r);
        return static_cast<QWidget*>(&r);
      });
    }
  }

  surfaces::DictationPopup& card() {
    // Built at the first request and kept for the rest of the run, so the dictation and Polish
    // groups work on one popup and see each other's leftovers.
    if (!card_) {
      card_ = std::make_unique<surfaces::DictationPopup>();
      card_->reduced = true;
      card_->set_level(0.6);
      card_->smoothed = 0.6;
      card_->elapsed = 12;
      card_->show();
    }
    return *card_;
  }

  // A phase of the dictation card with its running time kept at 12 seconds.
  void phase(const QString& name, const QString& language) {
    // The state is set first and the time written last, so whatever set_state() does to the
    // running time, the picture shows 12 seconds.
    surfaces::DictationPopup& c = card();
    c.set_state(name, language);
    c.set_level(0.6);
    c.smoothed = 0.6;
    c.elapsed = 12;
  }

  void dictation_card() {
    surfaces::DictationPopup& c = card();
    for (const Transcript& t : TRANSCRIPTS) {
      pictures_.take(QStringLiteral("card-%1.png").arg(t.name), [&] {
        // Three of the four transcripts count as Hebrew here: "he", "mixed" and "done". The mixed
        // text has English words in a Hebrew sentence and keeps Hebrew as its language.
        const QString language = t.name == QStringLiteral("en") ? QStringLiteral("en") : QStringLiteral("he");
        phase(t.phase, language);
        // The "done" entry is in the success phase and gets no seeded bars.
        if (t.phase == QStringLiteral("recording")) seed_recording_bars(c);
        c.set_transcript(t.committed, t.partial, language);
        return static_cast<QWidget*>(&c);
      });
    }
    pictures_.take(QStringLiteral("card-empty.png"), [&] {
      phase(QStringLiteral("recording"), QStringLiteral("en"));
      seed_recording_bars(c);
      c.set_transcript(QString(), QString(), QStringLiteral("en"));
      return static_cast<QWidget*>(&c);
    });
    // Goes on from card-empty: still recording, in English and without a caption. Translation
    // stays available and the card stays expanded for the poses after it.
    pictures_.take(QStringLiteral("card-translate.png"), [&] {
      c.set_translation_available(true);
      c.set_expanded(true);
      process();
      return static_cast<QWidget*>(&c);
    });
    pictures_.take(QStringLiteral("card-writing-hebrew.png"), [&] {
      // The card is told to write Hebrew while the caption is still the English source, which is
      // the situation before a translation has landed.
      c.set_output_language(QStringLiteral("he-IL"));
      c.set_transcript(SHORT_ENGLISH, QString(), QStringLiteral("en"));
      process();
      return static_cast<QWidget*>(&c);
    });
    pictures_.take(QStringLiteral("card-translating.png"), [&] {
      // Nothing is translated in this mode. The caption is put together by hand, with the line
      // that Controller::translating_message() gives for a single target language.
      c.set_transcript(SHORT_ENGLISH + QStringLiteral("\n\nTranslating to Hebrew…"), QString(), QStringLiteral("en"));
      process();
      return static_cast<QWidget*>(&c);
    });
    pictures_.take(QStringLiteral("card-reveal-waiting.png"), [&] {
      // The reveal is an animation, so reduced motion is switched off for this picture and the
      // next, and on again after both.
      c.reduced = false;
      phase(QStringLiteral("recording"), QStringLiteral("en"));
      c.set_transcript(LONG_ENGLISH, QString(), QStringLiteral("en"));
      c.begin_translation_reveal();
      // Moving the start back by 0.72 makes the reveal look as if it had begun that much earlier.
      // The grab gets a moment in mid-animation without waiting for it.
      c.reveal->_started -= 0.72;
      process();
      return static_cast<QWidget*>(&c);
    });
    pictures_.take(QStringLiteral("card-reveal-sweeping.png"), [&] {
      // Continues the reveal begun in the pose before, so this picture depends on that one. The
      // Hebrew text replaces the English, and the start is again moved back, by 0.26, to catch the
      // sweep on its way.
      c.reveal_translation();
      c.set_transcript(LONG_HEBREW, QString(), QStringLiteral("he"));
      c.reveal->_started -= 0.26;
      process();
      return static_cast<QWidget*>(&c);
    });
    // Outside the poses, so the reveal ends and reduced motion returns even if one of the two
    // pictures failed.
    c.cancel_translation_reveal();
    c.reduced = true;
    pictures_.take(QStringLiteral("card-translation-error.png"), [&] {
      phase(QStringLiteral("error"), QStringLiteral("en"));
      c.set_transcript(QStringLiteral("Translation couldn't finish."), QString(), QStringLiteral("en"));
      process();
      return static_cast<QWidget*>(&c);
    });
    // The notice and whether Copy is offered with it, in the order of STOPPED: a wrong language, a
    // text that could not be placed, and wrong letters. The second is the one with Copy.
    const std::vector<std::pair<QString, bool>> notices = {
        {records::languages::mismatch_message(QStringLiteral("en-US"), QStringLiteral("HEBREW")), false},
        {QStringLiteral("Vesk could not place the text. Your words are ready to copy."), true},
        {records::languages::mismatch_message(QStringLiteral("en-US"), QStringLiteral("CYRILLIC")), false},
    };
    for (int i = 0; i < STOPPED.size(); ++i) {
      pictures_.take(QStringLiteral("card-%1.png").arg(STOPPED[i]), [&] {
        // Goes back to recording with an empty transcript before the error, so that the caption of
        // an earlier picture does not remain under the notice.
        phase(QStringLiteral("recording"), QStringLiteral("en"));
        c.set_transcript(QString(), QString(), QStringLiteral("en"));
        phase(QStringLiteral("error"), QStringLiteral("en"));
        c.set_notice(notices[static_cast<std::size_t>(i)].first);
        c.set_copy_available(notices[static_cast<std::size_t>(i)].second);
        process();
        return static_cast<QWidget*>(&c);
      });
    }
    pictures_.take(QStringLiteral("card-stopped-captions-off.png"), [&] {
      // The stopped pictures leave a notice behind, so notice and Copy are cleared before the new
      // pose.
      c.set_notice(std::nullopt);
      c.set_copy_available(false);
      phase(QStringLiteral("recording"), QStringLiteral("en"));
      c.set_transcript(SHORT_ENGLISH, QString(), QStringLiteral("en"));
      // The caption has text but is hidden: the picture shows a stop with captions switched off,
      // not one without words. The next picture relies on the caption still being hidden.
      c.set_transcript_visible(false);
      phase(QStringLiteral("error"), QStringLiteral("en"));
      c.set_notice(notices.front().first);
      process();
      return static_cast<QWidget*>(&c);
    });
    pictures_.take(QStringLiteral("card-translate-captions-off.png"), [&] {
      c.set_notice(std::nullopt);
      phase(QStringLiteral("recording"), QStringLiteral("en"));
      c.set_expanded(true);
      process();
      return static_cast<QWidget*>(&c);
    });
    // Render_polish() uses the same card and expects captions to be visible again.
    c.set_transcript_visible(true);
  }

  void choosers() {
    // One chooser picture: the recent languages in the order given, the active one, and the note.
    // No active language stands for the original language, as it does in the Controller.
    struct Chooser {
      QString name;
      QStringList recent;
      std::optional<QString> active;
      QString note;
    };
    // The notes repeat the texts that the Controller sets when it opens the chooser for a
    // dictation or for the reader, so a change there has to be made here as well.
    const std::vector<Chooser> choosers = {
        {QStringLiteral("chooser-original"), {}, std::nullopt, QStringLiteral("Applies to the whole dictation")},
        {QStringLiteral("chooser-hebrew"), {QStringLiteral("he-IL"), QStringLiteral("fr-FR")}, QStringLiteral("he-IL"),
         QStringLiteral("Applies to the whole dictation")},
        {QStringLiteral("chooser-reader"), {QStringLiteral("ar-SA")}, std::nullopt,
         QStringLiteral("Reading continues from the current sentence")},
    };
    for (const Chooser& ch : choosers) {
      // Held outside the pose so that the panel is still alive when take() grabs it; the next turn
      // of the loop starts with a new one.
      std::unique_ptr<surfaces::TranslationChooser> panel;
      pictures_.take(ch.name + QStringLiteral(".png"), [&] {
        panel = std::make_unique<surfaces::TranslationChooser>(/*reduced_motion=*/true);
        panel->set_languages(ch.recent, ch.active);
        panel->set_note(ch.note);
        panel->resize(surfaces::translation_ui::PANEL_WIDTH, 360);
        panel->show();
        process();
        return static_cast<QWidget*>(panel.get());
      });
      if (panel) panel->hide();
    }
  }

  void landing() {
    surfaces::landing::Landing line;
    // With LANDINGS this gives 0.25 for "drawing", 0.5 for "landed" and 0.75 for "lifting".
    const std::vector<double> times = {0.25, 0.5, 0.75};
    for (int i = 0; i < LANDINGS.size(); ++i) {
      pictures_.take(QStringLiteral("landing-%1.png").arg(LANDINGS[i]), [&] {
        line.play(surfaces::landing::Span{24, 320, 40, 20}, 1.0);
        // play() sets up the line, then its frame is replaced by the one for the wanted time.
        // There is no process() before the grab on purpose of order: handling events here could
        // let a running animation overwrite the frame.
        line.frame = surfaces::landing::landing_frame(times[static_cast<std::size_t>(i)]);
        return static_cast<QWidget*>(&line);
      });
    }
    line.hide();
  }

  void picker() {
    const Article article = article_snapshot();
    // Binds the article's boxes and metrics, which leaves the line number from 1, the first word
    // and an optional last word. Without a last word the span runs to the end of the line.
    const auto span = [&](int line, const QString& from, const std::optional<QString>& to = std::nullopt) {
      return line_span(article.lines, article.metrics, line, from, to);
    };
    const std::vector<QRectF> clicked = {span(1, QStringLiteral("Early")),
                                         span(2, QStringLiteral("warm"), QStringLiteral("starts."))};
    const QRectF hebrew = hebrew_sentence_span(article.hebrew_lines, article.metrics, 1, HEBREW_SENTENCE_PREFIX,
                                               HEBREW_SENTENCE);
    using Overlay = reader::ui::SelectionOverlay;
    // Options come by value, so setting reduced motion does not touch the caller's copy. The pose
    // runs between two rounds of events: the first brings the overlay up, the second handles what
    // the pose changed.
    const auto take = [&](const QString& file, reader::ui::PickerOptions options,
                          const std::function<void(Overlay&)>& pose) {
      options.reduced_motion = true;
      // Kept outside the pose so that dispose() can be called after the grab, and also when the
      // pose threw after the overlay was made. It stays null if the construction itself failed.
      Overlay* overlay = nullptr;
      pictures_.take(file, [&] {
        overlay = new Overlay(article.snapshot, std::nullopt, options);
        overlay->show();
        process();
        pose(*overlay);
        process();
        return static_cast<QWidget*>(overlay);
      });
      if (overlay != nullptr) overlay->dispose();
    };
    take(QStringLiteral("picker-open.png"), {}, [](Overlay&) {});
    take(QStringLiteral("picker-hover.png"), {}, [&](Overlay& o) { o.show_hover({hebrew}, /*rtl=*/true); });
    reader::ui::PickerOptions highlighted;
    highlighted.highlight = true;
    highlighted.highlight_rects = {span(5, QStringLiteral("Point"), QStringLiteral("stop it."))};
    take(QStringLiteral("picker-highlight.png"), highlighted, [](Overlay&) {});
    take(QStringLiteral("picker-range.png"), {}, [&](Overlay& o) {
      // The poses write the overlay's state directly instead of sending mouse events, so they must
      // request the repaint themselves with update().
      o.mode = Overlay::Mode::text_drag;
      o.range_rects = {span(2, QStringLiteral("Next")), span(3, QStringLiteral("focus"), QStringLiteral("documents."))};
      o.update();
    });
    take(QStringLiteral("picker-region.png"), {}, [&](Overlay& o) {
      const QRect area(100, 60, 640, 300);
      o.mode = Overlay::Mode::picked;
      o.region = area;
      reader::ReaderPick pick;
      pick.kind = reader::PickKind::region;
      pick.start = area.topLeft();
      // QRect's right and bottom are the last pixels inside, while these edges lie one beyond. The
      // area at 100, 60 with size 640 by 300 has right 739 and bottom 359, which gives the edges
      // 740 and 360. The image is cropped to the same area; at a pixel ratio of 1 no scaling is
      // needed.
      pick.frame = reader::capture::CaptureFrame{article.snapshot.image.copy(area), QRectF(area),
                                                 reader::capture::PhysicalRect{area.left(), area.top(),
                                                                               area.right() + 1, area.bottom() + 1},
                                                 article.snapshot.screen_name};
      o.pick = pick;
      o._blur = 1.0;
      o.update();
    });
    take(QStringLiteral("picker-click.png"), {}, [&](Overlay& o) {
      o.mode = Overlay::Mode::picked;
      reader::ReaderPick pick;
      pick.kind = reader::PickKind::point;
      // The same point serves as the pick and as the centre of the ripple below. Its height of 144
      // is just above 150, the baseline of the first article line.
      pick.start = QPoint(420, 144);
      o.pick = pick;
      o.hover_rects = clicked;
      o._ripple_at = QPoint(420, 144);
      // Ripple and pulse are set to values partway through, so the picture shows the click while
      // it is still spreading.
      o._ripple = 0.45;
      o._pulse = 0.5;
      o.update();
    });
  }

  void reader_card() {
    // One overlay serves the whole group, and the pictures build on each other as in
    // main_window(): what a pose does not set is inherited.
    auto overlay = std::make_unique<reader::ui::ReaderOverlay>(nullptr, /*reduced_motion=*/true);
    reader::ui::ReaderOverlay& r = *overlay;
    using reader::ReaderContent;
    using reader::ReaderPhase;
    using reader::ReaderSource;
    const QString long_sentence =
        QStringLiteral("Early feedback has been warm, and most requests ask for faster starts.");
    pictures_.take(QStringLiteral("card-finding.png"), [&] {
      r.set_content(std::nullopt);
      r.set_phase(ReaderPhase::extracting);
      r.show();
      process();
      return static_cast<QWidget*>(&r);
    });
    pictures_.take(QStringLiteral("buffering.png"), [&] {
      const QString text = QStringLiteral("Preparing the selected passage.");
      // No phase is set here, so the card stays in the extracting phase of the picture before
      // while it already has content and a voice.
      r.set_content(ReaderContent(text, ReaderSource::accessible, true, QStringLiteral("en")));
      r.set_sentence(text);
      r.set_voice(QStringLiteral("Kore"));
      process();
      return static_cast<QWidget*>(&r);
    });
    pictures_.take(QStringLiteral("reading-en.png"), [&] {
      const QString text = QStringLiteral("A clear English sentence for the reader.");
      r.set_content(ReaderContent(text, ReaderSource::selection, true, QStringLiteral("en")));
      r.set_sentence(text);
      r.set_phase(ReaderPhase::reading);
      process();
      return static_cast<QWidget*>(&r);
    });
    pictures_.take(QStringLiteral("reading-he.png"), [&] {
      const QString text = QStringLiteral("שלום, זהו משפט קריאה ברור בעברית.");
      // The reading phase comes from reading-en.png; this pose changes the text and its language.
      r.set_content(ReaderContent(text, ReaderSource::selection, true, QStringLiteral("he")));
      r.set_sentence(text);
      process();
      return static_cast<QWidget*>(&r);
    });
    pictures_.take(QStringLiteral("card-from-here.png"), [&] {
      // The content begins at the picked point while the sentence shown is the longer one, so the
      // two texts differ on purpose of the pose.
      r.set_content(
          ReaderContent(QStringLiteral("Early feedback has been warm."), ReaderSource::point, true, QStringLiteral("en")));
      r.set_sentence(long_sentence);
      r.set_phase(ReaderPhase::reading);
      process();
      return static_cast<QWidget*>(&r);
    });
    // File, phase and message; the error is the entry with a message. These pictures keep the
    // content and sentence of card-from-here.png.
    const std::vector<std::tuple<QString, ReaderPhase, QString>> phases = {
        {QStringLiteral("paused.png"), ReaderPhase::paused, QString()},
        {QStringLiteral("reader-error.png"), ReaderPhase::error, QStringLiteral("Speech generation needs a retry")},
        {QStringLiteral("reader-success.png"), ReaderPhase::success, QString()},
    };
    for (const auto& [file, p, message] : phases) {
      pictures_.take(file, [&] {
        r.set_phase(p, message);
        process();
        return static_cast<QWidget*>(&r);
      });
    }
    pictures_.take(QStringLiteral("reader-waiting.png"), [&] {
      // The loop above ended in the success phase, so reading is set again before the card is
      // marked as waiting.
      r.set_phase(ReaderPhase::reading);
      r.set_sentence(long_sentence);
      r.set_waiting(true);
      process();
      return static_cast<QWidget*>(&r);
    });
    pictures_.take(QStringLiteral("reader-filter-note.png"), [&] {
      // Takes back the waiting state of the previous picture before the note is shown.
      r.set_waiting(false);
      r.show_note(QStringLiteral("Reading everything: skipping is unavailable right now"));
      process();
      return static_cast<QWidget*>(&r);
    });
    r.end_note();
    r.hide();
  }

  void voice_settings() {
    window::MainWindow& win = w();
    pictures_.take(QStringLiteral("voice-settings.png"), [&] {
      win.navigate(QStringLiteral("Screen reader"));
      process();
      QScrollArea* scroll = page_scroll(win, QStringLiteral("Screen reader"));
      QWidget* chooser = win.reader_voice_picker;
      // The chooser is a pointer that may be null, and the mapping below needs the scrolled
      // content as its ancestor. The exception turns either gap into a reported picture failure.
      if (chooser == nullptr || scroll->widget() == nullptr) throw std::runtime_error("no voice chooser");
      const int top = chooser->mapTo(scroll->widget(), QPoint(0, 0)).y();
      // Measured within the scrolled content, so the result does not depend on the current scroll
      // position. A chooser at 600 scrolls to 576 and appears 24 pixels below the upper edge; the
      // scroll bar limits the value to its range.
      scroll->verticalScrollBar()->setValue(top - 24);
      process();
      return static_cast<QWidget*>(&win);
    });
  }

  QApplication& app_;
  Pictures& pictures_;
  records::Settings settings_;  // every default; never loaded, never saved
  records::History history_{records::History::Unstored{}};
  // Declared after the settings and the history it is built from. Members are destroyed in reverse
  // order, so the window goes before them.
  std::unique_ptr<window::MainWindow> window_;
  std::unique_ptr<surfaces::visuals::VoiceRibbon> ribbon_;
  std::unique_ptr<surfaces::DictationPopup> card_;
  QSize narrow_size_;
  bool failed_group_ = false;
};

}  // namespace

// ---- Pictures --------------------------------------------------------------------------------------

QString Pictures::path(const QString& file) const { return QDir(folder_).filePath(file); }

// Runs the pose, grabs the widget it returns and saves it as PNG. A failure is printed and
// remembered instead of thrown, so the caller goes on to its next picture and its own clean-up.
// The widget must outlive the pose, because the grab comes after it.
void Pictures::take(const QString& file, const std::function<QWidget*()>& pose) {
  QString why;
  try {
    QWidget* widget = pose();
    if (widget == nullptr) {
      why = QStringLiteral("nothing to draw");
    } else {
      // grab() paints the widget and its children into a pixmap itself, so other windows lying on
      // top do not show in the picture.
      const QPixmap picture = widget->grab();
      if (picture.isNull()) {
        why = QStringLiteral("the grab is empty");
      } else if (!picture.save(path(file), "PNG")) {
        why = QStringLiteral("it could not be saved");
      }
    }
  } catch (const std::exception& failure) {
    why = QString::fromUtf8(failure.what());
  } catch (...) {
    why = QStringLiteral("unknown failure");
  }
  // An empty reason means the picture was saved; each failing branch above fills it in.
  if (why.isEmpty()) return;
  failed_ = true;
  print_line(QStringLiteral("vesk: render: %1 could not be drawn: %2").arg(file, why));
}

// ---- Helpers ---------------------------------------------------------------------------------------

void set_quietly(QCheckBox* control, bool on) {
  // Blocks the box's signals until this function returns, so what is connected to the switch does
  // not run as if a user had changed it. The caller must refresh dependent widgets itself, as
  // render_polish() does.
  const QSignalBlocker quiet(control);
  control->setChecked(on);
}

void seed_recording_bars(surfaces::visuals::VoiceRibbon& card) {
  card.meter.seed({0.2, 0.5, 0.8, 0.55, 0.65, 0.4, 0.65});
  // Asks the meter for as many heights as the card already shows, so the number of bars stays as
  // it was. The fixed levels make the recording pictures alike from run to run.
  card.displayed_bars = card.meter.heights(static_cast<int>(card.displayed_bars.size()));
  card.update();
}

namespace {
QFont segoe(int pixels, QFont::Weight weight = QFont::Normal) {
  QFont font(QStringLiteral("Segoe UI"));
  // A size in pixels, not points, keeps the text independent of the screen's resolution setting,
  // which the fixed coordinates of the article rely on.
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
}
}  // namespace

// Draws the article into an image that stands in for a screen capture and returns the box of every
// line with it. The picker pictures need no real screen content, and their highlights are computed
// from the boxes returned here.
Article article_snapshot() {
  QImage image(ARTICLE_WIDTH, ARTICLE_HEIGHT, QImage::Format_RGB32);
  image.fill(QColor(QString::fromLatin1(ARTICLE_FILL)));
  const QFont title = segoe(26, QFont::DemiBold);
  const QFont body = segoe(17);
  // Made from the font that draws the body. The boxes and the later spans use these metrics, so
  // measuring with another font would move the highlights off the words.
  const QFontMetricsF metrics(body);
  std::vector<QRectF> lines;
  std::vector<QRectF> hebrew_lines;
  {
    // The painter lives in its own block so that it has finished with the image before the image
    // is changed and copied below.
    QPainter p(&image);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(title);
    p.setPen(QColor(0x1E, 0x33, 0x48));
    p.drawText(QPointF(120, 96), QStringLiteral("Quarterly project update"));
    p.setFont(body);
    p.setPen(QColor(0x34, 0x49, 0x5E));
    double baseline = 150;
    for (const QString& line : ARTICLE) {
      p.drawText(QPointF(120, baseline), line);
      lines.emplace_back(120, baseline - metrics.ascent(), metrics.horizontalAdvance(line), metrics.height());
      baseline += 34;
    }
    baseline += 20;  // the first Hebrew baseline is 374, the second 408
    for (const QString& line : HEBREW_ARTICLE) {
      // The box spans the full column, not the text, and the line is aligned to its right edge.
      // Positions inside a Hebrew line are therefore counted from the right.
      const QRectF box(120, baseline - metrics.ascent(), HEBREW_RIGHT_EDGE - 120, metrics.height());
      QTextOption option(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignTop);  // right, also for right-to-left text
      option.setTextDirection(Qt::RightToLeft);
      p.drawText(box, line, option);
      hebrew_lines.push_back(box);
      baseline += 34;
    }
  }
  // One image pixel equals one logical pixel, so the logical and physical geometry below can use
  // the same numbers.
  image.setDevicePixelRatio(1.0);
  reader::capture::MonitorSnapshot snapshot;
  snapshot.image = image;
  snapshot.logical_geometry = QRect(0, 0, ARTICLE_WIDTH, ARTICLE_HEIGHT);
  snapshot.physical_geometry = reader::capture::PhysicalRect{0, 0, ARTICLE_WIDTH, ARTICLE_HEIGHT};
  snapshot.dpr = 1.0;
  snapshot.screen_name = QStringLiteral("render");
  return Article{std::move(snapshot), std::move(lines), metrics, std::move(hebrew_lines)};
}

QRectF line_span(const std::vector<QRectF>& boxes, const QFontMetricsF& metrics, int line, const QString& start,
                 const std::optional<QString>& end) {
  // Lines count from 1 here and from 0 in the lists, so valid numbers run from 1 to the number of
  // article lines.
  const QString& text = ARTICLE.at(line - 1);
  const QRectF& box = boxes.at(static_cast<std::size_t>(line - 1));
  // indexOf() gives -1 for a missing word, and the limit turns that into the beginning of the
  // line.
  const qsizetype from = std::max<qsizetype>(0, text.indexOf(start));
  qsizetype to = text.size();
  if (end) {
    // The end word is searched from the start word onwards, so an earlier occurrence is not taken.
    // If it is missing, the span runs to the end of the line.
    const qsizetype at = text.indexOf(*end, from);
    if (at >= 0) to = at + end->size();
  }
  return {box.left() + metrics.horizontalAdvance(text.left(from)), box.top(),
          metrics.horizontalAdvance(text.mid(from, to - from)), box.height()};
}

QRectF hebrew_sentence_span(const std::vector<QRectF>& boxes, const QFontMetricsF& metrics, int line,
                            const QString& prefix, const QString& sentence, double right_edge) {
  const QRectF& box = boxes.at(static_cast<std::size_t>(line - 1));
  // Hebrew runs from right to left, so the prefix fills the right end and the sentence begins
  // where it stops. With a right edge of 800, a prefix 230 wide and a sentence 320 wide, the
  // boundary is 570 and the box reaches from 250 to 570.
  const double boundary = right_edge - metrics.horizontalAdvance(prefix);
  const double width = metrics.horizontalAdvance(sentence);
  return {boundary - width, box.top(), width, box.height()};
}

// ---- Polish and the tour ---------------------------------------------------------------------------

void render_polish(QApplication&, window::MainWindow& window, surfaces::DictationPopup& card, Pictures& pictures) {
  // Declared before the pose so that the chooser is still there for the grab; it is destroyed
  // before the card pictures begin.
  std::unique_ptr<surfaces::polish_ui::PolishChooser> chooser;
  pictures.take(QStringLiteral("polish-chooser-suggested.png"), [&] {
    chooser = std::make_unique<surfaces::polish_ui::PolishChooser>();
    chooser->set_styles(std::nullopt, QStringLiteral("formal"));
    chooser->resize(chooser->sizeHint());
    chooser->show();
    process();
    return static_cast<QWidget*>(chooser.get());
  });
  chooser.reset();
  // Does for a plain function what Run::phase() does for the class. Despite its name it takes
  // other phases too: it is also used for "transcribing" and "success".
  const auto recording = [&](const QString& phase, const QString& language) {
    card.set_state(phase, language);
    card.set_level(0.6);
    card.smoothed = 0.6;
    card.elapsed = 12;
  };
  pictures.take(QStringLiteral("card-polish-formal.png"), [&] {
    recording(QStringLiteral("recording"), QStringLiteral("en"));
    seed_recording_bars(card);
    card.set_translation_available(true);
    card.set_polish_available(true);
    card.set_polish_style(QStringLiteral("formal"));
    card.set_expanded(true);
    process();
    return static_cast<QWidget*>(&card);
  });
  pictures.take(QStringLiteral("card-polishing.png"), [&] {
    card.set_notice(std::nullopt);
    card.set_polish_available(true);
    card.set_polish_style(QStringLiteral("formal"));
    // The state comes first and the activity text after it, so a change of state cannot replace
    // the text.
    recording(QStringLiteral("transcribing"), QStringLiteral("en"));
    card.set_activity(QStringLiteral("Polishing…"));
    process();
    return static_cast<QWidget*>(&card);
  });
  pictures.take(QStringLiteral("card-without-polish.png"), [&] {
    recording(QStringLiteral("success"), QStringLiteral("en"));
    card.set_notice(QStringLiteral("Inserted without polish"));
    process();
    return static_cast<QWidget*>(&card);
  });
  // Clears the notice and the Polish button, the traces of this group on the shared card.
  card.set_notice(std::nullopt);
  card.set_polish_available(false);

  std::unique_ptr<surfaces::polish_ui::OriginalPill> pill;
  pictures.take(QStringLiteral("pill.png"), [&] {
    pill = std::make_unique<surfaces::polish_ui::OriginalPill>([] { return true; });
    pill->show_at(QPoint(40, 40));
    process();
    return static_cast<QWidget*>(pill.get());
  });
  pictures.take(QStringLiteral("pill-restored.png"), [&] {
    // The pill comes from the picture before and is null if its construction failed. Throwing
    // reports this picture as failed instead of using a null pointer.
    if (!pill) throw std::runtime_error("no pill");
    pill->show_restored();
    process();
    return static_cast<QWidget*>(pill.get());
  });
  pill.reset();

  // The Dictation page's Polish card with the switch on, then off.
  const bool remembered = window.polish_button_switch->isChecked();
  window.navigate(QStringLiteral("Dictation"));
  QScrollArea* scroll = page_scroll(window, QStringLiteral("Dictation"));
  // The switch's state was read beforehand, so both positions can be shown and the original one
  // restored after the loop.
  for (const bool on : {true, false}) {
    pictures.take(QStringLiteral("dictation-polish-%1.png").arg(on ? QStringLiteral("on") : QStringLiteral("off")), [&] {
      set_quietly(window.polish_button_switch, on);
      // The switch was set without signals, so the card that depends on it has to be refreshed by
      // hand.
      window.refresh_polish_card();
      process();
      if (window.polish_rest != nullptr && window.polish_rest->isVisible())
        scroll->ensureWidgetVisible(window.polish_rest, 16, 16);
      // Asked for after the lower part, so if both do not fit, the last request wins and the first
      // control stays in view.
      if (window.polish_first != nullptr) scroll->ensureWidgetVisible(window.polish_first, 64, 64);
      process();
      return static_cast<QWidget*>(&window);
    });
  }
  set_quietly(window.polish_button_switch, remembered);
  window.refresh_polish_card();
  // Back to the top, since the page keeps its scroll position when the group is over.
  scroll->verticalScrollBar()->setValue(0);
}

// Describes the tour as it stands on the step with this index, counted from 0, still running and
// without an outcome.
tour::TourView tour_view(int index) {
  tour::TourView view;
  view.pending = true;
  view.step = tour::STEPS.at(index);
  view.index = index;
  view.total = 8;
  view.completed = false;
  view.outcome = std::nullopt;
  // The steps before the current one count as done: index 3 has steps 0, 1 and 2 in the set, index
  // 0 has none.
  for (int i = 0; i < index; ++i) view.done_steps.insert(tour::STEPS.at(i));
  view.history_choice_made = false;
  view.keep_history = false;
  return view;
}

void render_tour(QApplication&, Pictures& pictures) {
  const records::Settings defaults;
  // The microphone list is a single written entry, so the picture does not depend on the devices
  // of the machine.
  auto tour = std::make_unique<tour::TourWindow>(
      defaults, std::vector<std::pair<QString, QString>>{{QStringLiteral("Default Windows microphone"), QString()}},
      [] { return true; });
  tour->show();
  // The app-health choice as the program offers it: only where that switch is built in, set as a
  // fresh install has it.
  std::optional<bool> app_health;
  // Without the build switch the value stays empty, which set_view() receives as "no such choice"
  // instead of as off.
  if constexpr (features::APP_HEALTH_AVAILABLE) app_health = defaults.share_app_health;
  for (int i = 0; i < tour::STEPS.size(); ++i) {
    // File names count from 1 while the steps count from 0.
    pictures.take(QStringLiteral("tour-%1-%2.png").arg(i + 1).arg(tour::STEPS.at(i)), [&] {
      tour->set_view(tour_view(i), QStringLiteral("Right Ctrl"), app_health, /*reader_off=*/false,
                     /*animate=*/false);
      process();
      return static_cast<QWidget*>(tour.get());
    });
  }
  pictures.take(QStringLiteral("tour-3-translate-problem.png"), [&] {
    // The index is looked up, but the 3 in the file name is fixed, here and in file_names().
    // Moving the translate step means changing both names.
    const int index = static_cast<int>(tour::STEPS.indexOf(QStringLiteral("translate")));
    tour->set_view(tour_view(index), QStringLiteral("Right Ctrl"), app_health, false, false);
    // Comes after set_view(), so the problem is put on top of a step that is already in place.
    tour->show_problem(TOUR_PROBLEM);
    process();
    return static_cast<QWidget*>(tour.get());
  });
  tour->hide();
  tour.reset();

  // The coach gets its hint through this function: the sentence and, as an optional part, the
  // rectangle it refers to. Fixed values take the place of a real pill on the screen.
  auto coach = std::make_unique<tour::TourCoach>([] {
    return std::make_optional(std::make_pair(QStringLiteral("Rest the pointer on the pill to see its buttons."),
                                             std::make_optional(QRectF(900, 900, 96, 40))));
  });
  pictures.take(QStringLiteral("tour-coach.png"), [&] {
    coach->refresh();
    process();
    return static_cast<QWidget*>(coach.get());
  });
  pictures.take(QStringLiteral("tour-coach-docked.png"), [&] {
    // The docked form gets its sentence and the available area directly, here a full-width screen
    // area 1040 high, and not through the function above.
    coach->dock(QStringLiteral("Open any app, click where you type, press Right Ctrl and say a sentence."),
                QRect(0, 0, 1920, 1040));
    process();
    return static_cast<QWidget*>(coach.get());
  });
  coach->undock();
}

// ---- The mode --------------------------------------------------------------------------------------

QStringList file_names() {
  // Lists the files of a complete run in the order they are taken. The loops share their lists
  // with the poses, but the single names are repeated by hand, so a picture added, renamed or
  // removed above must be changed here too.
  QStringList names = {QStringLiteral("general.png"), QStringLiteral("dictation.png")};
  for (const QString& mode : MODES) names << QStringLiteral("words-%1.png").arg(mode);
  names << QStringLiteral("dictation-narrow.png") << QStringLiteral("listening.png")
        << QStringLiteral("rail-last-dictation.png") << QStringLiteral("rail-held.png")
        << QStringLiteral("rail-message.png");
  for (const QString& page : LISTED_PAGES) names << page_file(page);
  names << QStringLiteral("first-run.png") << QStringLiteral("account.png") << QStringLiteral("account-code.png")
        << QStringLiteral("account-recovery.png") << QStringLiteral("account-recovery-error.png")
        << QStringLiteral("assistant-settings.png") << QStringLiteral("words.png") << QStringLiteral("words-empty.png");
  for (const QString& phase : VOICE_PHASES) names << QStringLiteral("overlay-%1.png").arg(phase);
  for (const Transcript& t : TRANSCRIPTS) names << QStringLiteral("card-%1.png").arg(t.name);
  names << QStringLiteral("card-empty.png") << QStringLiteral("card-translate.png")
        << QStringLiteral("card-writing-hebrew.png") << QStringLiteral("card-translating.png")
        << QStringLiteral("card-reveal-waiting.png") << QStringLiteral("card-reveal-sweeping.png")
        << QStringLiteral("card-translation-error.png");
  for (const QString& stopped : STOPPED) names << QStringLiteral("card-%1.png").arg(stopped);
  names << QStringLiteral("card-stopped-captions-off.png") << QStringLiteral("card-translate-captions-off.png")
        << QStringLiteral("chooser-original.png") << QStringLiteral("chooser-hebrew.png")
        << QStringLiteral("chooser-reader.png") << QStringLiteral("polish-chooser-suggested.png")
        << QStringLiteral("card-polish-formal.png") << QStringLiteral("card-polishing.png")
        << QStringLiteral("card-without-polish.png") << QStringLiteral("pill.png") << QStringLiteral("pill-restored.png")
        << QStringLiteral("dictation-polish-on.png") << QStringLiteral("dictation-polish-off.png");
  for (int i = 0; i < tour::STEPS.size(); ++i) names << QStringLiteral("tour-%1-%2.png").arg(i + 1).arg(tour::STEPS.at(i));
  names << QStringLiteral("tour-3-translate-problem.png") << QStringLiteral("tour-coach.png")
        << QStringLiteral("tour-coach-docked.png");
  for (const QString& name : LANDINGS) names << QStringLiteral("landing-%1.png").arg(name);
  names << QStringLiteral("picker-open.png") << QStringLiteral("picker-hover.png")
        << QStringLiteral("picker-highlight.png") << QStringLiteral("picker-range.png")
        << QStringLiteral("picker-region.png") << QStringLiteral("picker-click.png");
  names << QStringLiteral("card-finding.png") << QStringLiteral("buffering.png") << QStringLiteral("reading-en.png")
        << QStringLiteral("reading-he.png") << QStringLiteral("card-from-here.png") << QStringLiteral("paused.png")
        << QStringLiteral("reader-error.png") << QStringLiteral("reader-success.png")
        << QStringLiteral("reader-waiting.png") << QStringLiteral("reader-filter-note.png")
        << QStringLiteral("voice-settings.png");
  return names;
}

int render(QApplication& app, const QString& folder) {
  // mkpath() also succeeds when the folder is already there, so a repeated run writes over its
  // earlier pictures.
  if (!QDir().mkpath(folder)) {
    print_line(QStringLiteral("vesk: render: the folder %1 could not be made").arg(folder));
    return 1;
  }
  // The path is made absolute once, so the pictures do not depend on the working directory later
  // in the run.
  Pictures pictures(QDir(folder).absolutePath());
  // Lives on this function's stack while the timer refers to it. That is sound because exec()
  // below does not return until the loop has ended.
  Run run(app, pictures);
  try {
    run.start();
  } catch (const std::exception& failure) {
    print_line(QStringLiteral("vesk: render: the main window could not be built: %1").arg(QString::fromUtf8(failure.what())));
    return 1;
  }
  // After 400 ms the window has laid itself out and painted.
  QTimer::singleShot(400, &app, [&run] { run.capture(); });
  // Returns the code that capture() passes to exit(): 0 for a complete run, 1 if something could
  // not be drawn.
  return app.exec();
}

}  // namespace vesk::app::render_mode
