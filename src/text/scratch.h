#pragma once
// Buffers a text stage keeps from one call to the next on the same thread. Without them a long
// passage takes fresh pages from the system for every large temporary of every call (the allocator
// gives large freed blocks straight back), and faulting those pages in costs more than the work done
// on them. Each stage empties its buffers before use; they go with their thread.

namespace vesk::text {

// The one `T` of this thread. A stage takes it once per call and never from a call nested in it.
template <class T>
T& thread_scratch() {
  thread_local T value;
  return value;
}

}  // namespace vesk::text
