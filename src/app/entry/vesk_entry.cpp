// The program's only entry: the process ends with what the application's main returns.
#include "app/app.h"

int main(int argc, char** argv) { return vesk::app::main(argc, argv); }
