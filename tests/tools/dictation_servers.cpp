// A scripted dictation for a person to run by hand: the backend and the Live service played by the
// in-process test servers on loopback (TLS with a certificate made now), a signed-in session sealed
// with the simulated desktop's key, an account that offers Polish, "translate" marking every unit with
// its target, "polish" giving the words back as they were (the program keeps them), "tts" streaming a
// short tone for every sentence the reader sends (so the tour's practice passage is read aloud),
// settings that pick the WAV microphone, an event script that taps Right Ctrl twice, reports the scene's fields and
// quits, and an environment file for build/vesk.
//
//   vesk_dictation_servers FOLDER [FINAL TEXT]
//
// Serves until interrupted (Ctrl+C).
#include "reader/reader_client_fixture.h"
#include "support/https_server.h"
#include "tools/hand_run.h"
#include "support/speech_tone.h"
#include "support/test_ca.h"
#include "support/wss_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QUuid>

#include <cmath>
#include <cstdio>

namespace hand_run = vesk::test::hand_run;

namespace {

QByteArray wav(double seconds) {
  const int frames = static_cast<int>(16000 * seconds);
  QByteArray pcm;
  for (int i = 0; i < frames; ++i) {
    const auto s = static_cast<qint16>(std::lround(9000.0 * std::sin(2.0 * M_PI * 220.0 * i / 16000.0)));
    pcm.append(static_cast<char>(s & 0xff));
    pcm.append(static_cast<char>((s >> 8) & 0xff));
  }
  QByteArray out("RIFF");
  auto le = [&out](quint32 v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le(36 + pcm.size(), 4);
  out.append("WAVEfmt ");
  le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
  out.append("data");
  le(pcm.size(), 4);
  return out + pcm;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: vesk_dictation_servers FOLDER [FINAL TEXT]\n");
    return 2;
  }
  const QDir root(QString::fromLocal8Bit(argv[1]));
  const std::string final_text = argc > 2 ? argv[2] : "and the final words";
  hand_run::prepare(root);
  hand_run::write_file(root.filePath("data/settings.json"),
        R"({"microphone": "Vesk test recording", "keep_history": true, "history_choice_made": true, "tour_version": 1})");
  hand_run::write_file(root.filePath("speech.wav"), wav(2.0));
  hand_run::write_file(root.filePath("events.json"), QStringLiteral(R"({"comment": "tap, speak for three seconds, tap; look; quit",
  "events": [
    {"at": 1500, "tap": "right_ctrl"},
    {"at": 4500, "tap": "right_ctrl"},
    {"at": 12000, "report": "%1"},
    {"at": 12500, "quit": true}]})")
                                          .arg(root.filePath("fields.json"))
                                          .toUtf8());

  vesk::test::HttpsServer backend;
  // The account offers Polish, so the tour's Polish step and the card's Polish button show.
  backend.reply("POST", "/functions/v1/me", 200, R"({"email": "owner@example.com", "status": "active", "polish": true})");
  // Translation: every unit comes back marked with its target ("[es-ES] the words").
  backend.route("POST", "/functions/v1/translate", [](vesk::test::Exchange& ex) {
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(ex.request().body)).object();
    QJsonArray units;
    for (const auto& unit : body["units"].toArray()) {
      units.append(QJsonObject{{"id", unit.toObject()["id"]},
                               {"text", "[" + body["target_language"].toString() + "] " + unit.toObject()["text"].toString()}});
    }
    const QJsonObject out{{"version", 1}, {"request_id", body["request_id"]}, {"target_language", body["target_language"]},
                          {"units", units}, {"usage", QJsonObject{{"input_tokens", 10}, {"output_tokens", 8}}}};
    ex.respond(200, QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString());
  });
  // Polish gives the words back as they were, so the program keeps the dictated words.
  backend.route("POST", "/functions/v1/polish", [](vesk::test::Exchange& ex) {
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(ex.request().body)).object();
    const QJsonObject out{{"version", 1}, {"text", body["text"]},
                          {"usage", QJsonObject{{"input_tokens", 40}, {"output_tokens", 30}}}};
    ex.respond(200, QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString());
  });
  // Speech: every sentence the reader sends comes back as one event stream of a short tone, as the
  // backend streams it (an audio delta, the completed interaction, the end mark), under a request id.
  const QByteArray spoken = vesk::test::speech_tone(0.4);
  backend.route("POST", "/functions/v1/tts", [spoken](vesk::test::Exchange& ex) {
    ex.begin_stream(200, "text/event-stream", true,
                    {{"X-Vesk-Request-Id", QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()}});
    ex.sse(vesk::test::audio_event(spoken));
    ex.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}})");
    ex.sse("[DONE]");
    ex.end();
  });
  backend.reply("POST", "/functions/v1/live-token", 200,
                R"({"token": "live-by-hand", "usage_id": "use-by-hand", "new_session_expires": 4102444800})");
  backend.reply("POST", "/functions/v1/dictation-finish", 200, "{}");
  vesk::test::WssServer::Options live;
  live.tls = vesk::test::TestCa::shared().server_context();
  live.rules = {{vesk::test::WssTrigger::ActivityEnd, 0, 1,
                 {{0.0, vesk::test::live::final_text(final_text)},
                  {0.0, vesk::test::live::generation_complete()},
                  {0.0, vesk::test::live::turn_complete()}}}};
  vesk::test::WssServer live_server(live);
  const QString ca = hand_run::write_ca(root);

  QString env;
  QTextStream out(&env);
  out << "VESK_DATA_DIR=" << root.filePath("data") << "\n"
      << "VESK_SIM_DIR=" << root.filePath("sim") << "\n"
      << "VESK_SIM_KEY_DIR=" << root.filePath("keys") << "\n"
      << "VESK_SIM_SCENE=" << QDir(QStringLiteral(VESK_TEST_SOURCE_DIR)).filePath("tests/support/scenes/editor.json") << "\n"
      << "VESK_SIM_EVENTS=" << root.filePath("events.json") << "\n"
      << "VESK_TEST_MICROPHONE_WAV=" << root.filePath("speech.wav") << "\n"
      << "VESK_TEST_BACKEND_URL=" << QString::fromStdString(backend.base_url()) << "\n"
      << "VESK_TEST_LIVE_ORIGIN=" << QString::fromStdString(live_server.origin()) << "\n"
      << "VESK_TEST_CA_FILE=" << ca << "\n";
  out.flush();
  return hand_run::serve_until_stopped(root, env);
}
