// lanternix-mark-package FORMAT PROGRAM: the packaging step's mark, written into a copy of the
// program that a package ships: "tar" for the folder archive, "deb" for the Debian package.
#include "app/updates/install.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lanternix-mark-package tar|deb PROGRAM\n");
    return 2;
  }
  if (auto marked = lanternix::app::updates::mark_package_format(argv[2], argv[1]); !marked) {
    std::fprintf(stderr, "lanternix-mark-package: %s\n", marked.error().c_str());
    return 1;
  }
  return 0;
}
