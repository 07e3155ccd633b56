#include "vexa-proxy/program.h"

int main(int argc, char** argv) { return vexaproxy::RunProgram(argc, argv); }
