// vrk-api: the local HTTPS service that web pages call.
#include "api/startup.hpp"

int main(int argc, char** argv) { return vrk::api::program_entry(argc, argv); }
