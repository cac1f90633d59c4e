// Lanternix: the desktop program.
#include "app/application.hpp"

int main(int argc, char** argv) {
  return lanternix::app::run_program(argc, argv,
                                     {.hooks = lanternix::app::program_hooks(), .after_setup = {}});
}
