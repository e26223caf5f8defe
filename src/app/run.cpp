#include "app/run.h"

#include <cstdio>

namespace nvs {

int run(int, char**) {
  std::fprintf(stderr, "[nvs] la fenêtre n'est pas encore disponible dans cette version\n");
  return 0;
}

}  // namespace nvs
