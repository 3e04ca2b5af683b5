/*
 * Checks how command-line options become the values the API starts with: program names for each
 * platform, addresses and ports, and the DS settings. Each test builds a Cli from a list of
 * options and hands it to the function under test, and an empty list stands for the defaults. The
 * tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "api/startup_records.hpp"

namespace vrk::api {
namespace {

// Puts a program name in front, as argv has one. If the options are refused, std::get throws and
// the test fails.
Cli parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vrk-api");
    auto parsed = Cli::try_parse(args);
    return std::get<Cli>(parsed);
}

TEST(StartupRecords, ProgramNamesPerPlatform) {
    const auto defaults = parse({});
    const auto linux_names = program_names(defaults, gen_api::PlatformKind::Linux);
    EXPECT_EQ(linux_names.sandbox, "vrk-sandbox-service");
    EXPECT_EQ(linux_names.launcher, "vrk-launch");
    EXPECT_EQ(linux_names.registry, "vrk-reg");
    const auto windows = program_names(defaults, gen_api::PlatformKind::Windows);
    EXPECT_EQ(windows.sandbox, "vrk-sandbox-service.exe");
    EXPECT_EQ(windows.registry, "vrk-reg.exe");
    // A name given as an option is used as it stands; only the default names get .exe on Windows.
    const auto given = program_names(parse({"--grpc.server_bin_name", "sim", "-C", "reg"}),
                                     gen_api::PlatformKind::Windows);
    EXPECT_EQ(given.sandbox, "sim");
    EXPECT_EQ(given.registry, "reg");
    EXPECT_EQ(given.launcher, "vrk-launch.exe");
}

TEST(StartupRecords, AddressesFromFreePortsAndOptions) {
    const auto a = compute_addresses(parse({}));
    ASSERT_TRUE(a);
    const auto api = parse_port(a->api_port);
    const auto grpc = parse_port(a->grpc_port);
    ASSERT_TRUE(api && grpc);
    EXPECT_GE(*api, 55000);
    EXPECT_GE(*grpc, 55000);
    // Two free ports are chosen in one call, and they must not come out the same.
    EXPECT_NE(*api, *grpc);
    EXPECT_EQ(a->api_address, "localhost:" + a->api_port);
    EXPECT_EQ(a->grpc_target, "http://localhost:" + a->grpc_port);
    EXPECT_EQ(a->reg_url, "https://localhost:51883");

    // --http changes the scheme of the registry address. Port 0 is passed through as given.
    const auto given = compute_addresses(parse({"-p", "8443", "--http", "-x", "0", "-s", "127.0.0.1"}));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->api_address, "127.0.0.1:8443");
    EXPECT_EQ(given->reg_url, "http://localhost:0");
    EXPECT_TRUE(given->grpc_target.starts_with("http://localhost:"));
}

TEST(StartupRecords, RegistryPortMustBeA16BitNumber) {
    // Covers one above the 16-bit limit, text that is no number, and signs: a single plus before
    // digits is accepted, but a lone or doubled one is not.
    for (const char* bad : {"65536", "abc", "", "-1", "+", "++1", " 1", "123456"}) {
        EXPECT_FALSE(parse_port(bad)) << bad;
        // The form with = keeps an empty value or -1 attached to its option.
        EXPECT_FALSE(compute_addresses(parse({std::string("--reg.port=") + bad}))) << bad;
    }
    EXPECT_EQ(parse_port("0"), 0);
    EXPECT_EQ(parse_port("65535"), 65535);
    EXPECT_EQ(parse_port("+1"), 1);
}

TEST(StartupRecords, DsSettingsOnlyOnline) {
    // Without a server address there are no settings at all.
    EXPECT_FALSE(ds_settings(parse({}), "/u"));
    const auto ds = ds_settings(parse({"--ds.server_address", "ds.example.test", "--ds.reg", "true",
                                       "--disable.ds.logs", "--ds.cycle", "120"}),
                                "/u");
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->root_url, "https://ds.example.test");
    EXPECT_EQ(ds->api_url, "https://ds.example.test/v3_5");
    EXPECT_EQ(ds->cycle, 120u);
    EXPECT_TRUE(ds->central_registry);
    EXPECT_FALSE(ds->logs_allowed);
    EXPECT_EQ(ds->api_key.size(), 36u);
    EXPECT_EQ(ds->tls_key_path, std::filesystem::path("/u/vrk.pem"));
    EXPECT_EQ(environment_text(std::nullopt), "prod");
    EXPECT_EQ(environment_text(Environment::acc), "acc");
}

}  // namespace
}  // namespace vrk::api
