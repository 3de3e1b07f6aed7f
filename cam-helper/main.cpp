/*
 * Runs the helper on the UTF-8 command line and exits with its status.
 */
#include "cam-helper/helper.hpp"
#include "cam-helper/platform.hpp"

int main(int argc, char** argv) {
  return varnok::cam::runHelper(varnok::cam::arguments(argc, argv));
}
