/*
 * Runs the openssl command line tool to make a key and certificate, and shares one such pair
 * between the tests of a program, so that the slow key generation runs once and each folder gets a
 * copy.
 */
#include "support/tls_pair.hpp"

#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace vrk::test {

namespace fs = std::filesystem;

TlsPair make_tls_pair(const fs::path& folder, TlsKeyKind kind, const std::string& stem) {
    TlsPair pair{folder / (stem + ".pem"), folder / (stem + ".cer")};
    const std::string key_kind =
        kind == TlsKeyKind::rsa ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:prime256v1";
    const auto made = run_command("openssl req -x509 -newkey " + key_kind +
                                  " -nodes -days 2 -subj /CN=localhost"
                                  " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                                  pair.key.string() + "' -out '" + pair.certificate.string() + "'");
    if (made.status != 0) throw std::runtime_error("cannot make a TLS pair: " + made.output);
    return pair;
}

const TlsPair& test_tls_pair() {
    // Constructed before the pair, because openssl writes into this folder. If making the pair
    // throws, the folder stays and the next call tries the pair again.
    static const TempDir folder;
    static const TlsPair pair = make_tls_pair(folder.path());
    return pair;
}

void copy_tls_pair(const fs::path& folder) {
    const auto& pair = test_tls_pair();
    // Overwriting lets a folder that already holds a pair be filled again.
    fs::copy_file(pair.key, folder / "vrk.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(pair.certificate, folder / "vrk.cer", fs::copy_options::overwrite_existing);
}

}  // namespace vrk::test
