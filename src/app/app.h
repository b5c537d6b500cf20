#pragma once

namespace vesk::app {

// Parses the command line, brings the program up in order and runs the event loop.
int main(int argc, char** argv);

}  // namespace vesk::app
