// A scripted reading for a person to run by hand, and for the scripted-run test: the backend played
// by the in-process HTTPS server on loopback (a certificate made now), a signed-in session sealed
// with the simulated desktop's key, a scene with a word processor's letter and a browser page of
// Hebrew paragraphs, an offscreen screen file naming the scene's monitors, settings, an event script
// (the reader chord, a hover and a click mid-letter, the page focused, the chord again, a click on a
// Hebrew sentence, screenshots, quit) and an environment file for build/vesk.
//
//   vesk_reading_servers FOLDER
//   env $(cat FOLDER/env) build/vesk --tray
//
// Each "tts" request's text is appended, in order, to FOLDER/spoken.json. Serves until interrupted.
#include "reader/reader_client_fixture.h"
#include "support/https_server.h"
#include "tools/hand_run.h"
#include "support/speech_tone.h"
#include "support/test_ca.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace hand_run = vesk::test::hand_run;

namespace {

constexpr char SCENE[] = R"({
  "comment": "A letter in a word processor on the first monitor; a page of Hebrew paragraphs in the browser on the second.",
  "processes": [
    {"pid": 5100, "image": "C:\\Program Files\\Office\\WINWORD.EXE"},
    {"pid": 5300, "image": "C:\\Program Files\\Browser\\chrome.exe"}
  ],
  "monitors": [
    {"device": "\\\\.\\DISPLAY1", "rect": [0, 0, 1920, 1080], "primary": true},
    {"device": "\\\\.\\DISPLAY2", "rect": [1920, 0, 3840, 1080]}
  ],
  "windows": [
    {"name": "word", "pid": 5100, "thread": 5101, "title": "Letter.docx - Word", "class": "OpusApp",
     "rect": [60, 60, 1140, 900],
     "elements": [
       {"build": "word_document", "id": "letter", "rect": [60, 90, 1140, 900],
        "paragraphs": [
          "Dear team,",
          "The spring numbers are in. Sales rose in April. The new shop did well.",
          "Please read the attached pages before Friday.",
          "Kind regards,"
        ],
        "layout": {"x": 110, "y": 130, "char_width": 11, "line_height": 30, "wrap": 84}}
     ]},
    {"name": "browser", "pid": 5300, "thread": 5301, "title": "News - Browser", "class": "Chrome_WidgetWin_1",
     "rect": [2000, 80, 3700, 1000],
     "elements": [
       {"build": "chromium_page", "id": "page", "rect": [2000, 120, 3700, 1000], "title": "News",
        "body": [
          {"leaves": ["בשנת 2024 נפתחה חנות חדשה. ", "היא נקראת ", {"text": "Green Shop", "link": true}, " והיא גדולה."],
           "rtl": true},
          {"leaves": ["המכירות עלו ב-12 אחוז. כולם שמחו מאוד."], "rtl": true}
        ],
        "layout": {"x": 2080, "y": 180, "char_width": 14, "line_height": 36, "wrap": 60}}
     ]}
  ],
  "foreground": "word"
})";

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: vesk_reading_servers FOLDER\n");
    return 2;
  }
  const QDir root(QString::fromLocal8Bit(argv[1]));
  hand_run::prepare(root, {"shots"});
  hand_run::write_file(root.filePath("data/settings.json"),
        R"({"keep_history": true, "history_choice_made": true, "tour_version": 1, "reader_enabled": true,
  "reader_voice": "Kore", "reader_speed": 1.0})");
  hand_run::write_file(root.filePath("scene.json"), SCENE);
  // The offscreen platform's screens, named as the scene's monitors.
  hand_run::write_file(root.filePath("screens.json"), R"({"screens": [
  {"name": "\\\\.\\DISPLAY1", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96},
  {"name": "\\\\.\\DISPLAY2", "x": 1920, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96}]})");
  // Letter: "The" of "The spring numbers" is the first word of the second paragraph (second row).
  // Page: "היא" of the second Hebrew sentence, 27 characters from the right edge of the first
  // (right-aligned) line.
  hand_run::write_file(root.filePath("events.json"), QStringLiteral(R"({"comment": "read from mid-letter, then from a Hebrew sentence; look; quit",
  "events": [
    {"at": 1500, "key": "right_alt", "down": true},
    {"at": 1520, "tap": "right_ctrl"},
    {"at": 1540, "key": "right_alt", "down": false},
    {"at": 2200, "move": [115, 175]},
    {"at": 2600, "move": [118, 175]},
    {"at": 2800, "screenshot": "%1"},
    {"at": 3300, "click": [115, 175]},
    {"at": 6000, "screenshot": "%2"},
    {"at": 10500, "focus": "page"},
    {"at": 11000, "key": "right_alt", "down": true},
    {"at": 11100, "key": "right_ctrl", "down": true},
    {"at": 11200, "key": "right_ctrl", "down": false},
    {"at": 11300, "key": "right_alt", "down": false},
    {"at": 11800, "click": [2535, 198]},
    {"at": 14500, "screenshot": "%3"},
    {"at": 20000, "quit": true}]})")
                                             .arg(root.filePath("shots/marker-over-letter.png"),
                                                  root.filePath("shots/card-over-letter.png"),
                                                  root.filePath("shots/card-beside-page.png"))
                                             .toUtf8());

  std::mutex mutex;
  nlohmann::ordered_json spoken = nlohmann::ordered_json::array();
  const QString spoken_path = root.filePath("spoken.json");
  hand_run::write_file(spoken_path, "[]");
  const QByteArray pcm = vesk::test::speech_tone(0.4);

  vesk::test::HttpsServer backend;
  backend.route("POST", "/functions/v1/tts", [&](vesk::test::Exchange& ex) {
    std::string text;
    try {
      text = nlohmann::json::parse(ex.request().body).value("input", std::string());
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mutex);
      spoken.push_back(text);
      hand_run::write_file(spoken_path, QByteArray::fromStdString(spoken.dump(2)));
    }
    ex.begin_stream(200, "text/event-stream", true, {{"X-Vesk-Request-Id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}});
    ex.sse(vesk::test::audio_event(pcm));
    ex.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}})");
    ex.sse("[DONE]");
    ex.end();
  });
  backend.reply("POST", "/functions/v1/vision", 200, R"({"text": "", "language": "und"})");
  backend.reply("POST", "/functions/v1/me", 200,
                R"({"email": "owner@example.com", "status": "active", "polish": false, "reader_filter": false})");
  const QString ca = hand_run::write_ca(root);

  QString env;
  QTextStream out(&env);
  out << "VESK_DATA_DIR=" << root.filePath("data") << "\n"
      << "VESK_SIM_DIR=" << root.filePath("sim") << "\n"
      << "VESK_SIM_KEY_DIR=" << root.filePath("keys") << "\n"
      << "VESK_SIM_SCENE=" << root.filePath("scene.json") << "\n"
      << "VESK_SIM_EVENTS=" << root.filePath("events.json") << "\n"
      << "QT_QPA_PLATFORM=offscreen:configfile=" << root.filePath("screens.json") << "\n"
      << "VESK_TEST_BACKEND_URL=" << QString::fromStdString(backend.base_url()) << "\n"
      << "VESK_TEST_CA_FILE=" << ca << "\n";
  out.flush();
  return hand_run::serve_until_stopped(root, env);
}
