// The device layer over the machine's PortAudio: PortAudio's start probes ALSA and JACK without
// their printing, at every start, and once it has started the two libraries print their errors
// again, so a device failing later in the run says so on standard error.
#include "platform/sim/audio_devices.h"

#include "support/temp_dir.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryFile>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace vesk::sim {
namespace {

using ::testing::HasSubstr;

// What the process writes to standard error while `body` runs.
std::string stderr_of(const std::function<void()>& body) {
  QTemporaryFile file;
  if (!file.open()) return "(no file to capture into)";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file.handle(), STDERR_FILENO);
  struct Restore {
    int saved;
    ~Restore() {
      std::fflush(stderr);
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
  };
  {
    Restore restore{saved};
    body();
  }
  return test::read_bytes(file.fileName()).toStdString();
}

// A function of the ALSA or JACK library. The layer links them for itself only, so the test finds
// them in the process, where PortAudio and the layer have loaded them.
template <class F>
F* library(const char* name) {
  return reinterpret_cast<F*>(::dlsym(RTLD_DEFAULT, name));
}

TEST(SoundLibraries, PortAudioStartsQuietlyAndLaterErrorsReachStandardError) {
  auto* pcm_open = library<decltype(snd_pcm_open)>("snd_pcm_open");
  auto* client_open = library<decltype(jack_client_open)>("jack_client_open");
  auto* client_close = library<decltype(jack_client_close)>("jack_client_close");
  ASSERT_TRUE(pcm_open && client_open && client_close);
  // A device that is not there, and a JACK server that is not running.
  const auto failing_calls = [&] {
    snd_pcm_t* pcm = nullptr;
    EXPECT_LT(pcm_open(&pcm, "vesk_no_such_device", SND_PCM_STREAM_CAPTURE, 0), 0);
    jack_status_t status{};
    jack_client_t* client = client_open("vesk-test", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                        &status, "vesk-no-such-server");
    EXPECT_EQ(client, nullptr);
    if (client != nullptr) client_close(client);
  };

  AudioDevices devices({.portaudio = true});
  // The first start, and a start again after PortAudio was terminated (the list read anew).
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    int started = -1;
    EXPECT_EQ(stderr_of([&] { started = devices.initialize(); }), "") << "the probe prints nothing";
    ASSERT_EQ(started, os::AUDIO_NO_ERROR);
    const std::string later = stderr_of(failing_calls);
    EXPECT_THAT(later, HasSubstr("Unknown PCM vesk_no_such_device")) << "ALSA's errors are printed again";
    EXPECT_THAT(later, HasSubstr("Cannot connect to server")) << "JACK's errors are printed again";
    EXPECT_EQ(devices.terminate(), os::AUDIO_NO_ERROR);
  }
}

}  // namespace
}  // namespace vesk::sim
