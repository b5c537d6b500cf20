// The word-timing client: certain matches only, strict times, the word under the voice, the cost,
// and one usage event per request sent over real HTTPS.
#include "reader/reader_alignment.h"

#include "reader/reader_client_fixture.h"

#include <gtest/gtest.h>

namespace vesk::reader::alignment {
namespace {

using test::Exchange;
using test::HttpsServer;

// One heard word as the service would send it. Offsets stay strings so that a case can hold a
// malformed one such as "1.5" or "1e3s". The pointers own nothing, so whatever they point to must
// outlive the Word.
struct Word {
  const char* text;
  const char* start;
  const char* end;
};

// Nests the words at steps[0].content[0].annotations. An entry of another type goes first, so the
// client has to skip what is not "word_info", and the first word sits at index 1, not 0.
Json reply_of(const std::vector<Word>& words) {
  Json notes = Json::array({{{"type", "other"}}});
  for (const Word& w : words) notes.push_back({{"type", "word_info"}, {"text", w.text}, {"start_offset", w.start}, {"end_offset", w.end}});
  Json item = Json::object();
  item["annotations"] = notes;
  Json step = Json::object();
  step["content"] = Json::array({item});
  Json reply = Json::object();
  reply["steps"] = Json::array({step});
  return reply;
}

// Heard words one second apart, each lasting half a second.
std::vector<Word> spaced(const std::vector<const char*>& texts) {
  // The returned Words point into these strings, so they must survive the return. The next call
  // clears them, so use one result up before asking for another.
  static std::vector<std::string> times;
  times.clear();
  times.reserve(texts.size() * 2);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    times.push_back(std::to_string(i) + "s");
    times.push_back(std::to_string(i) + ".5s");
  }
  std::vector<Word> out;
  // Pointers are taken after the last push_back, when nothing can move the strings any more. Word
  // 2 gets "2s" and "2.5s".
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({texts[i], times[2 * i].c_str(), times[2 * i + 1].c_str()});
  return out;
}

// Keeps the index of the matched word in the text and drops the times, for tests where just the
// matching matters.
std::vector<int> tokens(const std::vector<Timing>& timings) {
  std::vector<int> out;
  for (const Timing& t : timings) out.push_back(t.token);
  return out;
}

// A word that could pair in two ways gets no timing, and too small a share of certain words
// empties the result. In "the cat the dog" the heard "the" fits two places, which leaves "dog" as
// one of four: nothing is returned. The bare dash gets no timing but still takes index 1, so
// "naïve" is token 2.
TEST(AlignWords, OnlyCertainMatchesGetTimings) {
  struct Case {
    const char* name;
    QString text;
    std::vector<const char*> heard;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"punctuation and case", "Hello, world!", {"hello", "world"}, {0, 1}},
      {"accents and a bare dash", "Caf\u00e9 \u2014 na\u00efve", {"cafe", "naive"}, {0, 2}},
      {"repeats that pair two ways", "la la la", {"la", "la"}, {}},
      {"one certain of four", "the cat the dog", {"the", "dog"}, {}},
      {"seven of ten is enough", "a b c d e f g h i j", {"a", "b", "c", "d", "e", "f", "g"}, {0, 1, 2, 3, 4, 5, 6}},
      {"six of ten is not", "a b c d e f g h i j", {"a", "b", "c", "d", "e", "f"}, {}},
      {"a substitution is doubt", "one two three four five six seven eight nine ten",
       {"one", "two", "three", "four", "five", "six", "seven", "eight", "nein", "ten"}, {0, 1, 2, 3, 4, 5, 6, 7, 9}},
      {"full case folding", "STRASSE", {"stra\u00dfe"}, {0}},
  };
  for (const Case& c : cases) {
    // The longest case ends at 9.5 s, well inside the 60000 ms of audio, so the times are never
    // the reason for an empty result here.
    EXPECT_EQ(tokens(align_words(c.text, reply_of(spaced(c.heard)), 60000.0)), c.expected) << c.name;
  }
  // All the words differ and both lists are equal, so each match would be certain: it is the count
  // that empties the result. 400 words are matched, 401 are not.
  QStringList many;
  for (int i = 0; i < 401; ++i) many << QString("w%1").arg(i);
  EXPECT_TRUE(certain_matches(many, many).empty());
  many.removeLast();
  EXPECT_EQ(certain_matches(many, many).size(), 400u);
}

// Offsets turn from seconds into milliseconds: "0.4s" is 400. A word may start exactly where the
// one before ends, and end exactly where the audio does. One bad time drops the good words too,
// while a word of zero length loses just its own timing.
TEST(AlignWords, ATimeOutOfFormatOrOrderEmptiesTheWholeResult) {
  struct Case {
    const char* name;
    std::vector<Word> words;
    double duration;
    std::vector<Timing> expected;
  };
  const Case cases[] = {
      {"good", {{"a", "0.1s", "0.4s"}, {"b", "0.4s", "12s"}}, 12000, {{0, 100, 400}, {1, 400, 12000}}},
      {"no s", {{"a", "0.1s", "0.4s"}, {"b", "1.5", "2s"}}, 12000, {}},
      {"negative", {{"a", "-0.2s", "0.4s"}}, 12000, {}},
      {"exponent", {{"a", "0s", "1e3s"}}, 12000, {}},
      {"overlap", {{"a", "0.1s", "0.5s"}, {"b", "0.4s", "0.9s"}}, 12000, {}},
      {"past the audio", {{"a", "0.1s", "0.5s"}, {"b", "0.6s", "1.1s"}}, 1000, {}},
      {"end before start", {{"a", "0.5s", "0.1s"}}, 12000, {}},
      {"zero length keeps neighbours", {{"a", "0.1s", "0.4s"}, {"b", "0.4s", "0.4s"}, {"c", "0.5s", "0.9s"}}, 12000,
       {{0, 100, 400}, {2, 500, 900}}},
  };
  for (const Case& c : cases) {
    // The text is made of the heard words themselves, so matching leaves no doubt and the times
    // alone decide.
    QStringList text;
    for (const Word& w : c.words) text << w.text;
    EXPECT_EQ(align_words(text.join(' '), reply_of(c.words), c.duration), c.expected) << c.name;
  }
  EXPECT_TRUE(align_words("a b", Json{{"steps", "not a list"}}, 1000).empty());
  Json bad = reply_of({{"a", "0s", "1s"}});
  // Index 1 is the first word, after the entry of another type. Its text becomes a number, which
  // must not make the parsing throw.
  bad["steps"][0]["content"][0]["annotations"][1]["text"] = 3;
  EXPECT_TRUE(align_words("a b", bad, 1000).empty());
}

// The result is the token, not the place in the list: 999 gives 3 from the third entry. A gap
// gives -1, as at 700, where token 1 has just ended and the next timing starts at 900.
TEST(WordAt, CoversStartToJustBeforeEnd) {
  const std::vector<Timing> t = {{0, 100, 400}, {1, 400, 700}, {3, 900, 1000}};
  const std::pair<double, int> cases[] = {{50, -1}, {100, 0}, {399.9, 0}, {400, 1}, {700, -1}, {800, -1}, {999, 3}, {1000, -1}};
  for (const auto& [position, token] : cases) EXPECT_EQ(word_at(t, position), token) << position;
  EXPECT_EQ(word_at({}, 0), -1);
}

// Without usable token counts, the price is 0.005 per minute of audio: 30 s is half a minute, so
// 0.0025. A boolean is not taken as a count, and one such field is enough to fall back to the
// minutes.
TEST(AlignmentCost, ReportedTokensElseMinutesOfAudio) {
  const Json tokens = {{"usage", {{"total_input_tokens", 1000}, {"total_output_tokens", 100}}}};
  EXPECT_NEAR(alignment_cost(30, &tokens), 0.0032, 1e-12);
  EXPECT_NEAR(alignment_cost(30, nullptr), 0.0025, 1e-12);
  const Json boolean = {{"usage", {{"total_input_tokens", true}, {"total_output_tokens", 100}}}};
  EXPECT_NEAR(alignment_cost(30, &boolean), 0.0025, 1e-12);
}

// Each call of client() builds a new client for the same server, while the usage events of all of
// them gather in one list. Tests clear that list between steps.
struct AlignTest : ::testing::Test {
  HttpsServer server;
  std::vector<Json> usage;
  // The header source is a parameter so that a test can pass one that throws, as when nobody is
  // signed in.
  GeminiAlignment client(GeminiAlignment::HeaderSource headers = [](const QString&) {
    return service::Headers{{"Authorization", "Bearer t"}};
  }) {
    return GeminiAlignment(QString::fromStdString(server.url("/functions/v1/reader-align")), std::move(headers),
                           service::transport_over(test::reader_client()));
  }
  // The callback holds the fixture's address, so it must not be called after the test has ended.
  std::function<void(const Json&)> on_usage() {
    return [this](const Json& e) { usage.push_back(e); };
  }
};

TEST_F(AlignTest, SendsTheChunkAsWavAndTimesItsWords) {
  auto cancel = CancelEvent::make();
  std::atomic<bool> cancel_on_reply{false};
  // One handler serves both requests below; the flag decides whether the cancel arrives together
  // with the good reply.
  server.route("POST", "/functions/v1/reader-align", [&](Exchange& ex) {
    if (cancel_on_reply) cancel->set();  // the reader moved on while the good reply was coming
    ex.respond(200, reply_of({{"hello", "0.1s", "0.5s"}, {"world", "0.6s", "0.9s"}}).dump());
  });
  const QByteArray pcm(48000, '\0');  // one second
  // The empty format object means 24 kHz mono of 16 bits, so 48000 bytes count as the 1.0 second
  // reported below.
  const auto timings = client().align("key", "Hello, world!", pcm, Json::object(), cancel, on_usage());
  EXPECT_EQ(tokens(timings), (std::vector<int>{0, 1}));
  const auto body = *json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["model"], "gemini-3.5-transcribe");
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["input"][0]["mime_type"], "audio/wav");
  // The raw samples must have been wrapped in a WAV header before the base64 encoding.
  EXPECT_TRUE(QByteArray::fromBase64(QByteArray::fromStdString(body["input"][0]["data"])).startsWith("RIFF"));
  EXPECT_EQ(body["generation_config"]["transcription_config"]["mode"]["timestamp_granularities"], Json::array({"word"}));
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "completed");
  EXPECT_EQ(usage[0]["seconds"], 1.0);
  EXPECT_EQ(usage[0]["category"], "alignment");

  usage.clear();
  cancel_on_reply = true;
  // The reply is as good as the first one, yet its timings are dropped. The request did go out, so
  // its usage is still reported, as cancelled.
  EXPECT_TRUE(client().align("key", "Hello, world!", pcm, Json::object(), cancel, on_usage()).empty());
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "cancelled");

  // Cancelled before, or nobody signed in: nothing is sent and nothing reported.
  usage.clear();
  // `cancel` is still set from the step above, which stops the first call. The second has a fresh
  // event and fails on its headers instead.
  const std::size_t sent = server.request_count();
  EXPECT_TRUE(client().align("key", "Hi", pcm, Json::object(), cancel, on_usage()).empty());
  EXPECT_TRUE(client([](const QString&) -> service::Headers { throw std::runtime_error("signed out"); })
                  .align("key", "Hi", pcm, Json::object(), CancelEvent::make(), on_usage())
                  .empty());
  EXPECT_EQ(server.request_count(), sent);
  EXPECT_TRUE(usage.empty());
  // An unsupported format is the caller's mistake, so it throws instead of giving an empty result
  // as the failures above do.
  EXPECT_THROW(client().align("key", "Hi", pcm, Json{{"channels", 2}}, CancelEvent::make(), on_usage()), std::invalid_argument);
}

// An error status gives no timings and no exception, but the audio is still priced: 4800 bytes are
// 0.1 s, charged at the rate per minute. The null format falls back to the defaults.
TEST_F(AlignTest, FailedRequestsReportOnceAndTimeNothing) {
  server.reply("POST", "/functions/v1/reader-align", 500, R"({"error": "x"})");
  EXPECT_TRUE(client().align("key", "Hi", QByteArray(4800, '\0'), Json(), CancelEvent::make(), on_usage()).empty());
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "failed");
  EXPECT_NEAR(usage[0]["estimate_cost"].get<double>(), 0.1 / 60 * 0.005, 1e-12);
}

}  // namespace
}  // namespace vesk::reader::alignment
