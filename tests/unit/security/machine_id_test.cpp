/*
 * Checks the machine identifier against fixed digests by swapping the host's identity readers for
 * canned ones. A table pairs two reader functions with the digest expected from them, and a scoped
 * guard puts the earlier readers back before the next row runs. The remaining tests use the real
 * host and the hash function by itself.
 */
#include <gtest/gtest.h>

#include "security/machine_id.hpp"
#include "platform/host_identity.hpp"

namespace vrk::security {
namespace {

// Replaces the host identity for one test.
class FixedIdentity {
public:
    // Setting new readers returns the ones they replace, so a single call both installs and saves.
    explicit FixedIdentity(platform::HostIdentityReaders readers) : previous_(platform::set_host_identity_readers(readers)) {}
    ~FixedIdentity() { platform::set_host_identity_readers(previous_); }

private:
    platform::HostIdentityReaders previous_;
};

std::optional<std::string> alice() { return "alice"; }
std::optional<std::string> unavailable() { return std::nullopt; }
std::optional<std::string> zero_guid() { return "00000000-0000-0000-0000-000000000000"; }
// The same GUID with a space before and a newline after. Its row expects the digest of the bare
// GUID, so surrounding whitespace must not reach the hash.
std::optional<std::string> zero_guid_with_line_end() { return " 00000000-0000-0000-0000-000000000000\n"; }
std::optional<std::string> abc_guid() { return "abc-guid"; }

TEST(MachineId, IsTheDigestOfGuidAndUser) {
    const struct {
        // The user reader comes first and the GUID reader second, the reverse of their order in
        // the hashed text.
        platform::HostIdentityReaders readers;
        const char* expected;  // sha256 of "<guid>::<user>", computed outside
    } cases[] = {
        {{&alice, &zero_guid}, "2cc624bdad12cea9d4db482f5fa3bb1852886471629672ac4dcd7cc6a86bcbfb"},
        {{&alice, &zero_guid_with_line_end}, "2cc624bdad12cea9d4db482f5fa3bb1852886471629672ac4dcd7cc6a86bcbfb"},
        {{&alice, &unavailable}, "556a307886417918a55fed2daf9f67c97f27d177aedaae745fff86ca36db2f27"},
        {{&unavailable, &abc_guid}, "f171725d4ad280ccd07d47999d20aa8b9ec59d9f1fd27818ed783150d9da0cc1"},
    };
    for (const auto& c : cases) {
        FixedIdentity fixed(c.readers);
        EXPECT_EQ(get_vrk_machine_id(), c.expected);
    }
}

TEST(MachineId, RealHostGivesAStableIdentifier) {
    const auto first = get_vrk_machine_id();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(get_vrk_machine_id(), first);
}

TEST(MachineId, Sha256DigestIsLowerCaseHex) {
    EXPECT_EQ(sha256_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vrk::security
