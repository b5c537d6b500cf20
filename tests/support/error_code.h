// The code of the assistant error a call raises, for checks that a failure carries the right code.
#pragma once

#include "core/assistant_error.h"

#include <functional>
#include <string>

namespace vesk::test {

// The raised error's code, or "" when the call returns normally.
inline std::string code_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const assistant::AssistantError& e) {
    return e.code().toStdString();
  }
  return "";
}

}  // namespace vesk::test
