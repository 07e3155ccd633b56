#include <csignal>

#include "vexa-proxy/program.h"

int main(int argc, char** argv) {
  // A reader of standard output, or a peer of any socket, that goes away must not end the
  // service: the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  return vexaproxy::RunProgram(argc, argv);
}
