// The vision reading client over real HTTPS: the image it sends, the streamed transcription decoded
// as it grows, the usage estimate, refusals, and the warmed connection.
#include "reader/reader_gemini.h"

#include "reader/reader_client_fixture.h"

#include <QBuffer>
#include <QImageReader>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vesk::reader {
namespace {

using test::Exchange;
using test::HttpsServer;

// A QImage made from a size and a format has undefined pixels, so it is filled to give each test
// the same picture.
capture::CaptureFrame frame(int w, int h) {
  capture::CaptureFrame f;
  f.image = QImage(w, h, QImage::Format_RGB32);
  f.image.fill(Qt::white);
  return f;
}

// Wraps a text in the reply shape candidates, content, parts. The text is itself JSON, and may be
// just a fragment of it: dumping escapes it, so the outer reply stays valid even when the inner
// text stops in the middle of an escape. A null usage leaves the key out.
std::string reply_piece(const std::string& text, const Json& usage = nullptr) {
  Json part = Json::object();
  part["text"] = text;
  Json content = Json::object();
  content["parts"] = Json::array({part});
  Json candidate = Json::object();
  candidate["content"] = content;
  Json reply = Json::object();
  reply["candidates"] = Json::array({candidate});
  if (!usage.is_null()) reply["usageMetadata"] = usage;
  return reply.dump();
}

struct VisionTest : ::testing::Test {
  HttpsServer server;
  std::vector<Json> usage;
  // Returns a new reader on each call, so a kept connection is not carried from one call to the
  // next. The warm-up test therefore holds on to a single reader.
  VisualReader reader() {
    VisualReader::Options o;
    o.url = QString::fromStdString(server.url("/functions/v1/vision"));
    o.headers = [](const QString&) { return service::Headers{{"Authorization", "Bearer t"}, {"apikey", "k"}}; };
    o.client = test::reader_client();
    return VisualReader(o);
  }
  UsageCallback on_usage() {
    return [this](const Json& e) { usage.push_back(e); };
  }
};

TEST(VisionPrompt, IsExactAndTheSchemaKeepsItsOrder) {
  // The estimate in the next test counts 130 prompt tokens, which is 520 characters at four per
  // token. A changed prompt has to change both numbers.
  EXPECT_EQ(std::strlen(vision::VISUAL_PROMPT), 520u);
  // With text ahead of language in the reply, partial text can be shown before the language has
  // arrived.
  EXPECT_EQ(vision::response_schema()["propertyOrdering"], Json::array({"text", "language"}));
}

// The crop is sent at 1600 x 800, its longer side reduced and its proportions kept, but the cost
// is worked out from the original 2000 x 1000.
TEST_F(VisionTest, ALargeCropIsScaledButEstimatedAtItsOwnSize) {
  server.reply("POST", "/functions/v1/vision", 200, reply_piece(R"({"text": "Hello", "language": "fr"})"));
  const ReaderContent content = reader().extract("key", {frame(2000, 1000)}, 5, CancelEvent::make(), on_usage());
  EXPECT_EQ(content.text(), "Hello");
  // The bare code from the reply is completed with a region. A tag that is not recognised becomes
  // "und", as the streaming test shows.
  EXPECT_EQ(content.language(), "fr-FR");
  EXPECT_EQ(content.source(), ReaderSource::visual);
  EXPECT_FALSE(content.complete());

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer t");
  const auto body = json::parse(request.body);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("stream")) << "only the streamed request says so";
  EXPECT_EQ((*body)["model"], "gemini-3.1-flash-lite");
  const Json& parts = (*body)["contents"][0]["parts"];
  EXPECT_EQ(parts[0]["text"], vision::VISUAL_PROMPT);
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/jpeg");
  // The image is decoded again from the request body, so the size checked is that of the picture
  // actually sent.
  const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(parts[1]["inlineData"]["data"]));
  QImage sent;
  ASSERT_TRUE(sent.loadFromData(jpeg, "JPEG"));
  EXPECT_EQ(sent.size(), QSize(1600, 800));
  EXPECT_EQ((*body)["generationConfig"]["responseJsonSchema"]["propertyOrdering"], Json::array({"text", "language"}));

  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "completed");
  EXPECT_EQ(usage[0]["basis"], "estimated image and text tokens");
  // 3 x 2 tiles of 258, 130 prompt tokens, ceil(36 / 4) output tokens.
  const double expected = (1548 + 130) * 0.25 / 1e6 + 9 * 1.5 / 1e6;
  // That is 1678 input tokens at 0.25 per million and 9 output tokens at 1.5 per million, 0.000433
  // in all. The reply reported no tokens, which is why the estimate is used.
  EXPECT_NEAR(usage[0]["estimate_cost"].get<double>(), expected, 1e-12);
  // A small image counts as a single tile of 258 tokens.
  EXPECT_EQ(VisualReader::image_token_count(frame(300, 200).image), 258);
}

TEST_F(VisionTest, StreamsTheTranscriptionAsItGrowsAcrossSplitEscapes) {
  server.route("POST", "/functions/v1/vision", [](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    // The pieces break where decoding is hardest: after a lone backslash, within the four digits
    // of an escape, and between the two halves of a surrogate pair. Each cut has to be bridged by
    // the next piece.
    ex.sse(reply_piece(R"({"text": "Line one\)"));
    ex.sse(reply_piece(R"(nLine \u00)"));
    // An empty event is skipped here, whereas the speech client treats one as an invalid stream.
    ex.sse("");
    ex.sse(reply_piece(R"(e9 two \ud83d)"));
    ex.sse(reply_piece(R"(\ude00")"));
    ex.sse(reply_piece(R"x(, "language": "xx-YY"})x", {{"promptTokenCount", 1800}, {"candidatesTokenCount", 20}}));
    ex.sse("[DONE]");
    ex.end();
  });
  std::vector<QString> partials;
  const ReaderContent content = reader().extract("key", {frame(300, 200)}, 1, CancelEvent::make(), on_usage(),
                                                 [&](const QString& t) { partials.push_back(t); });
  // An unfinished escape is held back until it is whole. The first partial ends before the
  // backslash, the second before the é, and the third before the emoji whose first half has
  // already come. The last piece adds only the language, so there is no fifth call.
  const std::vector<QString> expected = {"Line one", "Line one\nLine ", "Line one\nLine \u00e9 two ",
                                         QString("Line one\nLine \u00e9 two ") + QString::fromUtf8("\xF0\x9F\x98\x80")};
  EXPECT_EQ(partials, expected);
  EXPECT_EQ(content.text(), expected.back());
  EXPECT_EQ(content.language(), "und");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("Accept"), "text/event-stream");
  EXPECT_EQ((*json::parse(request.body))["stream"], true);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["basis"], "reported tokens");
  // Once the reply reports its tokens, the event passes those counts on as metadata and leaves the
  // estimate null.
  EXPECT_TRUE(usage[0]["estimate_cost"].is_null());
  EXPECT_EQ(usage[0]["metadata"]["promptTokenCount"], 1800);
}

TEST_F(VisionTest, AStreamedRequestAnsweredWithOneJsonReplyIsAccepted) {
  // The reply is plain JSON although the caller asked for partials, so it is not an event stream.
  // The text then arrives as one partial that already holds all of it.
  server.reply("POST", "/functions/v1/vision", 200, reply_piece(R"({"text": "Whole", "language": "he"})"));
  std::vector<QString> partials;
  const ReaderContent content = reader().extract("key", {frame(40, 40)}, 1, CancelEvent::make(), on_usage(),
                                                 [&](const QString& t) { partials.push_back(t); });
  EXPECT_EQ(content.text(), "Whole");
  EXPECT_EQ(content.language(), "he-IL");
  EXPECT_EQ(partials, std::vector<QString>{"Whole"});
}

TEST(PartialText, DecodesWhatHasArrived) {
  struct Case {
    std::vector<QString> pieces;
    std::vector<QString> after;
  };
  const Case cases[] = {
      {{R"({"language": "en", "text": "a\"b)", R"(\\c\/d\tq")"}, {"a\"b", "a\"b\\c/d\tq"}},
      {{R"({"lang)", R"(uage": "text", )", R"("te)", R"(xt" :  "x)"}, {"", "", "", "x"}},
      {{R"({"text": "\u00)", "4", "1", R"(1)"}, {"", "", "A", "A1"}},
      {{R"({"text": "ok\x)", R"(yz")"}, {"okx", "okxyz"}},  // any other escaped character stands for itself
      {{R"({"text": "a\uZZZZb")"}, {"a"}},
      {{R"({"text": "a\ud83d\u00e9")"}, {QString("a") + QChar(0xFFFD) + QChar(0xE9)}},
      {{R"({"text": "done" "text": "again")"}, {"done"}},
  };
  for (const Case& c : cases) {
    PartialText decoder;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(decoder.add(c.pieces[i]), c.after[i]) << c.pieces[0].toStdString() << " piece " << i;
    }
  }
  // The one-call form for text already at hand. It too accepts JSON that stops before the closing
  // brace.
  EXPECT_EQ(partial_text(R"({"text": "whole\n")"), "whole\n");
}

TEST_F(VisionTest, UnreadableRepliesAndRefusalsGiveFixedSentences) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    const char* message;
    const char* usage_status;
  };
  const std::string too_long = R"({"text": ")" + std::string(100001, 'a') + R"(", "language": "en"})";
  const Case cases[] = {
      {"blank transcription", 200, reply_piece(R"({"text": "  \n ", "language": "en"})"), "application/json",
       "Visual transcription did not return readable text.", "failed"},
      {"too long", 200, reply_piece(too_long), "application/json", "Visual transcription did not return readable text.", "failed"},
      {"no language", 200, reply_piece(R"({"text": "hi"})"), "application/json", "Visual transcription did not return readable text.", "failed"},
      {"refused", 500, R"({"message": "provider secret"})", "application/json", "Visual transcription is unavailable. Try again.", "failed"},
      {"bad stream", 200, "data: {half\n\n", "text/event-stream", "Visual transcription is unavailable. Try again.", "failed"},
  };
  for (const Case& c : cases) {
    HttpsServer own;
    own.route("POST", "/v", [&](Exchange& ex) { ex.respond(c.status, c.body, c.content_type); });
    VisualReader::Options o;
    o.url = QString::fromStdString(own.url("/v"));
    o.client = test::reader_client();
    VisualReader r(o);
    usage.clear();
    try {
      // A partial callback is passed, so the streamed form is requested in all of these cases,
      // including those answered with plain JSON.
      r.extract("key", {frame(40, 40)}, 1, CancelEvent::make(), on_usage(), [](const QString&) {});
      ADD_FAILURE() << c.name;
    } catch (const VisualReaderError& e) {
      EXPECT_EQ(e.message(), c.message) << c.name;
      // The 500 reply carries the provider's own words, which must not reach the message shown to
      // the user.
      EXPECT_EQ(e.message().contains("secret"), false);
    }
    ASSERT_EQ(usage.size(), 1u) << c.name;
    EXPECT_EQ(usage[0]["status"], c.usage_status) << c.name;
  }

  // Failures before the request send no usage event and nothing at all.
  usage.clear();
  auto r = reader();
  // Returns the error's message, or an empty string if nothing was thrown, which then fails
  // against the expected sentence.
  const auto refused = [&](const QString& key, std::vector<capture::CaptureFrame> frames) {
    try {
      r.extract(key, frames, 1, CancelEvent::make(), on_usage());
    } catch (const VisualReaderError& e) {
      return e.message();
    }
    return QString();
  };
  EXPECT_EQ(refused("key", {frame(10, 10), frame(10, 10)}), "Select one screen region before reading.");
  EXPECT_EQ(refused("key", {}), "Select a screen region before reading.");
  EXPECT_EQ(refused("", {frame(10, 10)}), "An API key is required to read the selected screen region.");
  // A default frame has a null image, so it counts as one region but cannot be encoded.
  EXPECT_EQ(refused("key", {capture::CaptureFrame{}}), "The selected screen region could not be read.");
  EXPECT_TRUE(usage.empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(VisionTest, CancellingWhileTheReplyStreamsEndsCancelled) {
  auto cancel = CancelEvent::make();
  server.route("POST", "/functions/v1/vision", [&](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.sse(reply_piece(R"({"text": "Partial)"));
    ex.hang(10s);
  });
  const auto start = std::chrono::steady_clock::now();
  // The cancel is set inside the first partial callback, so it falls in the middle of a stream
  // whose server then stays silent for ten seconds. Ending within two shows that the reader does
  // not wait for the server.
  EXPECT_THROW(reader().extract("key", {frame(40, 40)}, 1, cancel, on_usage(), [&](const QString&) { cancel->set(); }),
               ReaderCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["status"], "cancelled");
}

TEST_F(VisionTest, AWarmedConnectionServesTheNextStreamAndIsRetriedWhenDropped) {
  std::atomic<bool> drop_after_options{false};
  server.route("OPTIONS", "/functions/v1/vision", [&](Exchange& ex) {
    if (drop_after_options) {
      // The reply looks like an ordinary one, so the reader keeps the connection although the
      // server closes it. The next request then meets a dead connection.
      ex.raw("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: vesk\r\n\r\n");  // then closes anyway
    } else {
      ex.respond(204, "");
    }
  });
  server.route("POST", "/functions/v1/vision", [](Exchange& ex) {
    ex.begin_stream(200, "text/event-stream");
    ex.sse(reply_piece(R"({"text": "Warm", "language": "en-US"})"));
    ex.end();
  });
  auto r = reader();
  r.warm();
  EXPECT_TRUE(r.has_kept_connection());
  // The count of two requests below, one OPTIONS and one POST, confirms that this second call sent
  // nothing.
  r.warm();  // a warm-up while a connection waits does nothing
  EXPECT_EQ(r.extract("key", {frame(40, 40)}, 1, CancelEvent::make(), {}, [](const QString&) {}).text(), "Warm");
  EXPECT_FALSE(r.has_kept_connection()) << "the extraction took it";
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "OPTIONS");
  EXPECT_EQ(requests[0].header("Origin"), "vesk");
  EXPECT_FALSE(requests[0].has_header("Authorization")) << "the warm-up carries no key";
  // Equal connection numbers show that the POST went out on the warmed connection instead of
  // opening another.
  EXPECT_EQ(requests[1].connection, requests[0].connection);

  drop_after_options = true;
  r.warm();
  // Gives the server's close time to take effect, so the extraction finds the kept connection
  // already dropped.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.extract("key", {frame(40, 40)}, 1, CancelEvent::make(), {}, [](const QString&) {}).text(), "Warm");
  requests = server.requests();
  // Two warm-ups and two extractions make four. The try on the dropped connection reached no
  // handler, so it is not counted, and the last POST has to come from a new connection.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[3].connection, requests[2].connection) << "sent once more on a new connection";

  // A warm-up that cannot connect keeps nothing and never fails.
  VisualReader::Options o;
  o.url = "https://127.0.0.1:1/functions/v1/vision";
  o.client = test::reader_client();
  // Keeps the test short if the connection attempt gets no answer instead of being refused at
  // once.
  o.connect_timeout = 0.5;
  VisualReader nowhere(o);
  nowhere.warm();
  EXPECT_FALSE(nowhere.has_kept_connection());
}

}  // namespace
}  // namespace vesk::reader
