/*
 * Hands the arguments after the program name to runUpdater, returning its result.
 */
#include <string>
#include <vector>

#include "game-updater/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return varnok::runUpdater(args);
}
