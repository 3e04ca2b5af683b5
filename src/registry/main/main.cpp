/*
 * Ignores the file-size signal first, then runs the registry program.
 */
#include "core/file_size_limit.hpp"
#include "registry/reg.hpp"

int main(int argc, char** argv) {
    vrk::core::ignore_file_size_signal();
    return vrk::registry::program_entry(argc, argv);
}
