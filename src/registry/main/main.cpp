#include "registry/reg.hpp"

int main(int argc, char** argv) { return vrk::registry::program_entry(argc, argv); }
