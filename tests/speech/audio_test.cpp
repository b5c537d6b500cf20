/*
 * Checks how microphones are listed, opened, started and closed on top of an installed audio
 * device layer, and how their blocks reach a capture queue. Most tests script the devices, call
 * microphones() or open_microphone(), and then read the layer's own counters to see what was
 * really asked of it. A device change does not restart the layer at once: the restart waits until
 * no microphone is open and happens at the next listing. The longer tests run a simulated
 * microphone against the queue, once with a consumer and once without, to show that audio arrives
 * complete and in order and that a full queue never blocks the callback.
 */
#include "speech/audio.h"

#include "platform/os/installed.h"
#include "platform/sim/audio_devices.h"
#include "core/wav_pcm.h"
#include "speech/dictation_segments.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vesk::speech {
namespace {

using sim::ScriptedDevice;

// Describes a device with one input and no output unless told otherwise. Error codes are left
// unset, so opening, starting and closing succeed until a test changes them.
ScriptedDevice device(const QString& name, const QString& host, int inputs = 1, int outputs = 0) {
  ScriptedDevice d;
  d.name = name;
  d.host_api = host;
  d.input_channels = inputs;
  d.output_channels = outputs;
  return d;
}

QStringList names(const std::vector<ListedMicrophone>& list) {
  QStringList out;
  for (const auto& m : list) out << m.description.name;
  return out;
}

// For tests that look at listing and opening and have no interest in the audio itself.
void ignore_blocks(const char*, unsigned long, const os::AudioStreamTiming&, unsigned long) {}

// Waits (a bounded few seconds) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The condition is tested before the clock, so a result that already holds counts even when the
  // limit has passed.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The functions under test take no layer argument and work on the installed one. A new layer for
// each test gives an empty device list and counters at zero, and removing it keeps later tests
// from seeing these devices.
class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override { devices = sim::install_audio_devices(); }
  void TearDown() override { os::install<os::AudioDevices>(nullptr); }
  std::shared_ptr<sim::AudioDevices> devices;
};

TEST_F(AudioTest, WithWasapiInputsOnlyThoseAreListedAndChosen) {
  // The order of connecting sets the layer's index: Line In is 0, Headset 1, Speakers 2, and the
  // two entries named USB Mic are 3 and 4.
  devices->connect(device("Line In", "MME", 2));
  devices->connect(device("Headset", "Windows WASAPI"));
  devices->connect(device("Speakers", "Windows WASAPI", 0, 2));
  devices->connect(device("USB Mic", "Windows DirectSound"));
  devices->connect(device("USB Mic", "Windows WASAPI"));
  devices->set_default_input("Headset");

  const auto listed = microphones();
  EXPECT_EQ(names(listed), (QStringList{"Headset", "USB Mic"}));
  // The index is the layer's own and not the position in the filtered list, where this entry comes
  // second. Opening by list position would pick the wrong device.
  EXPECT_EQ(listed[1].index, 4);

  // Line In exists and has inputs, but it is not in the list, and names are looked up among the
  // listed microphones only.
  EXPECT_THROW(open_microphone("Line In", ignore_blocks), MicrophoneMissing);
  auto usb = open_microphone("USB Mic", ignore_blocks);
  auto fallback = open_microphone("", ignore_blocks);
  // Two entries show that the failed lookup never reached the layer.
  const auto opened = devices->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].device, 4);
  EXPECT_TRUE(opened[0].wasapi_auto_convert);
  EXPECT_EQ(opened[0].sample_rate, 16000.0);
  EXPECT_EQ(opened[0].channels, 1);
  // 1600 frames at 16000 per second make blocks of 100 ms.
  EXPECT_EQ(opened[0].frames_per_buffer, 1600ul);
  // The default device gets no host-API settings, even on WASAPI.
  EXPECT_EQ(opened[1].device, 1);
  EXPECT_FALSE(opened[1].wasapi_auto_convert);
}

TEST_F(AudioTest, WithoutWasapiEveryInputIsListedInOrder) {
  devices->connect(device("Built-in", "ALSA", 2, 2));
  // Has no inputs, so it is left out of the list, but it still takes index 1. Webcam is therefore
  // 2 and Second is 3.
  devices->connect(device("HDMI", "ALSA", 0, 8));
  devices->connect(device("Webcam", "JACK Audio Connection Kit"));
  devices->connect(device("Second", "ALSA"));
  devices->set_default_input("Second");

  EXPECT_EQ(names(microphones()), (QStringList{"Built-in", "Webcam", "Second"}));
  try {
    (void)open_microphone("Nowhere", ignore_blocks);
    FAIL() << "a missing microphone must fail";
  } catch (const MicrophoneMissing& missing) {
    EXPECT_EQ(missing.name(), "Nowhere");
  }
  // "" never fails for a missing name: the layer's default input.
  auto mic = open_microphone("", ignore_blocks);
  auto webcam = open_microphone("Webcam", ignore_blocks);
  EXPECT_EQ(devices->opened().at(0).device, 3);
  EXPECT_EQ(devices->opened().at(1).device, 2);
  EXPECT_FALSE(devices->opened().at(1).wasapi_auto_convert);
}

TEST_F(AudioTest, DeviceChangeWaitsForTheOpenMicrophoneBeforeRestarting) {
  devices->connect(device("Built-in", "ALSA"));
  EXPECT_EQ(names(microphones()), QStringList{"Built-in"});
  // The first listing starts the layer. The counts below are measured from this one start.
  EXPECT_EQ(devices->initialize_calls(), 1);

  auto mic = open_microphone("Built-in", ignore_blocks);
  mic->start();
  devices->connect(device("Headset", "ALSA"));
  // This only notes that a restart is due. While the microphone is open, neither a listing nor an
  // attempt to open another one may carry it out, because a restart would pull the layer away from
  // under the running stream.
  devices_changed();
  // The new headset stays invisible and the layer is not restarted under the open stream.
  EXPECT_EQ(names(microphones()), QStringList{"Built-in"});
  EXPECT_THROW(open_microphone("Headset", ignore_blocks), MicrophoneMissing);
  EXPECT_EQ(devices->terminate_calls(), 0);
  EXPECT_EQ(devices->open_streams(), 1);

  mic->close();
  EXPECT_EQ(open_microphones(), 0);
  // Nothing is open any more, so this listing ends the layer and starts it again, which makes the
  // headset visible.
  EXPECT_EQ(names(microphones()), (QStringList{"Built-in", "Headset"}));
  EXPECT_EQ(devices->terminate_calls(), 1);
  EXPECT_EQ(devices->initialize_calls(), 2);
  // The list is fresh again: another look does not restart.
  microphones();
  EXPECT_EQ(devices->terminate_calls(), 1);
}

TEST_F(AudioTest, LayerFailuresPassUnchangedAndAFailedCloseStillLeavesTheOpenSet) {
  auto broken = device("Broken", "ALSA");
  broken.open_error = os::AUDIO_DEVICE_UNAVAILABLE;
  auto stuck = device("Stuck", "ALSA");
  stuck.start_error = os::AUDIO_INTERNAL_ERROR;
  stuck.close_error = os::AUDIO_INTERNAL_ERROR;
  devices->connect(broken);
  devices->connect(stuck);

  try {
    (void)open_microphone("Broken", ignore_blocks);
    FAIL() << "opening must fail";
  } catch (const os::AudioDeviceError& e) {
    EXPECT_EQ(e.code(), os::AUDIO_DEVICE_UNAVAILABLE);
  }
  // A microphone that failed to open must not be counted as open, or it would hold back restarts
  // with nothing left to close.
  EXPECT_EQ(open_microphones(), 0);

  auto mic = open_microphone("Stuck", ignore_blocks);
  EXPECT_EQ(open_microphones(), 1);
  EXPECT_THROW(mic->start(), os::AudioDeviceError);
  // Reported while the stuck microphone still counts as open, so the restart has to wait.
  devices_changed();
  // The close reports its error and still takes the microphone out of the open set. If it stayed
  // there, the waiting restart could never run.
  EXPECT_THROW(mic->close(), os::AudioDeviceError);
  EXPECT_EQ(open_microphones(), 0);
  EXPECT_EQ(devices->open_streams(), 0);
  // The restart that waited runs at the next listing.
  microphones();
  EXPECT_EQ(devices->terminate_calls(), 1);
}

TEST_F(AudioTest, ALayerThatDoesNotStartFailsTheListingUntilItDoes) {
  devices->connect(device("Built-in", "ALSA"));
  // The failure is not remembered: listing and opening each try to start the layer again, so both
  // throw now and the listing works as soon as the error is lifted.
  devices->fail_initialize(os::AUDIO_INTERNAL_ERROR);
  EXPECT_THROW(microphones(), os::AudioDeviceError);
  EXPECT_THROW(open_microphone("", ignore_blocks), os::AudioDeviceError);
  devices->fail_initialize(os::AUDIO_NO_ERROR);
  EXPECT_EQ(names(microphones()), QStringList{"Built-in"});
}

TEST_F(AudioTest, BlocksReachTheCallbackWithTheirStatusFlagsOnlyWhileStarted) {
  devices->connect(device("Built-in", "ALSA"));
  std::vector<std::pair<QByteArray, unsigned long>> seen;
  auto mic = open_microphone("Built-in", [&](const char* data, unsigned long frames, const os::AudioStreamTiming&,
                                             unsigned long status) {
    // Samples are 16-bit mono, so the byte count is twice the frame count. QByteArray copies the
    // bytes, so they can be compared after the callback has returned.
    seen.emplace_back(QByteArray(data, static_cast<qsizetype>(frames * 2)), status);
  });
  const QByteArray block(MIC_BLOCK_BYTES, '\x01');
  // deliver returns how many streams took the block. The count is 0 before start and after stop,
  // so two of the four blocks reach the callback.
  EXPECT_EQ(devices->deliver("Built-in", block), 0);  // not started yet
  mic->start();
  EXPECT_EQ(devices->deliver("Built-in", block), 1);
  EXPECT_EQ(devices->deliver("Built-in", block, os::AUDIO_INPUT_OVERFLOW), 1);
  mic->stop();
  EXPECT_EQ(devices->deliver("Built-in", block), 0);
  mic.reset();  // destroying an open microphone closes it
  EXPECT_EQ(open_microphones(), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, block);
  EXPECT_EQ(seen[0].second, 0ul);
  EXPECT_EQ(seen[1].second, os::AUDIO_INPUT_OVERFLOW);
}

// What the speech worker's callback does with a block: one bounded copy into the capture stream;
// a refusal only raises a flag.
struct CaptureCallback {
  // Both pointers are borrowed, so the queue and the flag must outlive the stream. The tests
  // declare them before the microphone, which is therefore destroyed first.
  SegmentAudioQueue* queue;
  std::atomic<bool>* overflow;
  void operator()(const char* data, unsigned long frames, const os::AudioStreamTiming&, unsigned long status) const {
    // A status other than zero raises the flag even though the block itself is still queued.
    if (status != 0) overflow->store(true);
    // The refusal is caught here so that no exception escapes into the code that delivers the
    // audio. The refused block is dropped and not tried again.
    try {
      queue->put_pcm(QByteArray(data, static_cast<qsizetype>(frames) * 2));
    } catch (const CaptureError&) {
      overflow->store(true);
    }
  }
};

// Joins two little-endian bytes, so 34 12 in hex becomes 0x1234. The casts to unsigned char
// matter: a signed low byte of FF would widen to FFFF and overwrite the high byte.
std::int16_t sample_at(const QByteArray& pcm, qsizetype i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i])) |
                                   static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i + 1])) << 8);
}

TEST_F(AudioTest, EverySampleOfALongWavRunArrivesOnceAndInOrder) {
  // 70 s of audio whose samples count up, so a lost, repeated or swapped sample shows.
  constexpr qsizetype samples = 70 * 16000 + 123;
  QByteArray pcm;
  pcm.reserve(samples * 2);
  for (qsizetype i = 0; i < samples; ++i) {
    // Keeps the low 16 bits of i * 7 + 3, so the samples begin 3, 10, 17. As 7 is odd, the pattern
    // repeats only after 65536 samples, about 4 seconds, and a lost or repeated block of 1600
    // samples cannot go unnoticed.
    const auto v = static_cast<std::uint16_t>(i * 7 + 3);
    pcm.append(static_cast<char>(v & 0xFF));
    pcm.append(static_cast<char>(v >> 8));
  }
  test::TempDataDir dir;
  const QString path = dir.file("counting.wav");
  test::write_bytes(path, reader::wav_pcm(pcm, json::Json{{"sample_rate", 16000}}));
  devices->connect(sim::TestMicrophone{"Counting", sim::read_wav_pcm(path), false, 40.0});

  SegmentAudioQueue queue;
  std::atomic<bool> overflow{false};
  std::atomic<bool> done{false};
  QByteArray received;
  std::vector<std::int64_t> sequences;
  std::vector<qsizetype> boundary_offsets;  // bytes received before each boundary
  std::thread consumer([&] {
    // Both conditions are needed: done alone would leave queued blocks unread, and an empty queue
    // alone may just mean that the consumer was faster than the microphone.
    while (!done.load() || queue.pending_items() > 0) {
      auto item = queue.get();
      // get() came back with nothing, so the thread pauses briefly instead of spinning.
      if (!item) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (auto* frame = std::get_if<PcmFrame>(&*item)) {
        EXPECT_EQ(frame->data.size(), MIC_BLOCK_BYTES);
        received.append(frame->data);
        sequences.push_back(frame->sequence);
      } else {
        // Boundaries and audio frames draw their numbers from one shared sequence, so both are
        // recorded in the same list.
        sequences.push_back(std::get<Boundary>(*item).sequence);
        boundary_offsets.push_back(received.size());
      }
    }
  });

  auto mic = open_microphone("Counting", CaptureCallback{&queue, &overflow});
  mic->start();
  // Language changes from this thread while the audio flows.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Queued from this thread while audio blocks are coming in, so the numbering is tested with
    // two producers.
    queue.put_boundary(QStringLiteral("fr"));
  }
  const auto stream = devices->last_test_stream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(eventually([&] { return stream->played_through(); }));
  // The order matters: closing first ensures that no more blocks are queued, then done lets the
  // consumer finish what is left, and only after the join may this thread read the results.
  mic->close();
  done.store(true);
  consumer.join();

  EXPECT_FALSE(overflow.load());
  ASSERT_GE(received.size(), samples * 2);
  for (qsizetype i = 0; i < samples; ++i) {
    // The expected value goes through the same 16-bit wrap as when the samples were made, so the
    // two match after an overflow as well.
    if (sample_at(received, i) != static_cast<std::int16_t>(static_cast<std::uint16_t>(i * 7 + 3))) {
      FAIL() << "sample " << i << " out of order";
    }
  }
  for (qsizetype i = samples; i < received.size() / 2; ++i) ASSERT_EQ(sample_at(received, i), 0);  // silence after
  // The run is 1120123 samples, which is 700 full blocks of 1600 and 123 samples more. Blocks
  // arrive whole, so silence fills the rest of block 701.
  EXPECT_EQ(received.size() % MIC_BLOCK_BYTES, 0);
  EXPECT_EQ(boundary_offsets.size(), 5u);
  // A step of exactly 1 across frames and boundaries shows that nothing was lost, repeated or
  // reordered between the two producers.
  for (std::size_t i = 1; i < sequences.size(); ++i) ASSERT_EQ(sequences[i], sequences[i - 1] + 1);
  EXPECT_EQ(stream->blocks_delivered(), static_cast<long long>(received.size() / MIC_BLOCK_BYTES));
}

TEST_F(AudioTest, TheCallbackNeverWaitsForAConsumer) {
  // 40 s of tone delivered as fast as the callback returns, and nobody reading the stream.
  devices->connect(sim::TestMicrophone{"Fast", sim::tone_pcm(300.0, 40.0), false, 0.0});
  SegmentAudioQueue queue;
  std::atomic<bool> overflow{false};
  auto mic = open_microphone("Fast", CaptureCallback{&queue, &overflow});
  mic->start();
  const auto stream = devices->last_test_stream();
  // 40 seconds at ten blocks a second are 400 blocks. Reaching that count with nobody reading
  // shows that a full queue did not hold up the callback.
  ASSERT_TRUE(eventually([&] { return stream->blocks_delivered() >= 400; }));
  mic->close();
  // The stream kept its bound and refused the rest instead of waiting or growing.
  EXPECT_TRUE(overflow.load());
  // The queue is filled exactly to its limit, so whole blocks fit the limit evenly and a refused
  // block leaves no part of itself behind.
  EXPECT_EQ(queue.pending_bytes(), MAX_PCM_BYTES);
  EXPECT_EQ(queue.pending_items(), static_cast<std::size_t>(MAX_PCM_BYTES / MIC_BLOCK_BYTES));
}

// This test has no fixture, so it installs and removes the layer itself. It runs with the
// PortAudio devices and the test microphones together, so it checks that the tone is in the list
// and not what else the machine offers.
TEST(AudioMachineTest, TheMachineLayerListsTheTestMicrophoneAndPlaysItInRealTime) {
  auto devices = sim::install_audio_devices({.portaudio = true, .test_microphones = true});
  const QStringList listed = names(microphones());
  EXPECT_TRUE(listed.contains("Vesk test tone"));
  std::atomic<int> blocks{0};
  auto mic = open_microphone("Vesk test tone", [&](const char*, unsigned long frames, const os::AudioStreamTiming&,
                                                    unsigned long status) {
    // Counts full blocks without a status flag. A short or flagged block does not help to reach
    // three.
    if (frames == MIC_BLOCK_FRAMES && status == 0) blocks.fetch_add(1);
  });
  const auto started = std::chrono::steady_clock::now();
  mic->start();
  ASSERT_TRUE(eventually([&] { return blocks.load() >= 3; }, std::chrono::seconds(5)));
  // Three blocks take two block durations at real speed (the first comes at once).
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
  // Closing before the device change means that no microphone holds back the restart, so the next
  // listing carries it out.
  mic->close();
  devices_changed();
  microphones();
  EXPECT_EQ(devices->terminate_calls(), 1);
  os::install<os::AudioDevices>(nullptr);
}

}  // namespace
}  // namespace vesk::speech
