// vrk-api: the local HTTPS service that web pages call.
#include "api/cli_params.hpp"
#include "commons/utils/settings.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    vrk::commons::utils::set_version("3.7.9");
    const vrk::api::Cli cli = vrk::api::Cli::parse(argc, argv);
    (void)cli;
    std::fputs("vrk-api: start-up is not built yet\n", stderr);
    return 1;
}
