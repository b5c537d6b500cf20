#pragma once
// A test program whose process should leave as soon as its tests have run sets this before main
// (see test_main.cpp): the programs that play into PulseAudio, whose client's own teardown at exit
// can abort in its main loop after every check passed.

namespace vesk::test {

inline bool& exit_after_run() {
  static bool value = false;
  return value;
}

}  // namespace vesk::test
