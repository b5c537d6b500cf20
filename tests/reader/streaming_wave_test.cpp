/*
 * Exercises a read-only sequential device that hands out a 44-byte WAV header and then audio while
 * it is still arriving. Each feed carries all the audio so far, and the device appends only the
 * part it has not seen. A read with nothing pending waits until another thread feeds, completes or
 * cancels the stream. The end is reached once the stream is complete and drained, or cancelled.
 */
#include "reader/reader_audio_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vesk::reader {
namespace {

using namespace std::chrono_literals;

// Reads four bytes, lowest first, by starting at the highest: 80 3E 00 00 in hex gives 0x3E80, or
// 16000. The unsigned cast matters, since a byte like 80 could otherwise turn negative and set all
// the upper bits.
std::uint32_t u32(const QByteArray& b, int at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

TEST(StreamingWaveTest, HeaderDeclaresNoLength) {
  for (const auto& [metadata, rate] : std::vector<std::pair<json::Json, std::uint32_t>>{
           {json::Json::object(), 24000u}, {json::Json{{"sample_rate", 16000}}, 16000u}}) {
    StreamingWave wave(QByteArray(), metadata);
    EXPECT_TRUE(wave.isSequential());
    EXPECT_TRUE(wave.isOpen());
    EXPECT_FALSE(wave.isWritable());
    ASSERT_EQ(wave.bytesAvailable(), 44);
    const QByteArray header = wave.read(44);
    EXPECT_TRUE(header.startsWith("RIFF"));
    // The largest 32-bit value stands in both size fields, because the final length is unknown
    // when the header is read.
    EXPECT_EQ(u32(header, 4), 4294967295u);
    EXPECT_EQ(u32(header, 40), 4294967295u);
    EXPECT_EQ(u32(header, 24), rate);
    EXPECT_FALSE(wave.atEnd());  // audio is still owed
  }
  EXPECT_THROW(StreamingWave(QByteArray(), json::Json{{"channels", 2}}), std::invalid_argument);
}

TEST(StreamingWaveTest, FeedAppendsOnlyTheUnseenWholeSamples) {
  StreamingWave wave(QByteArray(), json::Json::object());
  wave.read(44);
  QByteArray pcm(1004, '\0');
  for (int i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i);
  wave.feed(pcm.left(1001), false);
  EXPECT_EQ(wave.bytesAvailable(), 1000);  // the odd byte is not a whole sample
  wave.feed(pcm.left(1001), false);
  EXPECT_EQ(wave.bytesAvailable(), 1000);
  // Now 1004 bytes against the 1000 taken so far: four are appended, beginning with the odd byte
  // held back before.
  wave.feed(pcm, false);
  EXPECT_EQ(wave.bytesAvailable(), 1004);
  EXPECT_EQ(wave.read(4096), pcm);
  EXPECT_EQ(wave.received(), 1004);
  // A shorter feed appends nothing but still completes the stream.
  wave.feed(pcm.left(10), true);
  EXPECT_TRUE(wave.is_complete());
  EXPECT_TRUE(wave.atEnd());
  wave.feed(QByteArray(2000, 'x'), false);  // after completion: nothing changes
  EXPECT_EQ(wave.bytesAvailable(), 0);
  EXPECT_TRUE(wave.is_complete());
  EXPECT_EQ(wave.read(100), QByteArray());
}

TEST(StreamingWaveTest, AtEndOnlyOnceCompleteAndDrained) {
  StreamingWave wave(QByteArray(100, 'a'), json::Json::object(), true);
  EXPECT_FALSE(wave.atEnd());
  wave.read(44 + 60);
  EXPECT_FALSE(wave.atEnd());
  EXPECT_EQ(wave.read(1000).size(), 40);
  EXPECT_TRUE(wave.atEnd());
  EXPECT_EQ(wave.read(0), QByteArray());
}

TEST(StreamingWaveTest, ABlockedReadIsReleasedByFeedCompletionAndCancel) {
  struct Case {
    const char* name;
    std::function<void(StreamingWave&)> release;
    QByteArray expected;
    bool at_end;
  };
  const std::vector<Case> cases = {
      {"feed", [](StreamingWave& w) { w.feed(QByteArray(6, 'p'), false); }, QByteArray(6, 'p'), false},
      {"completion", [](StreamingWave& w) { w.feed(QByteArray(), true); }, QByteArray(), true},
      {"cancel", [](StreamingWave& w) { w.cancel(); }, QByteArray(), true},
  };
  for (const Case& c : cases) {
    StreamingWave wave(QByteArray(), json::Json::object());
    // Takes the header first; otherwise the read in the thread would return it at once instead of
    // waiting.
    wave.read(44);
    std::promise<QByteArray> read;
    std::thread reader([&] { read.set_value(wave.read(512)); });
    auto result = read.get_future();
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << c.name << ": the read did not wait";
    c.release(wave);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << c.name;
    reader.join();
    EXPECT_EQ(result.get(), c.expected) << c.name;
    EXPECT_EQ(wave.atEnd(), c.at_end) << c.name;
  }
}

TEST(StreamingWaveTest, CancelDropsPendingAudioAndLaterFeeds) {
  StreamingWave wave(QByteArray(400, 'a'), json::Json::object());
  wave.cancel();
  EXPECT_EQ(wave.bytesAvailable(), 0);
  EXPECT_TRUE(wave.atEnd());
  // Longer than the first 400 bytes and marked as last, so without the cancel it would both add
  // audio and complete the stream.
  wave.feed(QByteArray(800, 'b'), true);
  EXPECT_EQ(wave.bytesAvailable(), 0);
  EXPECT_FALSE(wave.is_complete());
  EXPECT_EQ(wave.read(100), QByteArray());
}

}  // namespace
}  // namespace vesk::reader
