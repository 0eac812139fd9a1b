#include <cstdio>

int main() {
  std::fprintf(stderr, "[vostrel] vostrel-proxy %s\n", VOSTREL_VERSION);
  return 0;
}
