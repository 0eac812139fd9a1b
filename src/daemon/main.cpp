#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("vostreld %s\n", VOSTREL_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "vostreld: not yet able to run\n");
  return 2;
}
