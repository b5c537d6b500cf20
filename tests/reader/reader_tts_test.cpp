// The hosted speech client over real HTTPS: the request it sends, the event stream in pieces, retries,
// the busy back-off on a manual clock, cancellation of a blocked read, refusals and bad streams.
#include "reader/reader_gemini.h"

#include "reader/reader_client_fixture.h"
#include "service/backend.h"

#include <QRegularExpression>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace vesk::reader {
namespace {

using test::Exchange;
using test::HttpsServer;

// A list rather than a map, because the order matters: the request test expects Authorization
// before apikey on the wire.
const service::Headers SERVICE = {{"Authorization", "Bearer token-1"}, {"apikey", "public-key"}};

// Each test gets its own data directory, server, clock and usage list. The clock is shared with
// the client, so a test decides when waits and hand-over intervals elapse by advancing it.
struct TtsTest : ::testing::Test {
  test::TempDataDir data;
  HttpsServer server;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Json> usage;
  std::mutex usage_mutex;

  // Builds a fresh client against the fixture's server. The default header source ignores the key
  // and returns the same pair, so a test passes its own only to inspect the key, add a header or
  // throw.
  GeminiTTS client(ServiceHeaders headers = [](const QString&) { return SERVICE; }) {
    GeminiTTS::Options o;
    o.url = QString::fromStdString(server.url("/functions/v1/tts"));
    o.headers = std::move(headers);
    o.transport = stream_interaction_over(test::reader_client());
    o.clock = clock;
    return GeminiTTS(o);
  }
  // The callback holds a pointer to the fixture and takes the lock for each append, so it may be
  // called from another thread but must not outlive the test.
  UsageCallback usage_callback() {
    return [this](const Json& e) {
      std::lock_guard lock(usage_mutex);
      usage.push_back(e);
    };
  }
  void route_events(std::vector<std::string> events, int status = 200) {
    // The events and the status are captured by value, since the handler runs on later requests,
    // after this function's arguments are gone.
    server.route("POST", "/functions/v1/tts", [events, status](Exchange& ex) {
      ex.begin_stream(status, "text/event-stream");
      for (const auto& e : events) ex.sse(e);
      ex.end();
    });
  }
  // Runs one stream that is expected to fail and hands back its error for the test to inspect.
  // Other exception types pass through and fail the test by themselves.
  TTSStreamError failure(const GeminiTTS& tts, const QString& key = "key", CancelEventPtr cancel = CancelEvent::make()) {
    try {
      tts.stream(key, "Hello there.", "Kore", "en-US", 7, cancel, usage_callback());
    } catch (const TTSStreamError& e) {
      return e;
    }
    // ADD_FAILURE records the failure but does not leave the function, so an error still has to be
    // returned. Its message "none" matches none of the expected sentences.
    ADD_FAILURE() << "no failure";
    return TTSStreamError("none");
  }
};

TEST(SpeechText, TagShapedSpansBecomeParentheses) {
  // One character over the longest span that is replaced: 81 characters between the brackets stay
  // as they are, while the same text cut to 80 becomes a parenthesis.
  const QString long_inner(81, QChar('a'));
  struct Case {
    QString in;
    QString out;
  };
  // A space right after the opening bracket, a space right before the closing one, or a line feed
  // inside keeps a span from counting as a tag. In the nested case just the inner pair is
  // replaced, and the outer brackets stay.
  const Case cases[] = {
      {"a <b>word</b> here", "a (b)word(/b) here"},
      {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
      {"<" + long_inner + ">", "<" + long_inner + ">"},
      {"<" + long_inner.left(80) + ">", "(" + long_inner.left(80) + ")"},
      {"<one\ntwo>", "<one\ntwo>"},
      {"<a <b>>", "<a (b)>"},
      {"<a >", "<a >"},
      {"x<y>z", "x(y)z"},
  };
  for (const Case& c : cases) EXPECT_EQ(speech_text(c.in), c.out) << c.in.toStdString();
}

TEST_F(TtsTest, SendsItsBodyAndHeadersInOrderAndGathersTheAudio) {
  const QByteArray pcm = test::samples(9600, '\x05');
  server.route("POST", "/functions/v1/tts", [&](Exchange& ex) {
    // The server sends the client's own request id back, along with an upstream status that must
    // later show up as the number 200 in the backend_ack row.
    ex.begin_stream(200, "text/event-stream", true,
                    {{"X-Vesk-Request-Id", ex.request().header("X-Vesk-Request-Id").value_or("")},
                     {"X-Vesk-Upstream-Status", "200"}});
    ex.sse(R"({"event_type": "interaction.started"})");
    // The 9600 bytes arrive in two halves that must be joined in order. The second half names
    // audio/l16, and that is the type the chunk's metadata has to report.
    ex.sse(test::audio_event(pcm.left(4800)));
    ex.sse(test::audio_event(pcm.mid(4800), "audio/l16"));
    // The usage counts sit under an unrelated key, so they must be found at depth. Of the three
    // entries just the number survives: the flag and the list are missing from the expected
    // metadata.
    ex.sse(R"({"event_type": "interaction.completed", "interaction": {"status": "completed"}, "x": {"usageMetadata": {"promptTokenCount": 12, "flag": true, "list": [1]}}})");
    ex.sse("[DONE]");
    // Reading must stop at [DONE]. If this line were still parsed, the call would fail as an
    // invalid stream, like the "not json" case further down.
    ex.sse("not json after the end");
    ex.end();
  });
  const auto tts = client([](const QString& key) {
    EXPECT_EQ(key, "key-1");
    service::Headers h = SERVICE;
    h.emplace_back("Accept", "text/event-stream; q=1");  // a service header wins over the fixed one
    return h;
  });
  const TTSChunk chunk = tts.stream("key-1", "Say <b>this</b>", "Kore", "he-IL", 3, CancelEvent::make(), usage_callback(),
                                    {}, {{"X-Extra", "1"}});
  EXPECT_EQ(chunk.pcm, pcm);
  EXPECT_EQ(chunk.generation, 3);
  // Comparing the dumped string pins the key order and shows that nothing else was added, which a
  // comparison key by key would miss.
  EXPECT_EQ(chunk.metadata.dump(),
            R"({"mime_type":"audio/l16","sample_rate":24000,"channels":1,"usageMetadata":{"promptTokenCount":12}})");
  EXPECT_TRUE(usage.empty()) << "a successful chunk sends no usage event";

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  // The body is compared as text, so key order and spacing count too. The raw string needs the x
  // delimiter because the input ends in a parenthesis followed by a quote, which would close a
  // plain one.
  EXPECT_EQ(request.body,
            R"x({"model":"gemini-3.8-flash-lite-tts","input":"Say (b)this(/b)","response_format":{"type":"audio"},)x"
            R"x("generation_config":{"speech_config":[{"voice":"Kore","language":"he-IL"}]},"stream":true,"store":false})x");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  const std::vector<std::string> expected = {"Content-Type", "Accept", "Api-Revision", "Authorization", "apikey",
                                             "X-Extra", "X-Vesk-Request-Id"};
  // The HTTP layer adds headers of its own, so the list is reduced to the names of interest while
  // keeping wire order. The comparison then checks order, and a header sent twice, such as Accept,
  // would appear twice and fail.
  std::vector<std::string> ours;
  for (const auto& n : names) {
    if (std::find(expected.begin(), expected.end(), n) != expected.end()) ours.push_back(n);
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(request.header("Accept"), "text/event-stream; q=1");
  EXPECT_EQ(request.header("Api-Revision"), "2026-05-20");
  // A missing header becomes an empty string and then a null id, whose version is not Random, so
  // this also catches a request without an id.
  const QUuid id = QUuid::fromString(QString::fromStdString(request.header("X-Vesk-Request-Id").value_or("")));
  EXPECT_EQ(id.version(), QUuid::Random);
  EXPECT_EQ(chunk.request_id, id.toString(QUuid::WithoutBraces));

  const auto rows = test::diagnostics_rows(data);
  // One attempt that succeeds leaves exactly these three rows, in this order and under one request
  // id. A retry would add another started row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["event"], "started");
  EXPECT_EQ(rows[0]["attempt"], 1);
  EXPECT_EQ(rows[0]["generation"], 3);
  EXPECT_EQ(rows[1]["event"], "backend_ack");
  EXPECT_EQ(rows[1]["status"], 200);
  EXPECT_EQ(rows[1]["upstream_status"], 200);
  EXPECT_EQ(rows[2]["event"], "completed");
  EXPECT_EQ(rows[2]["audio_bytes"], 9600);
  for (const auto& row : rows) EXPECT_EQ(row["request_id"], chunk.request_id->toStdString());
}

// A hand-over needs enough new audio, enough time since the last one, or an event that is not
// audio. The server script sets up each of these in turn, and the sizes checked at the end show
// which piece caused which hand-over.
TEST_F(TtsTest, HandsOverGrowingPartialsWhileTheStreamIsOpen) {
  std::atomic<int> handed{0};
  const QByteArray second = test::samples(48000, '\x01');  // one second at 24 kHz
  server.route("POST", "/functions/v1/tts", [&](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.sse(test::audio_event(second));
    ex.delay(20ms);
    ex.sse(test::audio_event(test::samples(100, '\x02')));  // too little, too soon for a hand-over
    ex.sse(R"({"event_type": "content.stop"})");            // any other event hands over what grew
    ex.sse(R"({"event_type": "content.stop"})");            // nothing new: no hand-over
    ex.sse(test::audio_event(second));
    // Waits for the hand-overs of 48000, 48100 and 96100 bytes before the clock moves, so the
    // advance cannot count towards an earlier piece. The loop gives up after about two seconds, so
    // a lost hand-over fails the test instead of hanging it.
    for (int i = 0; i < 1000 && handed < 3; ++i) std::this_thread::sleep_for(2ms);
    clock->advance(0.3);  // a quarter second has passed: even a little new audio is handed over
    ex.sse(test::audio_event(test::samples(100, '\x03')));
    // The clock has not moved since the last hand-over and 100 bytes are too few, so this piece is
    // held back and appears only in the finished chunk of 96300 bytes.
    ex.sse(test::audio_event(test::samples(100, '\x04')));
    ex.end();
  });
  std::vector<QByteArray> partials;
  const TTSChunk chunk = client().stream("key", "Text.", "Kore", "en-US", 1, CancelEvent::make(), {},
                                         [&](const QByteArray& pcm, const Json& metadata) {
                                           partials.push_back(pcm);
                                           // Must come before the throw, because the server's loop
                                           // waits for this count to reach 3.
                                           ++handed;
                                           EXPECT_FALSE(metadata.contains("usageMetadata"));
                                           // Every hand-over throws, yet four arrive and the chunk
                                           // is complete: a failing callback must not end the
                                           // stream.
                                           throw std::runtime_error("the caller's own failure");
                                         });
  ASSERT_EQ(partials.size(), 4u);
  EXPECT_EQ(partials[0].size(), 48000);
  EXPECT_EQ(partials[1].size(), 48100);
  EXPECT_EQ(partials[2].size(), 96100);
  EXPECT_EQ(partials[3].size(), 96200);
  EXPECT_EQ(chunk.pcm.size(), 96300) << "the last piece comes with the chunk, not as a hand-over";
  // Each partial holds the audio from its beginning, not just what is new, so a receiver replaces
  // what it had rather than appending.
  for (const auto& p : partials) EXPECT_TRUE(chunk.pcm.startsWith(p));
}

TEST_F(TtsTest, AServerFailureIsTriedOnceMore) {
  std::atomic<int> calls{0};
  server.route("POST", "/functions/v1/tts", [&](Exchange& ex) {
    // The old value is tested, so just the first request gets the 503 and the next one gets audio.
    if (calls++ == 0) {
      ex.respond(503, R"({"code": "upstream"})");
      return;
    }
    ex.begin_stream(200, "text/event-stream");
    ex.sse(test::audio_event(test::samples(480, '\x03')));
    ex.end();
  });
  const TTSChunk chunk = client().stream("key", "Text.", "Kore", "en-US", 4, CancelEvent::make(), usage_callback());
  EXPECT_EQ(chunk.pcm.size(), 480);
  // The failed attempt reports one usage event with zero seconds, and the successful retry adds
  // none.
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "failed");
  EXPECT_EQ(usage[0]["category"], "tts");
  EXPECT_EQ(usage[0]["seconds"], 0);
  EXPECT_EQ(usage[0]["generation"], 4);
  EXPECT_FALSE(usage[0].dump().find("Text.") != std::string::npos) << "no text in a usage event";

  // Both attempts write a started row under an id of their own, and the chunk carries the id of
  // the attempt that delivered the audio.
  std::vector<std::string> started;
  for (const auto& row : test::diagnostics_rows(data)) {
    if (row["event"] == "started") started.push_back(row["request_id"]);
  }
  ASSERT_EQ(started.size(), 2u);
  EXPECT_NE(started[0], started[1]);
  EXPECT_EQ(started[1], chunk.request_id->toStdString());
  const auto requests = server.requests();
  EXPECT_NE(requests[0].connection, requests[1].connection) << "each attempt has a connection of its own";
}

// The last two columns tell a retry from a final answer: a 503 leads to two requests with a usage
// event each, while these 4xx refusals stop after one.
TEST_F(TtsTest, RefusalsGiveTheirSentencesCodesAndStatuses) {
  struct Case {
    int status;
    std::string body;
    QString message;
    std::optional<QString> code;
    int requests;
    std::size_t usage_events;
  };
  // The code at the front is one the client knows from a short body. That the big reply still
  // gives no code shows that its size alone rules it out.
  const std::string big = R"({"code": "rate_limited", "pad": ")" + std::string(20 * 1024, 'x') + "\"}";
  const Case cases[] = {
      {503, "{}", TTS_UNAVAILABLE_MESSAGE, std::nullopt, 2, 2},
      {429, R"({"code": "rate_limited"})", "The reading voice is at its limit right now. Try again in a few minutes.",
       QString("rate_limited"), 1, 1},
      {401, R"({"code": "signed_out"})", "Please sign in to Vesk.", QString("signed_out"), 1, 1},
      {400, big, TTS_UNAVAILABLE_MESSAGE, std::nullopt, 1, 1},  // 20 KiB: never looked at
      {400, "not json", TTS_UNAVAILABLE_MESSAGE, std::nullopt, 1, 1},
      {400, R"({"code": "Provider said: secret"})", TTS_UNAVAILABLE_MESSAGE, std::nullopt, 1, 1},
  };
  for (const Case& c : cases) {
    // A new server per case starts the request count at zero, so retries in one case cannot leak
    // into the next.
    HttpsServer own;
    own.route("POST", "/tts", [&](Exchange& ex) { ex.respond(c.status, c.body, "application/json", {{"X-Vesk-Upstream-Status", "5x3"}}); });
    GeminiTTS::Options o;
    o.url = QString::fromStdString(own.url("/tts"));
    o.headers = [](const QString&) { return SERVICE; };
    o.transport = stream_interaction_over(test::reader_client());
    o.clock = clock;
    usage.clear();
    const TTSStreamError e = failure(GeminiTTS(o));
    EXPECT_EQ(e.message(), c.message) << c.status;
    EXPECT_EQ(e.code, c.code) << c.status;
    EXPECT_EQ(e.status, c.status);
    EXPECT_FALSE(e.upstream_status) << "only digits count as the upstream status";
    EXPECT_TRUE(e.request_id);
    EXPECT_EQ(static_cast<int>(own.request_count()), c.requests) << c.status;
    EXPECT_EQ(usage.size(), c.usage_events) << c.status;
  }
}

// The HTTP exchange succeeds with 200 in each case and the failure lies in the events. Streams
// that end without any audio are requested a second time, while the others fail on the first
// request.
TEST_F(TtsTest, BadStreamsFailWithFixedSentences) {
  const std::string audio = test::audio_event(test::samples(480, '\x01'));
  struct Case {
    const char* name;
    std::vector<std::string> events;
    QString message;
    std::optional<QString> code;
    int requests;
  };
  const Case cases[] = {
      {"text delta", {R"({"event_type": "step.delta", "delta": {"type": "text", "text": "hi"}})"}, TTS_UNEXPECTED_TEXT, {}, 1},
      {"other delta skipped, no audio", {R"({"event_type": "step.delta", "delta": {"type": "thought"}})"}, TTS_NO_AUDIO, QString("no_audio"), 2},
      {"mp3", {test::audio_event(test::samples(4, 'a'), "audio/mpeg")}, TTS_UNSUPPORTED_FORMAT, {}, 1},
      {"rate change", {audio, test::audio_event(test::samples(4, 'a'), "audio/pcm", 16000)}, TTS_FORMAT_CHANGED, {}, 1},
      {"two channels", {R"({"event_type": "step.delta", "delta": {"type": "audio", "channels": 2, "data": "AAAA"}})"}, TTS_INVALID_AUDIO, {}, 1},
      {"bad base64", {R"({"event_type": "step.delta", "delta": {"type": "audio", "data": "A*=="}})"}, TTS_INVALID_AUDIO, {}, 1},
      {"not json", {audio, "{half"}, TTS_INVALID_AUDIO, QString("invalid_stream"), 1},
      {"empty data", {audio, ""}, TTS_INVALID_AUDIO, QString("invalid_stream"), 1},
      {"not a map", {"[1, 2]"}, TTS_INVALID_AUDIO, {}, 1},
      {"unfinished", {audio, R"({"event_type": "interaction.completed", "interaction": {"status": "failed"}})"}, TTS_UNFINISHED, {}, 1},
      {"quota", {R"({"event_type": "error", "error": {"code": "quota_exceeded"}})"}, TTS_QUOTA_MESSAGE, QString("quota_exceeded"), 1},
      {"hosted code", {R"({"event_type": "error", "error": {"code": "busy"}})"}, "Speech is busy. Try again shortly.", QString("busy"), 1},
      {"unknown code", {R"({"event_type": "error", "error": {"code": "secret provider text"}})"}, TTS_UNAVAILABLE_MESSAGE, {}, 1},
      {"only other events", {R"({"event_type": "interaction.started"})"}, TTS_NO_AUDIO, QString("no_audio"), 2},
  };
  for (const Case& c : cases) {
    HttpsServer own;
    own.route("POST", "/tts", [&](Exchange& ex) {
      ex.begin_stream(200, "text/event-stream");
      // Written by hand to add event and id fields. The client has to skip them and read just the
      // data line, or every case would fail for the wrong reason.
      for (const auto& e : c.events) ex.send("event: x\nid: 1\ndata: " + e + "\n\n");
      ex.end();
    });
    GeminiTTS::Options o;
    o.url = QString::fromStdString(own.url("/tts"));
    o.headers = [](const QString&) { return SERVICE; };
    o.transport = stream_interaction_over(test::reader_client());
    const TTSStreamError e = failure(GeminiTTS(o));
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    // The status is kept for refused requests, so an error found inside a stream that began with
    // 200 carries none.
    EXPECT_FALSE(e.status) << c.name;
    EXPECT_EQ(static_cast<int>(own.request_count()), c.requests) << c.name;
  }

  // A stream that simply ends after its audio is a whole sentence.
  route_events({audio});
  // The stream has neither a completed event nor [DONE]. That is accepted, unlike a completed
  // event whose status is not "completed", which is the unfinished case above.
  EXPECT_EQ(client().stream("key", "Hi.", "Kore", "en-US", 1, CancelEvent::make()).pcm.size(), 480);
}

TEST_F(TtsTest, NobodySignedInFailsBeforeOrWithOneUsageEvent) {
  // The route would answer with audio, so a request count of zero really shows that nothing was
  // sent.
  route_events({test::audio_event(test::samples(4, 'a'))});
  // An empty key fails before a request id exists and before any usage event is sent.
  TTSStreamError e = failure(client(), "");
  EXPECT_EQ(e.message(), "Please sign in to Vesk.");
  EXPECT_EQ(e.code, "signed_out");
  EXPECT_FALSE(e.request_id);
  EXPECT_EQ(server.request_count(), 0u);

  // Here the key is present but the header source throws. By then the attempt has its id, so the
  // error carries one and a usage event goes out. The single event counted below also proves that
  // the empty key sent none.
  e = failure(client([](const QString&) -> service::Headers { throw service::backend::BackendError("signed_out"); }));
  EXPECT_EQ(e.message(), "Please sign in to Vesk.");
  EXPECT_EQ(e.code, "signed_out");
  EXPECT_TRUE(e.request_id);
  EXPECT_EQ(usage.size(), 1u);
  EXPECT_EQ(server.request_count(), 0u);

  // Text, voice and language are checked before anything goes out.
  EXPECT_THROW(client().stream("key", "", "Kore", "en-US", 1, CancelEvent::make()), TTSStreamError);
  EXPECT_THROW(client().stream("key", "Hi", "", "en-US", 1, CancelEvent::make()), TTSStreamError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TtsTest, BusyWaitsTwoSecondsAtATimeForAtMostAMinute) {
  std::vector<double> times;
  std::mutex times_mutex;
  // Notes the manual time of each request, from which the gaps between attempts are checked. The
  // inner block frees the lock before the reply goes out.
  server.route("POST", "/functions/v1/tts", [&](Exchange& ex) {
    {
      std::lock_guard lock(times_mutex);
      times.push_back(clock->monotonic());
    }
    ex.respond(429, R"({"code": "busy"})");
  });
  std::atomic<bool> done{false};
  // The client's waits run on the manual clock and would not end by themselves. This thread moves
  // it 0.05 seconds per step of at least a millisecond, so a two-second wait takes 40 steps and
  // the whole minute a little over a second of real time.
  std::thread advancer([&] {
    while (!done) {
      clock->advance(0.05);
      std::this_thread::sleep_for(1ms);
    }
  });
  const double start = clock->monotonic();
  const TTSStreamError e = failure(client());
  done = true;
  advancer.join();
  EXPECT_EQ(e.status, 429);
  EXPECT_EQ(e.code, "busy");
  EXPECT_EQ(e.message(), "Speech is busy. Try again shortly.");
  EXPECT_TRUE(usage.empty()) << "a busy refusal sends no usage event";
  ASSERT_GE(times.size(), 2u);
  // Thirty waits of two seconds fill the minute, and the first request comes before any wait,
  // which makes at most 31 requests.
  EXPECT_LE(times.size(), 31u) << "at most 30 waits";
  // The times are sums of many 0.05 steps, so a tiny tolerance absorbs the rounding.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 2.0 - 1e-9);
  // A wait begun just before the minute is up may still run its two seconds, hence 62. The extra
  // half second covers steps the advancing thread makes meanwhile.
  EXPECT_LE(times.back() - start, 62.0 + 0.5) << "no wait begun after a minute";
  // The lower bound catches a client that gives up early, which the upper bounds would let pass.
  EXPECT_GE(clock->monotonic() - start, 58.0);
  EXPECT_GT(clock->monotonic() - start, 0.0);

  // Cancelling during a wait ends the call as cancelled, with no further request.
  auto cancel = CancelEvent::make();
  // The server still counts the requests of the first half, so the check below is relative: one
  // more request and no other after the cancel.
  const std::size_t before = server.request_count();
  std::thread canceller([&] {
    // The request has to arrive first, and the 30 ms then let the client read the refusal and
    // begin its wait. The cancel is set before the clock moves, so the woken wait finds it, and
    // 0.05 seconds are far too few to end the two-second wait by themselves.
    server.wait_for_requests(before + 1, 5s);
    std::this_thread::sleep_for(30ms);
    cancel->set();
    clock->advance(0.05);  // wakes the wait's current slice
  });
  const TTSStreamError cancelled = failure(client(), "key", cancel);
  canceller.join();
  EXPECT_EQ(cancelled.message(), TTS_CANCELLED);
  EXPECT_FALSE(cancelled.request_id) << "a cancel found during a busy wait carries no request id";
  EXPECT_EQ(server.request_count(), before + 1);
}

TEST_F(TtsTest, ACancelDuringABlockedReadEndsWithinATenthOfASecond) {
  server.route("POST", "/functions/v1/tts", [&](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.sse(test::audio_event(test::samples(48000, '\x01')));
    // The server stays silent for ten seconds with the connection open, so an end within 100 ms
    // can only come from the cancel.
    ex.hang(10s);
  });
  auto cancel = CancelEvent::make();
  std::atomic<bool> partial{false};
  std::chrono::steady_clock::time_point set_at;
  std::thread canceller([&] {
    // Waits for the first hand-over, which proves that the audio was read, then 50 ms more so that
    // the client is back in a read with nothing to receive.
    for (int i = 0; i < 500 && !partial; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    // Taken just before the cancel is set, so the measured time covers the whole reaction of the
    // client.
    set_at = std::chrono::steady_clock::now();
    cancel->set();
  });
  TTSStreamError e("none");
  try {
    client().stream("key", "Text.", "Kore", "en-US", 2, cancel, usage_callback(),
                    [&](const QByteArray&, const Json&) { partial = true; });
  } catch (const TTSStreamError& error) {
    e = error;
  }
  // Measured before the join, so that waiting for the other thread is not counted.
  const auto after = std::chrono::steady_clock::now() - set_at;
  canceller.join();
  EXPECT_TRUE(partial);
  EXPECT_LT(after, 100ms);
  EXPECT_EQ(e.message(), TTS_CANCELLED);
  // Unlike a cancel during a busy wait, this one hits a running attempt, so the error names its
  // request, and a usage event and a diagnostics row record it as cancelled.
  EXPECT_TRUE(e.request_id);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "cancelled");
  const auto rows = test::diagnostics_rows(data);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["event"], "cancelled");
}

TEST_F(TtsTest, AnOverlongEventLineIsInvalidAudio) {
  server.route("POST", "/functions/v1/tts", [&](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    // The field name and the quotes put the line eight bytes over the limit. No blank line
    // follows, so the event is not complete either: the length of the line has to be what fails,
    // with the code invalid_stream.
    ex.send("data: \"" + std::string(MAX_EVENT_LINE_BYTES, 'x') + "\"\n");
    ex.end();
  });
  const TTSStreamError e = failure(client());
  EXPECT_EQ(e.message(), TTS_INVALID_AUDIO);
  EXPECT_EQ(e.code, "invalid_stream");
}

}  // namespace
}  // namespace vesk::reader
