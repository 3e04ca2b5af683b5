// vrk-route-rows: prints vrk-api's route rows (tests/support/route_rows.hpp);
// with --guide, in the form of the guide's route list. Run by scripts/routes.
#include <cstring>
#include <iostream>

#include "support/route_rows.hpp"

int main(int argc, char** argv) {
    const bool guide = argc == 2 && std::strcmp(argv[1], "--guide") == 0;
    if (argc > 2 || (argc == 2 && !guide)) {
        std::cerr << "usage: vrk-route-rows [--guide]\n";
        return 2;
    }
    std::cout << (guide ? vrk::test::guide_rows() : vrk::test::route_rows());
    return std::cout.good() ? 0 : 1;
}
