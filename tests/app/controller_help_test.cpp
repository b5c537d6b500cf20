// The Controller's Help: the snapshot behind the diagnostics, one Help dialog at a time, the card's
// Report, and problem reports sent through the real backend client to the in-process HTTPS server.

#include "app/controller_fixture.h"
#include "tour/help_ui.h"

#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <deque>

namespace vesk::app::testing {
namespace {

// Answers the end of speech with the final text and the two closing messages. "Priscilla" and
// "harbour" are the words the last test searches for in the diagnostics and the log.
const WssRule SPOKEN{WssTrigger::ActivityEnd, 0, 1,
                     {{0.0, live::final_text("meet Priscilla at the harbour")},
                      {0.0, live::generation_complete()},
                      {0.0, live::turn_complete()}}};

// A body that isn't a JSON object comes back as an empty object, so the checks on its keys fail
// instead of crashing.
QJsonObject json_of(const std::string& body) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// Holds the Controller's background jobs in a queue, so a test can change something, such as the
// account or the open dialog, between asking for a report and sending it. The usual order is
// send(), run_jobs(), settled().
class ControllerHelpTest : public ControllerTest {
 protected:
  void build_help(bool signed_in = true) {
    // Has to be set before build(), which calls it once just before making the Controller.
    customize = [this](ControllerOptions& options) {
      // Jobs wait here until the test lets them run, on a thread of their own as the runner would.
      options.work = [this](Job job, JobDone done) { jobs.push_back({std::move(job), std::move(done)}); };
      // The time-out each request was sent with.
      service::Transport inner = options.transport;
      // Wraps the real transport, so requests still reach the HTTPS server. Time-outs are filed
      // under the last part of the path: ".../functions/v1/support-report" becomes
      // "support-report", and a later request to the same path replaces the value.
      options.transport = [this, inner](const QString& method, const QString& url, const service::Headers& headers,
                                        const std::optional<json::Json>& body, double timeout, bool form) {
        {
          // Requests are sent from worker threads, so the map needs the lock. The block ends
          // before the request goes out, so no lock is held while waiting for the server.
          std::lock_guard lock(timeout_mutex);
          timeouts[url.section('/', -1)] = timeout;
        }
        return inner(method, url, headers, body, timeout, form);
      };
    };
    build(signed_in);
  }
  // Runs the waiting jobs on a worker thread each and lets their outcomes arrive.
  void run_jobs() {
    while (!jobs.empty()) {
      // The pair is moved out before pop_front() destroys its place in the queue.
      auto [job, done] = std::move(jobs.front());
      jobs.pop_front();
      background(std::move(job), std::move(done));
    }
  }
  std::vector<test::RecordedRequest> reports() const {
    std::vector<test::RecordedRequest> out;
    for (const auto& r : backend_server.requests())
      if (r.path == "/functions/v1/support-report") out.push_back(r);
    return out;
  }
  tour::HelpDialog* help() const { return controller->_help_dialog.data(); }
  // Null both without a Help dialog and when Help has no report open. send() doesn't check for
  // that, so a report must be open before it.
  tour::ReportDialog* report() const { return help() ? help()->report() : nullptr; }
  void send(const QString& message) {
    report()->message_field()->setPlainText(message);
    report()->send();
  }
  bool settled() {
    // An empty queue is part of the condition, so without run_jobs() first this waits the full
    // bound and fails. It also fails when no report dialog is open, which is why the test with the
    // replaced dialog waits for the request instead.
    return until([&] { return jobs.empty() && report() && !report()->sending(); });
  }

  std::deque<std::pair<Job, JobDone>> jobs;
  std::mutex timeout_mutex;
  std::map<QString, double> timeouts;
};

TEST_F(ControllerHelpTest, HelpShowsLiveStateAndReplacesTheDialogBefore) {
  serve({});
  build_help();
  controller->history->add("a kept line", "en-US", 1.0, "Written");
  emit window->help_requested();
  // A QPointer turns null when its object is deleted, which is how the test later sees that the
  // old dialog is gone.
  QPointer<tour::HelpDialog> first = help();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(first->isModal());
  EXPECT_EQ(first->account_email(), "owner@example.com");
  const QStringList lines = first->diagnostics().split('\n');
  // 16 lines is the length without a recent insertion failure. The checks below go by position, so
  // a line added to the diagnostics shifts them.
  ASSERT_EQ(lines.size(), 16);
  EXPECT_EQ(lines[4], "Account: active");
  EXPECT_EQ(lines[5], "Dictation: idle");
  EXPECT_EQ(lines[6], "Reader: idle");
  EXPECT_TRUE(lines[7].startsWith("Displays: ")) << lines[7].toStdString();
  EXPECT_NE(lines[7], "Displays: 0");
  EXPECT_EQ(lines[13], "Local history: on (1 entries)");
  EXPECT_FALSE(first->failure_expires_at.has_value());

  controller->show_help();
  QCoreApplication::processEvents();
  // processEvents() doesn't carry out a deleteLater() made outside a running event loop, so the
  // deferred deletions are sent by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first) << "the old dialog is discarded";
  ASSERT_NE(help(), nullptr);

  // "Take the tour" opens the tour from its first step, and Help steps aside.
  {
    // This test never runs the waiting jobs, so it marks the account as confirmed itself.
    std::lock_guard lock(controller->_account_lock);
    controller->_account_confirmed = true;
  }
  // A later step is stored first, so finding "welcome" afterwards shows that the tour was reset
  // and did not resume.
  controller->settings.tour_step = "polish";
  for (QPushButton* b : help()->findChildren<QPushButton*>())
    if (b->accessibleName() == "Take the tour") b->click();
  EXPECT_TRUE(controller->tour_running);
  EXPECT_EQ(controller->settings.tour_step, "welcome");
  EXPECT_FALSE(help()->isVisible());
}

TEST_F(ControllerHelpTest, ReportSentWithTheSessionsTokenOnlyInTheHeader) {
  serve({});
  backend_server.reply("POST", "/functions/v1/support-report", 200, "{\"ok\":true}");
  build_help();
  controller->show_help();
  help()->open_report();
  send("  The reader skipped a paragraph.  ");
  EXPECT_TRUE(reports().empty()) << "nothing leaves before the job runs";
  run_jobs();
  ASSERT_TRUE(settled());
  ASSERT_EQ(reports().size(), 1u);
  // reports() returns a new vector at each call, so this copy must be kept for as long as the
  // reference to its first entry is used.
  const auto all = reports();
  const test::RecordedRequest& request = all.front();
  EXPECT_EQ(request.header("Authorization"), "Bearer access-1");
  EXPECT_EQ(request.header("apikey"), "anon-key");
  const QJsonObject body = json_of(request.body);
  // QJsonObject gives its keys sorted by name, hence the alphabetical list. Comparing the whole
  // list also catches any additional field in the body.
  EXPECT_EQ(body.keys(), (QStringList{"diagnostics", "message", "report_id"}));
  EXPECT_EQ(body["message"].toString(), "The reader skipped a paragraph.");
  EXPECT_EQ(body["report_id"].toString(), report()->report_id());
  EXPECT_EQ(body["diagnostics"].toString(), help()->diagnostics());
  EXPECT_FALSE(QString::fromStdString(request.body).contains("access-1"));
  EXPECT_EQ(timeouts["support-report"], 30.0);
  EXPECT_EQ(report()->status()->text(), "Report sent. We'll reply to owner@example.com.");

  // Without diagnostics the body has no such key.
  help()->open_report();
  report()->include_diagnostics()->setChecked(false);
  send("Second note.");
  run_jobs();
  ASSERT_TRUE(settled());
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(json_of(reports()[1].body).keys(), (QStringList{"message", "report_id"}));
}

TEST_F(ControllerHelpTest, RefusalsGiveTheirSentencesAndARetryKeepsTheId) {
  serve({});
  struct Refusal {
    int status;
    const char* code;
    QString sentence;
  };
  const std::vector<Refusal> refusals = {
      {409, "report_busy", "Still sending. Try again in a minute."},
      {429, "report_rate", "You have sent several reports recently. Try again later."},
      {503, "report_capacity", "Reports are busy right now. Try again later."},
  };
  std::atomic<int> answered{0};
  backend_server.route("POST", "/functions/v1/support-report", [&](test::Exchange& exchange) {
    // Counts the requests: the first three, n from 0 to 2, get the refusals in order and the
    // fourth gets the 200. The counter is atomic because the handler and the test may be on
    // different threads.
    const int n = answered++;
    if (n < static_cast<int>(refusals.size())) {
      exchange.respond(refusals[n].status, std::string("{\"code\":\"") + refusals[n].code + "\"}");
    } else {
      exchange.respond(200, "{}");
    }
  });
  build_help();
  controller->show_help();
  help()->open_report();
  // The text is written once and only report()->send() is repeated, so each attempt is a retry of
  // an untouched draft, which has to keep its report_id.
  report()->message_field()->setPlainText("Dictation stopped halfway.");
  for (const Refusal& refusal : refusals) {
    report()->send();
    run_jobs();
    ASSERT_TRUE(settled());
    EXPECT_EQ(report()->status()->text(),
              refusal.sentence + " You can also email " + tour::support::support_address() + ".");
  }
  report()->send();
  run_jobs();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(report()->is_sent());
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) EXPECT_EQ(json_of(r.body)["report_id"], json_of(sent[0].body)["report_id"]);
}

TEST_F(ControllerHelpTest, AnAccountChangeSendsNothing) {
  serve({});
  backend_server.reply("POST", "/functions/v1/support-report", 200, "{}");
  build_help();
  controller->show_help();
  help()->open_report();
  send("Please look at this.");
  // Falls between queuing the job and running it, so the account has changed by the time the job
  // gets its turn.
  controller->sign_out();
  run_jobs();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(report()->status()->text(),
            "Please sign in to Vesk. You can also email " + tour::support::support_address() + ".");
}

TEST_F(ControllerHelpTest, AResultForAReplacedDialogIsDropped) {
  serve({});
  backend_server.reply("POST", "/functions/v1/support-report", 200, "{}");
  build_help();
  controller->show_help();
  help()->open_report();
  QPointer<tour::ReportDialog> old_report = report();
  send("First window.");
  controller->show_help();  // Help opened again while the report is on its way
  run_jobs();
  // The report itself still reaches the server; only its result has nowhere to go.
  ASSERT_TRUE(until([&] { return reports().size() == 1u; }));
  // There is no condition to wait for when nothing should happen, so a few rounds of events give a
  // stray result the chance to show itself.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(report(), nullptr) << "the new Help has no report dialog, and nothing was handed to it";
  // The old report dialog may already have been deleted; if it still exists, it must not have been
  // marked as sent.
  if (old_report) {
    EXPECT_FALSE(old_report->is_sent());
  }
}

TEST_F(ControllerHelpTest, TheCardsReportOpensHelpAndItsReportDialog) {
  serve({});
  build_help(false);
  emit card->report_requested();
  ASSERT_NE(help(), nullptr);
  ASSERT_NE(report(), nullptr);
  EXPECT_TRUE(help()->isVisible());
  EXPECT_TRUE(report()->isVisible());
  EXPECT_EQ(report()->message_field()->toPlainText(), "") << "the draft is never filled from a dictation";
  EXPECT_EQ(help()->account_email(), std::nullopt);
  // isVisibleTo() asks whether the button would show along with its dialog, so the answer is about
  // the button's own hidden state.
  EXPECT_FALSE(report()->send_button()->isVisibleTo(report()));
  EXPECT_EQ(help()->diagnostics().split('\n')[4], "Account: signed-out");
}

TEST_F(ControllerHelpTest, TheOwnersWordsNamesAndTokenNeverReachTheReportOrTheLog) {
  serve({SPOKEN});
  backend_server.reply("POST", "/functions/v1/support-report", 200, "{}");
  build_help();
  controller->settings.microphone = "Desk microphone";
  warm();
  controller->toggle();
  ASSERT_TRUE(until([&] { return controller->connected; }));
  // The focus moves to the second field while the dictation is running, so its text can no longer
  // go where it began. That gives the insertion failure with the stage "field-lost".
  desktop->focus(names.windows.at("field2"));
  desktop->set_focused_element(names.elements.at("other"));
  // The real work runner from here on: the dictation's own jobs run as they would.
  controller->toggle();
  // Each round starts the jobs queued since the one before; until() would pump events but leave
  // them waiting. The 200 rounds keep a dictation that never reaches ERROR from hanging the test.
  for (int i = 0; i < 200 && controller->session.phase != Phase::ERROR; ++i) {
    run_jobs();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  ASSERT_EQ(controller->session.phase, Phase::ERROR);
  ASSERT_TRUE(controller->insertion_failure.has_value());

  emit card->report_requested();
  ASSERT_NE(report(), nullptr);
  // The failure may be shown for 1800 seconds, 30 minutes, from when it was captured.
  EXPECT_EQ(help()->failure_expires_at, controller->insertion_failure->captured_at + 1800.0);
  send("It did not arrive.");
  run_jobs();
  ASSERT_TRUE(settled());
  ASSERT_EQ(reports().size(), 1u);
  const QString diagnostics = json_of(reports()[0].body)["diagnostics"].toString();
  // Only the program's file name in lower case appears, taken from "C:\Program
  // Files\App\Editor.EXE" in the scene, without its folder.
  EXPECT_TRUE(diagnostics.contains("\nApp: editor.exe\n")) << diagnostics.toStdString();
  EXPECT_TRUE(diagnostics.contains("\nStage: field-lost\n"));
  EXPECT_TRUE(diagnostics.contains("Microphone: specific"));
  QFile log_file(data.file("vesk.log"));
  ASSERT_TRUE(log_file.open(QIODevice::ReadOnly));
  const QString log_text = QString::fromUtf8(log_file.readAll());
  // One or more samples from each source: the spoken text, the account, the microphone, the window
  // title, the session token and the report's message. The diagnostics are searched and not the
  // whole body, because the body carries the message on purpose.
  for (const QString& secret : {QStringLiteral("Priscilla"), QStringLiteral("harbour"), QStringLiteral("owner@example.com"),
                                QStringLiteral("Desk microphone"), QStringLiteral("Notes - Editor"),
                                QStringLiteral("access-1"), QStringLiteral("It did not arrive")}) {
    EXPECT_FALSE(diagnostics.contains(secret)) << secret.toStdString();
    EXPECT_FALSE(log_text.contains(secret)) << secret.toStdString();
  }

  // Once the failure is 30 minutes old, the open dialogs lose its block within the second.
  clock->advance(1800.0);
  // The timers are manual, so the tick that notices the expiry is called by hand.
  controller->tick();
  // Back to the 16 lines of diagnostics without a failure, in Help and in the report's preview
  // alike.
  EXPECT_EQ(help()->diagnostics().split('\n').size(), 16);
  EXPECT_EQ(report()->preview()->toPlainText().split('\n').size(), 16);
}

}  // namespace
}  // namespace vesk::app::testing
