// The wire side of Live transcription: setup and turn messages, the transcript, the script guard,
// the per-segment pass wrapper and the failure sentences.
#include "speech/gemini.h"

#include "core/log.h"
#include "platform/os/audio_devices.h"
#include "records/languages.h"
#include "service/websocket.h"
#include "speech/live_socket.h"
#include "support/test_ca.h"
#include "support/wss_server.h"

#include <gtest/gtest.h>

#include <ostream>

namespace vesk::speech::gemini {
namespace {

namespace languages = records::languages;
using json::Json;

QString u(const char* text) { return QString::fromUtf8(text); }

TEST(LiveSetup, ExactBytesKeyOrderAndVocabulary) {
  // Compared as text and not as parsed JSON, so the order of the keys and the space after each
  // comma and colon are fixed as well.
  EXPECT_EQ(wire_text(live_setup("en-US", true)),
            R"({"setup": {"model": "models/gemini-3.5-transcribe-live", "generationConfig": {"responseModalities": ["TEXT"]}, )"
            R"("realtimeInputConfig": {"automaticActivityDetection": {"disabled": true}}, )"
            R"("inputAudioTranscription": {"languageCodes": ["en-US"], "mode": "SMART"}}})");

  // Languages picked from keyboard layouts, in their modes.
  const QString hebrew = languages::language_for_layout(0x040D040D);
  const QString british = languages::language_for_layout(0x08090809);
  // dump() writes no spaces, unlike wire_text, so the expected strings from here on are compact.
  EXPECT_EQ(live_setup(hebrew, false)["setup"]["inputAudioTranscription"].dump(),
            R"({"languageCodes":["he-IL"],"mode":"VERBATIM"})");
  EXPECT_EQ(live_setup(british, true)["setup"]["inputAudioTranscription"].dump(),
            R"({"languageCodes":["en-GB"],"mode":"SMART"})");
  // A primary subtag normalises; a tag the table does not know goes out unchanged.
  EXPECT_EQ(live_setup("he", true)["setup"]["inputAudioTranscription"]["languageCodes"][0], "he-IL");
  EXPECT_EQ(live_setup("xx-YY", true)["setup"]["inputAudioTranscription"]["languageCodes"][0], "xx-YY");

  const auto with_terms = live_setup("en-US", true, {"Quorbit", u("Zoë Lab")});
  EXPECT_EQ(wire_text(with_terms["setup"]["inputAudioTranscription"]),
            R"({"languageCodes": ["en-US"], "mode": "SMART", "customVocabulary": ["Quorbit", "Zo\u00eb Lab"]})");
  // An empty list leaves the key out altogether instead of sending an empty array.
  EXPECT_FALSE(live_setup("en-US", true, {})["setup"]["inputAudioTranscription"].contains("customVocabulary"));
}

TEST(LiveSetup, TurnMessages) {
  EXPECT_EQ(wire_text(activity_start()), R"({"realtimeInput": {"activityStart": {}}})");
  EXPECT_EQ(wire_text(activity_end()), R"({"realtimeInput": {"activityEnd": {}}})");
  // The length is given because the literal holds zero bytes, at which a plain C string would end.
  // As little-endian samples these are 1, 32767 and -32768. In base64, 01 00 ff becomes "AQD/" and
  // 7f 00 80 becomes "fwCA".
  const QByteArray pcm("\x01\x00\xff\x7f\x00\x80", 6);
  EXPECT_EQ(wire_text(audio_message(pcm)),
            R"({"realtimeInput": {"audio": {"data": "AQD/fwCA", "mimeType": "audio/pcm;rate=16000"}}})");
  EXPECT_EQ(CONSTRAINED_URL(), "wss://generativelanguage.googleapis.com" + std::string(LIVE_PATH));
}

// Only the seam is trimmed: the end of the left text and the start of the right one. When either
// side is empty there is no seam, so the other keeps its own spaces. The no-break space and the em
// space count as spaces too.
TEST(Transcript, JoinPutsExactlyOneSpace) {
  EXPECT_EQ(join("a  ", "  b"), "a b");
  EXPECT_EQ(join("", "b "), "b ");
  EXPECT_EQ(join(" a", ""), " a");
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join(u("a\u00A0"), u("\u2003b")), "a b");
}

TEST(ScriptGuard, AllowedScriptsAndTheLettersWithOtherNames) {
  struct Case {
    const char* language;
    const char* text;
    bool passes;
    // The script names that supported_script objects to; empty in each case that passes.
    std::set<QString> foreign;
  };
  // Digits, punctuation and emoji are not letters and do not count against a text. One foreign
  // letter is enough to fail it, as "Ωmega" shows. The long vowel mark carries a name of its own,
  // so the Russian case reports two names for a single Japanese word, while the Japanese case must
  // accept that same mark.
  const std::vector<Case> cases = {
      {"he-IL", "שלום world 42 🎉, נכון?", true, {}},
      {"he-IL", "café naïve", true, {}},
      {"he-IL", "привет", false, {"CYRILLIC"}},
      {"he-IL", "שלום 你好", false, {"CJK"}},
      {"en-US", "Ωmega", false, {"GREEK"}},
      {"ja-JP", "コーヒーを飲みます", true, {}},  // U+30FC
      {"ja-JP", "時々", true, {}},                // U+3005
      {"zh-CN", "人々", true, {}},
      {"uz-UZ", "Oʻzbek tili", true, {}},        // U+02BB
      {"uk-UA", "пʼять", true, {}},              // U+02BC
      {"ru-RU", "コーヒー", false, {"KATAKANA", "KATAKANA-HIRAGANA"}},
      {"en-US", "ｆｕｌｌｗｉｄｔｈ", true, {}},     // NFKD makes it Latin
      {"ko-KR", "한국어 漢字", true, {}},
      {"ar-SA", "مرحبا", true, {}},
      {"en-US", "مرحبا", false, {"ARABIC"}},
  };
  for (const Case& c : cases) {
    // Both functions get the same list from the language table, so their answers can be compared
    // case by case.
    const QStringList scripts = languages::scripts_for(u(c.language));
    EXPECT_EQ(supported_script(u(c.text), scripts), c.passes) << c.language << " " << c.text;
    EXPECT_EQ(foreign_scripts(u(c.text), scripts), c.foreign) << c.language << " " << c.text;
  }
}

TEST(Transcript, FinalsInterimsAndHeldText) {
  Transcript t("he-IL", {});
  // Starts as true so that the next check proves accept writes false for a message without a
  // final.
  bool had_final = true;
  EXPECT_TRUE(t.accept({{"interimInputTranscription", {{"text", "שלום"}}}}, &had_final));
  EXPECT_FALSE(had_final);
  EXPECT_EQ(t.text(), u("שלום"));
  // A Cyrillic interim is held back and never shown.
  EXPECT_FALSE(t.accept({{"interimInputTranscription", {{"text", "привет"}}}}));
  // The held interim does not replace the partial, so the last good words stay on display while
  // the counter and the script name record what was withheld.
  EXPECT_EQ(t.partial, u("שלום"));
  EXPECT_EQ(t.held, 1);
  EXPECT_EQ(t.foreign_script, QString("CYRILLIC"));
  EXPECT_EQ(t.held_scripts, std::set<QString>{"CYRILLIC"});
  // Final first, then the interim of the same message.
  EXPECT_TRUE(t.accept({{"inputTranscription", {{"text", "שלום עולם  "}}},
                        {"interimInputTranscription", {{"text", "  מה"}}}},
                       &had_final));
  EXPECT_TRUE(had_final);
  // The final is committed with its trailing spaces. They go only when text() joins it to the
  // partial, which leaves one space between the two.
  EXPECT_EQ(t.committed, u("שלום עולם  "));
  EXPECT_EQ(t.text(), u("שלום עולם מה"));
  // An empty final counts, clears the partial and leaves the committed text.
  EXPECT_TRUE(t.accept({{"inputTranscription", {{"text", ""}}}}));
  EXPECT_EQ(t.partial, "");
  EXPECT_EQ(t.committed, u("שלום עולם  "));
  // Shapes that are no transcription at all.
  EXPECT_FALSE(t.accept({{"inputTranscription", Json::object()}}));
  EXPECT_FALSE(t.accept({{"inputTranscription", {{"text", 5}}}}));
  EXPECT_FALSE(t.accept(Json::array()));
  // The final with words and the empty one. Malformed messages count towards neither total, while
  // the third interim counted is the one that was held back.
  EXPECT_EQ(t.finals, 2);
  EXPECT_EQ(t.interim, 3);

  // A Cyrillic final fails the whole hypothesis with the language table's sentence.
  try {
    // A final is treated more strictly than an interim: it throws instead of being held back,
    // because it would become part of the committed text.
    t.accept({{"inputTranscription", {{"text", "привет мир"}}}});
    FAIL() << "accepted";
  } catch (const UserFacingError& e) {
    EXPECT_EQ(e.code(), "script_mismatch");
    EXPECT_EQ(e.message(), languages::mismatch_message("he-IL", QString("CYRILLIC")));
    // The message names the script but must not repeat what was said.
    EXPECT_FALSE(e.message().contains(u("привет")));
  }
  // The check comes before the commit, so the earlier words survive the failure.
  EXPECT_EQ(t.committed, u("שלום עולם  "));
}

TEST(Transcript, WordGuardRunsOnlyWithTermsAndAPendingPartial) {
  // The final puts the vocabulary term "Quorbit" where the preview had "copy last text". The guard
  // takes this as a term forced over ordinary words and restores the preview's wording.
  const Json preview = {{"interimInputTranscription", {{"text", "please copy last text now"}}}};
  const Json final_ = {{"inputTranscription", {{"text", "please Quorbit now"}}}};

  Transcript guarded("en-US", {"Quorbit"});
  guarded.accept(preview);
  guarded.accept(final_);
  EXPECT_EQ(guarded.committed, "please copy last text now");
  EXPECT_EQ(guarded.undone, 1);

  // With no partial there is nothing to compare the final with, so it is committed as it came.
  Transcript no_partial("en-US", {"Quorbit"});
  no_partial.accept(final_);
  EXPECT_EQ(no_partial.committed, "please Quorbit now");

  // Without terms no word can have been swapped in for one, so even a differing final replaces the
  // preview.
  Transcript no_terms("en-US", {});
  no_terms.accept(preview);
  no_terms.accept(final_);
  EXPECT_EQ(no_terms.committed, "please Quorbit now");
  EXPECT_EQ(no_terms.undone, 0);
}

TEST(Failures, SentencesByCodeAndKindWithTheTokenRedacted) {
  const std::vector<std::pair<const char*, const char*>> table = {
      {"closing", "The previous connection is still closing. Try again in a moment."},
      {"microphone_busy", "The microphone is in use by another Vesk mode."},
      {"microphone_disconnected", "The selected microphone is disconnected. Choose another in Settings."},
      {"setup_rejected", "The speech service did not accept the session. Please try again."},
      {"audio_overflow", "Audio could not keep up with the connection. Please try again."},
      {"finish_timeout", "Transcription took too long to finish. The latest words are available to copy."},
      {"session_rejected", "The speech service rejected the session. Please try again."},
  };
  for (const auto& [code, sentence] : table) {
    const UserFacingError e{QString(code)};
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), sentence);
    // Without a token to redact, the sentence of a UserFacingError comes back unchanged.
    EXPECT_EQ(failure_sentence(std::make_exception_ptr(e)), sentence);
  }
  try {
    // An unknown code is a programming error, so the constructor throws a logic_error instead of
    // falling back to some sentence.
    UserFacingError{QString("nope")};
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unknown customer failure code: nope");
  }

  using Kind = service::WebSocketError::Kind;
  // The sentence follows from the exception's type, and for socket errors from the kind. A refused
  // handshake means the service was reached, so it gets different advice from a timeout.
  EXPECT_EQ(failure_sentence(std::make_exception_ptr(service::WebSocketError(Kind::Handshake, 403))),
            "Vesk could not start the speech session. Please try again.");
  EXPECT_EQ(failure_sentence(std::make_exception_ptr(service::WebSocketError(Kind::Timeout))),
            "Could not reach the speech service. Check your internet connection.");
  EXPECT_EQ(failure_sentence(std::make_exception_ptr(SpeechTimeout())),
            "Could not reach the speech service. Check your internet connection.");
  EXPECT_EQ(failure_sentence(std::make_exception_ptr(os::AudioDeviceError(-9996, "Invalid device"))),
            "The microphone could not start. Choose a working microphone in Settings.");
  EXPECT_EQ(failure_sentence(std::make_exception_ptr(service::WebSocketError(Kind::Closed))), CONNECTION_FAILURE_MESSAGE);
  // The text of an exception with no mapping is replaced by the general sentence, so whatever a
  // library wrote into it does not reach the user.
  EXPECT_EQ(failure_sentence(std::make_exception_ptr(std::runtime_error("secret-token in a library text"))),
            CONNECTION_FAILURE_MESSAGE);
  // A null pointer needs its own check, since rethrowing one is undefined.
  EXPECT_EQ(failure_sentence(nullptr), CONNECTION_FAILURE_MESSAGE);

  // A token that happens to stand in a sentence is shown as "[redacted]".
  EXPECT_EQ(failure_sentence(std::make_exception_ptr(UserFacingError(QString("closing"))), "previous"),
            "The [redacted] connection is still closing. Try again in a moment.");
  EXPECT_EQ(redact_token("a tok b tok", "tok"), "a [redacted] b [redacted]");
  // An empty token would match at every position, so the text is returned as it is.
  EXPECT_EQ(redact_token("a b", ""), "a b");
}

TEST(Refined, PassResultsAndFailures) {
  QStringList logged;
  // The observer writes to logged by reference, so it has to be removed before the test ends. Only
  // errors are kept.
  const int observer = log::add_observer([&](log::Level level, const QString& m) {
    if (level == log::Level::Error) logged << m;
  });
  std::atomic<bool> cancelled{false};
  const auto check = [](const RefinedText& r, const QString& spoken, const QString& text, bool laid_out) {
    EXPECT_EQ(r.spoken, spoken);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(r.laid_out, laid_out);
  };
  int calls = 0;
  // A pass may return separate spoken and laid-out texts or a single string. This one uses the
  // first form and counts its calls.
  const Refine structured = [&](const QString& text, const QString& language) -> std::variant<Refined, QString> {
    ++calls;
    EXPECT_EQ(language, "de-DE");
    return Refined{text + " spoken", text + " laid", true};
  };
  // With no pass at all, the input serves as both the spoken and the final text and is not laid
  // out.
  check(refined("hallo", nullptr, "de-DE", &cancelled), "hallo", "hallo", false);
  check(refined("", structured, "de-DE", &cancelled), "", "", false);
  check(refined("hallo", structured, "de-DE", &cancelled), "hallo spoken", "hallo laid", true);
  // A plain string result fills both the spoken and the final text and never counts as laid out.
  check(refined("hallo", [](const QString& t, const QString&) -> std::variant<Refined, QString> { return t + "!"; },
                "de-DE", &cancelled),
        "hallo!", "hallo!", false);
  // Set before the call, so the pass is not started and the input comes back unchanged.
  cancelled = true;
  check(refined("hallo", structured, "de-DE", &cancelled), "hallo", "hallo", false);
  // Of the three calls given this pass, only the one with text and no cancellation ran it.
  EXPECT_EQ(calls, 1);
  // A pass that throws costs the user nothing but the refinement: the input is returned. The null
  // pointer shows that a cancel flag is optional.
  check(refined("geheim", [](const QString&, const QString&) -> std::variant<Refined, QString> {
          throw std::runtime_error("geheim words");
        }, "de-DE", nullptr),
        "geheim", "geheim", false);
  log::remove_observer(observer);
  // Only the thrown exception is an error; a missing pass, an empty text and a cancellation log
  // none.
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith("refine: skipped"));
  // The word stands both in the input and in the exception's text, so this covers leaks from
  // either.
  EXPECT_FALSE(logged[0].contains("geheim"));
}

TEST(LiveSocket, TheTokenTravelsPercentEncoded) {
  // Letters, digits and ~ . _ - stay as they are. Everything else is encoded by its UTF-8 bytes,
  // so "ü" becomes %C3%BC, and a space becomes %20 and not a plus sign.
  EXPECT_EQ(percent_encode(u("a&b%c d+e/f=g?ü~._-")), "a%26b%25c%20d%2Be%2Ff%3Dg%3F%C3%BC~._-");
  const test::TestCa& ca = test::TestCa::shared();
  test::WssServer::Options options;
  options.tls = ca.server_context();
  test::WssServer server(options);
  // Each mark here could damage a query string: & would end the value, # would start a fragment, +
  // may be read as a space. The %2F inside must arrive as those three characters, so its percent
  // sign has to be encoded as %25.
  const QString token = u("tok&en=1%2F+x y#z");
  auto socket = connect_live(LiveEndpoint{server.url(), ca.ca_pem()}, token);
  socket->close();
  EXPECT_EQ(server.tokens(), std::vector<std::string>{token.toStdString()});
  EXPECT_EQ(default_live_endpoint().url, CONSTRAINED_URL());
}

TEST(LiveSocket, SetupConfirmationRejectionAndTimeOut) {
  // Moved only by hand, so the 10-second limit can be tested without waiting for it.
  ManualClock clock;
  const Json setup = live_setup("en-US", true);
  {
    test::WssServer server;
    auto socket = connect_live({server.url(), {}}, "t");
    EXPECT_TRUE(confirm_setup(*socket, setup, clock, {}));
    EXPECT_EQ(server.texts(), std::vector<std::string>{wire_text(setup)});
  }
  {
    test::WssServer::Options options;
    // Valid JSON that is not the confirmation: it must be rejected at once and not waited past.
    options.setup_reply = R"({"somethingElse": {}})";
    test::WssServer server(options);
    auto socket = connect_live({server.url(), {}}, "t");
    try {
      confirm_setup(*socket, setup, clock, {});
      FAIL();
    } catch (const UserFacingError& e) {
      EXPECT_EQ(e.code(), "setup_rejected");
    }
  }
  {
    test::WssServer::Options options;
    // No reply at all, so both calls below can end only by cancellation or by time.
    options.setup_reply.reset();
    test::WssServer server(options);
    auto socket = connect_live({server.url(), {}}, "t");
    int polls = 0;
    // Cancelled while waiting: false, nothing thrown.
    EXPECT_FALSE(confirm_setup(*socket, setup, clock, [&] { return ++polls > 3; }));
    // Silence until the (manual) clock passes 10 s.
    int waits = 0;
    EXPECT_THROW(confirm_setup(*socket, setup, clock, [&] {
                   // Time stands still until the fifth poll and then jumps by the whole limit. The
                   // callback keeps returning false, so the wait can end only in a timeout.
                   if (++waits == 5) clock.advance(10.0);
                   return false;
                 }),
                 SpeechTimeout);
    // Fewer polls would mean that the timeout came before the clock had moved.
    EXPECT_GE(waits, 5);
  }
}

}  // namespace
}  // namespace vesk::speech::gemini
