#include "app/app.h"

namespace vesk::app {

int main(int, char**) { return 0; }

}  // namespace vesk::app
